#pragma once

#include "platform/Result.h"
#include "platform/objectstore/ObjectStore.h"

#include <QMutex>
#include <QObject>
#include <QString>

namespace net {

// The storage upload: puts a local file into the object store under the key
// the caller gives, then signs a download address for it. Also the bridge's
// three upload methods built on it. An upload runs synchronously on the
// calling thread, and any thread may call: the upload-speed diagnostic calls
// pushToOSS from a pool thread while the scripts may upload on the GUI thread.
// Signals emitted on a pool thread reach GUI-thread receivers queued.
class ObjectStorage final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ObjectStorage)

public:
    struct Settings
    {
        QString accessKeyId;
        QString accessKeySecret; // never logged, printed or put into an error text
        QString endpoint;
        QString bucket;

        // The deployment settings oss/keyId, oss/keySecret, oss/endpoint and
        // oss/bucket.
        static Settings fromDeployment();
    };

    struct Upload
    {
        QString signedUrl; // a GET address valid for signedUrlSeconds
        QString speedText; // file size over the whole time, e.g. "1024.00kB/s"
    };
    // The upload, or the store's error (its code, message, request id and
    // HTTP status, or the local code and the transfer's error text).
    using UploadResult = platform::Result<Upload, platform::ObjectStoreError>;

    static constexpr int signedUrlSeconds = 900;

    explicit ObjectStorage(const Settings &settings, QObject *parent = nullptr);

    // Replaces each credential whose new text is not empty.
    void setCredentials(const QString &id, const QString &secret);
    QString accessKeyId() const;

    UploadResult upload(const QString &filePath, const QString &key) const;

    // isSave: emit saveOSSAvatarUrl with the signed address; otherwise log the
    // speed and report it with pushSpeed. A failure prints one
    // "PutObject fail,code:…" line on standard output and is returned as
    // the store's error in one text, with the HTTP status (0 when the store
    // did not answer) as its code.
    platform::Status pushToOSS(const QString &filePath, const QString &key, bool isSave);

    // Logs the speed and the address; a failure goes to the debug log only,
    // and is returned as by pushToOSS.
    platform::Status sendCocosScreenshot(const QString &filePath, const QString &key);

    // bytes over elapsedMs in kilobytes per second, 2 decimals, then "kB/s".
    static QString speedText(qint64 bytes, qint64 elapsedMs);

signals:
    void saveOSSAvatarUrl(QString url);
    // The speed of a pushToOSS without isSave, for the UI's "push_oss" notice.
    void pushSpeed(QString speedText);

private:
    mutable QMutex m_lock; // guards the credentials, which setCredentials may change mid-upload
    QString m_accessKeyId;
    QString m_accessKeySecret;
    const QString m_endpoint;
    const QString m_bucket;
};

} // namespace net
