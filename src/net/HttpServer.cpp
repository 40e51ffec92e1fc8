#include "net/HttpServer.h"

#include <QDebug>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace net {

namespace {

// Bytes Qt may hold per socket before it stops reading from the system, so a
// client that sends faster than we serve is held back by TCP itself.
constexpr qint64 SocketReadBuffer = 64 * 1024;

// Answers waiting to be sent to a client that does not read them; above this
// no further pipelined request of that client is served until it catches up.
constexpr qint64 MaxPendingWrite = 1024 * 1024;

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
{
}

HttpServer::~HttpServer()
{
    stop();
    // Connections are children of the TCP server; let them go without their
    // notifications reaching a server that is half destroyed.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
    m_connections.clear();
    delete m_tcpServer;
}

bool HttpServer::listen(quint16 port)
{
    if (!m_tcpServer->listen(QHostAddress::Any, port)) {
        qDebug().noquote() << "Server failed to start. Error:" << m_tcpServer->errorString();
        return false;
    }
    connect(m_tcpServer, &QTcpServer::newConnection, this, &HttpServer::handleNewConnection,
            Qt::UniqueConnection);
    m_running = true;
    qDebug().noquote() << "Server started on port" << port;
    return true;
}

void HttpServer::stop()
{
    if (!m_running)
        return;
    m_tcpServer->close();
    m_running = false;
    qDebug().noquote() << "Server stopped";
}

bool HttpServer::isRunning() const
{
    return m_running;
}

quint16 HttpServer::serverPort() const
{
    return m_tcpServer->isListening() ? m_tcpServer->serverPort() : 0;
}

bool HttpServer::hasConnection(QTcpSocket *socket) const
{
    return socket && m_connections.contains(socket);
}

void HttpServer::setLimits(const HttpRequestParser::Limits &limits)
{
    m_limits = limits;
}

qsizetype HttpServer::bufferBound() const
{
    // The largest frame the parser accepts; a buffer this full always parses
    // to a request or an error.
    return m_limits.maxHeaderBytes + m_limits.maxBodyBytes;
}

void HttpServer::handleNewConnection()
{
    while (QTcpSocket *socket = m_tcpServer->nextPendingConnection()) {
        socket->setReadBufferSize(SocketReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, &HttpServer::handleReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &HttpServer::handleDisconnected);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() < MaxPendingWrite)
                serve(socket);
        });
        m_connections.insert(socket, Connection());
    }
}

void HttpServer::handleReadyRead()
{
    if (auto *socket = qobject_cast<QTcpSocket *>(sender()))
        serve(socket);
}

void HttpServer::handleDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    m_connections.remove(socket);
    socket->deleteLater();
}

void HttpServer::serve(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (it->closing) {
        socket->readAll();
        return;
    }
    const qint64 room = bufferBound() - it->buffer.size();
    if (room > 0 && socket->bytesAvailable() > 0)
        it->buffer += socket->read(room);
    processBuffer(socket);
}

void HttpServer::processBuffer(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->processing)
        return;
    it->processing = true;

    const QPointer<HttpServer> self(this);
    const QPointer<QTcpSocket> guard(socket);
    for (;;) {
        if (it->awaitingAnswer || it->closing || socket->bytesToWrite() >= MaxPendingWrite)
            break;
        // Pull in what the socket held back while the buffer was full.
        const qint64 room = bufferBound() - it->buffer.size();
        if (room > 0 && socket->bytesAvailable() > 0)
            it->buffer += socket->read(room);

        const HttpRequestParser::Result parsed = HttpRequestParser::parse(it->buffer, m_limits);
        if (parsed.status == HttpRequestParser::Status::Incomplete)
            break;
        if (parsed.status == HttpRequestParser::Status::Error) {
            it->processing = false;
            refuse(socket, parsed.errorStatus);
            return;
        }
        it->buffer.remove(0, int(parsed.frameSize));
        it->awaitingAnswer = true;
        const HttpRequest &request = parsed.request;
        emit requestReceived(socket, request.method, request.path, request.headers, request.body);

        // The receiver may have run a nested event loop: the server or the
        // connection can be gone, and the table may have changed.
        if (!self || !guard)
            return;
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
    it->processing = false;
}

void HttpServer::refuse(QTcpSocket *socket, int status)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->closing = true;
    it->buffer.clear();
    it->buffer.squeeze();
    const QByteArray reason = HttpRequestParser::reasonPhrase(status);
    writeResponse(socket, status, QString::fromLatin1(reason), reason, QStringLiteral("text/plain"), true);
    // Closes once the answer has been written.
    socket->disconnectFromHost();
}

void HttpServer::sendResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                              const QByteArray &body, const QString &contentType)
{
    // Only an open connection of this server is answered: a socket the
    // client has closed, or one of a server since stopped, gets nothing.
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->closing || socket->state() != QAbstractSocket::ConnectedState)
        return;
    writeResponse(socket, statusCode, statusText, body, contentType, false);
    // Writing can end the connection at once (the peer reset it).
    it = m_connections.find(socket);
    if (it == m_connections.end() || !it->awaitingAnswer)
        return;
    it->awaitingAnswer = false;
    if (it->processing)
        return;  // the running loop goes on with the next request
    // Answered later, outside the loop: serve what was pipelined behind it on
    // the next turn rather than re-entering the owner from inside its call.
    const QPointer<QTcpSocket> guard(socket);
    QMetaObject::invokeMethod(this, [this, guard] {
        if (guard)
            serve(guard.data());
    }, Qt::QueuedConnection);
}

void HttpServer::sendResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                              const QByteArray &body)
{
    sendResponse(socket, statusCode, statusText, body, QStringLiteral("text/plain"));
}

void HttpServer::writeResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                               const QByteArray &body, const QString &contentType, bool close)
{
    QByteArray response;
    response.reserve(192 + body.size());
    response += QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(statusCode).arg(statusText).toUtf8();
    response += QStringLiteral("Content-Type: %1\r\n").arg(contentType).toUtf8();
    response += "Access-Control-Allow-Origin: *\r\n";
    response += "Cache-Control: no-cache, no-store, must-revalidate\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (close)
        response += "Connection: close\r\n";
    response += "\r\n";
    response += body;
    socket->write(response);
    socket->flush();
}

} // namespace net
