#include "LocalHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

QByteArray withoutQuery(const QByteArray &path)
{
    const int query = path.indexOf('?');
    return query < 0 ? path : path.left(query);
}

} // namespace

LocalHttpServer::LocalHttpServer(QObject *parent)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, 0);
}

void LocalHttpServer::route(const QByteArray &path, const Route &route)
{
    m_routes.insert(path, route);
}

void LocalHttpServer::route(const QByteArray &path, int status, const QByteArray &body)
{
    Route r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.body = body;
    route(path, r);
}

QUrl LocalHttpServer::url(const QByteArray &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort()) + QString::fromLatin1(path));
}

QByteArray LocalHttpServer::Request::header(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines()) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QList<QByteArray> LocalHttpServer::Request::headerLines() const
{
    QList<QByteArray> lines = head.split('\n');
    lines.removeFirst();
    for (QByteArray &line : lines)
        line = line.trimmed();
    return lines;
}

QList<LocalHttpServer::Request> LocalHttpServer::requests() const
{
    return m_requests;
}

int LocalHttpServer::requestCount(const QByteArray &path) const
{
    int count = 0;
    for (const Request &request : m_requests)
        count += withoutQuery(request.path) == path ? 1 : 0;
    return count;
}

int LocalHttpServer::openConnections() const
{
    return m_buffers.size();
}

void LocalHttpServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor);
    m_buffers.insert(socket, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
}

void LocalHttpServer::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        request.head = buffer.left(end);
        const QList<QByteArray> parts = request.head.left(request.head.indexOf('\r')).split(' ');
        request.method = parts.value(0);
        request.path = parts.value(1);
        const int length = request.header("Content-Length").toInt();
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        m_requests.append(request);
        emit requestArrived(request.path);

        // Routes match the path without its query.
        const QByteArray routePath = withoutQuery(request.path);
        const Route route = m_routes.value(routePath, Route{404, "Not Found", "no such route", {}, Route::Mode::Answer, 0, 0});
        if (route.delayMs > 0) {
            const QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(route.delayMs, this, [this, guard, route] {
                if (guard)
                    answer(guard, route);
            });
        } else {
            answer(socket, route);
        }
    }
}

void LocalHttpServer::answer(QTcpSocket *socket, const Route &route)
{
    if (route.mode == Route::Mode::NeverAnswer)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason + "\r\n";
    for (const auto &header : route.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (route.mode == Route::Mode::Endless) {
        socket->write(head + "Connection: close\r\n\r\n");
        // Refilled whenever the client has taken the last piece.
        const QByteArray piece = route.body.isEmpty() ? QByteArray(64 * 1024, 'x') : route.body;
        socket->write(piece);
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket, piece] {
            if (socket->bytesToWrite() < piece.size())
                socket->write(piece);
        });
        return;
    }
    head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n\r\n";
    socket->write(head);
    if (route.mode == Route::Mode::Drip) {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = route.body] {
            if (*sent < body.size())
                socket->write(body.mid((*sent)++, 1));
            if (*sent >= body.size())
                timer->stop();
        });
        timer->start(route.dripMs);
        return;
    }
    if (route.mode == Route::Mode::StallMidBody) {
        socket->write(route.body.left(route.body.size() / 2));
        return;
    }
    if (route.mode == Route::Mode::CloseMidBody) {
        socket->write(route.body.left(route.body.size() / 2));
        socket->disconnectFromHost();
        return;
    }
    socket->write(route.body);
}
