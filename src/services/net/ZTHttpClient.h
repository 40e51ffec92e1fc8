#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace net {

// One script HTTP request: created per call, reports its outcome once through
// responded(), then is discarded by its owner.
//
// All requests share one network manager (one network thread, Qt's
// connection reuse, a cookie jar that keeps nothing), and at most
// "http/maxRequestsInFlight" of them are on the network at a time; later ones
// wait in order of their calls, up to "http/maxQueuedRequests", and beyond
// that fail with the cause at once. So a burst of calls never costs more
// threads or descriptors than the cap.
//
// The answer is bounded in size and time: one larger than the cap (counted
// as it reaches the script, no content coding being asked for), no byte
// moving either way for the idle limit, or a transfer longer than the
// optional total limit is aborted and reported with status 0 and the reason
// as its text. A slow transfer that keeps moving is never cut.
class ZTHttpClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZTHttpClient)

public:
    // Takes the next id of the process: 0, 1, 2 ... shared by GET and POST.
    explicit ZTHttpClient(QObject *parent = nullptr);
    ~ZTHttpClient() override;

    int requestId() const;

    // The defaults come from "[http]" in the deployment settings
    // (maxBodyMiB 64, idleTimeoutSeconds 60, transferTimeoutSeconds 0 = no
    // total limit); set before get or post.
    void setLimits(qint64 maxBodyBytes, int idleTimeoutMs, int transferTimeoutMs);

    int get(const QString &url, const QVariantList &headers, const QString &hostname);
    int post(const QString &url, const QVariantList &headers, const QByteArray &data,
             const QString &hostname);

    // Cuts the reply's notifications, so nothing more is reported, and gives
    // its place on the network to the next waiting request.
    void silence();

    // Applies "name|value" elements in order; an element without "|" is skipped.
    static void applyHeaders(QNetworkRequest *request, const QVariantList &headers);
    // A response body as text: UTF-8 up to the first zero byte.
    static QString bodyText(const QByteArray &body);

    // Requests of this process on the network now, and waiting for a place.
    static int inFlight();
    static int queued();

signals:
    // The one report: body text and HTTP status (0 when no response arrived).
    void responded(int requestId, QString text, int status);
    // Just before a report with status 0: why no answer came. code is Qt's
    // QNetworkReply::NetworkError name ("ConnectionRefusedError",
    // "ProtocolUnknownError"), or "limit" for this client's own limits.
    void failed(int requestId, QString code, QString text);

private slots:
    void requestFinished();
    void handleSslErrors(const QList<QSslError> &errors);

private:
    // A POST of *body, or a GET when body is null.
    int send(const QString &url, const QVariantList &headers, const QByteArray *body);
    // Puts the request on the network; it holds a place from now on.
    void start();
    // Starts waiting requests while there is room on the network.
    static void startWaiting();
    void watch(QNetworkReply *reply);
    void readBody();
    // Ends the transfer and reports reason with status 0.
    void fail(const QString &reason);
    // Stops the timers, lets the reply go and gives up the place.
    void finish();
    void progressed();

    QNetworkReply *m_reply = nullptr;
    QNetworkRequest m_request;
    std::optional<QByteArray> m_postBody;
    int m_requestId;
    bool m_reported = false;
    bool m_holdsPlace = false;
    bool m_deferStart = false;
    QByteArray m_body;
    QTimer m_idleTimer;
    QTimer m_transferTimer;
    qint64 m_maxBodyBytes = 64LL * 1024 * 1024;
    int m_idleTimeoutMs = 60 * 1000;
    int m_transferTimeoutMs = 0;
};

} // namespace net
