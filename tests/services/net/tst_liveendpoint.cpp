/*
 * Runs a real endpoint on a local port, talks to it in hand-written HTTP and compares the reply
 * bytes, emitted signals and log text. A POST to exactly /live comes out as liveEndpointReceived,
 * carrying a prepared answer, the parsed parameters, a request id and a connection id; the test
 * then plays the UI and answers by passing the request id to sendHttpResponse. The other requests
 * sent here get their reply without that signal. Remaining tests cover the body limit, stopping
 * and restarting, port handling and the masking of logged requests.
 */
#include "RawClient.h"

#include "services/net/HttpServer.h"
#include "services/net/LiveEndpoint.h"
#include "services/net/LogMask.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using net::LiveEndpoint;
using net::LogMask;

// QtTest runs init() and cleanup() around each data row as well as each plain test, so no row sees
// the endpoint or the recorded signals of another.
class tst_LiveEndpoint : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fixedReplies_data();
    void fixedReplies();
    void postHandedToUi_data();
    void postHandedToUi();
    void answersGoToTheirConnection();
    void bodyLimitFromSettings_data();
    void bodyLimitFromSettings();
    void answerToClosedOrStoppedConnection();
    void restartOnSamePort();
    void portInUse();
    void portLoggedAsListened();
    void secretsStayOutOfLog();
    void requestLogLines();
    void headersTextAsDebugPrintsIt_data();
    void headersTextAsDebugPrintsIt();

private:
    // Ask again after every start(0), since the system may then pick a different port. It needs a
    // running server, because server() is null after a failed start.
    quint16 port() const { return m_live->server()->serverPort(); }

    // Declared before the spy that watches it, so implicit destruction also removes the spy first.
    std::unique_ptr<LiveEndpoint> m_live;
    std::unique_ptr<QSignalSpy> m_received;
};

void tst_LiveEndpoint::init()
{
    // Port 0 lets the system choose a free port, so runs side by side don't collide. If the start
    // fails here, QtTest skips the test function.
    m_live = std::make_unique<LiveEndpoint>();
    m_received = std::make_unique<QSignalSpy>(m_live.get(), &LiveEndpoint::liveEndpointReceived);
    QVERIFY(m_live->start(0));
}

void tst_LiveEndpoint::cleanup()
{
    m_received.reset();
    m_live.reset();
}

void tst_LiveEndpoint::fixedReplies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("body");

    // Compared byte for byte, so the key order, the four-space indent and the final newline all
    // count.
    const QByteArray success = "{\n    \"message\": \"200\",\n    \"status\": \"success\"\n}\n";
    const QByteArray refused = "{\n    \"message\": \"Method not allowed\",\n    \"status\": \"error\"\n}\n";
    QTest::newRow("get-live") << QByteArray("GET /live HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 405 Method Not Allowed")
                              << refused;
    QTest::newRow("options-live") << QByteArray("OPTIONS /live HTTP/1.1\r\nOrigin: http://a\r\n\r\n")
                                  << QByteArray("HTTP/1.1 405 Method Not Allowed") << refused;
    QTest::newRow("post-other") << QByteArray("POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
                                << QByteArray("HTTP/1.1 200 200") << success;
    // The query makes the target differ from /live, so this POST gets the fixed success reply and
    // isn't handed to the UI.
    QTest::newRow("live-with-query") << QByteArray("POST /live?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
                                     << QByteArray("HTTP/1.1 200 200") << success;
    QTest::newRow("get-root") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 200 200") << success;
}

void tst_LiveEndpoint::fixedReplies()
{
    QFETCH(QByteArray, request);
    RawClient client(port());
    client.send(request);
    // QTRY_COMPARE keeps the event loop turning while it waits; a plain QCOMPARE would look before
    // the reply could arrive.
    QTRY_COMPARE(client.responses().size(), 1);
    const RawClient::Response response = client.responses().constFirst();
    QTEST(response.statusLine, "statusLine");
    QTEST(response.body, "body");
    QCOMPARE(response.header("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(m_received->count(), 0);
    // A refusal, too, leaves the connection open for further requests.
    QVERIFY(!client.closedByServer());
}

void tst_LiveEndpoint::postHandedToUi_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonObject>("params");

    // Content-Length counts bytes: each of the two Chinese characters takes three in UTF-8, so
    // this body is 28 bytes long but only 24 characters.
    QTest::newRow("object") << QByteArray("{\"lesson\":7,\"name\":\"数学\"}")
                            << QJsonObject{{"lesson", 7}, {"name", QStringLiteral("数学")}};
    // Valid JSON that isn't an object is treated like unparsable or absent text: the request still
    // reaches the UI, with empty parameters.
    QTest::newRow("array") << QByteArray("[1,2,3]") << QJsonObject();
    QTest::newRow("not-json") << QByteArray("hello") << QJsonObject();
    QTest::newRow("empty") << QByteArray() << QJsonObject();
}

void tst_LiveEndpoint::postHandedToUi()
{
    QFETCH(QByteArray, body);
    RawClient client(port());
    // The text/plain type is deliberate in effect: the body is parsed as JSON regardless of the
    // declared type.
    client.send("POST /live HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QTRY_COMPARE(m_received->count(), 1);
    const QList<QVariant> arguments = m_received->takeFirst();
    QCOMPARE(arguments.at(0).toJsonObject(), QJsonObject({{"status", "success"}}));
    QTEST(arguments.at(1).toJsonObject(), "params");
    // Nothing goes back until the UI answers.
    QTest::qWait(30);
    QVERIFY(client.received().isEmpty());

    // Extends the prepared answer instead of building a new one, so its status entry must survive
    // into the body compared below.
    QJsonObject answer = arguments.at(0).toJsonObject();
    answer.insert("echo", arguments.at(1).toJsonObject());
    m_live->sendHttpResponse(arguments.at(2).toULongLong(), answer);
    QTRY_COMPARE(client.responses().size(), 1);
    const RawClient::Response response = client.responses().constFirst();
    QCOMPARE(response.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(response.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(response.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(response.body, QJsonDocument(answer).toJson(QJsonDocument::Indented));
}

// The per-request body limit is a deployment setting, small by default:
// a body the UI would take long to parse is refused before it is read.
void tst_LiveEndpoint::bodyLimitFromSettings_data()
{
    // The setting is in KiB while the length is in bytes; handed tells whether the request should
    // reach the UI.
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("handed");

    QTest::newRow("default-at-limit") << QByteArray() << 64 * 1024 << true;
    QTest::newRow("default-over-limit") << QByteArray() << 64 * 1024 + 1 << false;
    // A setting of 1 allows 1024 bytes, so 1025 is one too many. The limit itself is still
    // accepted: 2048 KiB is exactly the 2097152 bytes of the next row.
    QTest::newRow("set-over-limit") << QByteArray("1") << 1025 << false;
    QTest::newRow("set-within-limit") << QByteArray("2048") << 2 * 1024 * 1024 << true;
}

void tst_LiveEndpoint::bodyLimitFromSettings()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, length);
    if (!setting.isEmpty())
        qputenv("KESTRIN_SERVER_MAXBODYKIB", setting);
    // Runs on early returns from failed checks too; otherwise the limit would leak into later rows
    // and tests.
    const auto restore = qScopeGuard([] { qunsetenv("KESTRIN_SERVER_MAXBODYKIB"); });
    // init() started the endpoint before the variable was set, so it has to start again for the
    // setting to count.
    QVERIFY(m_live->start(0));
    RawClient client(port());
    // Spaces between two braces form a valid empty JSON object of any wanted size, so only the
    // length can cause a refusal.
    QByteArray body(length, ' ');
    body[0] = '{';
    body[length - 1] = '}';
    client.send("POST /live HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n" + body);
    QFETCH(bool, handed);
    if (handed) {
        QTRY_COMPARE(m_received->count(), 1);
    } else {
        QTRY_COMPARE(client.responses().size(), 1);
        QCOMPARE(client.responses().at(0).statusLine, QByteArray("HTTP/1.1 413 Payload Too Large"));
        QCOMPARE(m_received->count(), 0);
    }
}

void tst_LiveEndpoint::answersGoToTheirConnection()
{
    RawClient first(port());
    RawClient second(port());
    first.send("POST /live HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"who\":1}");
    // Waiting here before the second request fixes the order in the spy: index 0 belongs to the
    // first client, index 1 to the second.
    QTRY_COMPARE(m_received->count(), 1);
    second.send("POST /live HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"who\":2}");
    QTRY_COMPARE(m_received->count(), 2);

    // Answer crosswise: the second connection first.
    for (int i : {1, 0}) {
        const QList<QVariant> arguments = m_received->at(i);
        QJsonObject answer = arguments.at(0).toJsonObject();
        answer.insert("for", arguments.at(1).toJsonObject().value("who"));
        m_live->sendHttpResponse(arguments.at(2).toULongLong(), answer);
    }
    QTRY_COMPARE(first.responses().size(), 1);
    QTRY_COMPARE(second.responses().size(), 1);
    // Each client must read back its own number; replies sent in arrival order or to the latest
    // connection would swap or lose them.
    QCOMPARE(QJsonDocument::fromJson(first.responses().at(0).body).object().value("for").toInt(), 1);
    QCOMPARE(QJsonDocument::fromJson(second.responses().at(0).body).object().value("for").toInt(), 2);
}

void tst_LiveEndpoint::answerToClosedOrStoppedConnection()
{
    auto client = std::make_unique<RawClient>(port());
    client->send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(m_received->count(), 1);
    const quint64 gone = m_received->at(0).at(2).toULongLong();
    // Must exist before the client is dropped, or the signal could be missed.
    QSignalSpy ended(m_live.get(), &LiveEndpoint::connectionEnded);
    client.reset();
    // The connection of a client that went away ends; answers to its
    // request, or to no request at all, send nothing.
    QTRY_COMPARE(ended.size(), 1);
    // Argument 3 identifies the connection, whereas argument 2 identifies the request to answer.
    QCOMPARE(ended.at(0).at(0).toULongLong(), m_received->at(0).at(3).toULongLong());
    m_live->sendHttpResponse(gone, {{"status", "success"}});
    m_live->sendHttpResponse(0, {{"status", "success"}});

    RawClient waiting(port());
    waiting.send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(m_received->count(), 2);
    const quint64 open = m_received->at(1).at(2).toULongLong();
    // The signal is checked right after this call without waiting, so stop() has to emit
    // connectionEnded before it returns.
    m_live->stop();
    // Stopping ends every connection.
    QCOMPARE(ended.size(), 2);
    QCOMPARE(ended.at(1).at(0).toULongLong(), m_received->at(1).at(3).toULongLong());
    m_live->sendHttpResponse(open, {{"status", "success"}});
    // Once the connection is closed nothing more can arrive, which makes the check for an empty
    // reply conclusive.
    QTRY_VERIFY(waiting.closedByServer());
    QVERIFY(waiting.received().isEmpty());
}

void tst_LiveEndpoint::restartOnSamePort()
{
    const quint16 used = port();
    RawClient client(used);
    client.send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(m_received->count(), 1);
    // Restarts while a request is still unanswered, so the port must be released and taken again
    // within this one call.
    QVERIFY(m_live->start(used));
    QCOMPARE(port(), used);
    RawClient again(used);
    again.send("GET /x HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(again.responses().size(), 1);
    // The old server's connection ends with it.
    QTRY_VERIFY(client.closedByServer());
}

void tst_LiveEndpoint::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    LiveEndpoint other;
    // A failed start returns false and leaves no server behind, so server() can serve as the test
    // for running.
    QVERIFY(!other.start(holder.serverPort()));
    QVERIFY(!other.server());
}

// A port beyond 16 bits is reduced to them; the log names the port listened on.
void tst_LiveEndpoint::portLoggedAsListened()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::Any, 0));
    // The number has to be known before the start, because the expected log line contains it.
    const quint16 free = probe.serverPort();
    probe.close();
    LiveEndpoint other;
    // Expected messages are registered before the call that logs them; QtTest fails the test if
    // one never comes.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Server started on port"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("HTTP server started successfully on port %1").arg(free)));
    // With free at 50000 this passes 115536, whose low 16 bits are 50000 again.
    QVERIFY(other.start(int(free) + 65536));
    QCOMPARE(other.server()->serverPort(), free);
}

namespace {
// Global because a Qt message handler is a plain function and can't carry state. Tests sharing it
// clear it before they capture.
QStringList g_logged;
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_logged.append(message);
}
} // namespace

void tst_LiveEndpoint::secretsStayOutOfLog()
{
    RawClient client(port());
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    // Puts the former handler back even when a check returns early, so later messages reach QtTest
    // again.
    const auto uninstall = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    // The marker s3cret sits in the query, two headers and the body, so one search of the log
    // covers all four places.
    client.send("POST /live?token=s3cret-query HTTP/1.1\r\nAuthorization: Bearer s3cret-auth\r\n"
                "Cookie: id=s3cret-cookie\r\nContent-Length: 24\r\n\r\n{\"answer\":\"s3cret-body\"}");
    QTRY_COMPARE(client.responses().size(), 1);
    const QString all = g_logged.join(QLatin1Char('\n'));
    QVERIFY2(!all.contains(QLatin1String("s3cret")), qPrintable(all));
    QVERIFY(all.contains(QLatin1String("Path: /live?<hidden>")));
    QVERIFY(all.contains(QLatin1String("Body: 24 bytes")));
}

// The five lines every request leaves, in order and word for word.
void tst_LiveEndpoint::requestLogLines()
{
    RawClient client(port());
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    const auto uninstall = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    client.send("POST /x?q=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(client.responses().size(), 1);
    // The headers come out in the map's key order, so Content-Length precedes Host although it was
    // sent after it.
    QCOMPARE(g_logged, QStringList({QStringLiteral("Received HTTP request:"), QStringLiteral("Method: POST"),
                                    QStringLiteral("Path: /x?<hidden>"),
                                    QStringLiteral("Headers: QMap((\"Content-Length\", \"2\")(\"Host\", \"localhost\"))"),
                                    QStringLiteral("Body: 2 bytes")}));
}

// The headers' log text is what qDebug() prints for the masked map, also when
// names or values need escaping.
void tst_LiveEndpoint::headersTextAsDebugPrintsIt_data()
{
    // A flat list of alternating header names and values, which the test folds into a map.
    QTest::addColumn<QStringList>("pairs");
    QTest::newRow("none") << QStringList();
    QTest::newRow("plain") << QStringList({"Host", "127.0.0.1:80", "Accept", "*/*"});
    // The lower-case name checks that masking doesn't depend on how the client spells the header.
    QTest::newRow("secrets") << QStringList({"authorization", "Bearer x", "Cookie", "a=b", "Set-Cookie", "c"});
    QTest::newRow("quote-backslash") << QStringList({"X-A", "say \"hi\" \\ there"});
    QTest::newRow("tab-obs-text") << QStringList({"X-B", "a\tb", "X-C", QString::fromUtf8("caf\xc3\xa9")});
    QTest::newRow("empty-value") << QStringList({"X-D", ""});
}

void tst_LiveEndpoint::headersTextAsDebugPrintsIt()
{
    QFETCH(QStringList, pairs);
    QMap<QString, QString> headers;
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        headers.insert(pairs.at(i), pairs.at(i + 1));
    QString expected;
    // The temporary debug stream ends with this statement, so its whole output is in the string
    // before the next line trims it.
    QDebug(&expected) << "Headers:" << LogMask::headers(headers);
    expected.chop(1);  // the debug stream's trailing space, dropped when it prints
    QCOMPARE(QStringLiteral("Headers: ") + LogMask::headersText(headers), expected);
    QVERIFY(!expected.contains(QLatin1String("Bearer")));
}

// Provides an event loop without a GUI, so the tests also run where there is no display.
QTEST_GUILESS_MAIN(tst_LiveEndpoint)
#include "tst_liveendpoint.moc"
