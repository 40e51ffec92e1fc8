#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

namespace net {

class HttpServer;

// The "/live" endpoint: a web page or another program posts a JSON object,
// the UI gets it with the id of the waiting request (and of its connection)
// and answers that id when it is ready. Other paths get a fixed reply at once; other methods on /live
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
    // The cause of the last failed start: a code ("AddressInUseError") and text.
    QString startErrorCode() const;
    QString startErrorText() const;
    void stop();
    // Sends responseData as JSON to a request still waiting; one answered
    // already, whose client has gone, or no running server, sends nothing.
    void sendHttpResponse(quint64 request, const QJsonObject &responseData);

    HttpServer *server() const;

    // Qt's indented JSON form, as every body of this endpoint is written.
    static QByteArray jsonBody(const QJsonObject &object);

signals:
    void liveEndpointReceived(QJsonObject data, QJsonObject params, quint64 request, quint64 connection);
    // No further request comes from the connection, and one it has waiting
    // will never be answered (the client went away, or the server stopped).
    void connectionEnded(quint64 connection);

private:
    void handleRequest(quint64 request, const QString &method, const QString &path,
                       const QMap<QString, QString> &headers, const QByteArray &body);

    QPointer<HttpServer> m_server;
    QString m_startErrorCode;
    QString m_startErrorText;
};

} // namespace net
