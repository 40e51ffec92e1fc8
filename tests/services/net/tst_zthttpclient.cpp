#include "LocalHttpServer.h"

#include "services/net/ZTHttpClient.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>
#include <vector>

#include <sys/socket.h>

using net::ZTHttpClient;

// A TLS peer with a certificate nobody signed.
class SelfSignedServer : public QTcpServer
{
public:
    QSslCertificate certificate;
    QSslKey key;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        socket->startServerEncryption();
    }
};

// Answers with a status line and then body bytes without any length, for
// ever, as a broken or hostile server may.
class EndlessServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            feed(socket);
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() < 256 * 1024)
                feed(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    static void feed(QTcpSocket *socket) { socket->write(QByteArray(256 * 1024, 'z')); }
};

// Reads what it is sent at a fixed, slow pace, through a small receive
// window, and answers once the whole announced body is in: a peer on a slow
// uplink.
class SlowReader : public QTcpServer
{
public:
    SlowReader()
    {
        listen(QHostAddress::LocalHost);
        // Inherited by the accepted sockets: the client feels the pace at once.
        const int window = 16 * 1024;
        ::setsockopt(int(socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    qint64 received = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setReadBufferSize(128 * 1024);
        auto *pace = new QTimer(socket);
        struct State
        {
            QByteArray head;
            qint64 length = -1;
            qint64 body = 0;
        };
        connect(pace, &QTimer::timeout, socket, [this, socket, state = std::make_shared<State>()] {
            const QByteArray piece = socket->read(128 * 1024);
            if (state->length < 0) {
                state->head += piece;
                const int end = state->head.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray lower = state->head.left(end).toLower();
                const int at = lower.indexOf("content-length:");
                state->length = lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                state->body = state->head.size() - end - 4;
            } else {
                state->body += piece.size();
            }
            received = state->body;
            if (state->body >= state->length) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
                state->length = std::numeric_limits<qint64>::max();
            }
        });
        pace->start(20);
    }
};

class tst_ZTHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void idsCountFromZero();
    void headersOnTheWire_data();
    void headersOnTheWire();
    void postSendsBodyUnchanged();
    void responses_data();
    void responses();
    void selfSignedCertificateReportedOnce();
    void silencedClientReportsNothing();
    void boundedAnswers_data();
    void boundedAnswers();
    void slowTransfersThatMoveSucceed_data();
    void slowTransfersThatMoveSucceed();
    void compressedAnswerIsNotInflated();
    void requestsBeyondTheCapWait();

private:
    LocalHttpServer m_server;
};

void tst_ZTHttpClient::idsCountFromZero()
{
    ZTHttpClient first;
    ZTHttpClient second;
    QCOMPARE(first.requestId(), 0);
    QCOMPARE(second.requestId(), 1);
}

void tst_ZTHttpClient::headersOnTheWire_data()
{
    QTest::addColumn<QVariantList>("headers");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("absent");

    QTest::newRow("name-value") << QVariantList{"X-Lesson|7", "Accept|application/json"}
                                << QStringList{"X-Lesson: 7", "Accept: application/json"} << QStringList();
    QTest::newRow("empty-value") << QVariantList{"X-Empty|"} << QStringList{"X-Empty:"} << QStringList();
    QTest::newRow("two-bars") << QVariantList{"X-Two|a|b"} << QStringList{"X-Two: a"} << QStringList{"b"};
    QTest::newRow("no-bar-skipped") << QVariantList{"X-Alone", "X-After|1"} << QStringList{"X-After: 1"}
                                    << QStringList{"X-Alone"};
    QTest::newRow("later-replaces") << QVariantList{"X-Dup|1", "X-Dup|2"} << QStringList{"X-Dup: 2"}
                                    << QStringList{"X-Dup: 1"};
    QTest::newRow("line-break-skipped") << QVariantList{"X-Bad|a\r\nX-Injected: 1", "X-Good|1"}
                                        << QStringList{"X-Good: 1"} << QStringList{"X-Injected", "X-Bad"};
}

void tst_ZTHttpClient::headersOnTheWire()
{
    QFETCH(QVariantList, headers);
    m_server.route("/h", 200, "ok");
    ZTHttpClient client;
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    // The host name argument is accepted and changes nothing.
    client.get(m_server.url("/h").toString(), headers, QStringLiteral("other.example"));
    QTRY_COMPARE(responded.count(), 1);
    const LocalHttpServer::Request request = m_server.requests().constLast();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(m_server.serverPort()));
    const QStringList lines = QString::fromLatin1(request.head).split("\r\n");
    QFETCH(QStringList, expected);
    for (const QString &line : expected)
        QVERIFY2(lines.contains(line) || lines.contains(line + ' '), qPrintable(line + " in " + lines.join('|')));
    QFETCH(QStringList, absent);
    for (const QString &text : absent)
        QVERIFY2(!request.head.contains(text.toLatin1()), qPrintable(text));
}

void tst_ZTHttpClient::postSendsBodyUnchanged()
{
    m_server.route("/p", 200, "posted");
    ZTHttpClient client;
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    const QByteArray body("{\"a\":\"\xe4\xb8\xad\"}\0tail", 16);
    client.post(m_server.url("/p").toString(), {"Content-Type|application/json"}, body, QString());
    QTRY_COMPARE(responded.count(), 1);
    const LocalHttpServer::Request request = m_server.requests().constLast();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.body, body);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(responded.at(0).at(1).toString(), QStringLiteral("posted"));
    QCOMPARE(responded.at(0).at(2).toInt(), 200);
}

void tst_ZTHttpClient::responses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("reported");

    QTest::newRow("ok-utf8") << 200 << QByteArray("\xe4\xbd\xa0\xe5\xa5\xbd") << false << QStringLiteral("你好") << 200;
    QTest::newRow("not-found") << 404 << QByteArray("<h1>missing</h1>") << false << "<h1>missing</h1>" << 404;
    QTest::newRow("redirect-not-followed") << 302 << QByteArray("moved") << false << "moved" << 302;
    QTest::newRow("zero-byte") << 200 << QByteArray("before\0after", 12) << false << "before" << 200;
    QTest::newRow("refused") << 0 << QByteArray() << true << "" << 0;
}

void tst_ZTHttpClient::responses()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);
    QString url;
    if (refused) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/x").arg(closed.serverPort());
    } else {
        LocalHttpServer::Route route;
        route.status = status;
        route.body = body;
        if (status == 302)
            route.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
        m_server.route("/r", route);
        url = m_server.url("/r").toString();
    }
    ZTHttpClient client;
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    const int id = client.get(url, {}, QString());
    QTRY_COMPARE(responded.count(), 1);
    QCOMPARE(responded.at(0).at(0).toInt(), id);
    QTEST(responded.at(0).at(1).toString(), "text");
    QTEST(responded.at(0).at(2).toInt(), "reported");
    QCOMPARE(m_server.requestCount("/elsewhere"), 0);
}

void tst_ZTHttpClient::selfSignedCertificateReportedOnce()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS support in this Qt");
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    QVERIFY2(openssl.waitForFinished(30000) && openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    SelfSignedServer server;
    QFile certificate(dir.filePath("cert.pem"));
    QFile key(dir.filePath("key.pem"));
    QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
    server.certificate = QSslCertificate(&certificate);
    server.key = QSslKey(&key, QSsl::Rsa);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    ZTHttpClient client;
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    client.get(QStringLiteral("https://127.0.0.1:%1/secret").arg(server.serverPort()), {}, QString());
    QTRY_COMPARE(responded.count(), 1);
    QCOMPARE(responded.at(0).at(2).toInt(), 0);
    const QString text = responded.at(0).at(1).toString();
    QVERIFY2(text.contains(QSslError(QSslError::SelfSignedCertificate).errorString()), qPrintable(text));
    // The handshake failure that follows makes no second report.
    QTest::qWait(200);
    QCOMPARE(responded.count(), 1);
}

void tst_ZTHttpClient::silencedClientReportsNothing()
{
    LocalHttpServer::Route slow;
    slow.delayMs = 100;
    slow.body = "late";
    m_server.route("/slow", slow);
    auto *client = new ZTHttpClient;
    QSignalSpy responded(client, &ZTHttpClient::responded);
    client->get(m_server.url("/slow").toString(), {}, QString());
    QTRY_COMPARE(m_server.requestCount("/slow"), 1);
    client->silence();
    QTest::qWait(300);
    QCOMPARE(responded.count(), 0);
    delete client;
}

// Beyond its bounds a request ends with status 0 and the reason as its
// text, never as an empty or partial success.
void tst_ZTHttpClient::boundedAnswers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("announced-too-large") << "announced" << "is larger than the 1048576 bytes allowed";
    QTest::newRow("endless-answer") << "endless" << "answer is larger than the 1048576 bytes allowed";
    QTest::newRow("never-answers") << "silent" << "no byte moved for 0.5 s (idle timeout)";
    QTest::newRow("stalls-mid-body") << "stall" << "no byte moved for 0.5 s (idle timeout)";
    QTest::newRow("total-limit-set") << "drip" << "not complete within 1.5 s (transfer timeout)";
}

void tst_ZTHttpClient::boundedAnswers()
{
    QFETCH(QString, kind);
    EndlessServer endless;
    QString url;
    LocalHttpServer::Route route;
    if (kind == "endless") {
        QVERIFY(endless.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/endless?token=x").arg(endless.serverPort());
    } else {
        route.body = QByteArray(kind == "announced" ? 2 * 1024 * 1024 : 512 * 1024, 'b');
        if (kind == "silent")
            route.mode = LocalHttpServer::Route::Mode::NeverAnswer;
        else if (kind == "stall")
            route.mode = LocalHttpServer::Route::Mode::StallMidBody;
        else if (kind == "drip")
            route.mode = LocalHttpServer::Route::Mode::Drip, route.dripMs = 100;
        m_server.route("/bounded", route);
        url = m_server.url("/bounded").toString();
    }
    ZTHttpClient client;
    client.setLimits(1024 * 1024, 500, 1500);
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    const int id = client.get(url, {}, QString());
    QTRY_COMPARE_WITH_TIMEOUT(responded.count(), 1, 10000);
    QCOMPARE(responded.at(0).at(0).toInt(), id);
    QFETCH(QString, reason);
    QVERIFY2(responded.at(0).at(1).toString().endsWith(reason), qPrintable(responded.at(0).at(1).toString()));
    QCOMPARE(responded.at(0).at(2).toInt(), 0);
    // Reported once: nothing follows when the aborted transfer winds down.
    QTest::qWait(50);
    QCOMPARE(responded.count(), 1);
}

// A transfer is cut only when nothing moves: an upload to a slow peer, or
// an answer dripping in, both take several idle limits and succeed.
void tst_ZTHttpClient::slowTransfersThatMoveSucceed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("slow-upload") << "upload";
    QTest::newRow("dripping-answer") << "drip";
}

void tst_ZTHttpClient::slowTransfersThatMoveSucceed()
{
    QFETCH(QString, kind);
    SlowReader reader;
    LocalHttpServer::Route drip;
    drip.mode = LocalHttpServer::Route::Mode::Drip;
    drip.dripMs = 100;
    drip.body = "twenty bytes, slowly";
    m_server.route("/drip", drip);

    ZTHttpClient client;
    const int idleMs = 3000;
    client.setLimits(1024 * 1024, kind == "upload" ? idleMs : 700, 0);
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    QElapsedTimer clock;
    clock.start();
    if (kind == "upload")
        client.post(QStringLiteral("http://127.0.0.1:%1/up").arg(reader.serverPort()), {}, QByteArray(24 * 1024 * 1024, 'u'), QString());
    else
        client.get(m_server.url("/drip").toString(), {}, QString());
    QTRY_COMPARE_WITH_TIMEOUT(responded.count(), 1, 30000);
    QCOMPARE(responded.at(0).at(2).toInt(), 200);
    QCOMPARE(responded.at(0).at(1).toString(), kind == "upload" ? QStringLiteral("done") : QString::fromLatin1(drip.body));
    // The case only proves something when it outlasted the idle limit.
    QVERIFY2(clock.elapsed() > (kind == "upload" ? idleMs : 2 * 700), QByteArray::number(clock.elapsed()).constData());
}

// A 64 MiB run of zeros is 64 kB deflated. No coding is asked for, and one
// sent anyway reaches the script as sent, never inflated past the cap.
void tst_ZTHttpClient::compressedAnswerIsNotInflated()
{
    const QByteArray deflated = qCompress(QByteArray(64 * 1024 * 1024, '\0'), 9).mid(4);
    LocalHttpServer::Route bomb;
    bomb.body = deflated;
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
    m_server.route("/bomb", bomb);
    ZTHttpClient client;
    client.setLimits(1024 * 1024, 10000, 0);
    QSignalSpy responded(&client, &ZTHttpClient::responded);
    client.get(m_server.url("/bomb").toString(), {}, QString());
    QTRY_COMPARE(responded.count(), 1);
    QCOMPARE(responded.at(0).at(2).toInt(), 200);
    QCOMPARE(m_server.requests().constLast().header("Accept-Encoding"), QByteArray("identity"));
}

// Beyond the cap requests wait their turn, beyond the queue they fail with
// the cause; none is lost and none answered twice.
void tst_ZTHttpClient::requestsBeyondTheCapWait()
{
    qputenv("KESTRIN_HTTP_MAXREQUESTSINFLIGHT", "2");
    qputenv("KESTRIN_HTTP_MAXQUEUEDREQUESTS", "3");
    const auto restore = qScopeGuard([] {
        qunsetenv("KESTRIN_HTTP_MAXREQUESTSINFLIGHT");
        qunsetenv("KESTRIN_HTTP_MAXQUEUEDREQUESTS");
    });
    LocalHttpServer::Route slow;
    slow.delayMs = 200;
    slow.body = "answer";
    m_server.route("/slow", slow);
    int mostInFlight = 0;
    connect(&m_server, &LocalHttpServer::requestArrived, this,
            [&] { mostInFlight = std::max(mostInFlight, ZTHttpClient::inFlight()); });

    std::vector<std::unique_ptr<ZTHttpClient>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<ZTHttpClient>());
        spies.push_back(std::make_unique<QSignalSpy>(clients.back().get(), &ZTHttpClient::responded));
        clients.back()->get(m_server.url("/slow").toString(), {}, QString());
    }
    QCOMPARE(ZTHttpClient::inFlight(), 2);
    QCOMPARE(ZTHttpClient::queued(), 3);
    // The one beyond the queue is told on the next turn, not inside its call.
    QCOMPARE(spies.back()->count(), 0);
    for (const auto &spy : spies)
        QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 10000);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(spies[i]->at(0).at(2).toInt(), 200);
    QCOMPARE(spies.back()->at(0).at(2).toInt(), 0);
    QVERIFY2(spies.back()->at(0).at(1).toString().startsWith("too many requests waiting"),
             qPrintable(spies.back()->at(0).at(1).toString()));
    QCOMPARE(mostInFlight, 2);
    QCOMPARE(ZTHttpClient::inFlight(), 0);
    QTest::qWait(50);
    for (const auto &spy : spies)
        QCOMPARE(spy->count(), 1);
}

QTEST_GUILESS_MAIN(tst_ZTHttpClient)
#include "tst_zthttpclient.moc"
