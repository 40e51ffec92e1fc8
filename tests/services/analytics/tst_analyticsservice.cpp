/*
 * Exercises AnalyticsService in-process against a local test server that can be told to answer
 * slowly or with errors. Each case sets the server's behaviour and sometimes environment
 * variables, then initialises a service on its own staging file, tracks events, and compares what
 * the server received with what is left in that file. The service works through a process-wide
 * client, so cleanup shuts that client down and removes the variables before the next case. A
 * working trackSync doubles as a barrier: once it returns, the server's records can be read
 * without polling, while plain track needs a wait.
 */
#include "AnalyticsTestServer.h"
#include "StderrCapture.h"

#include "services/analytics/AnalyticsService.h"
#include "platform/analytics/GlobalClient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <thread>
#include <vector>

using analytics::AnalyticsService;
using analytics::SystemFacts;

namespace {

// Fixed machine facts, so that presetProperties can compare the properties of a record with
// literals on whatever machine the test runs. A value changed here has to be changed in the
// expected object there too.
SystemFacts sampleFacts()
{
    SystemFacts facts;
    facts.osVersion = QStringLiteral("10");
    facts.kernelType = QStringLiteral("winnt");
    facts.kernelVersion = QStringLiteral("10.0.19045");
    facts.osName = QStringLiteral("Windows 10 Version 22H2");
    facts.sysBit = QStringLiteral("64");
    facts.cpuName = QStringLiteral("Example CPU @ 2.40GHz");
    facts.cpuArch = QStringLiteral("x86_64");
    facts.displayCard = QStringLiteral("Example Graphics 620");
    return facts;
}

// Keeps the order of the records, since callers compare the result with the order of tracking. A
// record without an event name gives an empty string and so still shows up as a mismatch.
QStringList eventNames(const QList<QJsonObject> &records)
{
    QStringList names;
    for (const QJsonObject &record : records)
        names << record.value("event").toString();
    return names;
}

// Every batch received so far has its answer (or gave up on one).
bool allAnswered(AnalyticsTestServer &server)
{
    // An empty list counts as answered, so callers also check that at least one batch has arrived.
    // Only an explicit null status means pending; a missing key would read as undefined, for which
    // isNull() is false.
    const QJsonArray batches = server.batches();
    for (const QJsonValue &batch : batches) {
        if (batch.toObject().value("status").isNull())
            return false;
    }
    return true;
}

// Returns the raw record lines still in the staging file, and an empty list if the file cannot be
// opened. Each record is one JSON object on a line of its own.
QList<QByteArray> stagedLines(const QString &path)
{
    QFile file(path);
    QList<QByteArray> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const QList<QByteArray> all = file.readAll().split('\n');
    for (const QByteArray &line : all) {
        // Skips everything that is not a whole object on one line, such as the empty piece after
        // the last newline or a line that was blanked.
        if (line.startsWith('{') && line.endsWith('}'))
            lines << line;
    }
    return lines;
}

} // namespace

// Qt Test calls initTestCase once, and init and cleanup around every test function and every row
// of its _data function. The client under test is shared by the process, so cases cannot overlap
// and each has to leave it shut down.
class tst_AnalyticsService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void presetProperties();
    void secondInitShowsTheNewDeviceId();
    void emptyDistinctIdSendsNothing();
    void eventDataSize_data();
    void eventDataSize();
    void appInstall();
    void concurrentTracksWithShutdownInTheMiddle();
    void trackSyncIncludesEverythingBefore_data();
    void trackSyncIncludesEverythingBefore();
    void burstGoesOutInFullParts();
    void failuresBackOff();
    void retriesOnItsOwnAfterTheWait();
    void retrySetting_data();
    void retrySetting();
    void deploymentSwitches_data();
    void deploymentSwitches();
    void serverAllowed_data();
    void serverAllowed();

private:
    // The same path for the whole of a case, so a second initService in one case gets the same
    // file, and a different path for the next case, so no records carry over.
    QString stagingPath() const { return m_dir.filePath(QStringLiteral("staging-%1.txt").arg(m_case)); }
    void initService(AnalyticsService &service, const QString &distinctId, int capacity = 100,
                     const QString &screenName = QStringLiteral("DISPLAY1"));

    // One server for all cases; its mode and its received batches are put back in init.
    AnalyticsTestServer m_server;
    // The staging files live here and go away with the test object.
    QTemporaryDir m_dir;
    // Raised by init before the test body runs, so the first case uses staging-1.txt and each data
    // row gets its own number.
    int m_case = 0;
};

void tst_AnalyticsService::initTestCase()
{
    // Has to be set before a service is initialised: presetProperties expects exactly this text as
    // $app_version.
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.2"));
    QVERIFY(m_server.start());
}

// Starts every case and data row with a server that answers 200, no recorded batches and an unused
// staging file name.
void tst_AnalyticsService::init()
{
    ++m_case;
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(m_server.reset());
}

// Runs after a failed case as well, so an early return from a QVERIFY cannot leave a client or a
// variable behind for the next one. Most cases never call shutdown on the service themselves and
// rely on the call here.
void tst_AnalyticsService::cleanup()
{
    platform::analytics::GlobalClient::shutdown();
    qunsetenv("KESTRIN_ANALYTICS_RETRYFIRSTSECONDS");
    qunsetenv("KESTRIN_ANALYTICS_ENABLED");
    qunsetenv("KESTRIN_ANALYTICS_ALLOWEDSERVERS");
}

// The distinct id passed here is also what the records show as $device_id, and the 1920 by 1080
// screen comes back as $screen_width and $screen_height.
void tst_AnalyticsService::initService(AnalyticsService &service, const QString &distinctId, int capacity,
                                       const QString &screenName)
{
    service.init(stagingPath(), m_server.url(), distinctId, false, capacity, screenName, 1920, 1080, sampleFacts());
}

// Compares the whole properties object, so an additional property fails the case just as a missing
// or changed one does.
void tst_AnalyticsService::presetProperties()
{
    AnalyticsService service;
    initService(service, QStringLiteral("device-1"));
    QVERIFY(service.trackSync(QStringLiteral("open"), QStringLiteral("{\"page\":1}")));

    const QList<QJsonObject> records = m_server.deliveredRecords();
    QCOMPARE(records.size(), 1);
    // Key order does not matter in this comparison, but types do: the screen sizes are numbers
    // while os_version and sys_bit are strings. The data property stays the string that was
    // tracked, even though its text is itself JSON.
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "$lib": "cpp", "$lib_version": "0.7",
        "$os": "Windows", "$app_version": "3.2.2", "$device_id": "device-1", "$os_version": "10",
        "$app_name": "tessalylearning", "$app_id": "com.tovralab.numberwise",
        "kernel_type": "winnt", "kernel_version": "10.0.19045", "os_name": "Windows 10 Version 22H2",
        "sys_bit": "64", "cpu_name": "Example CPU @ 2.40GHz", "cpu_arch": "x86_64",
        "screen_name": "DISPLAY1", "$screen_width": 1920, "$screen_height": 1080,
        "display_card": "Example Graphics 620", "data": "{\"page\":1}" })").object();
    QCOMPARE(records.at(0).value("properties").toObject(), expected);
    QCOMPARE(records.at(0).value("distinct_id").toString(), QStringLiteral("device-1"));
    QCOMPARE(records.at(0).value("event").toString(), QStringLiteral("open"));
}

// Initialising again replaces the preset properties but not the identity: the record still has the
// distinct_id "first", while its $device_id and screen_name come from the second call.
void tst_AnalyticsService::secondInitShowsTheNewDeviceId()
{
    AnalyticsService service;
    initService(service, QStringLiteral("first"));
    initService(service, QStringLiteral("second"), 100, QStringLiteral("DISPLAY2"));
    QVERIFY(service.trackSync(QStringLiteral("open"), QString()));
    const QList<QJsonObject> records = m_server.deliveredRecords();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).value("distinct_id").toString(), QStringLiteral("first"));
    const QJsonObject properties = records.at(0).value("properties").toObject();
    QCOMPARE(properties.value("$device_id").toString(), QStringLiteral("second"));
    QCOMPARE(properties.value("screen_name").toString(), QStringLiteral("DISPLAY2"));
}

// Without a distinct id no client comes into being. The track calls then answer false, and login,
// appInstall and shutdown must do nothing: no request and not even an empty staging file.
void tst_AnalyticsService::emptyDistinctIdSendsNothing()
{
    AnalyticsService service;
    StderrCapture capture;
    initService(service, QString());
    // Compares everything written to stderr during init, so a further line would fail the case
    // too. The capture therefore begins just before the call and ends right after this check.
    QCOMPARE(capture.text(), QByteArray("The Distinct ID is empty.\n"));
    capture.restore();
    QVERIFY(!service.trackSync(QStringLiteral("open"), QStringLiteral("x")));
    QVERIFY(!service.track(QStringLiteral("open"), QStringLiteral("x")));
    service.login(QStringLiteral("u1"));
    service.appInstall();
    service.shutdown();
    QCOMPARE(m_server.batches().size(), 0);
    QVERIFY(!QFile::exists(stagingPath()));
}

// The limit is 8192 bytes of UTF-8, with the limit itself still accepted; the rows sit on both
// sides of it.
void tst_AnalyticsService::eventDataSize_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("hasData");
    QTest::newRow("8192-bytes") << QString(8192, QLatin1Char('a')) << true;
    QTest::newRow("8193-bytes") << QString(8193, QLatin1Char('a')) << false;
    // 2731 three-byte characters: 8193 bytes although only 2731 characters.
    QTest::newRow("8193-bytes-in-utf8") << QString(2731, QChar(0x4E2D)) << false;
}

void tst_AnalyticsService::eventDataSize()
{
    QFETCH(QString, data);
    QFETCH(bool, hasData);
    AnalyticsService service;
    initService(service, QStringLiteral("d"));
    StderrCapture quiet;
    QVERIFY(service.trackSync(QStringLiteral("big"), data));
    quiet.restore();
    const QList<QJsonObject> records = m_server.deliveredRecords();
    QCOMPARE(records.size(), 1); // the event goes on without the property
    const QJsonObject properties = records.at(0).value("properties").toObject();
    QCOMPARE(properties.contains("data"), hasData);
    if (hasData)
        QCOMPARE(properties.value("data").toString(), data);
}

// appInstall gives no result to check, so the trackSync after it is what makes sure its event has
// reached the server, ahead of "next".
void tst_AnalyticsService::appInstall()
{
    AnalyticsService service;
    initService(service, QStringLiteral("d"));
    service.appInstall();
    QVERIFY(service.trackSync(QStringLiteral("next"), QString()));
    const QList<QJsonObject> records = m_server.deliveredRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value("event").toString(), QStringLiteral("AppInstall"));
    QCOMPARE(records.at(0).value("type").toString(), QStringLiteral("track"));
    const QJsonObject properties = records.at(0).value("properties").toObject();
    // A missing key would read as undefined, which equals no string, so this also proves that the
    // property is present.
    QCOMPARE(properties.value("$ios_install_source"), QJsonValue(QString()));
    QVERIFY(!properties.contains("data"));
}

void tst_AnalyticsService::concurrentTracksWithShutdownInTheMiddle()
{
    // Many threads track while the GUI thread shuts the client down. Every
    // event that was queued ends up exactly once either at the server or in
    // the staging file; none of them is lost or sent twice, and no call
    // works on a released client.
    const int count = 200;
    // Thread t takes every eighth number from first + t on: in the first half, thread 3 tracks 3,
    // 11 and so on up to 99. No number is tracked by two threads, so a number seen twice was
    // duplicated further down.
    const int threads = 8;
    // A slow server keeps parts in flight and records waiting behind them.
    QVERIFY(m_server.setDelay(200));
    // Guards queued while the workers insert; the main thread reads the set only after joining
    // them all.
    std::mutex mutex;
    QSet<int> queued;
    {
        // The scope ends the service before the results are counted. All workers use it by
        // reference, so they have to be joined inside the scope.
        AnalyticsService service;
        initService(service, QStringLiteral("d"), 10000);
        // The threads outlive this call, so its parameters and the loop variable are captured by
        // value; the service, the mutex and the set live longer and are captured by reference.
        const auto trackRange = [&](int first, int last) {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t, first, last] {
                    for (int i = first + t; i < last; i += threads) {
                        // Only a track that answers true promises that the event is kept. A number
                        // refused because the client was already shut down stays out of the set
                        // and must not turn up later.
                        if (service.track(QStringLiteral("e%1").arg(i), QString::number(i))) {
                            const std::lock_guard<std::mutex> lock(mutex);
                            queued.insert(i);
                        }
                    }
                });
            }
            return workers;
        };
        std::vector<std::thread> first = trackRange(0, count / 2);
        // Shut down while the first part is at the server and more records
        // are queued behind it, with the second half being tracked.
        QVERIFY(QTest::qWaitFor([&] { return !m_server.batches().isEmpty(); }));
        std::vector<std::thread> second = trackRange(count / 2, count);
        // Runs while the second group, and possibly the first, is still tracking; the joins come
        // afterwards on purpose, since joining first would remove the race this case is about.
        service.shutdown();
        for (std::thread &worker : first)
            worker.join();
        for (std::thread &worker : second)
            worker.join();
    }
    // Keeps the comparison below from passing with two empty sets.
    QVERIFY(!queued.isEmpty());

    QSet<int> seen;
    int duplicates = 0;
    // Used for delivered and staged records alike, so an event that reached the server but was
    // left in the file counts as a duplicate.
    const auto note = [&](const QJsonObject &record) {
        const int i = record.value("properties").toObject().value("data").toString().toInt();
        if (seen.contains(i))
            ++duplicates;
        seen.insert(i);
    };
    const QList<QJsonObject> delivered = m_server.deliveredRecords();
    for (const QJsonObject &record : delivered)
        note(record);
    const QList<QByteArray> staged = stagedLines(stagingPath());
    for (const QByteArray &line : staged)
        note(QJsonDocument::fromJson(line).object());
    qInfo("queued %d of %d: %d delivered, %d staged", int(queued.size()), count, int(delivered.size()),
          int(staged.size()));
    QCOMPARE(duplicates, 0);
    // Fails in both directions: a number only in queued was lost, and a number only in seen was
    // kept although its track answered false.
    QCOMPARE(seen, queued);
}

void tst_AnalyticsService::trackSyncIncludesEverythingBefore_data()
{
    QTest::addColumn<QString>("before");
    // Parts are at the slow server when the call comes.
    QTest::newRow("part-in-flight") << QStringLiteral("slow");
    // The worker is waiting out a failure; the call does not wait for it.
    QTest::newRow("backing-off") << QStringLiteral("failed");
}

void tst_AnalyticsService::trackSyncIncludesEverythingBefore()
{
    QFETCH(QString, before);
    // Long enough that only the call itself can deliver in time.
    qputenv("KESTRIN_ANALYTICS_RETRYFIRSTSECONDS", "600");
    AnalyticsService service;
    initService(service, QStringLiteral("d"));
    QStringList expected;
    if (before == QLatin1String("slow")) {
        QVERIFY(m_server.setDelay(200));
    } else {
        // Brings the worker into its wait: "early" fails with a 500, and only once that answer is
        // out does the server begin to work. With a first wait of 600 seconds the worker will not
        // retry by itself during the case.
        QVERIFY(m_server.setMode(QStringLiteral("500")));
        StderrCapture quiet;
        QVERIFY(service.track(QStringLiteral("early"), QString()));
        expected << QStringLiteral("early");
        QVERIFY(QTest::qWaitFor([&] { return !m_server.batches().isEmpty() && allAnswered(m_server); }));
        QVERIFY(m_server.setMode(QStringLiteral("200")));
    }
    for (int i = 0; i < 40; ++i) {
        QVERIFY(service.track(QStringLiteral("a%1").arg(i), QString()));
        expected << QStringLiteral("a%1").arg(i);
    }
    QVERIFY(service.trackSync(QStringLiteral("sync"), QString()));
    expected << QStringLiteral("sync");
    // When the call returns, its event and every one before it are at the
    // server, in the order they were tracked.
    QCOMPARE(eventNames(m_server.deliveredRecords()), expected);
}

// 91 events are one more than three full parts. If the first part takes 1 event, the other 90 fill
// three parts of 30, which makes four requests; the limit of five leaves room for one part that
// goes out short.
void tst_AnalyticsService::burstGoesOutInFullParts()
{
    // Events tracked while a part is at the server wait for the next part
    // and go out together, not one request each.
    QVERIFY(m_server.setDelay(500));
    AnalyticsService service;
    initService(service, QStringLiteral("d"), 1000);
    QStringList expected;
    for (int i = 0; i < 91; ++i) {
        QVERIFY(service.track(QStringLiteral("b%1").arg(i), QString()));
        expected << QStringLiteral("b%1").arg(i);
    }
    // track does not wait for delivery, so the arrival is polled for.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.deliveredRecords().size(), 91, 20000);
    QCOMPARE(eventNames(m_server.deliveredRecords()), expected);
    // The first part leaves with what is queued at the first track; the
    // rest are full parts of 30.
    QVERIFY2(m_server.batches().size() <= 5, qPrintable(QString::number(m_server.batches().size())));
}

void tst_AnalyticsService::failuresBackOff()
{
    // Rules out a timed retry during the case, so the number of requests depends on the calls
    // alone.
    qputenv("KESTRIN_ANALYTICS_RETRYFIRSTSECONDS", "600");
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    AnalyticsService service;
    initService(service, QStringLiteral("d"));
    StderrCapture quiet;
    QVERIFY(service.track(QStringLiteral("first"), QString()));
    QVERIFY(QTest::qWaitFor([&] { return !m_server.batches().isEmpty() && allAnswered(m_server); }));
    // Later tracks shorten the wait to its first length, counted from the
    // failure, but do not retry on every event.
    for (int i = 0; i < 20; ++i)
        QVERIFY(service.track(QStringLiteral("more%1").arg(i), QString()));
    // A sync track tries at once: the second request, the first since the
    // failure.
    QVERIFY(service.trackSync(QStringLiteral("sync"), QString()));
    // One request for "first" and one for "sync": the 20 tracks in between caused none. The sync
    // call answered true although the server said 500, so its result means that the event was
    // taken, not that it was delivered.
    QCOMPARE(m_server.batches().size(), 2);
    quiet.restore();
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(service.trackSync(QStringLiteral("last"), QString()));
    // The failed events were kept and go out with the last one: first, 20 more, sync and last make
    // 23.
    QCOMPARE(m_server.deliveredRecords().size(), 23);
}

void tst_AnalyticsService::retriesOnItsOwnAfterTheWait()
{
    // 0.05 seconds is a first wait of 50 ms, short enough for several retries within the timeout.
    // Three batches mean the first attempt and two retries without any new event.
    qputenv("KESTRIN_ANALYTICS_RETRYFIRSTSECONDS", "0.05");
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    AnalyticsService service;
    initService(service, QStringLiteral("d"));
    StderrCapture quiet;
    QVERIFY(service.track(QStringLiteral("lonely"), QString()));
    // No further track: the worker tries again by itself, and once the
    // server works the event arrives.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.batches().size() >= 3, 20000);
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.deliveredRecords().size(), 1, 20000);
    QCOMPARE(service.trackSync(QStringLiteral("next"), QString()), true);
    // "lonely" appears once although it was sent several times, because the failed attempts do not
    // count as delivered.
    QCOMPARE(eventNames(m_server.deliveredRecords()), (QStringList{"lonely", "next"}));
}

// The value is in seconds, may be a fraction and may have blanks around it: " 0.25 " gives 250 ms.
// Whatever is not a number, not above zero or longer than a day (86400 seconds) gives the
// fallback, which the test passes as 1000 ms.
void tst_AnalyticsService::retrySetting_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("milliseconds");
    QTest::newRow("unset") << QByteArray() << 1000;
    QTest::newRow("fraction") << QByteArray(" 0.25 ") << 250;
    QTest::newRow("whole-seconds") << QByteArray("90") << 90000;
    QTest::newRow("not-a-number") << QByteArray("soon") << 1000;
    QTest::newRow("zero") << QByteArray("0") << 1000;
    QTest::newRow("negative") << QByteArray("-5") << 1000;
    QTest::newRow("over-a-day") << QByteArray("86401") << 1000;
}

void tst_AnalyticsService::retrySetting()
{
    QFETCH(QByteArray, value);
    QFETCH(int, milliseconds);
    if (!value.isEmpty())
        qputenv("KESTRIN_ANALYTICS_RETRYFIRSTSECONDS", value);
    StderrCapture quiet;
    // The setting's name in capitals forms the end of the variable's name. QCOMPARE needs the same
    // type on both sides, hence the cast to the type that count() returns.
    QCOMPARE(AnalyticsService::retrySetting(QStringLiteral("retryFirstSeconds"), std::chrono::milliseconds(1000)).count(),
             static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

// An empty value in a row means that the variable is left unset.
void tst_AnalyticsService::deploymentSwitches_data()
{
    QTest::addColumn<QByteArray>("enabled");
    QTest::addColumn<QByteArray>("allowedServers");
    QTest::addColumn<bool>("runs");
    QTest::newRow("default") << QByteArray() << QByteArray() << true;
    QTest::newRow("enabled") << QByteArray("true") << QByteArray() << true;
    QTest::newRow("switched-off") << QByteArray("false") << QByteArray() << false;
    QTest::newRow("off-in-other-words") << QByteArray("Off") << QByteArray() << false;
    // A privacy switch that does not read as one keeps analytics off.
    QTest::newRow("not-a-switch") << QByteArray("maybe") << QByteArray() << false;
    // The test server speaks plain http: refused once servers are named,
    // even when it is one of them.
    QTest::newRow("plain-http-to-a-named-server") << QByteArray() << QByteArray("127.0.0.1") << false;
}

void tst_AnalyticsService::deploymentSwitches()
{
    QFETCH(QByteArray, enabled);
    QFETCH(QByteArray, allowedServers);
    QFETCH(bool, runs);
    if (!enabled.isEmpty())
        qputenv("KESTRIN_ANALYTICS_ENABLED", enabled);
    if (!allowedServers.isEmpty())
        qputenv("KESTRIN_ANALYTICS_ALLOWEDSERVERS", allowedServers);
    AnalyticsService service;
    if (enabled == "maybe")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is not true or false")));
    // Has to be announced before init, which prints the warning. Qt Test fails a case whose
    // announced message never comes, so this also checks that every refusal is reported.
    if (!runs)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sensorsInit creates no client")));
    initService(service, QStringLiteral("device-1"));
    QVERIFY(service.trackSync(QStringLiteral("open"), QString()) == runs);
    QCOMPARE(platform::analytics::GlobalClient::current() != nullptr, runs);
    // Switched off, nothing of the child's reaches a file or a server.
    QCOMPARE(QFile::exists(stagingPath()), runs);
    // The one event makes one batch if analytics runs; trackSync has returned by now, so there is
    // nothing to wait for.
    QCOMPARE(m_server.batches().size(), runs ? 1 : 0);
}

void tst_AnalyticsService::serverAllowed_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<bool>("result");
    // The three forms an entry can take: a host, a host with a port, and an https address, whose
    // path plays no part in the match. An entry without a port stands for the default https port
    // only, so port 444 on sa.example.org is refused.
    const QStringList named{"sa.example.org", "stats.example.com:8443", "https://other.example.net/path"};
    QTest::newRow("nothing-named-anything-goes") << "http://anywhere.example/sa" << QStringList() << true;
    QTest::newRow("named-host") << "https://sa.example.org/sa?project=p" << named << true;
    QTest::newRow("named-host-other-case") << "https://SA.Example.org/sa" << named << true;
    QTest::newRow("plain-http-to-named-host") << "http://sa.example.org/sa" << named << false;
    QTest::newRow("named-port") << "https://stats.example.com:8443/sa" << named << true;
    QTest::newRow("other-port") << "https://stats.example.com/sa" << named << false;
    QTest::newRow("port-not-named") << "https://sa.example.org:444/sa" << named << false;
    QTest::newRow("named-as-address") << "https://other.example.net/sa" << named << true;
    QTest::newRow("other-host") << "https://sa.example.org.evil.example/sa" << named << false;
    // The part before the @ is user info; the host actually contacted is the one after it, which
    // is not named.
    QTest::newRow("user-info") << "https://sa.example.org@evil.example/sa" << named << false;
    QTest::newRow("not-an-address") << "sa.example.org" << named << false;
    QTest::newRow("http-entry-allows-nothing") << "https://plain.example/sa" << QStringList{"http://plain.example"}
                                               << false;
}

void tst_AnalyticsService::serverAllowed()
{
    QFETCH(QString, url);
    QFETCH(QStringList, allowed);
    QFETCH(bool, result);
    QString why;
    QCOMPARE(AnalyticsService::serverAllowed(url, allowed, &why), result);
    // The reason must be filled in for every refusal and stay empty when the address is allowed.
    QCOMPARE(why.isEmpty(), result);
}

// Supplies a main with a QCoreApplication and no GUI. The class is declared in a .cpp file, so its
// moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_AnalyticsService)
#include "tst_analyticsservice.moc"
