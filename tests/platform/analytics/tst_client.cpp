#include "AnalyticsTestServer.h"
#include "SmallVolume.h"
#include "StderrCapture.h"

#include "platform/analytics/Client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

using platform::analytics::Client;
using platform::analytics::ClientOptions;
using platform::analytics::DateTime;
using platform::analytics::Properties;

namespace {

// 2021-07-16 07:28:09.042 UTC.
const DateTime kFixedTime{1626420489, 42};

QStringList toList(const std::vector<std::string> &records)
{
    QStringList list;
    for (const std::string &record : records)
        list << QString::fromStdString(record);
    return list;
}

Properties dataProperty(const std::string &data)
{
    Properties properties;
    properties.setString("data", data);
    return properties;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An address where nothing listens.
QString refusingUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/sa").arg(port);
}

// The events of the record lines of a staging file, as the next run reads them.
QStringList stagedEvents(const QString &path)
{
    QStringList events;
    const QList<QByteArray> lines = readAll(path).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith('{') && line.endsWith('}'))
            events << QJsonDocument::fromJson(line).object().value("event").toString();
    }
    return events;
}

QStringList numbered(const QString &prefix, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << prefix + QString::number(i);
    return names;
}

} // namespace

class tst_Client : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void recordBytes_data();
    void recordBytes();
    void droppedEvents_data();
    void droppedEvents();
    void invalidDistinctId();
    void capacityWhileUndelivered_data();
    void capacityWhileUndelivered();
    void capacityZero();
    void loginRecords();
    void partsOfThirty();
    void failedPartGoesBackInOrder();
    void redirectIsNotFollowed();
    void untrustedCertificateIsRefused();
    void stagingFileCreatedEmpty();
    void stagingCarriedToTheNextClient();
    void restartWhileThePreviousOneDelivers();
    void fullDiskAtShutdown();
    void fullDiskThenRoomAgain();
    void burstTravelsInFullParts();

private:
    std::unique_ptr<Client> makeClient(std::uint32_t capacity, const QString &url = QString(),
                                       const QString &staging = QString(), bool isLoginId = false);

    AnalyticsTestServer m_server;
    QTemporaryDir m_dir;
    int m_files = 0;
};

void tst_Client::initTestCase()
{
    QVERIFY(m_server.start());
}

void tst_Client::init()
{
    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(m_server.reset());
}

std::unique_ptr<Client> tst_Client::makeClient(std::uint32_t capacity, const QString &url, const QString &staging,
                                               bool isLoginId)
{
    ClientOptions options;
    options.stagingFilePath =
        (staging.isEmpty() ? m_dir.filePath(QStringLiteral("staging-%1.txt").arg(++m_files)) : staging).toStdString();
    options.serverUrl = (url.isEmpty() ? m_server.url() : url).toStdString();
    options.distinctId = "d1";
    options.isLoginId = isLoginId;
    options.capacity = capacity;
    // The worker never retries on its own here: these cases flush by hand.
    options.retryFirst = std::chrono::minutes(10);
    return Client::create(options);
}

void tst_Client::recordBytes_data()
{
    QTest::addColumn<bool>("isLoginId");
    QTest::addColumn<QString>("project");
    QTest::addColumn<QByteArray>("record");

    const QByteArray lib = "\"lib\":{\"$lib\":\"cpp\",\"$lib_method\":\"code\",\"$lib_version\":\"0.7\"}";
    QTest::newRow("track")
        << false << QString()
        << "{\"distinct_id\":\"d1\",\"event\":\"click\"," + lib
               + ",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"0.7\",\"data\":\"say \\\"hi\\\"\\n\\\\ \xE4\xB8\xAD\"},"
                 "\"time\":1626420489042,\"type\":\"track\"}";
    QTest::newRow("login-flag")
        << true << QString()
        << "{\"distinct_id\":\"d1\",\"event\":\"click\"," + lib
               + ",\"properties\":{\"$is_login_id\":true,\"$lib\":\"cpp\",\"$lib_version\":\"0.7\","
                 "\"data\":\"say \\\"hi\\\"\\n\\\\ \xE4\xB8\xAD\"},\"time\":1626420489042,\"type\":\"track\"}";
    QTest::newRow("project")
        << false << QStringLiteral("p2")
        << "{\"distinct_id\":\"d1\",\"event\":\"click\"," + lib
               + ",\"project\":\"p2\",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"0.7\","
                 "\"data\":\"say \\\"hi\\\"\\n\\\\ \xE4\xB8\xAD\"},\"time\":1626420489042,\"type\":\"track\"}";
}

void tst_Client::recordBytes()
{
    QFETCH(bool, isLoginId);
    QFETCH(QString, project);
    QFETCH(QByteArray, record);

    const auto client = makeClient(10, QString(), QString(), isLoginId);
    Properties properties = dataProperty("say \"hi\"\n\\ \xE4\xB8\xAD");
    properties.setDateTime("$time", kFixedTime);
    if (!project.isEmpty())
        properties.setString("$project", project.toStdString());
    QVERIFY(client->track("click", properties));
    QCOMPARE(client->queuedRecords().size(), 1u);
    QCOMPARE(QByteArray::fromStdString(client->queuedRecords().front()), record);
}

void tst_Client::droppedEvents_data()
{
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("queued");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("hyphen") << QByteArray("page-view") << QByteArray("data") << false
                            << QByteArray("The Event Name need to be a valid variable name.");
    QTest::newRow("leading-digit") << QByteArray("9lives") << QByteArray("data") << false
                                   << QByteArray("The Event Name need to be a valid variable name.");
    QTest::newRow("dollar-name") << QByteArray("$abc") << QByteArray("data") << true << QByteArray();
    QTest::newRow("bad-property-key") << QByteArray("click") << QByteArray("my-key") << false
                                      << QByteArray("The Property Key need to be a valid variable name.");
    QTest::newRow("time-not-datetime") << QByteArray("click") << QByteArray("$time") << false
                                       << QByteArray("The property '$time' should be DateTime type.");
}

void tst_Client::droppedEvents()
{
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, key);
    QFETCH(bool, queued);
    QFETCH(QByteArray, message);

    const auto client = makeClient(10);
    Properties properties;
    properties.setString(key.toStdString(), "v");
    StderrCapture capture;
    QCOMPARE(client->track(event.toStdString(), properties), queued);
    QCOMPARE(capture.text(), message);
    QCOMPARE(client->queueLength(), queued ? 1u : 0u);

    Properties project;
    project.setInteger("$project", 7);
    QVERIFY(!client->track("click", project));
}

void tst_Client::invalidDistinctId()
{
    ClientOptions options;
    options.stagingFilePath = m_dir.filePath(QStringLiteral("invalid-id.txt")).toStdString();
    options.serverUrl = m_server.url().toStdString();
    options.capacity = 10;
    StderrCapture capture;
    QVERIFY(!Client::create(options));
    QCOMPARE(capture.text(), QByteArray("The Distinct ID is empty.\n"));
    QVERIFY(!QFile::exists(QString::fromStdString(options.stagingFilePath)));
}

void tst_Client::capacityWhileUndelivered_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("server-error") << QStringLiteral("500");
    QTest::newRow("nobody-listening") << QStringLiteral("refused");
    QTest::newRow("no-answer") << QStringLiteral("hang");
}

void tst_Client::capacityWhileUndelivered()
{
    QFETCH(QString, mode);
    const bool refused = mode == QLatin1String("refused");
    if (!refused)
        QVERIFY(m_server.setMode(mode));
    const auto client = makeClient(3, refused ? refusingUrl() : QString());
    const int events = mode == QLatin1String("hang") ? 1 : 5;
    QStringList expected;
    StderrCapture capture;
    for (int i = 0; i < 5; ++i) {
        QVERIFY(client->track("e" + std::to_string(i), dataProperty(std::to_string(i))));
        if (i >= 5 - events) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(!client->flush());
            // The whole request may take 3 seconds, no more.
            QVERIFY2(timer.elapsed() < 4500, qPrintable(QString::number(timer.elapsed())));
        }
    }
    QVERIFY(capture.text().startsWith("SensorsAnalytics SDK send failed: "));
    capture.restore();
    // The three newest, in order, in the queue and in the staging file.
    const std::vector<std::string> records = client->queuedRecords();
    QCOMPARE(records.size(), 3u);
    for (int i = 0; i < 3; ++i)
        QVERIFY(QByteArray::fromStdString(records[static_cast<std::size_t>(i)])
                    .contains("\"event\":\"e" + QByteArray::number(i + 2) + "\""));
    QCOMPARE(m_server.deliveredRecords().size(), 0);
}

void tst_Client::capacityZero()
{
    const auto client = makeClient(0);
    for (int i = 0; i < 3; ++i)
        QVERIFY(!client->track("click", dataProperty("x")));
    QVERIFY(client->flush());
    QCOMPARE(client->queueLength(), 0u);
    QCOMPARE(m_server.batches().size(), 0);
}

void tst_Client::loginRecords()
{
    const auto client = makeClient(10);
    QVERIFY(client->login("u1"));
    QVERIFY(client->track("after", Properties()));
    QCOMPARE(client->distinctId(), std::string("u1"));
    QVERIFY(client->flush());

    const QList<QJsonObject> records = m_server.deliveredRecords();
    QCOMPARE(records.size(), 2);
    const QJsonObject signup = records.at(0);
    QCOMPARE(signup.value("type").toString(), QStringLiteral("track_signup"));
    QCOMPARE(signup.value("event").toString(), QStringLiteral("$SignUp"));
    QCOMPARE(signup.value("distinct_id").toString(), QStringLiteral("u1"));
    QCOMPARE(signup.value("original_id").toString(), QStringLiteral("d1"));
    QVERIFY(!signup.value("properties").toObject().contains("$is_login_id"));
    const QJsonObject track = records.at(1);
    QCOMPARE(track.value("type").toString(), QStringLiteral("track"));
    QCOMPARE(track.value("distinct_id").toString(), QStringLiteral("u1"));
    QVERIFY(!track.contains("original_id"));
    QCOMPARE(track.value("properties").toObject().value("$is_login_id"), QJsonValue(true));
}

void tst_Client::partsOfThirty()
{
    const auto client = makeClient(100);
    for (int i = 0; i < 65; ++i)
        QVERIFY(client->track("n" + std::to_string(i), Properties()));
    QVERIFY(client->flush());
    QCOMPARE(client->queueLength(), 0u);

    const QJsonArray batches = m_server.batches();
    QCOMPARE(batches.size(), 3);
    const int sizes[] = {30, 30, 5};
    int next = 0;
    for (int b = 0; b < 3; ++b) {
        const QJsonObject batch = batches.at(b).toObject();
        QCOMPARE(batch.value("records").toArray().size(), sizes[b]);
        QCOMPARE(batch.value("userAgent").toString(), QStringLiteral("SensorsAnalytics CPP SDK 0.7"));
        QCOMPARE(batch.value("contentType").toString(), QStringLiteral("application/x-www-form-urlencoded"));
        QVERIFY(batch.value("cookie").isNull());
        QVERIFY(batch.value("strictEncoding").toBool());
        QCOMPARE(batch.value("path").toString(), QStringLiteral("/sa?project=default"));
        const QJsonArray records = batch.value("records").toArray();
        for (const QJsonValue &record : records)
            QCOMPARE(record.toObject().value("event").toString(), QStringLiteral("n%1").arg(next++));
    }
}

void tst_Client::failedPartGoesBackInOrder()
{
    const auto client = makeClient(100);
    for (int i = 0; i < 40; ++i)
        QVERIFY(client->track("n" + std::to_string(i), Properties()));
    const QStringList before = toList(client->queuedRecords());

    QVERIFY(m_server.setMode(QStringLiteral("500")));
    StderrCapture capture;
    QVERIFY(!client->flush());
    QCOMPARE(capture.text(), QByteArray("SensorsAnalytics SDK send failed: server error 500"));
    capture.restore();
    // One part tried, then the flush stopped; everything is back in order.
    QCOMPARE(m_server.batches().size(), 1);
    QCOMPARE(toList(client->queuedRecords()), before);

    QVERIFY(m_server.setMode(QStringLiteral("200")));
    QVERIFY(client->flush());
    const QList<QJsonObject> delivered = m_server.deliveredRecords();
    QCOMPARE(delivered.size(), 40);
    for (int i = 0; i < 40; ++i)
        QCOMPARE(delivered.at(i).value("event").toString(), QStringLiteral("n%1").arg(i));
}

void tst_Client::redirectIsNotFollowed()
{
    const auto client = makeClient(10);
    client->track("moved", Properties());
    QVERIFY(m_server.setMode(QStringLiteral("302")));
    StderrCapture capture;
    QVERIFY(!client->flush());
    QCOMPARE(capture.text(), QByteArray("SensorsAnalytics SDK send failed: moved"));
    capture.restore();
    // One request, to the address given, and the record is still queued.
    const QJsonArray batches = m_server.batches();
    QCOMPARE(batches.size(), 1);
    QCOMPARE(batches.at(0).toObject().value("path").toString(), QStringLiteral("/sa?project=default"));
    QCOMPARE(client->queueLength(), 1u);
}

void tst_Client::untrustedCertificateIsRefused()
{
    // A server whose self-signed certificate no authority vouches for.
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    AnalyticsTestServer tls;
    QVERIFY(tls.start(QStringLiteral("200"), {"--tls-cert", cert, "--tls-key", key}));
    QVERIFY(tls.url().startsWith(QLatin1String("https://")));
    QVERIFY(tls.reset()); // the server itself answers over TLS

    const auto client = makeClient(10, tls.url());
    client->track("secret", Properties());
    StderrCapture capture;
    QVERIFY(!client->flush());
    QVERIFY2(capture.text().startsWith("SensorsAnalytics SDK send failed: ")
                 && capture.text().contains("certificate"),
             capture.text().constData());
    capture.restore();
    QCOMPARE(client->queueLength(), 1u);
    QCOMPARE(tls.batches().size(), 0);
}

void tst_Client::stagingFileCreatedEmpty()
{
    const QString path = m_dir.filePath(QStringLiteral("created.txt"));
    QVERIFY(!QFile::exists(path));
    const auto client = makeClient(10, QString(), path);
    QVERIFY(client->flush());
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
}

void tst_Client::stagingCarriedToTheNextClient()
{
    const QString path = m_dir.filePath(QStringLiteral("carried.txt"));
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    {
        const auto first = makeClient(10, QString(), path);
        for (int i = 0; i < 3; ++i)
            first->track("old" + std::to_string(i), Properties());
        StderrCapture quiet;
        QVERIFY(!first->flush());
        first->shutdown();
    }
    QCOMPARE(readAll(path).count('\n'), 3);

    QVERIFY(m_server.setMode(QStringLiteral("200")));
    const auto second = makeClient(10, QString(), path);
    QCOMPARE(second->queueLength(), 3u);
    second->track("new", Properties());
    QVERIFY(second->flush());
    QStringList events;
    const QList<QJsonObject> delivered = m_server.deliveredRecords();
    for (const QJsonObject &record : delivered)
        events << record.value("event").toString();
    QCOMPARE(events, (QStringList{"old0", "old1", "old2", "new"}));
    QCOMPARE(QFileInfo(path).size(), 0);
}

void tst_Client::restartWhileThePreviousOneDelivers()
{
    // A restarted host starts its client while the one before it still
    // waits for the server's answer. The new one's records must be in the
    // staging file once the old one has let go, whatever the old one did
    // to the file meanwhile (emptying it after its part, compacting it).
    QVERIFY(m_server.setDelay(1500));
    const QString path = m_dir.filePath(QStringLiteral("restart.txt"));
    auto first = makeClient(100, QString(), path);
    for (int i = 0; i < 5; ++i)
        QVERIFY(first->track("old" + std::to_string(i), Properties()));
    first->requestDelivery();
    QTRY_COMPARE(m_server.batches().size(), 1);

    StderrCapture capture;
    auto second = makeClient(100, refusingUrl(), path);
    for (int i = 0; i < 50; ++i)
        QVERIFY(second->track("new" + std::to_string(i), Properties()));
    first->shutdown();
    QCOMPARE(m_server.deliveredRecords().size(), 5);
    // The new client takes the file over and stages what it held meanwhile.
    QTRY_COMPARE_WITH_TIMEOUT(stagedEvents(path), numbered(QStringLiteral("new"), 50), 10000);
    QVERIFY(second->track("new50", Properties()));
    QCOMPARE(stagedEvents(path), numbered(QStringLiteral("new"), 51));
    second->shutdown();
    capture.restore();
    QCOMPARE(stagedEvents(path), numbered(QStringLiteral("new"), 51));
}

void tst_Client::fullDiskAtShutdown()
{
    SmallVolume disk(512 * 1024);
    SMALL_VOLUME_OR_SKIP(disk);
    const QString path = disk.filePath(QStringLiteral("staging.txt"));
    const std::string padding(300, 'x');
    QVERIFY(m_server.setDelay(500));
    auto client = makeClient(1000, QString(), path);
    for (int i = 0; i < 30; ++i)
        QVERIFY(client->track("a" + std::to_string(i), dataProperty(padding)));
    client->requestDelivery();
    QTRY_COMPARE(m_server.batches().size(), 1);
    // Queued while the first part is at the server, which fails the next:
    // the staging file holds 30 blanked lines and 10 records.
    for (int i = 0; i < 10; ++i)
        QVERIFY(client->track("b" + std::to_string(i), dataProperty(padding)));
    QVERIFY(m_server.setMode(QStringLiteral("500")));
    StderrCapture quiet;
    QTRY_VERIFY_WITH_TIMEOUT(m_server.batches().size() == 2 && client->queueLength() == 10, 10000);
    QCOMPARE(m_server.deliveredRecords().size(), 30);

    QVERIFY(disk.fill());
    client->shutdown();
    disk.release();
    quiet.restore();
    QCOMPARE(stagedEvents(path), numbered(QStringLiteral("b"), 10));
}

void tst_Client::fullDiskThenRoomAgain()
{
    // Events tracked while the disk is full wait in memory; once there is
    // room they reach the staging file without another event to carry them,
    // so a process killed afterwards leaves them behind.
    SmallVolume disk(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(disk);
    const QString path = disk.filePath(QStringLiteral("staging.txt"));
    const std::string padding(300, 'x');
    auto client = makeClient(1000, refusingUrl(), path);
    QVERIFY(client->track("first", Properties()));
    QVERIFY(disk.fill());
    StderrCapture capture;
    for (int i = 0; i < 200; ++i)
        QVERIFY(client->track("full" + std::to_string(i), dataProperty(padding)));
    QVERIFY(stagedEvents(path).size() < 201);
    disk.release();
    const QStringList expected = QStringList{"first"} + numbered(QStringLiteral("full"), 200);
    QTRY_COMPARE_WITH_TIMEOUT(stagedEvents(path), expected, 10000);
    QCOMPARE(capture.text().count("No space left on device"), 1);
    client->shutdown();
    capture.restore();
    QCOMPARE(stagedEvents(path), expected);
}

void tst_Client::burstTravelsInFullParts()
{
    // 300 events a millisecond apart against a fast server: each part waits
    // a moment for more to join it instead of leaving with one record.
    const auto client = makeClient(1000);
    for (int i = 0; i < 300; ++i) {
        QVERIFY(client->track("e" + std::to_string(i), Properties()));
        client->requestDelivery();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server.deliveredRecords().size(), 300, 20000);
    const int requests = m_server.batches().size();
    qInfo("300 events in %d requests", requests);
    QVERIFY2(requests <= 40, qPrintable(QString::number(requests)));
}

QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
