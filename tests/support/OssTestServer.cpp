#include "OssTestServer.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTimer>

namespace {

QByteArray request(const QString &url, const QByteArray &verb, int *status)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest networkRequest{QUrl(url)};
    QNetworkReply *reply = manager.sendCustomRequest(networkRequest, verb);
    QEventLoop loop;
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

} // namespace

OssTestServer::OssTestServer(const QString &keyId, const QString &secret, const QStringList &buckets,
                             const QStringList &readonlyBuckets)
    : m_keyId(keyId)
    , m_secret(secret)
    , m_buckets(buckets)
    , m_readonlyBuckets(readonlyBuckets)
{
}

OssTestServer::~OssTestServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

bool OssTestServer::start()
{
    QStringList arguments{QStringLiteral(KESTRIN_TOOLS_DIR "/oss_server.py"), QStringLiteral("--key-id"), m_keyId,
                          QStringLiteral("--exit-on-stdin-eof")};
    for (const QString &bucket : qAsConst(m_buckets))
        arguments << QStringLiteral("--bucket") << bucket;
    for (const QString &bucket : qAsConst(m_readonlyBuckets))
        arguments << QStringLiteral("--readonly-bucket") << bucket;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSS_TEST_SECRET"), m_secret);
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral("python3"), arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000))
            return false;
    }
    const QByteArray line = m_process.readLine().trimmed();
    if (!line.startsWith("PORT "))
        return false;
    m_port = quint16(line.mid(5).toUInt());
    return m_port != 0;
}

QString OssTestServer::endpoint() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

bool OssTestServer::setClockOffset(int seconds)
{
    return post(QStringLiteral("http://%1/__control/clock?offset=%2").arg(endpoint()).arg(seconds)) == 200;
}

QJsonObject OssTestServer::stats() const
{
    int status = 0;
    const QByteArray body = get(QStringLiteral("http://%1/__control/stats").arg(endpoint()), &status);
    return QJsonDocument::fromJson(body).object();
}

QByteArray OssTestServer::errorOutput()
{
    return m_process.readAllStandardError();
}

QByteArray OssTestServer::get(const QString &url, int *status)
{
    return request(url, "GET", status);
}

int OssTestServer::post(const QString &url)
{
    int status = 0;
    request(url, "POST", &status);
    return status;
}

quint16 OssTestServer::unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
