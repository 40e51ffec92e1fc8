#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;

namespace net {

class HttpServer;

// The "/live" endpoint: a web page or another program posts a JSON object,
// the UI gets it with the waiting connection and answers that connection when
// it is ready. Other paths get a fixed reply at once; other methods on /live
// are refused.
class LiveEndpoint final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LiveEndpoint)

public:
    explicit LiveEndpoint(QObject *parent = nullptr);
    ~LiveEndpoint() override;

    // Stops a running server first; true when the new one listens on port.
    bool start(int port);
    void stop();
    // Sends responseData as JSON to a connection still waiting; a null or
    // closed socket, or no running server, sends nothing.
    void sendHttpResponse(QTcpSocket *socket, const QJsonObject &responseData);

    HttpServer *server() const;

    // Qt's indented JSON form, as every body of this endpoint is written.
    static QByteArray jsonBody(const QJsonObject &object);

signals:
    void liveEndpointReceived(QJsonObject data, QJsonObject params, QTcpSocket *socket);

private:
    void handleRequest(QTcpSocket *socket, const QString &method, const QString &path,
                       const QMap<QString, QString> &headers, const QByteArray &body);

    QPointer<HttpServer> m_server;
};

} // namespace net
