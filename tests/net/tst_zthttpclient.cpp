#include "LocalHttpServer.h"

#include "net/ZTHttpClient.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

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
    QTest::newRow("never-answers") << "silent" << "no answer within 0.5 s (connect timeout)";
    QTest::newRow("stalls-mid-body") << "stall" << "not complete within 1.5 s (transfer timeout)";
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

QTEST_GUILESS_MAIN(tst_ZTHttpClient)
#include "tst_zthttpclient.moc"
