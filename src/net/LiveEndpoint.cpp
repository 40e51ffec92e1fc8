#include "net/LiveEndpoint.h"

#include "net/HttpServer.h"

#include <QDebug>
#include <QJsonDocument>
#include <QTcpSocket>

#include <exception>

namespace net {

namespace {

// Credentials a browser or client may send along stay out of the log.
QMap<QString, QString> loggable(QMap<QString, QString> headers)
{
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QString name = it.key();
        if (name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("Proxy-Authorization"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0)
            it.value() = QStringLiteral("<hidden>");
    }
    return headers;
}

} // namespace

LiveEndpoint::LiveEndpoint(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QTcpSocket *>("QTcpSocket*");
}

LiveEndpoint::~LiveEndpoint() = default;

HttpServer *LiveEndpoint::server() const
{
    return m_server.data();
}

QByteArray LiveEndpoint::jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool LiveEndpoint::start(int port)
{
    try {
        if (m_server)
            stop();
        m_server = new HttpServer(this);
        connect(m_server, &HttpServer::requestReceived, this, &LiveEndpoint::handleRequest);
        if (m_server->listen(quint16(port))) {
            qDebug().noquote() << "HTTP server started successfully on port" << port;
            return true;
        }
        qDebug().noquote() << "Failed to start HTTP server on port" << port;
        delete m_server.data();
        return false;
    } catch (const std::exception &error) {
        qDebug().noquote() << "Error starting HTTP server:" << error.what();
        return false;
    }
}

void LiveEndpoint::stop()
{
    if (!m_server)
        return;
    // The listening socket closes now, so the port is free for an immediate
    // restart; the connections go with the deferred deletion.
    m_server->stop();
    m_server->disconnect(this);
    m_server->deleteLater();
    m_server = nullptr;
    qDebug().noquote() << "HTTP server stopped";
}

void LiveEndpoint::sendHttpResponse(QTcpSocket *socket, const QJsonObject &responseData)
{
    if (!socket || !m_server)
        return;
    m_server->sendResponse(socket, 200, QStringLiteral("OK"), jsonBody(responseData),
                           QStringLiteral("application/json"));
}

void LiveEndpoint::handleRequest(QTcpSocket *socket, const QString &method, const QString &path,
                                 const QMap<QString, QString> &headers, const QByteArray &body)
{
    qDebug().noquote() << "Received HTTP request:";
    qDebug().noquote() << "Method:" << method;
    qDebug().noquote() << "Path:" << path;
    qDebug() << "Headers:" << loggable(headers);
    qDebug() << "Body:" << body;

    if (path != QLatin1String("/live")) {
        m_server->sendResponse(socket, 200, QStringLiteral("200"),
                               jsonBody({{QStringLiteral("status"), QStringLiteral("success")},
                                         {QStringLiteral("message"), QStringLiteral("200")}}),
                               QStringLiteral("text/plain"));
        return;
    }
    if (method != QLatin1String("POST")) {
        m_server->sendResponse(socket, 405, QStringLiteral("Method Not Allowed"),
                               jsonBody({{QStringLiteral("status"), QStringLiteral("error")},
                                         {QStringLiteral("message"), QStringLiteral("Method not allowed")}}),
                               QStringLiteral("text/plain"));
        return;
    }
    const QJsonObject params = QJsonDocument::fromJson(body).object();
    emit liveEndpointReceived({{QStringLiteral("status"), QStringLiteral("success")}}, params, socket);
}

} // namespace net
