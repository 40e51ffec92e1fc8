#include "AnalyticsTestServer.h"
#include "HostRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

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

} // namespace

class tst_AnalyticsE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stagingCarriedAcrossCleanShutdown();
    void sigkillLosesNothing();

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

QTEST_GUILESS_MAIN(tst_AnalyticsE2e)
#include "tst_analytics_e2e.moc"
