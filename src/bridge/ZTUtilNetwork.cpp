// The bridge's members for downloads, the HTTP client, the local server and
// /live, the chat-bot notifier.

#include "bridge/ZTUtil.h"

#include "bridge/ZTUtilSupport.h"
#include "services/net/Downloader.h"
#include "services/net/FeishuNotifier.h"
#include "services/net/LiveEndpoint.h"
#include "services/net/LogMask.h"
#include "services/net/ZTHttpClient.h"

#include <QDebug>
#include <QTcpSocket>
#include <utility>

namespace bridge {

void ZTUtil::download(QString url, QString saveName, QString savePath)
{
    // Also called from a pool thread by the download diagnostic; the queue
    // hands such calls over to the GUI thread.
    guarded(0, [&] {
        const QUrl parsed(url, QUrl::TolerantMode);
        qDebug().noquote() << (QStringLiteral("download file:") + net::LogMask::url(parsed));
        m_downloader->append(parsed, saveName, savePath);
        return 0;
    });
}

void ZTUtil::download(QString url, QString saveName)
{
    download(url, saveName, QString());
}

void ZTUtil::download(QString url)
{
    download(url, QString(), QString());
}

void ZTUtil::cancelDownload(QString url)
{
    guarded(0, [&] {
        const QUrl parsed(url, QUrl::TolerantMode);
        qDebug().noquote() << (QStringLiteral("cancel download file:") + net::LogMask::url(parsed));
        m_downloader->cancel(parsed);
        return 0;
    });
}

void ZTUtil::cancelAllDownload()
{
    guarded(0, [&] {
        qDebug().noquote() << "cancel download all file:";
        m_downloader->cancelAll();
        return 0;
    });
}

net::ZTHttpClient *ZTUtil::newHttpClient()
{
    // GET and POST answer through the same script callback.
    auto *client = new net::ZTHttpClient(this);
    connect(client, &net::ZTHttpClient::failed, this, [this](int, const QString &code, const QString &text) {
        m_cause.set(QStringLiteral("http.") + code, text);
    });
    connect(client, &net::ZTHttpClient::responded, this, [this](int id, const QString &text, int status) {
        invokeRoot("onGetResponse", {id, text, status}, true, Qt::AutoConnection);
        deleteHttpClient(id);
    });
    m_httpClients.insert(client->requestId(), client);
    return client;
}

int ZTUtil::httpGet(QString url, QVariantList headers, QString hostname)
{
    return newHttpClient()->get(url, headers, hostname);
}

int ZTUtil::httpGet(QString url, QVariantList headers)
{
    return httpGet(url, headers, QString());
}

int ZTUtil::httpPost(QString url, QVariantList headers, QByteArray data, QString hostname)
{
    return newHttpClient()->post(url, headers, data, hostname);
}

int ZTUtil::httpPost(QString url, QVariantList headers, QByteArray data)
{
    return httpPost(url, headers, data, QString());
}

void ZTUtil::deleteHttpClient(int id)
{
    net::ZTHttpClient *client = m_httpClients.take(id);
    if (!client)
        return;
    // Going with the client ends a transfer still running; it reports nothing.
    client->silence();
    client->deleteLater();
}

// The scripts name a waiting /live request by a QTcpSocket*: the object of
// the connection it came on. The connection itself stays inside the server,
// which may serve it from any thread; the UI gets a stand-in object of that
// type per connection, which the bridge maps to the connection's waiting
// request. The stand-in goes when the connection ends, so a reference the UI
// kept becomes null; an answer without a waiting request reaches nobody.
void ZTUtil::relayLiveRequest(const QJsonObject &data, const QJsonObject &params, quint64 request,
                              quint64 connection)
{
    LiveHandle &handle = m_liveHandles[connection];
    if (!handle.socket) {
        handle.socket = new QTcpSocket(this);
        m_liveConnections.insert(handle.socket, connection);
    }
    handle.request = request;
    emit liveEndpointReceived(data, params, handle.socket);
}

void ZTUtil::endLiveConnection(quint64 connection)
{
    const LiveHandle handle = m_liveHandles.take(connection);
    if (!handle.socket)
        return;
    m_liveConnections.remove(handle.socket);
    handle.socket->deleteLater();
}

void ZTUtil::sendHttpResponse(QTcpSocket *socket, QJsonObject responseData)
{
    const auto connection = m_liveConnections.constFind(socket);
    if (connection == m_liveConnections.constEnd())
        return;
    LiveHandle &handle = m_liveHandles[connection.value()];
    const quint64 request = std::exchange(handle.request, 0);
    if (request)
        m_live->sendHttpResponse(request, responseData);
}

bool ZTUtil::sendFeishuText(QString webhookUrl, QString text)
{
    return guarded(false, [&] { return net::FeishuNotifier::sendText(webhookUrl, text); });
}

bool ZTUtil::startLocalHttpServer(int port)
{
    // 0 asks the system for any free port (serverPort() tells which).
    if (!FailureCause::checkPort(this, "startLocalHttpServer", port, true, &m_cause))
        return false;
    return guarded(false, [&] {
        if (m_live->start(port))
            return true;
        m_cause.set(QStringLiteral("server.") + m_live->startErrorCode(), m_live->startErrorText());
        return false;
    });
}

void ZTUtil::stopLocalHttpServer()
{
    m_live->stop();
}

void ZTUtil::invokeRootOnNetWorkDetection(QString invokeType, QString error)
{
    if (!support::onGuiThread()) {
        QMetaObject::invokeMethod(
            this, [this, invokeType, error] { invokeRootOnNetWorkDetection(invokeType, error); },
            Qt::QueuedConnection);
        return;
    }
    invokeRoot("receiveNetworkInfo", {invokeType, error}, true, Qt::DirectConnection);
}

} // namespace bridge
