#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QVariantList>

class QNetworkReply;
class QNetworkRequest;

namespace net {

// One script HTTP request: created per call, reports its outcome once through
// responded(), then is discarded by its owner.
//
// The answer is bounded in size and time: one larger than the cap, no
// answer within the connect timeout, or a transfer longer than the transfer
// timeout is aborted and reported with status 0 and the reason as its text.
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
    // (maxBodyMiB 64, connectTimeoutSeconds 15, transferTimeoutSeconds 120);
    // set before get or post.
    void setLimits(qint64 maxBodyBytes, int connectTimeoutMs, int transferTimeoutMs);

    int get(const QString &url, const QVariantList &headers, const QString &hostname);
    int post(const QString &url, const QVariantList &headers, const QByteArray &data,
             const QString &hostname);

    // Cuts the reply's and the manager's notifications, so nothing more is reported.
    void silence();

    // Applies "name|value" elements in order; an element without "|" is skipped.
    static void applyHeaders(QNetworkRequest *request, const QVariantList &headers);
    // A response body as text: UTF-8 up to the first zero byte.
    static QString bodyText(const QByteArray &body);

signals:
    // The one report: body text and HTTP status (0 when no response arrived).
    void responded(int requestId, QString text, int status);
    // Just before a report with status 0: why no answer came. code is Qt's
    // QNetworkReply::NetworkError name ("ConnectionRefusedError",
    // "ProtocolUnknownError"), or "limit" for this client's own limits.
    void failed(int requestId, QString code, QString text);

private slots:
    void requestFinished();
    void handleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    // A POST of *body, or a GET when body is null.
    int send(const QString &url, const QVariantList &headers, const QByteArray *body);
    void watch(QNetworkReply *reply);
    void readBody();
    // Ends the transfer and reports reason with status 0.
    void fail(const QString &reason);

    QNetworkAccessManager m_manager;
    QNetworkReply *m_reply = nullptr;
    int m_requestId;
    bool m_reported = false;
    QByteArray m_body;
    QTimer m_connectTimer;
    QTimer m_transferTimer;
    qint64 m_maxBodyBytes = 64LL * 1024 * 1024;
    int m_connectTimeoutMs = 15 * 1000;
    int m_transferTimeoutMs = 120 * 1000;
};

} // namespace net
