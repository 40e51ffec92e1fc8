/*
 * Drives a real HttpServer on a local port through raw TCP clients and compares the bytes and the
 * closing that each client sees. Before every test row init() starts a fresh server whose
 * requestReceived signal records the request in m_seen and, while m_echo is set, answers at once
 * with the path as the body. Tests that need a request to stay unanswered clear m_echo and later
 * call sendResponse with the recorded id. Bytes move only while the event loop runs, so the tests
 * wait with the QTRY macros and use a fixed pause where they must show that nothing happens.
 */
#include "RawClient.h"

#include "services/net/HttpServer.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using net::HttpRequestParser;
using net::HttpServer;
using net::HttpServerSettings;

namespace {

QByteArray statusCode(const RawClient::Response &response)
{
    // Takes the second word, so "HTTP/1.1 200 OK" gives "200". value() returns an empty array when
    // there is no second word, where at() would be out of range.
    return response.statusLine.split(' ').value(1);
}

// Settings with timeouts short enough for a test and long enough for a
// loaded machine.
HttpServerSettings quickSettings()
{
    HttpServerSettings settings;
    // Only these three are shortened. The wait limit keeps its default, and
    // waitingRequestIsNotIdle relies on it being longer than these.
    settings.headerTimeoutMs = 600;
    settings.idleTimeoutMs = 600;
    settings.bodyTimeoutMs = 600;
    return settings;
}

// A message handler is a plain function pointer and cannot capture anything, so its state lives at
// namespace scope. The counter is atomic because Qt may call a handler from any thread.
QtMessageHandler g_previousHandler = nullptr;
QAtomicInt g_acceptErrors;

void countAcceptErrors(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The accept failure is recognised by the start of the server's log message. If that wording
    // changes, the count stays at 0 and descriptorExhaustion times out.
    if (message.startsWith(QLatin1String("Server could not accept a connection:")))
        g_acceptErrors.ref();
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

// A literal with a zero byte inside, taken whole.
template<int N>
QByteArray withZero(const char (&literal)[N])
{
    // N - 1 leaves out the literal's own terminator and keeps the zero bytes inside it.
    return QByteArray(literal, N - 1);
}

// Qt Test calls init() and cleanup() around every row of a table, not once per function, so
// settings and recorded requests do not carry over from one row to the next.
class tst_HttpServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void responseFormat();
    void splitSegments();
    void pipelinedRequestsAnsweredInOrder();
    void refusedRequests_data();
    void refusedRequests();
    void largeBodyWithinLimit();
    void slowReaderIsHeldBack();
    void answerAfterClientClosed();
    void listenFailure();
    void wireFraming_data();
    void wireFraming();
    void expectContinue();
    void timeouts_data();
    void timeouts();
    void waitingRequestIsNotIdle();
    void bodyProgressRestartsTimeout();
    void connectionCap();
    void bodyBudget();
    void descriptorExhaustion();
    void bodyLimitIsASetting_data();
    void bodyLimitIsASetting();
    void evictionAtTheCap_data();
    void evictionAtTheCap();
    void bodyBelowMinimumRate();
    void waitingRequestsBounded();
    void access_data();
    void access();

private:
    // One request as the signal delivered it. The id is what sendResponse, isWaiting and
    // connectionOf take, so a test can answer long after the signal has returned.
    struct Seen
    {
        quint64 request;
        QString method;
        QString path;
        QMap<QString, QString> headers;
        QByteArray body;
    };

    std::unique_ptr<HttpServer> m_server;
    QList<Seen> m_seen;
    // When set, each request is answered at once with its path as the body.
    bool m_echo = true;
};

void tst_HttpServer::init()
{
    m_server = std::make_unique<HttpServer>();
    m_seen.clear();
    m_echo = true;
    // The request is recorded before it is answered, so m_seen stays in order even if the answer
    // lets the next pipelined request through at once. With m_echo set, sendResponse runs inside
    // the server's own signal.
    connect(m_server.get(), &HttpServer::requestReceived, this,
            [this](quint64 request, const QString &method, const QString &path,
                   const QMap<QString, QString> &headers, const QByteArray &body) {
                m_seen.append({request, method, path, headers, body});
                if (m_echo)
                    m_server->sendResponse(request, 200, QStringLiteral("OK"), path.toUtf8());
            });
    // Port 0 lets the system choose a free port, so tests do not collide; clients ask serverPort()
    // for the result.
    QVERIFY(m_server->listen(0));
    QVERIFY(m_server->isRunning());
}

void tst_HttpServer::cleanup()
{
    // The server goes away before the next init(). The clients are locals of the test function and
    // are gone by then.
    m_server.reset();
}

void tst_HttpServer::responseFormat()
{
    m_echo = false;
    RawClient client(m_server->serverPort());
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    // The reason phrase has letters outside ASCII to show that it goes out as UTF-8: é becomes the
    // two bytes C3 A9.
    m_server->sendResponse(m_seen.at(0).request, 201, QStringLiteral("Créé"), QByteArray(),
                           QStringLiteral("application/json"));
    // The answer is compared byte for byte, header order included. An empty body still gets
    // Content-Length: 0, without which a client on an open connection could not tell where the
    // answer ends.
    const QByteArray expected = "HTTP/1.1 201 Cr\xc3\xa9\xc3\xa9\r\n"
                                "Content-Type: application/json\r\n"
                                "Access-Control-Allow-Origin: *\r\n"
                                "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                "Content-Length: 0\r\n"
                                "\r\n";
    QTRY_COMPARE(client.received(), expected);
    // The connection stays open for the next request.
    client.send("GET /y HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 2);
    QCOMPARE(m_seen.at(1).path, QStringLiteral("/y"));
    QVERIFY(!client.closedByServer());
}

void tst_HttpServer::splitSegments()
{
    RawClient client(m_server->serverPort());
    const QByteArray request = "POST /live?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n{\"k\":\"vvv\"}\n";
    // The 68 bytes go out in ten pieces, nine of 7 bytes and one of 5. The header is 56 bytes
    // long, so the last two pieces carry the body alone. The pause lets the event loop run, giving
    // the server a chance to see the request half finished.
    for (int at = 0; at < request.size(); at += 7) {
        client.send(request.mid(at, 7));
        QTest::qWait(5);
    }
    QTRY_COMPARE(client.responses().size(), 1);
    // Exactly one request may come out of the pieces; a half-read header must not be handed on
    // early.
    QCOMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).method, QStringLiteral("POST"));
    QCOMPARE(m_seen.at(0).path, QStringLiteral("/live?q=1"));
    QCOMPARE(m_seen.at(0).body, QByteArray("{\"k\":\"vvv\"}\n"));
    QCOMPARE(m_seen.at(0).headers.value("Content-Length"), QStringLiteral("12"));
}

void tst_HttpServer::pipelinedRequestsAnsweredInOrder()
{
    m_echo = false;
    RawClient client(m_server->serverPort());
    client.send("POST /first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                "GET /second HTTP/1.1\r\n\r\n"
                "GET /third HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    // The second waits until the first has its answer.
    QTest::qWait(50);
    // That something does not happen can only be seen after a fixed wait, since QTRY_COMPARE would
    // succeed at once here.
    QCOMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).body, QByteArray("abc"));

    m_server->sendResponse(m_seen.at(0).request, 200, QStringLiteral("OK"), "1");
    QTRY_COMPARE(m_seen.size(), 2);
    QCOMPARE(m_seen.at(1).path, QStringLiteral("/second"));
    // The switch comes before the second answer, because that answer lets the third request
    // through. Set any later, the third could be recorded with nobody left to answer it.
    m_echo = true;
    m_server->sendResponse(m_seen.at(1).request, 200, QStringLiteral("OK"), "2");
    QTRY_COMPARE(client.responses().size(), 3);
    QCOMPARE(m_seen.at(2).path, QStringLiteral("/third"));
    const QList<RawClient::Response> responses = client.responses();
    QCOMPARE(responses.at(0).body, QByteArray("1"));
    QCOMPARE(responses.at(1).body, QByteArray("2"));
    QCOMPARE(responses.at(2).body, QByteArray("/third"));
}

void tst_HttpServer::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("statusLine");

    // A valid request follows the bad one. It must get no answer: after a framing error the server
    // cannot know where the next request starts, so it answers once and closes.
    QTest::newRow("two-part-request-line") << QByteArray("GET /live\r\n\r\nGET / HTTP/1.1\r\n\r\n")
                                           << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("request-line-over-8k") << "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\n\r\n"
                                          << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("headers-over-64k") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'h') + "\r\n\r\n"
                                      << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    // No line end and no blank line ever come, so the refusal has to be based on the amount of
    // data alone.
    QTest::newRow("endless-header") << "GET / HTTP/1.1\r\n" + QByteArray(200 * 1024, 'h')
                                    << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    // The length is 16 MiB plus one byte (16777216 + 1), and no body is sent. The header by itself
    // must bring the 413.
    QTest::newRow("body-over-16m") << QByteArray("POST /live HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n")
                                   << QByteArray("HTTP/1.1 413 Payload Too Large");
    QTest::newRow("chunked-body") << QByteArray("POST /live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 411 Length Required");
}

void tst_HttpServer::refusedRequests()
{
    QFETCH(QByteArray, bytes);
    RawClient client(m_server->serverPort());
    client.send(bytes);
    // Waiting for the close first makes the list of answers final, so the count of one below
    // cannot grow later.
    QTRY_VERIFY(client.closedByServer());
    const QList<RawClient::Response> responses = client.responses();
    QCOMPARE(responses.size(), 1);
    QTEST(responses.at(0).statusLine, "statusLine");
    QCOMPARE(responses.at(0).header("Connection"), QByteArray("close"));
    QVERIFY(m_seen.isEmpty());
}

void tst_HttpServer::largeBodyWithinLimit()
{
    HttpServerSettings settings;
    settings.maxBodyBytes = 16 * 1024 * 1024;
    m_server->setSettings(settings);
    RawClient client(m_server->serverPort());
    QByteArray body(15 * 1024 * 1024, 'b');
    // One letter per block of 4096 bytes, in a cycle of 26, gives neighbouring blocks different
    // contents: the block at 8192 starts with c. A block lost or moved by a place would then show
    // in the comparison, though the size alone might not.
    for (int i = 0; i < body.size(); i += 4096)
        body[i] = char('a' + (i / 4096) % 26);
    client.send("POST /big HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QTRY_COMPARE_WITH_TIMEOUT(m_seen.size(), 1, 20000);
    QCOMPARE(m_seen.at(0).body.size(), body.size());
    // QVERIFY reports a mismatch without trying to print two arrays of 15 MiB.
    QVERIFY(m_seen.at(0).body == body);
}

// A client that pipelines far more than the server may buffer, while its
// first request waits for an answer, is held back by TCP; once answered,
// every request is served.
void tst_HttpServer::slowReaderIsHeldBack()
{
    HttpRequestParser::Limits limits;
    // These two limits bound what the server may buffer for a connection, so small values make the
    // hold-back show with a burst of moderate size.
    limits.maxHeaderBytes = 4096;
    limits.maxBodyBytes = 1024;
    m_server->setLimits(limits);
    m_echo = false;

    RawClient client(m_server->serverPort());
    QTRY_VERIFY(client.socket().state() == QAbstractSocket::ConnectedState);
    const QByteArray padding(1000, 'p');
    QByteArray burst = "GET /wait HTTP/1.1\r\n\r\n";
    // Each request is 17 + 7 + 1000 + 4 = 1028 bytes, so 24576 of them make about 24 MiB. That is
    // far more than the socket buffers of both ends are expected to take in.
    const int count = 24 * 1024;
    for (int i = 0; i < count; ++i)
        burst += "GET /n HTTP/1.1\r\nX-Pad: " + padding + "\r\n\r\n";
    // QTcpSocket queues the whole burst in its own memory, so bytesToWrite() tells how much the
    // system has not yet accepted.
    client.socket().write(burst);
    QTRY_COMPARE(m_seen.size(), 1);
    QTest::qWait(300);
    QCOMPARE(m_seen.size(), 1);
    // The server reads no further than its bounds: most of the burst is
    // still with the client.
    QVERIFY2(client.socket().bytesToWrite() > burst.size() / 2,
             QByteArray::number(client.socket().bytesToWrite()).constData());

    // Echo is on before the first answer goes out, since that answer releases the whole queue and
    // each request in it needs an answer to let the next one through.
    m_echo = true;
    m_server->sendResponse(m_seen.at(0).request, 200, QStringLiteral("OK"), "go");
    QTRY_COMPARE_WITH_TIMEOUT(m_seen.size(), count + 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(client.responses().size(), count + 1, 60000);
    QCOMPARE(client.responses().constFirst().body, QByteArray("go"));
}

void tst_HttpServer::answerAfterClientClosed()
{
    m_echo = false;
    // The client is held by pointer so that the test can destroy it, and with it the connection,
    // in the middle.
    auto client = std::make_unique<RawClient>(m_server->serverPort());
    client->send("GET /x HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    const quint64 request = m_seen.at(0).request;
    // The connection id is fetched while the request is still waiting. Once the client has gone,
    // connectionOf() gives 0 and the id could not be matched with the signal.
    const quint64 connection = m_server->connectionOf(request);
    QVERIFY(connection != 0);
    QSignalSpy ended(m_server.get(), &HttpServer::connectionEnded);
    QVERIFY(m_server->isWaiting(request));
    client.reset();
    // The server releases the connection and says so; an answer to its
    // request sends nothing.
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toULongLong(), connection);
    QVERIFY(!m_server->isWaiting(request));
    QCOMPARE(m_server->connectionOf(request), quint64(0));
    // Two late answers with the same id: neither may crash or reach anyone, so an owner need not
    // check whether its client is still there.
    m_server->sendResponse(request, 200, QStringLiteral("OK"), "late");
    m_server->sendResponse(request, 200, QStringLiteral("OK"), "late");
}

void tst_HttpServer::listenFailure()
{
    HttpServer second;
    // The port is already taken by the server from init(). A failed listen must leave the object
    // stopped but able to try again.
    QVERIFY(!second.listen(m_server->serverPort()));
    QVERIFY(!second.isRunning());
    // Still usable for another port.
    QVERIFY(second.listen(0));
    second.stop();
    QVERIFY(!second.isRunning());
}

// Raw requests as they arrive on a connection: the status of each answer in
// order, and whether the server then closes.
void tst_HttpServer::wireFraming_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("statuses");
    QTest::addColumn<QByteArrayList>("bodies");
    QTest::addColumn<bool>("closes");

    // A second request behind the one under test shows whether the server found the right end of
    // the first. If the framing slips by a byte, /next is answered wrongly or not at all.
    const QByteArray next = "GET /next HTTP/1.1\r\n\r\n";
    QTest::newRow("keep-alive") << "GET /a HTTP/1.1\r\n\r\n" + next << QByteArrayList{"200", "200"}
                                << QByteArrayList{"/a", "/next"} << false;
    QTest::newRow("bare-lf-stays-in-step") << "GET /a HTTP/1.1\nHost: x\n\n" + next << QByteArrayList{"200", "200"}
                                           << QByteArrayList{"/a", "/next"} << false;
    QTest::newRow("bare-lf-body") << "POST /a HTTP/1.1\nContent-Length: 3\n\nxyz" + next
                                  << QByteArrayList{"200", "200"} << QByteArrayList{"/a", "/next"} << false;
    // The client asked to close after /a, so /next, though already sent, gets no answer.
    QTest::newRow("connection-close") << "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n" + next
                                      << QByteArrayList{"200"} << QByteArrayList{"/a"} << true;
    QTest::newRow("http10-closes") << "GET /a HTTP/1.0\r\n\r\n" + next << QByteArrayList{"200"}
                                   << QByteArrayList{"/a"} << true;
    QTest::newRow("http10-keep-alive") << "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next
                                       << QByteArrayList{"200", "200"} << QByteArrayList{"/a", "/next"} << false;
    // Read leniently, the folded line could be a body length of 10 or part of Host, and the digits
    // would be a body or a new request. One 400 and a close settle it.
    QTest::newRow("obs-fold") << "POST /a HTTP/1.1\r\nHost: x\r\n Content-Length: 10\r\n\r\n0123456789" + next
                              << QByteArrayList{"400"} << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("blank-before-colon") << "POST /a HTTP/1.1\r\nContent-Length : 10\r\n\r\n0123456789" + next
                                        << QByteArrayList{"400"} << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("nul-in-path") << withZero("GET /live\0/x HTTP/1.1\r\n\r\n") + next << QByteArrayList{"400"}
                                 << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("nul-in-value") << withZero("GET /a HTTP/1.1\r\nX: a\0b\r\n\r\n") + next
                                  << QByteArrayList{"400"} << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("no-colon") << "GET /a HTTP/1.1\r\nno colon\r\n\r\n" + next << QByteArrayList{"400"}
                              << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("version-foo") << "GET /a FOO/9\r\n\r\n" + next << QByteArrayList{"400"}
                                 << QByteArrayList{"Bad Request"} << true;
    QTest::newRow("version-2.0") << "GET /a HTTP/2.0\r\n\r\n" + next << QByteArrayList{"505"}
                                 << QByteArrayList{"HTTP Version Not Supported"} << true;
    // The 14 bytes are "GET ", the slash and " HTTP/1.1": 4 + 1 + 9. The line end is not counted,
    // and the next row but one adds a single letter to reach 8193.
    const QByteArray target8k = "/" + QByteArray(8192 - 14, 'a');  // "GET " + target + " HTTP/1.1" = 8192
    QTest::newRow("request-line-exactly-8k") << "GET " + target8k + " HTTP/1.1\r\n\r\n" << QByteArrayList{"200"}
                                             << QByteArrayList{target8k} << false;
    QTest::newRow("request-line-8k-and-one") << "GET " + target8k + "a HTTP/1.1\r\n\r\n" << QByteArrayList{"414"}
                                             << QByteArrayList{"URI Too Long"} << true;
}

void tst_HttpServer::wireFraming()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, statuses);
    QFETCH(QByteArrayList, bodies);
    QFETCH(bool, closes);
    RawClient client(m_server->serverPort());
    client.send(bytes);
    QTRY_COMPARE(client.responses().size(), statuses.size());
    if (closes)
        QTRY_VERIFY(client.closedByServer());
    const QList<RawClient::Response> responses = client.responses();
    QCOMPARE(responses.size(), statuses.size());
    for (int i = 0; i < responses.size(); ++i) {
        QCOMPARE(statusCode(responses.at(i)), statuses.at(i));
        QCOMPARE(responses.at(i).body, bodies.at(i));
    }
    // The last answer must say close exactly when the server closes. A missing header reads as an
    // empty array here.
    QCOMPARE(responses.constLast().header("Connection"), closes ? QByteArray("close") : QByteArray());
    if (!closes) {
        // Still open and in step: one more request is answered.
        client.send("GET /last HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(client.responses().size(), statuses.size() + 1);
        QCOMPARE(client.responses().constLast().body, QByteArray("/last"));
    }
}

// The interim answer comes before the body is sent, and only once.
void tst_HttpServer::expectContinue()
{
    RawClient client(m_server->serverPort());
    client.send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The exact comparison shows that the interim answer comes alone, before any body byte has
    // been sent.
    QTRY_COMPARE(client.received(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send("da");
    client.send("ta");
    // The interim answer counts as a response of its own, so the final one is the second.
    QTRY_COMPARE(client.responses().size(), 2);
    QCOMPARE(statusCode(client.responses().at(1)), QByteArray("200"));
    QCOMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).body, QByteArray("data"));
    // The interim answer is 21 + 4 = 25 bytes long, so the search covers all that came after it.
    // The body arrived in two parts, and neither may bring a second 100.
    QVERIFY(!client.received().mid(25).contains("100 Continue"));
}

void tst_HttpServer::timeouts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("statuses");

    // A client that sent nothing is closed without an answer, while one that began a request gets
    // a 408 first.
    QTest::newRow("silent-after-connect") << QByteArray() << QByteArrayList{};
    QTest::newRow("headers-never-finish") << QByteArray("GET /slow HTTP/1.1\r\nHost: x\r\n") << QByteArrayList{"408"};
    QTest::newRow("body-never-finishes") << QByteArray("POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
                                         << QByteArrayList{"408"};
    // After a full answer the idle timeout closes quietly: the one status is the 200, with no 408
    // behind it.
    QTest::newRow("idle-after-answer") << QByteArray("GET /a HTTP/1.1\r\n\r\n") << QByteArrayList{"200"};
}

void tst_HttpServer::timeouts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, statuses);
    m_server->setSettings(quickSettings());
    RawClient client(m_server->serverPort());
    if (!bytes.isEmpty())
        client.send(bytes);
    // The limit of 10 seconds is far above the 600 ms timeouts, so a loaded machine does not make
    // the row fail.
    QTRY_VERIFY_WITH_TIMEOUT(client.closedByServer(), 10000);
    const QList<RawClient::Response> responses = client.responses();
    QCOMPARE(responses.size(), statuses.size());
    for (int i = 0; i < responses.size(); ++i)
        QCOMPARE(statusCode(responses.at(i)), statuses.at(i));
    // The client may see the close before the server has dropped the connection from its count, so
    // this waits too.
    QTRY_COMPARE(m_server->connectionCount(), 0);
}

// A request handed on and not yet answered (a /live post waiting for the
// UI) outlives the header, body and idle timeouts; only the wait limit
// (waitingRequestsBounded) ends it.
void tst_HttpServer::waitingRequestIsNotIdle()
{
    m_echo = false;
    m_server->setSettings(quickSettings());
    RawClient waiting(m_server->serverPort());
    waiting.send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(m_seen.size(), 1);
    // A second, silent connection times out meanwhile: proof that several
    // timeouts have passed.
    RawClient silent(m_server->serverPort());
    // The silent client connects after the request was handed on, so by the time it is closed the
    // waiting one has outlived at least the same span.
    QTRY_VERIFY_WITH_TIMEOUT(silent.closedByServer(), 10000);
    QVERIFY(!waiting.closedByServer());
    m_server->sendResponse(m_seen.at(0).request, 200, QStringLiteral("OK"), "late");
    QTRY_COMPARE(waiting.responses().size(), 1);
    QCOMPARE(waiting.responses().at(0).body, QByteArray("late"));
}

void tst_HttpServer::bodyProgressRestartsTimeout()
{
    HttpServerSettings settings = quickSettings();
    // With a minute for the headers and one second for the body, only the body timeout could end
    // this upload while it trickles in.
    settings.headerTimeoutMs = 60000;
    settings.bodyTimeoutMs = 1000;
    m_server->setSettings(settings);
    RawClient client(m_server->serverPort());
    client.send("POST /trickle HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
    // One byte every 200 ms: 2.4 s in all, well past the body timeout, but
    // never 1 s without progress.
    int sent = 0;
    // The timer is declared after the client and is destroyed before it, so the lambda cannot
    // reach a client that no longer exists.
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, [&] {
        if (sent < 12) {
            client.send("b");
            ++sent;
        }
    });
    trickle.start(200);
    QTRY_COMPARE_WITH_TIMEOUT(client.responses().size(), 1, 20000);
    QCOMPARE(m_seen.at(0).body, QByteArray(12, 'b'));
    QVERIFY(!client.closedByServer());
}

// At the cap a client still sending its headers makes room for a new one;
// when every connection is a request in progress, new ones wait.
void tst_HttpServer::connectionCap()
{
    HttpServerSettings settings;
    settings.maxConnections = 4;
    m_server->setSettings(settings);
    m_echo = false;

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        slow.back()->send("GET /slow HTTP/1.1\r\n");
        // Waiting for the count after each client fixes the order of arrival. Without it the check
        // that the front one is evicted could pick the wrong client.
        QTRY_COMPARE(m_server->connectionCount(), i + 1);
    }
    RawClient normal(m_server->serverPort());
    normal.send("GET /normal HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).path, QStringLiteral("/normal"));
    // The one that has been connected longest makes room, and the count stays at the cap of 4.
    QTRY_VERIFY(slow.front()->closedByServer());
    QCOMPARE(m_server->connectionCount(), 4);

    // Every other connection now becomes a request waiting for its answer.
    for (int i = 1; i < 4; ++i)
        slow.at(size_t(i))->send("\r\n");
    // The bare line end completes the header of the three clients still open. With /normal that
    // makes four unanswered requests, which fill the cap.
    QTRY_COMPARE(m_seen.size(), 4);
    RawClient queued(m_server->serverPort());
    queued.send("GET /queued HTTP/1.1\r\n\r\n");
    // Nobody can be evicted: the newcomer waits, everyone is kept.
    QTRY_VERIFY(m_server->isAcceptPaused());
    // The newcomer has connected and sent its request, but the server has not read it.
    QCOMPARE(m_seen.size(), 4);
    for (int i = 1; i < 4; ++i)
        QVERIFY(!slow.at(size_t(i))->closedByServer());

    // One client leaves: the newcomer is served.
    slow.at(1).reset();
    // Closing one client frees a place even though its request was never answered, and accepting
    // starts again without further help.
    QTRY_COMPARE(m_seen.size(), 5);
    QCOMPARE(m_seen.at(4).path, QStringLiteral("/queued"));
}

void tst_HttpServer::bodyBudget()
{
    HttpServerSettings settings;
    // Two bodies of 700000 bytes need 1400000 and the budget is 1048576, so one fits and two do
    // not. The limit for a single body is also 1 MiB, which leaves the budget as the only reason
    // for a refusal.
    settings.bodyBudgetBytes = 1024 * 1024;
    settings.maxBodyBytes = 1024 * 1024;
    m_server->setSettings(settings);
    const QByteArray header = "POST /big HTTP/1.1\r\nContent-Length: 700000\r\n\r\n";

    RawClient first(m_server->serverPort());
    first.send(header + "start");
    QTRY_COMPARE(m_server->connectionCount(), 1);
    RawClient second(m_server->serverPort());
    second.send(header + "start");
    // Both clients have sent just five body bytes. The second is still refused, so the budget is
    // charged with the announced length and not with what has arrived.
    QTRY_VERIFY(second.closedByServer());
    QCOMPARE(second.responses().size(), 1);
    QCOMPARE(statusCode(second.responses().at(0)), QByteArray("503"));

    // The first one is unaffected, and once it is done its share is free again.
    first.send(QByteArray(700000 - 5, 'b'));
    QTRY_COMPARE_WITH_TIMEOUT(first.responses().size(), 1, 10000);
    QCOMPARE(m_seen.at(0).body.size(), 700000);
    RawClient third(m_server->serverPort());
    // This one fits only if the first body has given its 700000 bytes back.
    third.send(header + QByteArray(700000, 'c'));
    QTRY_COMPARE_WITH_TIMEOUT(third.responses().size(), 1, 10000);
    QCOMPARE(statusCode(third.responses().at(0)), QByteArray("200"));
}

// With no descriptor left the system refuses to accept; the server keeps
// its port and serves the waiting client once descriptors are free again.
// The cap itself stays below half the descriptor limit.
void tst_HttpServer::descriptorExhaustion()
{
    rlimit original{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> filler;
    // A failing check returns from the function at once, so the lowered limit and the open
    // descriptors are undone by a guard. It refers to filler itself and sees the contents as they
    // are when it runs.
    const auto restore = qScopeGuard([&] {
        for (int fd : filler)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &original);
    });
    // The system hands out the lowest free descriptor, so this number tells how much of the table
    // is in use.
    int highest = ::open("/dev/null", O_RDONLY);
    QVERIFY(highest >= 0);
    ::close(highest);
    rlimit low = original;
    // The new limit leaves about 200 descriptors free: enough to keep what is open, few enough to
    // use up quickly. If the number was 20, the limit is 220 and the server's cap may be at most
    // 110.
    low.rlim_cur = rlim_t(highest + 200);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);

    HttpServerSettings settings;
    settings.maxConnections = 100000;
    m_server->setSettings(settings);
    QVERIFY(m_server->effectiveMaxConnections() <= int(low.rlim_cur / 2));

    // Use up every descriptor but one; the client takes that one.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    QVERIFY(filler.size() > 2);
    ::close(filler.back());
    // The closed descriptor leaves the list so that it is not closed a second time, when the
    // number may belong to the client's socket.
    filler.pop_back();
    // The counter is cleared before the handler is installed, so it holds only failures from this
    // test.
    g_acceptErrors = 0;
    g_previousHandler = qInstallMessageHandler(countAcceptErrors);
    const auto uninstall = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    RawClient client(m_server->serverPort());
    // The system completes the handshake for a listening port before the server accepts. The
    // client is therefore connected although the server has no descriptor left for its side.
    QVERIFY(client.socket().state() == QAbstractSocket::ConnectedState);
    client.send("GET /after HTTP/1.1\r\n\r\n");
    // The refusal is seen (again and again, as accepting is retried) and
    // survived...
    QTRY_VERIFY(g_acceptErrors.loadRelaxed() >= 2);
    QVERIFY(m_seen.isEmpty());
    // ...and once descriptors are free again the client is served.
    for (int fd : filler)
        ::close(fd);
    // Emptying the list keeps the guard from closing these numbers again; by then the server may
    // have been given one of them for the accepted connection.
    filler.clear();
    QTRY_COMPARE(client.responses().size(), 1);
    QCOMPARE(client.responses().at(0).body, QByteArray("/after"));
}

void tst_HttpServer::bodyLimitIsASetting_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("at-limit") << qint64(1000) << qint64(1 << 20) << 1000 << QByteArray("200");
    // One byte over the limit is enough: 1000 passes and 1001 gives 413.
    QTest::newRow("over-limit") << qint64(1000) << qint64(1 << 20) << 1001 << QByteArray("413");
    // A body can never take more than the budget of all bodies.
    QTest::newRow("over-budget") << qint64(1 << 20) << qint64(500) << 501 << QByteArray("413");
}

void tst_HttpServer::bodyLimitIsASetting()
{
    // The body is sent together with the header, so in the refused rows bytes that will not be
    // used are already on their way.
    QFETCH(qint64, limit);
    QFETCH(qint64, budget);
    QFETCH(int, length);
    HttpServerSettings settings;
    settings.maxBodyBytes = limit;
    settings.bodyBudgetBytes = budget;
    m_server->setSettings(settings);
    RawClient client(m_server->serverPort());
    client.send("POST /b HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n" + QByteArray(length, 'b'));
    QTRY_COMPARE(client.responses().size(), 1);
    QTEST(statusCode(client.responses().at(0)), "status");
}

// At the cap a newcomer is always served while some connection is not a
// request waiting for its owner: after those still sending headers
// (connectionCap), the idle keep-alive connections go, then the slowest
// body.
void tst_HttpServer::evictionAtTheCap_data()
{
    QTest::addColumn<QByteArrayList>("fill");
    // The position in the fill list of the one client that must be closed.
    QTest::addColumn<int>("evicted");

    QTest::newRow("idle-keep-alives") << QByteArrayList{"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n",
                                                        "GET /c HTTP/1.1\r\n\r\n", "GET /d HTTP/1.1\r\n\r\n"}
                                      << 0;
    const QByteArray body = "POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    // The clients have sent 3000, 2000, 10 and 1000 bytes of equally long bodies. The third is the
    // slowest, so it goes although the first has been connected longer.
    QTest::newRow("slow-bodies") << QByteArrayList{body + QByteArray(3000, 'b'), body + QByteArray(2000, 'b'),
                                                   body + QByteArray(10, 'b'), body + QByteArray(1000, 'b')}
                                 << 2;
    // The bodies have hardly moved, yet the idle connection goes first, since closing it loses no
    // request that has begun.
    QTest::newRow("idle-before-body") << QByteArrayList{body + QByteArray(10, 'b'), body + QByteArray(10, 'b'),
                                                        "GET /idle HTTP/1.1\r\n\r\n", body + QByteArray(10, 'b')}
                                      << 2;
}

void tst_HttpServer::evictionAtTheCap()
{
    QFETCH(QByteArrayList, fill);
    QFETCH(int, evicted);
    HttpServerSettings settings;
    settings.maxConnections = 4;
    settings.maxBodyBytes = 1024 * 1024;
    m_server->setSettings(settings);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (const QByteArray &bytes : fill) {
        clients.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        clients.back()->send(bytes);
        // Clients are added one at a time, so that the order in which they connected matches the
        // fill list.
        QTRY_COMPARE(m_server->connectionCount(), int(clients.size()));
    }
    const int answered = m_seen.size();
    RawClient normal(m_server->serverPort());
    normal.send("GET /normal HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(normal.responses().size(), 1);
    QCOMPARE(m_seen.size(), answered + 1);
    QTRY_VERIFY(clients.at(size_t(evicted))->closedByServer());
    // The other three must survive: making room for one newcomer may cost one connection and no
    // more. The message gives the position of a client that was closed by mistake.
    for (size_t i = 0; i < clients.size(); ++i)
        QVERIFY2(int(i) == evicted || !clients.at(i)->closedByServer(), QByteArray::number(int(i)).constData());
    QVERIFY(!m_server->isAcceptPaused());
}

// A body that keeps dribbling in restarts the no-progress timeout every
// time; the minimum rate ends it all the same, and frees its budget.
void tst_HttpServer::bodyBelowMinimumRate()
{
    HttpServerSettings settings;
    // The no-progress timeout of a minute is longer than this test waits, so a close within 10
    // seconds has to come from the rate.
    settings.bodyTimeoutMs = 60000;
    settings.bodyGraceMs = 500;
    settings.minBodyBytesPerSecond = 1000;
    settings.bodyBudgetBytes = 200000;
    settings.maxBodyBytes = 1024 * 1024;
    m_server->setSettings(settings);
    RawClient slow(m_server->serverPort());
    slow.send("POST /slow HTTP/1.1\r\nContent-Length: 150000\r\n\r\n");
    QTimer drip;
    connect(&drip, &QTimer::timeout, [&] { slow.send("b"); });
    // One byte every 50 ms is 20 bytes per second, far below the 1000 asked for, so the upload
    // ends soon after the grace time of 500 ms.
    drip.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(slow.closedByServer(), 10000);
    QCOMPARE(slow.responses().size(), 1);
    QCOMPARE(statusCode(slow.responses().at(0)), QByteArray("408"));
    // Its share of the budget is free again.
    RawClient next(m_server->serverPort());
    // Two bodies of 150000 bytes do not fit a budget of 200000. A 200 here proves that the 408
    // gave the first share back.
    next.send("POST /next HTTP/1.1\r\nContent-Length: 150000\r\n\r\n" + QByteArray(150000, 'n'));
    QTRY_COMPARE(next.responses().size(), 1);
    QCOMPARE(statusCode(next.responses().at(0)), QByteArray("200"));
}

// Requests the owner does not answer are bounded in number (503 at once)
// and in time (504); each is answered exactly once, and a late answer from
// the owner reaches nobody.
void tst_HttpServer::waitingRequestsBounded()
{
    m_echo = false;
    HttpServerSettings settings;
    settings.maxWaiting = 2;
    settings.waitTimeoutMs = 800;
    m_server->setSettings(settings);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(m_server->serverPort()));
        clients.back()->send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
        // The sum grows by one per client whichever way the server decides: 1 + 0, 2 + 0, then 2 +
        // 1 when the third gets its 503 instead of being handed on.
        QTRY_COMPARE(m_seen.size() + clients.back()->responses().size(), i + 1);
    }
    QCOMPARE(m_seen.size(), 2);
    QCOMPARE(clients.at(2)->responses().size(), 1);
    QCOMPARE(statusCode(clients.at(2)->responses().at(0)), QByteArray("503"));
    // The two waiting clients get their answer from the server itself, after 800 ms without one
    // from the owner.
    QTRY_COMPARE_WITH_TIMEOUT(clients.at(0)->responses().size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(clients.at(1)->responses().size(), 1, 5000);
    QCOMPARE(statusCode(clients.at(0)->responses().at(0)), QByteArray("504"));
    QCOMPARE(statusCode(clients.at(1)->responses().at(0)), QByteArray("504"));
    QVERIFY(!m_server->isWaiting(m_seen.at(0).request));
    // The id is no longer waiting, so this answer must vanish. The last loop of the test checks
    // that it did not arrive as a second response.
    m_server->sendResponse(m_seen.at(0).request, 200, QStringLiteral("OK"), "late");
    // The connections stay usable, and the owner takes requests again.
    clients.at(2)->send("POST /live HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    // The third client sends again on the same connection. Unlike the 503 for the body budget, the
    // one for too many waiting requests leaves the connection open, and the two timeouts have made
    // room.
    QTRY_COMPARE(m_seen.size(), 3);
    m_server->sendResponse(m_seen.at(2).request, 200, QStringLiteral("OK"), "served");
    QTRY_COMPARE(clients.at(2)->responses().size(), 2);
    QCOMPARE(clients.at(2)->responses().at(1).body, QByteArray("served"));
    // A wrongly sent second answer would need a moment to arrive, so the counts are read after a
    // pause.
    QTest::qWait(100);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(clients.at(size_t(i))->responses().size(), 1);
}

void tst_HttpServer::access_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("allowOrigin");
    // Whether the request reached the owner's signal, as opposed to being answered by the server
    // alone.
    QTest::addColumn<bool>("handedOn");

    // Without an Origin header the list of origins does not come into play, and the answer allows
    // any origin.
    QTest::newRow("no-origin") << QByteArray("Host: 127.0.0.1\r\n") << QByteArray("POST") << QByteArray("200")
                               << QByteArray("*") << true;
    // The allowed origin is repeated in the answer by itself. The header can name one origin, so
    // sending the whole list would not work in a browser. The port behind localhost does not
    // disturb the host check.
    QTest::newRow("listed-origin") << QByteArray("Host: localhost:1\r\nOrigin: http://lesson.test\r\n")
                                   << QByteArray("POST") << QByteArray("200") << QByteArray("http://lesson.test")
                                   << true;
    QTest::newRow("other-origin") << QByteArray("Host: 127.0.0.1\r\nOrigin: http://evil.test\r\n")
                                  << QByteArray("POST") << QByteArray("403") << QByteArray("*") << false;
    // A preflight is answered by the server alone with 204. The bracketed IPv6 loopback address
    // with a port passes as a local host.
    QTest::newRow("preflight-listed") << QByteArray("Host: [::1]:80\r\nOrigin: http://lesson.test\r\n")
                                      << QByteArray("OPTIONS") << QByteArray("204")
                                      << QByteArray("http://lesson.test") << false;
    QTest::newRow("preflight-other") << QByteArray("Host: 127.0.0.1\r\nOrigin: http://evil.test\r\n")
                                     << QByteArray("OPTIONS") << QByteArray("403") << QByteArray("*") << false;
    // The origin is on the list, but the Host is not a local name. A page can have its own name
    // resolve to this machine, and the Host header is then the sign of it, so this check works
    // apart from the origin.
    QTest::newRow("rebinding-host") << QByteArray("Host: evil.test\r\nOrigin: http://lesson.test\r\n")
                                    << QByteArray("POST") << QByteArray("403") << QByteArray("*") << false;
    // With checkHost set, a request without a Host is refused instead of being let through
    // unchecked.
    QTest::newRow("no-host") << QByteArray() << QByteArray("POST") << QByteArray("403") << QByteArray("*") << false;
}

void tst_HttpServer::access()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, status);
    HttpServerSettings settings;
    // Two origins are listed so that the expected header shows the matching one being chosen.
    settings.allowedOrigins = QStringList{QStringLiteral("http://lesson.test"), QStringLiteral("http://other.test")};
    settings.checkHost = true;
    m_server->setSettings(settings);
    RawClient client(m_server->serverPort());
    client.send(method + " /live HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}");
    QTRY_COMPARE(client.responses().size(), 1);
    const RawClient::Response response = client.responses().at(0);
    QCOMPARE(statusCode(response), status);
    QTEST(response.header("Access-Control-Allow-Origin"), "allowOrigin");
    // The response has arrived by now, so the server has already decided whether to hand the
    // request on.
    QTEST(!m_seen.isEmpty(), "handedOn");
    // These two headers tell the browser which method and which request header the real request
    // may use; without them it would not send a JSON post.
    if (status == "204") {
        QCOMPARE(response.header("Access-Control-Allow-Methods"), QByteArray("POST"));
        QCOMPARE(response.header("Access-Control-Allow-Headers"), QByteArray("Content-Type"));
    }
    // A refused request also costs the client its connection.
    if (status == "403")
        QTRY_VERIFY(client.closedByServer());
}

// The sockets and timers need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_HttpServer)
#include "tst_httpserver.moc"
