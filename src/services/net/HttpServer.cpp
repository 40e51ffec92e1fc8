#include "services/net/HttpServer.h"

#include "platform/process/ProcessFacts.h"

#include <QDebug>
#include <QMetaEnum>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>


namespace net {

namespace {

// Bytes Qt may hold per socket before it stops reading from the system, so a
// client that sends faster than we serve is held back by TCP itself.
constexpr qint64 SocketReadBuffer = 64 * 1024;

// Answers waiting to be sent to a client that does not read them; above this
// no further pipelined request of that client is served until it catches up.
constexpr qint64 MaxPendingWrite = 1024 * 1024;

// After the system refused to accept (no descriptor left), accepting is tried
// again this much later, or as soon as a connection closes.
constexpr int AcceptRetryMs = 100;

// Connections accepted (each perhaps closing another) in one turn of the
// event loop.
constexpr int AcceptBatch = 16;

// The host part of a Host header: "[::1]:8080" -> "::1", "a.b:80" -> "a.b".
QString hostName(const QString &host)
{
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close < 0 ? QString() : host.mid(1, close - 1);
    }
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    return (colon < 0 ? host : host.left(colon)).toLower();
}

QString headerValue(const QMap<QString, QString> &headers, const char *name)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        if (it.key().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return it.value();
    return QString();
}

bool hasHeader(const QMap<QString, QString> &headers, const char *name)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        if (it.key().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
    , m_sweepTimer(new QTimer(this))
{
    // An allocator that raises its mmap threshold each time a large block is
    // freed ends up keeping a stream of large request bodies on the heap,
    // which then cannot shrink: hundreds of MB held after a burst. Blocks
    // above 1 MiB are mapped on their own and returned at once.
    static const bool fixedThreshold = platform::mapLargeBlocksFrom(1024 * 1024);
    Q_UNUSED(fixedThreshold)
    m_clock.start();
    m_limits.maxBodyBytes = m_settings.maxBodyBytes;
    connect(m_sweepTimer, &QTimer::timeout, this, &HttpServer::sweep);
    // Qt pauses the listener when the system refuses to accept (typically:
    // no descriptor left). That is survivable: try again shortly, so the
    // port never stays dead.
    connect(m_tcpServer, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        qDebug().noquote() << "Server could not accept a connection:" << m_tcpServer->errorString()
                           << "(" << int(error) << ")";
        QTimer::singleShot(AcceptRetryMs, this, [this] {
            if (m_running && !m_paused)
                m_tcpServer->resumeAccepting();
        });
    });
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

QString HttpServer::listenErrorCode() const
{
    return m_listenErrorCode;
}

QString HttpServer::listenErrorText() const
{
    return m_listenErrorText;
}

bool HttpServer::listen(quint16 port)
{
    QHostAddress address(QHostAddress::Any);
    if (!m_settings.bindAddress.isEmpty() && !address.setAddress(m_settings.bindAddress)) {
        qDebug().noquote() << "Server failed to start. Error: not an address:" << m_settings.bindAddress;
        m_listenErrorCode = QStringLiteral("bindAddress");
        m_listenErrorText = QStringLiteral("server/bindAddress is not an address: ") + m_settings.bindAddress;
        return false;
    }
    if (!m_tcpServer->listen(address, port)) {
        qDebug().noquote() << "Server failed to start. Error:" << m_tcpServer->errorString();
        m_listenErrorCode = QString::fromLatin1(
            QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(m_tcpServer->serverError()));
        m_listenErrorText = QStringLiteral("port %1: %2").arg(port).arg(m_tcpServer->errorString());
        return false;
    }
    connect(m_tcpServer, &QTcpServer::newConnection, this, &HttpServer::handleNewConnection,
            Qt::UniqueConnection);
    m_running = true;
    m_paused = false;
    qDebug().noquote() << "Server started on port" << m_tcpServer->serverPort();
    return true;
}

void HttpServer::stop()
{
    if (!m_running)
        return;
    m_tcpServer->close();
    m_running = false;
    // Requests still waiting are never answered now: their connections close
    // with the server.
    m_waiting.clear();
    QList<quint64> ended;
    for (Connection &connection : m_connections) {
        connection.request = 0;
        ended.append(connection.serial);
    }
    for (quint64 connection : qAsConst(ended))
        emit connectionEnded(connection);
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

bool HttpServer::isWaiting(quint64 request) const
{
    return m_waiting.contains(request);
}

quint64 HttpServer::connectionOf(quint64 request) const
{
    const auto it = m_connections.constFind(m_waiting.value(request));
    return it == m_connections.constEnd() ? 0 : it->serial;
}

int HttpServer::connectionCount() const
{
    return m_connections.size();
}

bool HttpServer::isAcceptPaused() const
{
    return m_paused;
}

void HttpServer::setLimits(const HttpRequestParser::Limits &limits)
{
    m_limits = limits;
}

void HttpServer::setSettings(const HttpServerSettings &settings)
{
    m_settings = settings;
    m_limits.maxBodyBytes = settings.maxBodyBytes;
    updateSweep();
}

int HttpServer::effectiveMaxConnections() const
{
    int cap = std::max(1, m_settings.maxConnections);
    const qint64 limit = platform::openDescriptorLimit();
    if (limit > 0)
        cap = int(std::min<qint64>(cap, std::max<qint64>(1, limit / 2)));
    return cap;
}

qsizetype HttpServer::bufferBound() const
{
    // The largest frame the parser accepts; a buffer this full always parses
    // to a request or an error.
    const HttpRequestParser::Limits limits = parserLimits();
    return limits.maxHeaderBytes + limits.maxBodyBytes;
}

HttpRequestParser::Limits HttpServer::parserLimits() const
{
    // One body never takes more than the budget of all of them.
    HttpRequestParser::Limits limits = m_limits;
    limits.maxBodyBytes = std::min<qsizetype>(limits.maxBodyBytes, m_settings.bodyBudgetBytes);
    return limits;
}

void HttpServer::handleNewConnection()
{
    const int cap = effectiveMaxConnections();
    int accepted = 0;
    while (m_tcpServer->hasPendingConnections()) {
        // A burst is taken a few at a time, so requests of the connections
        // already open are served in between.
        if (++accepted > AcceptBatch) {
            QMetaObject::invokeMethod(this, &HttpServer::handleNewConnection, Qt::QueuedConnection);
            break;
        }
        // At the cap a client still sending its headers makes room; when
        // every connection is a request in progress or an answered
        // keep-alive, accepting waits until one of them closes.
        bool tooYoung = false;
        if (m_connections.size() >= cap && !evictOne(&tooYoung)) {
            m_paused = true;
            m_tcpServer->pauseAccepting();
            // Once a connection is old enough to make room, try again.
            if (tooYoung && !m_retryScheduled) {
                m_retryScheduled = true;
                QTimer::singleShot(std::clamp(m_settings.evictionAgeMs / 4, 10, 250), this, [this] {
                    m_retryScheduled = false;
                    if (!m_running || !m_paused)
                        return;
                    m_paused = false;
                    m_tcpServer->resumeAccepting();
                    handleNewConnection();
                });
            }
            return;
        }
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
        if (!socket)
            break;
        socket->setReadBufferSize(SocketReadBuffer);
        // The socket is captured rather than looked up with sender(), which
        // takes a lock on every notification.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, this, &HttpServer::handleDisconnected);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() < MaxPendingWrite)
                serve(socket);
        });
        Connection connection;
        connection.serial = ++m_nextSerial;
        connection.since = m_clock.elapsed();
        m_connections.insert(socket, connection);
        // A connection that waited in Qt's list while accepting was paused
        // may already hold its request: its readyRead has gone by.
        if (socket->bytesAvailable() > 0) {
            const QPointer<QTcpSocket> guard(socket);
            QMetaObject::invokeMethod(this, [this, guard] {
                if (guard)
                    serve(guard.data());
            }, Qt::QueuedConnection);
        }
    }
    updateSweep();
}

bool HttpServer::evictOne(bool *tooYoung)
{
    // Ranked by how little closing it costs: a refused connection loses
    // only its error answer; one still sending its headers has given us
    // nothing yet (the oldest goes; a flood of silent connections then
    // never reaches a client that is being served); an idle keep-alive
    // connection loses nothing but its reuse (the one idle the longest
    // goes); among bodies the slowest goes.
    const qint64 now = m_clock.elapsed();
    QTcpSocket *chosen = nullptr;
    int chosenRank = 0;
    double chosenKey = 0;
    quint64 chosenSerial = 0;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (it->processing || it->phase == Phase::Waiting)
            continue;
        const qint64 age = now - (it->phase == Phase::Body ? it->bodyStarted : it->since);
        if (age < m_settings.evictionAgeMs) {
            *tooYoung = true;
            continue;
        }
        int rank = 0;
        double key = 0;  // lower goes first within a rank
        switch (it->phase) {
        case Phase::Closing: rank = 4; key = double(it->since); break;
        case Phase::Headers: rank = 3; key = double(it->since); break;
        case Phase::Idle: rank = 2; key = double(it->since); break;
        case Phase::Body:
            rank = 1;
            key = double(it->buffer.size() - it->headerSize) / double(std::max<qint64>(1, now - it->bodyStarted));
            break;
        case Phase::Waiting: continue;
        }
        // Ties (the clock counts milliseconds) go to the older connection.
        if (rank > chosenRank || (rank == chosenRank && (key < chosenKey || (key == chosenKey && it->serial < chosenSerial)))) {
            chosen = it.key();
            chosenRank = rank;
            chosenKey = key;
            chosenSerial = it->serial;
        }
    }
    if (!chosen)
        return false;
    remove(chosen);
    return true;
}

void HttpServer::release(Connection &connection)
{
    m_bodyReserved -= connection.reserved;
    connection.reserved = 0;
}

quint64 HttpServer::forget(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return 0;
    release(*it);
    m_waiting.remove(it->request);
    const quint64 connection = it->serial;
    m_connections.erase(it);
    return connection;
}

void HttpServer::remove(QTcpSocket *socket)
{
    const quint64 connection = forget(socket);
    if (!connection)
        return;
    emit connectionEnded(connection);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    resumeIfRoom();
}

void HttpServer::resumeIfRoom()
{
    if (!m_paused || !m_running || m_connections.size() >= effectiveMaxConnections())
        return;
    m_paused = false;
    m_tcpServer->resumeAccepting();
    // Connections Qt accepted before the pause are still waiting in its list.
    if (m_tcpServer->hasPendingConnections())
        QMetaObject::invokeMethod(this, &HttpServer::handleNewConnection, Qt::QueuedConnection);
}

void HttpServer::handleDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    const quint64 connection = forget(socket);
    socket->deleteLater();
    if (connection)
        emit connectionEnded(connection);
    resumeIfRoom();
}

void HttpServer::serve(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (it->phase == Phase::Closing) {
        socket->readAll();
        return;
    }
    // A request waiting for its answer reads nothing more: what the client
    // pipelines behind it stays with TCP until it is answered.
    if (it->phase == Phase::Waiting)
        return;
    if (pullIn(socket, *it)) {
        if (it->phase == Phase::Idle) {
            it->phase = Phase::Headers;
            it->since = m_clock.elapsed();
        } else if (it->phase == Phase::Body) {
            it->since = m_clock.elapsed();  // progress restarts the body timeout
        }
    }
    processBuffer(socket);
}

bool HttpServer::pullIn(QTcpSocket *socket, Connection &connection)
{
    // Only what is there: QIODevice::read(n) sets aside n bytes first, and
    // n may be the whole bound.
    const qint64 take = std::min<qint64>(bufferBound() - connection.buffer.size(), socket->bytesAvailable());
    if (take <= 0)
        return false;
    const qsizetype old = connection.buffer.size();
    connection.buffer.resize(int(old + take));
    const qint64 got = socket->read(connection.buffer.data() + old, take);
    connection.buffer.resize(int(old + std::max<qint64>(got, 0)));
    return got > 0;
}

void HttpServer::processBuffer(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->processing)
        return;
    it->processing = true;

    for (;;) {
        if (it->phase == Phase::Waiting || it->phase == Phase::Closing
            || socket->bytesToWrite() >= MaxPendingWrite)
            break;
        // Pull in what the socket held back while the buffer was full.
        pullIn(socket, *it);
        if (it->buffer.isEmpty())
            break;
        if (it->phase == Phase::Idle) {
            it->phase = Phase::Headers;
            it->since = m_clock.elapsed();
        }

        const HttpRequestParser::Result parsed = HttpRequestParser::parse(it->buffer, parserLimits(), &it->progress);
        if (parsed.status == HttpRequestParser::Status::Error) {
            it->processing = false;
            refuse(socket, parsed.errorStatus);
            return;
        }
        if (!parsed.headerComplete)
            break;

        if (!it->headerHandled) {
            it->headerHandled = true;
            if (const int status = checkAccess(parsed.request, &it->allowOrigin)) {
                it->processing = false;
                refuse(socket, status);
                return;
            }
            if (parsed.status == HttpRequestParser::Status::Incomplete) {
                it->phase = Phase::Body;
                it->since = it->bodyStarted = m_clock.elapsed();
                it->headerSize = parsed.headerSize;
                // The body is held against one budget for all connections, so
                // many large unfinished bodies cannot exhaust memory.
                if (parsed.contentLength > 0) {
                    if (m_bodyReserved + parsed.contentLength > m_settings.bodyBudgetBytes) {
                        it->processing = false;
                        refuse(socket, 503);
                        return;
                    }
                    it->reserved = parsed.contentLength;
                    m_bodyReserved += parsed.contentLength;
                    // One allocation of the final size instead of doubling.
                    it->buffer.reserve(int(parsed.headerSize + parsed.contentLength));
                }
                // RFC 9110 section 10.1.1: the client waits for this before it
                // sends the body.
                if (parsed.expectContinue && !it->continueSent) {
                    it->continueSent = true;
                    socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                    socket->flush();
                }
            }
        }
        if (parsed.status == HttpRequestParser::Status::Incomplete)
            break;

        it->buffer.remove(0, int(parsed.frameSize));
        // A large body is gone: do not keep its room for an idle connection.
        if (it->buffer.capacity() > 2 * SocketReadBuffer && it->buffer.size() < SocketReadBuffer)
            it->buffer.squeeze();
        release(*it);
        it->progress = HttpRequestParser::Progress();
        it->headerHandled = false;
        it->continueSent = false;
        if (!handOn(socket, parsed))
            return;
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
    it->processing = false;
}

bool HttpServer::handOn(QTcpSocket *socket, const HttpRequestParser::Result &parsed)
{
    auto it = m_connections.find(socket);
    it->keepAlive = parsed.keepAlive;
    it->phase = Phase::Waiting;
    it->since = m_clock.elapsed();
    it->request = ++m_lastRequest;
    m_waiting.insert(it->request, socket);
    const HttpRequest &request = parsed.request;

    // A CORS preflight from an allowed origin is answered here; the
    // owner never sees it.
    if (!m_settings.anyOrigin() && request.method == QLatin1String("OPTIONS")
        && hasHeader(request.headers, "Origin")) {
        answer(socket, 204, QStringLiteral("No Content"), QByteArray(), QStringLiteral("text/plain"));
        return m_connections.contains(socket);
    }
    // The owner has as many unanswered requests as it may: this one is
    // answered here, and the connection stays usable.
    if (m_waiting.size() > std::max(1, m_settings.maxWaiting)) {
        qDebug().noquote() << "Refused a request with 503: already" << m_settings.maxWaiting
                           << "requests waiting for an answer";
        answer(socket, 503, QStringLiteral("Service Unavailable"), QByteArrayLiteral("Too many requests waiting"),
               QStringLiteral("text/plain"));
        return m_connections.contains(socket);
    }

    const QPointer<HttpServer> self(this);
    const QPointer<QTcpSocket> guard(socket);
    emit requestReceived(it->request, request.method, request.path, request.headers, request.body);
    // The receiver may have run a nested event loop: the server or the
    // connection can be gone, and the table may have changed.
    return self && guard && m_connections.contains(socket);
}

int HttpServer::checkAccess(const HttpRequest &request, QByteArray *allowOrigin) const
{
    *allowOrigin = QByteArrayLiteral("*");
    if (m_settings.checkHost) {
        const QString host = headerValue(request.headers, "Host");
        if (!isOwnHost(hostName(host)))
            return 403;
    }
    if (!m_settings.anyOrigin() && hasHeader(request.headers, "Origin")) {
        const QString origin = headerValue(request.headers, "Origin");
        if (!m_settings.allowedOrigins.contains(origin))
            return 403;
        *allowOrigin = origin.toUtf8();
    }
    return 0;
}

bool HttpServer::isOwnHost(const QString &host) const
{
    if (host.isEmpty())
        return false;
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(host);
    if (!address.isNull()) {
        if (address.isLoopback())
            return true;
        const QList<QHostAddress> own = QNetworkInterface::allAddresses();
        return std::any_of(own.cbegin(), own.cend(), [&](const QHostAddress &a) { return a.isEqual(address); });
    }
    return host.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) == 0;
}

void HttpServer::refuse(QTcpSocket *socket, int status)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    release(*it);
    it->phase = Phase::Closing;
    it->since = m_clock.elapsed();
    it->buffer.clear();
    it->buffer.squeeze();
    const QByteArray reason = HttpRequestParser::reasonPhrase(status);
    qDebug().noquote() << "Refused a request with" << status << QString::fromLatin1(reason);
    writeResponse(socket, status, QString::fromLatin1(reason), reason, QStringLiteral("text/plain"), true,
                  QByteArrayLiteral("*"));
    // Closes once the answer has been written.
    socket->disconnectFromHost();
}

void HttpServer::sendResponse(quint64 request, int statusCode, const QString &statusText,
                              const QByteArray &body, const QString &contentType)
{
    QTcpSocket *socket = m_waiting.value(request);
    if (!socket)
        return;
    answer(socket, statusCode, statusText, body, contentType);
}

void HttpServer::answer(QTcpSocket *socket, int statusCode, const QString &statusText,
                        const QByteArray &body, const QString &contentType)
{
    // Only an open connection of this server is answered: a socket the
    // client has closed gets nothing.
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->phase == Phase::Closing
        || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const bool waiting = it->phase == Phase::Waiting;
    if (waiting) {
        m_waiting.remove(it->request);
        it->request = 0;
    }
    const bool close = waiting && !it->keepAlive;
    QByteArray extra;
    if (statusCode == 204 && !m_settings.anyOrigin())
        extra = QByteArrayLiteral("Access-Control-Allow-Methods: POST\r\n"
                                  "Access-Control-Allow-Headers: Content-Type\r\n");
    writeResponse(socket, statusCode, statusText, body, contentType, close,
                  waiting ? it->allowOrigin : QByteArrayLiteral("*"), extra);
    // Writing can end the connection at once (the peer reset it).
    it = m_connections.find(socket);
    if (it == m_connections.end() || it->phase != Phase::Waiting)
        return;
    if (close) {
        // The client asked for this to be the last answer (Connection: close,
        // or HTTP/1.0 without keep-alive).
        it->phase = Phase::Closing;
        it->since = m_clock.elapsed();
        it->buffer.clear();
        socket->disconnectFromHost();
        return;
    }
    it->phase = Phase::Idle;
    it->since = m_clock.elapsed();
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

void HttpServer::sendResponse(quint64 request, int statusCode, const QString &statusText,
                              const QByteArray &body)
{
    sendResponse(request, statusCode, statusText, body, QStringLiteral("text/plain"));
}

void HttpServer::writeResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                               const QByteArray &body, const QString &contentType, bool close,
                               const QByteArray &allowOrigin, const QByteArray &extraHeaders)
{
    // Appended piece by piece into one buffer of the final size: no
    // temporary per header line.
    const QByteArray status = statusText.toUtf8();
    const QByteArray type = contentType.toUtf8();
    QByteArray response;
    response.reserve(192 + status.size() + type.size() + allowOrigin.size() + extraHeaders.size() + body.size());
    response += "HTTP/1.1 ";
    response += QByteArray::number(statusCode);
    response += ' ';
    response += status;
    response += "\r\nContent-Type: ";
    response += type;
    response += "\r\nAccess-Control-Allow-Origin: ";
    response += allowOrigin;
    response += "\r\n";
    response += extraHeaders;
    response += "Cache-Control: no-cache, no-store, must-revalidate\r\nContent-Length: ";
    response += QByteArray::number(body.size());
    response += "\r\n";
    if (close)
        response += "Connection: close\r\n";
    response += "\r\n";
    response += body;
    socket->write(response);
    socket->flush();
}

void HttpServer::updateSweep()
{
    if (m_connections.isEmpty()) {
        m_sweepTimer->stop();
        return;
    }
    // A quarter of the shortest timeout, so a connection outlives its
    // deadline by at most that much.
    const int shortest = std::min({m_settings.headerTimeoutMs, m_settings.idleTimeoutMs, m_settings.bodyTimeoutMs,
                                   m_settings.waitTimeoutMs, m_settings.bodyGraceMs});
    const int interval = std::clamp(shortest / 4, 10, 1000);
    if (!m_sweepTimer->isActive() || m_sweepTimer->interval() != interval)
        m_sweepTimer->start(interval);
}

void HttpServer::sweep()
{
    const qint64 now = m_clock.elapsed();
    QList<QTcpSocket *> expired;
    QList<QTcpSocket *> timedOut;
    QList<quint64> late;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (it->processing)
            continue;
        const qint64 age = now - it->since;
        switch (it->phase) {
        case Phase::Headers:
            if (age >= m_settings.headerTimeoutMs)
                (it->buffer.isEmpty() ? expired : timedOut).append(it.key());
            break;
        case Phase::Body: {
            // No progress for the body timeout, or, after a grace period,
            // slower on average than the minimum rate.
            const qint64 sinceStart = now - it->bodyStarted - m_settings.bodyGraceMs;
            const qint64 received = it->buffer.size() - it->headerSize;
            if (age >= m_settings.bodyTimeoutMs
                || (sinceStart > 0 && received * 1000 < m_settings.minBodyBytesPerSecond * sinceStart))
                timedOut.append(it.key());
            break;
        }
        case Phase::Idle:
            if (age >= m_settings.idleTimeoutMs)
                expired.append(it.key());
            break;
        case Phase::Closing:
            // A client that does not read its last answer is not waited for.
            if (age >= m_settings.headerTimeoutMs)
                expired.append(it.key());
            break;
        case Phase::Waiting:
            // The owner answers, the client goes away, or this limit passes.
            if (age >= m_settings.waitTimeoutMs)
                late.append(it->request);
            break;
        }
    }
    for (quint64 request : qAsConst(late)) {
        qDebug().noquote() << "Answered a request with 504: no answer within" << m_settings.waitTimeoutMs / 1000.0 << "s";
        sendResponse(request, 504, QStringLiteral("Gateway Timeout"), QByteArrayLiteral("No answer in time"),
                     QStringLiteral("text/plain"));
    }
    for (QTcpSocket *socket : qAsConst(expired))
        remove(socket);
    for (QTcpSocket *socket : qAsConst(timedOut))
        refuse(socket, 408);
    updateSweep();
}

} // namespace net
