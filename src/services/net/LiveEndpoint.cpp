#include "services/net/LiveEndpoint.h"

#include "services/net/HttpServer.h"
#include "services/net/HttpServerSettings.h"
#include "services/net/LogMask.h"

#include <QDebug>
#include <QJsonDocument>

#include <exception>

namespace net {

namespace {

// One line of the request log, handed to the message handler exactly as
// qDebug() hands it (no source location in this build, the default
// category), without building a debug stream for each of them: the server
// writes several of these for every request.
void logLine(const QString &text)
{
    static const QMessageLogContext context(nullptr, 0, nullptr, "default");
    qt_message_output(QtDebugMsg, context, text);
}

// The fixed replies are the same for every request: built once.
const QByteArray &successBody()
{
    static const QByteArray body = LiveEndpoint::jsonBody(
        {{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("message"), QStringLiteral("200")}});
    return body;
}

const QByteArray &notAllowedBody()
{
    static const QByteArray body = LiveEndpoint::jsonBody(
        {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("message"), QStringLiteral("Method not allowed")}});
    return body;
}

} // namespace

LiveEndpoint::LiveEndpoint(QObject *parent)
    : QObject(parent)
{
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

QString LiveEndpoint::startErrorCode() const
{
    return m_startErrorCode;
}

QString LiveEndpoint::startErrorText() const
{
    return m_startErrorText;
}

bool LiveEndpoint::start(int port)
{
    try {
        if (m_server)
            stop();
        m_server = new HttpServer(this);
        m_server->setSettings(HttpServerSettings::fromDeployment());
        connect(m_server, &HttpServer::requestReceived, this, &LiveEndpoint::handleRequest);
        connect(m_server, &HttpServer::connectionEnded, this, &LiveEndpoint::connectionEnded);
        if (m_server->listen(quint16(port))) {
            // The port actually listened on: the given one reduced to 16 bits,
            // or the one the system chose for 0.
            qDebug().noquote() << "HTTP server started successfully on port" << m_server->serverPort();
            return true;
        }
        qDebug().noquote() << "Failed to start HTTP server on port" << port;
        m_startErrorCode = m_server->listenErrorCode();
        m_startErrorText = m_server->listenErrorText();
        delete m_server.data();
        return false;
    } catch (const std::exception &error) {
        qDebug().noquote() << "Error starting HTTP server:" << error.what();
        m_startErrorCode = QStringLiteral("exception");
        m_startErrorText = QString::fromLocal8Bit(error.what());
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

void LiveEndpoint::sendHttpResponse(quint64 request, const QJsonObject &responseData)
{
    if (!m_server)
        return;
    m_server->sendResponse(request, 200, QStringLiteral("OK"), jsonBody(responseData),
                           QStringLiteral("application/json"));
}

void LiveEndpoint::handleRequest(quint64 request, const QString &method, const QString &path,
                                 const QMap<QString, QString> &headers, const QByteArray &body)
{
    static const QString received = QStringLiteral("Received HTTP request:");
    logLine(received);
    logLine(QLatin1String("Method: ") + method);
    // Query strings, credentials and the posted content (a child's answers)
    // stay out of the log.
    logLine(QLatin1String("Path: ") + LogMask::target(path));
    logLine(QLatin1String("Headers: ") + LogMask::headersText(headers));
    logLine(QLatin1String("Body: ") + QString::number(body.size()) + QLatin1String(" bytes"));

    if (path != QLatin1String("/live")) {
        m_server->sendResponse(request, 200, QStringLiteral("200"), successBody(), QStringLiteral("text/plain"));
        return;
    }
    if (method != QLatin1String("POST")) {
        m_server->sendResponse(request, 405, QStringLiteral("Method Not Allowed"), notAllowedBody(),
                               QStringLiteral("text/plain"));
        return;
    }
    const QJsonObject params = QJsonDocument::fromJson(body).object();
    static const QJsonObject success{{QStringLiteral("status"), QStringLiteral("success")}};
    emit liveEndpointReceived(success, params, request, m_server->connectionOf(request));
}

} // namespace net
