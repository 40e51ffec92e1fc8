#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace diag {

// The POST check: sends a small picture as a form to the live service's ping
// endpoint and logs what the service answers, with the upload speed on
// success. The answer is a JSON object with "error_code" (0 for success) and
// "url" on success or "message" on failure.
class PostDetection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PostDetection)

public:
    explicit PostDetection(QObject *parent = nullptr);
    ~PostDetection() override;

    Q_INVOKABLE void setUrl(QString url);
    Q_INVOKABLE void setPostFilePath(QString filePath);

    // Posts the file; does nothing (false) when the address or the file is
    // missing, or the file is empty.
    bool startPost();

    // The form text of the request body for these file bytes.
    static QByteArray formBody(const QByteArray &fileBytes);

    // "12.34kB/s": bytes per second with two decimals and its unit.
    static QString speedText(double bytesPerSecond);

signals:
    // 0 and the uploaded file's address, or 1 and the service's message.
    void detectiveReplyMessage(int retCode, QString msg);
    // The reply has been handled (whatever it said).
    void finished();

public slots:
    void replyFinished(QNetworkReply *reply);

private:
    QString m_url;
    QString m_postFilePath;
    QNetworkAccessManager *m_manager;
    QElapsedTimer m_elapsed;
    qint64 m_postedBytes = 0;
};

} // namespace diag
