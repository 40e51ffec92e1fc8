#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A scripted HTTP/1.1 peer on 127.0.0.1 for network tests: each path answers
// as its Route says, and every request is kept as received on the wire.
class LocalHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Route
    {
        enum class Mode {
            Answer,        // status line, headers, Content-Length, body
            CloseMidBody,  // announces the whole body, sends half, closes
            NeverAnswer,   // keeps the connection open and silent
            StallMidBody,  // announces the whole body, sends half, falls silent
            Endless,       // announces nothing, repeats the body for as long as the client reads
            Drip,          // announces the whole body, sends one byte of it every dripMs
        };
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        Mode mode = Mode::Answer;
        int delayMs = 0;   // wait before answering
        int dripMs = 0;    // Drip: the pause before each byte
    };

    explicit LocalHttpServer(QObject *parent = nullptr);

    void route(const QByteArray &path, const Route &route);
    void route(const QByteArray &path, int status, const QByteArray &body);

    QUrl url(const QByteArray &path) const;

    // Every request received, in order: the raw header block and the body.
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QByteArray head;   // request line and header lines as sent, without the blank line
        QByteArray body;
        QByteArray header(const QByteArray &name) const;   // first value, case-insensitive name
        QList<QByteArray> headerLines() const;
    };
    QList<Request> requests() const;
    int requestCount(const QByteArray &path) const;   // path without query
    // Connections accepted so far that the client has not closed.
    int openConnections() const;

signals:
    void requestArrived(QByteArray path);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Route &route);

    QHash<QByteArray, Route> m_routes;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
};
