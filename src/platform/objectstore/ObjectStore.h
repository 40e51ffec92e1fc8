#pragma once

#include <QDateTime>
#include <QString>

#include <memory>

namespace platform {

// Access key of a storage account. The secret only ever signs requests: it is
// never sent, logged or put into an error text.
struct ObjectStoreCredentials
{
    QString accessKeyId;
    QString accessKeySecret;
};

// Outcome of one request to the store. On failure, code, message and
// requestId are the store's own (from its XML error body), or a local code
// when no answer came: "InvalidEndpoint", "InvalidBucketName",
// "InvalidObjectName", "FileNotReadable", "NetworkError", or "HttpError" for
// an answer without an error body.
struct ObjectStoreOutcome
{
    bool ok = false;
    int httpStatus = 0; // 0 when the store did not answer
    QString code;
    QString message;
    QString requestId;
};

// Client of the object store's REST interface (signature version 1). One
// client serves one endpoint and account; clients are independent of each
// other, so each thread may use its own at the same time.
class ObjectStore
{
public:
    virtual ~ObjectStore() = default;

    // Stores the bytes of the file at filePath as object key of bucket,
    // replacing an existing object. Streams the file; blocks until the store
    // has answered.
    virtual ObjectStoreOutcome putObject(const QString &bucket, const QString &key,
                                         const QString &filePath) = 0;

    // An address that fetches the object with a plain GET, without
    // credentials, until expires. Empty when the endpoint is unusable.
    virtual QString presignedGetUrl(const QString &bucket, const QString &key,
                                    const QDateTime &expires) const = 0;

    // The implementation for this platform. endpoint is a host name
    // ("oss-cn-hangzhou.aliyuncs.com", optionally with "https://"), or an IP
    // address with a port, which is addressed path style and may be http.
    static std::unique_ptr<ObjectStore> create(const QString &endpoint,
                                               const ObjectStoreCredentials &credentials);
};

} // namespace platform
