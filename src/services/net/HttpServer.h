#pragma once

#include "services/net/HttpRequestParser.h"
#include "services/net/HttpServerSettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace net {

// A minimal HTTP/1.1 server on a local port. It only frames requests and
// responses: each complete request goes out through requestReceived with an
// id of its own, and the owner answers that id with sendResponse, at once or
// later. Connections stay inside the server; owners only ever see ids of
// requests and of connections, which are never reused, so a late answer
// cannot reach another request.
//
// Requests on one connection are handed on one at a time: a request pipelined
// behind another waits in the buffer until the earlier one has its answer, so
// answers leave in request order (RFC 9112 section 9.3.2). A request the parser
// refuses gets its error status, "Connection: close", and the connection ends.
//
// Against slow or hostile peers every connection is bounded in time (header,
// body and idle timeouts, and a minimum body rate), the connections in number
// (at the cap the oldest one still sending its headers makes room for a
// new one, else the one idle the longest after an answer, else the slowest
// body; only one that has been in its state for the eviction age, so a
// reconnecting flood cannot keep the server accepting and closing), the bodies being
// received in memory, together, and the requests waiting for their owner in
// number (503 beyond) and time (504). A header block is parsed as it arrives,
// each byte once.
class HttpServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpServer)

public:
    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(quint16 port);
    void stop();
    bool isRunning() const;
    // The port listened on (useful after listen(0)); 0 when not listening.
    quint16 serverPort() const;
    // Why the last listen failed: Qt's socket error name (e.g.
    // "AddressInUseError", or "bindAddress" for an unusable setting) and text.
    QString listenErrorCode() const;
    QString listenErrorText() const;

    // Whether request was handed on and still waits for its answer.
    bool isWaiting(quint64 request) const;
    // The id of the connection a waiting request came on; 0 when it is not
    // waiting.
    quint64 connectionOf(quint64 request) const;
    int connectionCount() const;
    // True while the cap holds new connections back (every connection is a
    // request in progress or an answered keep-alive).
    bool isAcceptPaused() const;

    // Answers a waiting request; one that is answered already, whose client
    // has gone, or of a server since stopped, gets nothing.
    void sendResponse(quint64 request, int statusCode, const QString &statusText,
                      const QByteArray &body, const QString &contentType);
    void sendResponse(quint64 request, int statusCode, const QString &statusText,
                      const QByteArray &body);

    void setLimits(const HttpRequestParser::Limits &limits);
    // Takes effect for connections and requests from now on; the bind
    // address at the next listen.
    void setSettings(const HttpServerSettings &settings);
    // The connection cap in force: the setting, held below half the
    // process's descriptor limit.
    int effectiveMaxConnections() const;

signals:
    void requestReceived(quint64 request, QString method, QString path,
                         QMap<QString, QString> headers, QByteArray body);
    // No further request comes from the connection, and one it has waiting
    // will never be answered: the client went away, or the server stopped.
    void connectionEnded(quint64 connection);

private slots:
    void handleNewConnection();
    void handleDisconnected();

private:
    enum class Phase {
        Headers,   // a request line and headers are on their way
        Body,      // headers complete, the body is arriving
        Waiting,   // handed on; the owner has not answered yet
        Idle,      // answered, kept alive, nothing new yet
        Closing    // refused or last answer sent; closes once written
    };

    struct Connection
    {
        QByteArray buffer;         // received bytes not yet framed as a request
        quint64 serial = 0;        // the connection's id, in order of acceptance
        Phase phase = Phase::Headers;
        qint64 since = 0;          // when the phase began (or, for Body, the last progress)
        qint64 reserved = 0;       // body bytes held against the shared budget
        bool processing = false;   // inside processBuffer for this connection
        bool keepAlive = true;     // of the request being answered
        bool continueSent = false; // "100 Continue" went out for the current request
        QByteArray allowOrigin;    // Access-Control-Allow-Origin of the current answer
        quint64 request = 0;       // id of the request handed on, while Waiting
        HttpRequestParser::Progress progress;  // of the request at the buffer's start
        bool headerHandled = false;            // its access check and budget are done
        qint64 bodyStarted = 0;    // when its body began to arrive
        qsizetype headerSize = 0;  // of the request whose body is arriving
    };

    // Moves what the socket holds into the buffer, as far as the bound allows,
    // and hands on every request that may go out now.
    void serve(QTcpSocket *socket);
    void processBuffer(QTcpSocket *socket);
    // Appends what the socket holds, within the bound; true if anything came.
    bool pullIn(QTcpSocket *socket, Connection &connection);
    void refuse(QTcpSocket *socket, int status);
    // 0 when the request may go on, else the status it is refused with.
    int checkAccess(const HttpRequest &request, QByteArray *allowOrigin) const;
    bool isOwnHost(const QString &host) const;
    void answer(QTcpSocket *socket, int statusCode, const QString &statusText,
                const QByteArray &body, const QString &contentType);
    void writeResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                       const QByteArray &body, const QString &contentType, bool close,
                       const QByteArray &allowOrigin, const QByteArray &extraHeaders = QByteArray());
    void release(Connection &connection);
    // Takes the connection out of the table, with its share of the body
    // budget and its waiting request; its id, or 0 when it was not there.
    quint64 forget(QTcpSocket *socket);
    void remove(QTcpSocket *socket);
    // Closes one connection to make room: one refused and closing, else the
    // oldest still sending its headers, else the one idle the longest after
    // an answer, else the slowest body; false when every connection is a
    // request waiting for its owner, or when *tooYoung: none has been in its
    // state for the eviction age yet.
    bool evictOne(bool *tooYoung);
    // Hands a framed request on, or answers it here; false when the
    // connection went away meanwhile.
    bool handOn(QTcpSocket *socket, const HttpRequestParser::Result &parsed);
    HttpRequestParser::Limits parserLimits() const;
    void sweep();
    void updateSweep();
    void resumeIfRoom();
    qsizetype bufferBound() const;

    QTcpServer *m_tcpServer;
    QString m_listenErrorCode;
    QString m_listenErrorText;
    QTimer *m_sweepTimer;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<quint64, QTcpSocket *> m_waiting;  // handed-on requests by id
    quint64 m_lastRequest = 0;
    bool m_running = false;
    bool m_paused = false;
    bool m_retryScheduled = false;
    quint64 m_nextSerial = 0;
    qint64 m_bodyReserved = 0;
    QElapsedTimer m_clock;
    HttpRequestParser::Limits m_limits;
    HttpServerSettings m_settings;
};

} // namespace net
