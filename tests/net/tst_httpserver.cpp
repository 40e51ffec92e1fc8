#include "RawClient.h"

#include "net/HttpServer.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using net::HttpRequestParser;
using net::HttpServer;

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

private:
    struct Seen
    {
        QTcpSocket *socket;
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
    connect(m_server.get(), &HttpServer::requestReceived, this,
            [this](QTcpSocket *socket, const QString &method, const QString &path,
                   const QMap<QString, QString> &headers, const QByteArray &body) {
                m_seen.append({socket, method, path, headers, body});
                if (m_echo)
                    m_server->sendResponse(socket, 200, QStringLiteral("OK"), path.toUtf8());
            });
    QVERIFY(m_server->listen(0));
    QVERIFY(m_server->isRunning());
}

void tst_HttpServer::cleanup()
{
    m_server.reset();
}

void tst_HttpServer::responseFormat()
{
    m_echo = false;
    RawClient client(m_server->serverPort());
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    m_server->sendResponse(m_seen.at(0).socket, 201, QStringLiteral("Créé"), QByteArray(),
                           QStringLiteral("application/json"));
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
    for (int at = 0; at < request.size(); at += 7) {
        client.send(request.mid(at, 7));
        QTest::qWait(5);
    }
    QTRY_COMPARE(client.responses().size(), 1);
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
    QCOMPARE(m_seen.size(), 1);
    QCOMPARE(m_seen.at(0).body, QByteArray("abc"));

    m_server->sendResponse(m_seen.at(0).socket, 200, QStringLiteral("OK"), "1");
    QTRY_COMPARE(m_seen.size(), 2);
    QCOMPARE(m_seen.at(1).path, QStringLiteral("/second"));
    m_echo = true;
    m_server->sendResponse(m_seen.at(1).socket, 200, QStringLiteral("OK"), "2");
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

    QTest::newRow("two-part-request-line") << QByteArray("GET /live\r\n\r\nGET / HTTP/1.1\r\n\r\n")
                                           << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("request-line-over-8k") << "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\n\r\n"
                                          << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("headers-over-64k") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'h') + "\r\n\r\n"
                                      << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("endless-header") << "GET / HTTP/1.1\r\n" + QByteArray(200 * 1024, 'h')
                                    << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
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
    QTRY_VERIFY(client.closedByServer());
    const QList<RawClient::Response> responses = client.responses();
    QCOMPARE(responses.size(), 1);
    QTEST(responses.at(0).statusLine, "statusLine");
    QCOMPARE(responses.at(0).header("Connection"), QByteArray("close"));
    QVERIFY(m_seen.isEmpty());
}

void tst_HttpServer::largeBodyWithinLimit()
{
    RawClient client(m_server->serverPort());
    QByteArray body(15 * 1024 * 1024, 'b');
    for (int i = 0; i < body.size(); i += 4096)
        body[i] = char('a' + (i / 4096) % 26);
    client.send("POST /big HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QTRY_COMPARE_WITH_TIMEOUT(m_seen.size(), 1, 20000);
    QCOMPARE(m_seen.at(0).body.size(), body.size());
    QVERIFY(m_seen.at(0).body == body);
}

// A client that pipelines far more than the server may buffer, while its
// first request waits for an answer, is held back by TCP; once answered,
// every request is served.
void tst_HttpServer::slowReaderIsHeldBack()
{
    HttpRequestParser::Limits limits;
    limits.maxHeaderBytes = 4096;
    limits.maxBodyBytes = 1024;
    m_server->setLimits(limits);
    m_echo = false;

    RawClient client(m_server->serverPort());
    QTRY_VERIFY(client.socket().state() == QAbstractSocket::ConnectedState);
    const QByteArray padding(1000, 'p');
    QByteArray burst = "GET /wait HTTP/1.1\r\n\r\n";
    const int count = 24 * 1024;
    for (int i = 0; i < count; ++i)
        burst += "GET /n HTTP/1.1\r\nX-Pad: " + padding + "\r\n\r\n";
    client.socket().write(burst);
    QTRY_COMPARE(m_seen.size(), 1);
    QTest::qWait(300);
    QCOMPARE(m_seen.size(), 1);
    // The server reads no further than its bounds: most of the burst is
    // still with the client.
    QVERIFY2(client.socket().bytesToWrite() > burst.size() / 2,
             QByteArray::number(client.socket().bytesToWrite()).constData());

    m_echo = true;
    m_server->sendResponse(m_seen.at(0).socket, 200, QStringLiteral("OK"), "go");
    QTRY_COMPARE_WITH_TIMEOUT(m_seen.size(), count + 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(client.responses().size(), count + 1, 60000);
    QCOMPARE(client.responses().constFirst().body, QByteArray("go"));
}

void tst_HttpServer::answerAfterClientClosed()
{
    m_echo = false;
    auto client = std::make_unique<RawClient>(m_server->serverPort());
    client->send("GET /x HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(m_seen.size(), 1);
    const QPointer<QTcpSocket> socket(m_seen.at(0).socket);
    QVERIFY(m_server->hasConnection(socket));
    client.reset();
    // The server releases the connection; an answer to it sends nothing.
    QTRY_VERIFY(!m_server->hasConnection(socket));
    m_server->sendResponse(socket, 200, QStringLiteral("OK"), "late");
    QTRY_VERIFY(socket.isNull());
    m_server->sendResponse(socket, 200, QStringLiteral("OK"), "late");
}

void tst_HttpServer::listenFailure()
{
    HttpServer second;
    QVERIFY(!second.listen(m_server->serverPort()));
    QVERIFY(!second.isRunning());
    // Still usable for another port.
    QVERIFY(second.listen(0));
    second.stop();
    QVERIFY(!second.isRunning());
}

QTEST_GUILESS_MAIN(tst_HttpServer)
#include "tst_httpserver.moc"
