#include "AnalyticsTestServer.h"
#include "HostRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// The record lines of a staging file, as the next run will read them.
QList<QJsonObject> stagedRecords(const QString &path)
{
    QList<QJsonObject> records;
    const QList<QByteArray> lines = HostRunner::readFile(path).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith('{') && line.endsWith('}'))
            records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

QStringList events(const QList<QJsonObject> &records)
{
    QStringList names;
    for (const QJsonObject &record : records)
        names << record.value(QStringLiteral("event")).toString();
    return names;
}

// A case that initialises analytics and then runs body; %PATH% and %URL%
// are filled in.
QByteArray analyticsCase(const QString &path, const QString &url, const QByteArray &body)
{
    QByteArray qml = R"(
import QtQuick 2.15
Item {
    property var root
    readonly property string stagingPath: "%PATH%"
    readonly property string serverUrl: "%URL%"
    Component.onCompleted: {
        var results = []
        results.push(ztutil.sensorsInit(stagingPath, serverUrl, "device-1", false, 100, "DISPLAY1", 1920, 1080))
%BODY%
    }
}
)";
    qml.replace("%BODY%", body);
    qml.replace("%PATH%", path.toUtf8());
    qml.replace("%URL%", url.toUtf8());
    return qml;
}

// Processes whose environment has HOME=home: the hosts a test started,
// including those that relaunched themselves.
QList<qint64> processesWithHome(const QString &home)
{
    QList<qint64> pids;
    const QByteArray wanted = "HOME=" + QFile::encodeName(home);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QList<QByteArray> variables = HostRunner::readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        if (variables.contains(wanted))
            pids << pid;
    }
    return pids;
}

} // namespace

class tst_AnalyticsE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stagingCarriedAcrossCleanShutdown();
    void sigkillLosesNothing();
    void restartWhileTheOldOneDelivers_data();
    void restartWhileTheOldOneDelivers();
    void sigkillLoopLosesNothing_data();
    void sigkillLoopLosesNothing();

private:
    AnalyticsTestServer m_server;
};

void tst_AnalyticsE2e::initTestCase()
{
    QVERIFY(m_server.start());
}

void tst_AnalyticsE2e::stagingCarriedAcrossCleanShutdown()
{
    QVERIFY(m_server.reset());
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    HostRunner host;
    host.installTestUi();
    const QString path = host.dataFolder() + QStringLiteral("/sa_staging.txt");
    host.setCase(analyticsCase(path, m_server.url(), R"(
        for (var i = 0; i < 3; ++i)
            results.push(ztutil.sensorsTrackSync("evt" + i, "first run " + i))
        results.push(ztutil.sensorsLogin("u1"))
        ztutil.sensorsShutdown()
        root.report("results", results)
        root.done(0)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    // Every bridge method answers true whatever happened underneath.
    QCOMPARE(host.lastEvent(QStringLiteral("results")).value(QStringLiteral("data")).toArray(),
             QJsonArray({true, true, true, true, true}));
    QVERIFY(host.standardError().contains("SensorsAnalytics SDK send failed: server error 500"));
    QCOMPARE(events(stagedRecords(path)), (QStringList{"evt0", "evt1", "evt2", "$SignUp"}));
    QVERIFY(m_server.deliveredRecords().isEmpty());

    QVERIFY(m_server.setMode(QStringLiteral("200")));
    host.setCase(analyticsCase(path, m_server.url(), R"(
        ztutil.sensorsTrackSync("evt3", "second run")
        ztutil.sensorsShutdown()
        root.report("results", results)
        root.done(0)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    const QList<QJsonObject> delivered = m_server.deliveredRecords();
    QCOMPARE(events(delivered), (QStringList{"evt0", "evt1", "evt2", "$SignUp", "evt3"}));
    // Identity is not carried over: the new run is the device's again.
    QCOMPARE(delivered.last().value(QStringLiteral("distinct_id")).toString(), QStringLiteral("device-1"));
    QVERIFY(stagedRecords(path).isEmpty());
}

void tst_AnalyticsE2e::sigkillLosesNothing()
{
    QVERIFY(m_server.reset());
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    HostRunner host;
    host.installTestUi();
    const QString path = host.dataFolder() + QStringLiteral("/sa_staging.txt");
    host.setCase(analyticsCase(path, m_server.url(), R"(
        for (var i = 0; i < 3; ++i)
            ztutil.sensorsTrackSync("sync" + i, "")
        ztutil.sensorsTrack("async0", "")
        ztutil.sensorsTrack("async1", "")
        root.report("tracked", true)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("tracked")), host.standardError().constData());
    // The pool tasks queue their records; then the host dies without a word.
    QVERIFY(QTest::qWaitFor([&] { return stagedRecords(path).size() == 5; }, 20000));
    host.kill();
    QVERIFY(!host.isRunning());
    QCOMPARE(host.exitStatus(), QProcess::CrashExit);

    const QStringList staged = events(stagedRecords(path));
    QCOMPARE(staged.mid(0, 3), (QStringList{"sync0", "sync1", "sync2"}));
    QCOMPARE(QSet<QString>(staged.begin() + 3, staged.end()), (QSet<QString>{"async0", "async1"}));

    // The next run delivers every one of them, once.
    QVERIFY(m_server.reset());
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    host.setCase(analyticsCase(path, m_server.url(), R"(
        ztutil.sensorsTrackSync("next", "")
        root.done(0)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(events(m_server.deliveredRecords()), staged + QStringList{"next"});
    QVERIFY(stagedRecords(path).isEmpty());
}

void tst_AnalyticsE2e::restartWhileTheOldOneDelivers_data()
{
    QTest::addColumn<bool>("killedBeforeTakeOver");
    // The new one is killed once the old one has gone and it owns the file.
    QTest::newRow("killed-after-take-over") << false;
    // The new one is killed while the old one still holds the file (held
    // there with SIGSTOP): its events are in its waiting file.
    QTest::newRow("killed-while-waiting") << true;
}

void tst_AnalyticsE2e::restartWhileTheOldOneDelivers()
{
    // restart2 while the old process still waits for its last part's answer:
    // the new one tracks 50 events meanwhile, and a kill -9 of the new one
    // loses none of them.
    QFETCH(bool, killedBeforeTakeOver);
    QVERIFY(m_server.reset());
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(m_server.setDelay(2500));
    HostRunner host;
    host.installTestUi();
    const QString path = host.dataFolder() + QStringLiteral("/sa_staging.txt");
    host.setCase(analyticsCase(path, m_server.url(), R"(
        var marker = ztutil.getWritablePath() + "/relaunched.txt"
        if (!ztutil.fileExists(marker)) {
            ztutil.writeString("first", marker)
            for (var i = 0; i < 5; ++i)
                ztutil.sensorsTrack("old", String(i))
            var timer = Qt.createQmlObject('import QtQuick 2.15; Timer { interval: 500 }', root)
            timer.triggered.connect(function() {
                ztutil.restart2()
                ztutil.writeString("restarted", ztutil.getWritablePath() + "/restarted.txt")
            })
            timer.start()
        } else {
            for (var j = 0; j < 50; ++j)
                ztutil.sensorsTrack("new", String(j))
            ztutil.writeString("tracked", ztutil.getWritablePath() + "/second.txt")
        }
)"));
    const auto killAll = [&] {
        for (const qint64 pid : processesWithHome(host.home()))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(processesWithHome(host.home()).isEmpty(), 10000);
    };
    QVERIFY(host.start());
    // The old one's part is at the server; what comes after it fails and
    // stays staged.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.batches().size() >= 1, 20000);
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    const QString second = host.dataFolder() + QStringLiteral("/second.txt");
    if (killedBeforeTakeOver) {
        // Once it has started the new one, the old one is held where it is,
        // its part still at the server.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(host.dataFolder() + QStringLiteral("/restarted.txt")), 20000);
        QVERIFY(host.isRunning());
        ::kill(static_cast<pid_t>(host.processId()), SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(second), 60000);
        for (const qint64 pid : processesWithHome(host.home())) {
            if (pid != host.processId())
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        QTRY_VERIFY_WITH_TIMEOUT(processesWithHome(host.home()).size() == 1, 10000);
        ::kill(static_cast<pid_t>(host.processId()), SIGCONT);
        QVERIFY2(host.waitForExit(), host.standardError().constData());
        QCOMPARE(host.exitCode(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(second), 60000);
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QStringList fifty;
    for (int i = 0; i < 50; ++i)
        fifty << QString::number(i);
    const auto stagedNew = [&] {
        QStringList data;
        for (const QJsonObject &record : stagedRecords(path)) {
            if (record.value(QStringLiteral("event")).toString() == QLatin1String("new"))
                data << record.value(QStringLiteral("properties")).toObject().value(QStringLiteral("data")).toString();
        }
        return data;
    };
    if (!killedBeforeTakeOver) {
        QCOMPARE(processesWithHome(host.home()).size(), 1);
        const bool staged = QTest::qWaitFor([&] { return stagedNew() == fifty; }, 10000);
        killAll();
        QVERIFY2(staged, qPrintable(stagedNew().join(QLatin1Char(','))));
        QCOMPARE(stagedNew(), fifty);
    }

    // A later run delivers them, and the old one's part arrived: nothing lost.
    QVERIFY(m_server.setDelay(0));
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    host.setCase(analyticsCase(path, m_server.url(), R"(
        ztutil.sensorsTrackSync("last", "")
        root.done(0)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QSet<QString> delivered;
    for (const QJsonObject &record : m_server.deliveredRecords())
        delivered.insert(record.value(QStringLiteral("event")).toString() + QLatin1Char(':')
                         + record.value(QStringLiteral("properties")).toObject().value(QStringLiteral("data")).toString());
    for (int i = 0; i < 5; ++i)
        QVERIFY2(delivered.contains(QStringLiteral("old:%1").arg(i)), qPrintable(QString::number(i)));
    for (int i = 0; i < 50; ++i)
        QVERIFY2(delivered.contains(QStringLiteral("new:%1").arg(i)), qPrintable(QString::number(i)));
    QVERIFY(stagedRecords(path).isEmpty());
}

void tst_AnalyticsE2e::sigkillLoopLosesNothing_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("kills");
    QTest::addColumn<bool>("randomPoints");
    // A server slower than the events come: parts are in flight most of the
    // time, and the host dies while one is.
    QTest::newRow("slow-server") << QStringLiteral("200") << 100 << 50 << 15 << false;
    // Events faster than the server answers, killed at random moments: the
    // host dies while records are appended, parts are in flight and lines
    // are blanked.
    QTest::newRow("slow-server-random-kills") << QStringLiteral("200") << 100 << 7 << 25 << true;
    // Answers 200, 500 and nothing in turn: parts fail and go back, the
    // client backs off, and the host dies in any of those states.
    QTest::newRow("failing-server") << QStringLiteral("cycle") << 0 << 50 << 15 << false;
}

void tst_AnalyticsE2e::sigkillLoopLosesNothing()
{
    QFETCH(QString, mode);
    QFETCH(int, delayMs);
    QFETCH(int, intervalMs);
    QFETCH(int, kills);
    QFETCH(bool, randomPoints);

    QVERIFY(m_server.reset());
    QVERIFY(m_server.setMode(mode));
    QVERIFY(m_server.setDelay(delayMs));
    HostRunner host;
    host.installTestUi();
    const QString path = host.dataFolder() + QStringLiteral("/sa_staging.txt");

    // Each run tracks numbered events at a steady pace, the way a course page
    // does, and reports each number once sensorsTrack has returned; it is
    // killed after a few of them.
    QSet<int> tracked;
    for (int run = 0; run < kills; ++run) {
        host.setCase(analyticsCase(path, m_server.url(), QByteArray(R"(
        var seq = %FIRST%
        var timer = Qt.createQmlObject('import QtQuick 2.15; Timer { interval: %INTERVAL%; repeat: true }', root)
        timer.triggered.connect(function() {
            ztutil.sensorsTrack("seq", String(seq))
            root.report("tracked", seq)
            ++seq
        })
        timer.start()
)").replace("%FIRST%", QByteArray::number(run * 1000)).replace("%INTERVAL%", QByteArray::number(intervalMs))));
        // Events of earlier runs stay in the runner's list.
        const int more = randomPoints ? QRandomGenerator::global()->bounded(1, 60) : 3 + (run * 5) % 11;
        const int wanted = host.events(QStringLiteral("tracked")).size() + more;
        QVERIFY(host.start());
        QVERIFY2(QTest::qWaitFor([&] { return host.events(QStringLiteral("tracked")).size() >= wanted
                                             || !host.isRunning(); }, 30000),
                 host.standardError().constData());
        QVERIFY2(host.isRunning(), host.standardError().constData());
        host.kill();
        QCOMPARE(host.exitStatus(), QProcess::CrashExit);
        const QList<QJsonObject> reports = host.events(QStringLiteral("tracked"));
        for (const QJsonObject &report : reports)
            tracked.insert(report.value(QStringLiteral("data")).toInt());
    }

    // A last run against a working server delivers whatever is left.
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(m_server.setDelay(0));
    host.setCase(analyticsCase(path, m_server.url(), R"(
        ztutil.sensorsTrackSync("seq", "-1")
        root.done(0)
)"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QVERIFY(stagedRecords(path).isEmpty());

    // Every batch answered 200, with the numbers it carried.
    QList<QList<int>> batches;
    const QJsonArray all = m_server.batches();
    for (const QJsonValue &value : all) {
        const QJsonObject batch = value.toObject();
        if (batch.value(QStringLiteral("status")).toInt() != 200)
            continue;
        QList<int> numbers;
        const QJsonArray records = batch.value(QStringLiteral("records")).toArray();
        for (const QJsonValue &record : records)
            numbers << record.toObject().value("properties").toObject().value("data").toString().toInt();
        batches << numbers;
    }
    QMap<int, int> firstBatchOf;
    QSet<int> resentBatches;
    for (int b = 0; b < batches.size(); ++b) {
        for (const int number : batches.at(b)) {
            if (firstBatchOf.contains(number))
                resentBatches.insert(firstBatchOf.value(number));
            else
                firstBatchOf.insert(number, b);
        }
    }
    QSet<int> delivered;
    for (auto it = firstBatchOf.cbegin(); it != firstBatchOf.cend(); ++it)
        delivered.insert(it.key());
    const QSet<int> lost = tracked - delivered;
    QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 tracked events lost").arg(lost.size())
                                             .arg(tracked.size())));
    // Sent twice only as a whole part whose answer came as the host died:
    // at most one such part per kill, and each of them again in full.
    QVERIFY2(resentBatches.size() <= kills, qPrintable(QString::number(resentBatches.size())));
    for (const int b : qAsConst(resentBatches)) {
        for (const int number : batches.at(b)) {
            int copies = 0;
            for (const QList<int> &batch : qAsConst(batches))
                copies += batch.count(number);
            QVERIFY2(copies >= 2, qPrintable(QStringLiteral("part %1 resent only in part").arg(b)));
        }
    }
    qInfo("%d tracked over %d kills, %d parts delivered, %d of them sent again", int(tracked.size()), kills,
          int(batches.size()), int(resentBatches.size()));
}

QTEST_GUILESS_MAIN(tst_AnalyticsE2e)
#include "tst_analytics_e2e.moc"
