#pragma once

#include "net/HttpRequestParser.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace net {

// A minimal HTTP/1.1 server on every local address. It only frames requests
// and responses: each complete request goes out through requestReceived, and
// the owner answers it with sendResponse, at once or later.
//
// Requests on one connection are handed on one at a time: a request pipelined
// behind another waits in the buffer until the earlier one has its answer, so
// answers leave in request order (RFC 7230 section 6.3.2). A request the parser
// refuses gets its error status, "Connection: close", and the connection ends.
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

    // Whether socket is an open connection of this server.
    bool hasConnection(QTcpSocket *socket) const;

    void sendResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                      const QByteArray &body, const QString &contentType);
    void sendResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                      const QByteArray &body);

    void setLimits(const HttpRequestParser::Limits &limits);

signals:
    void requestReceived(QTcpSocket *socket, QString method, QString path,
                         QMap<QString, QString> headers, QByteArray body);

private slots:
    void handleNewConnection();
    void handleReadyRead();
    void handleDisconnected();

private:
    struct Connection
    {
        QByteArray buffer;         // received bytes not yet framed as a request
        bool awaitingAnswer = false;
        bool processing = false;   // inside processBuffer for this connection
        bool closing = false;      // refused; no further request is read
    };

    // Moves what the socket holds into the buffer, as far as the bound allows,
    // and hands on every request that may go out now.
    void serve(QTcpSocket *socket);
    void processBuffer(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, int status);
    void writeResponse(QTcpSocket *socket, int statusCode, const QString &statusText,
                       const QByteArray &body, const QString &contentType, bool close);
    qsizetype bufferBound() const;

    QTcpServer *m_tcpServer;
    QHash<QTcpSocket *, Connection> m_connections;
    bool m_running = false;
    HttpRequestParser::Limits m_limits;
};

} // namespace net
