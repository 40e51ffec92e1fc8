#pragma once

#include "platform/Result.h"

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

// Why a request to the store failed. code, message and requestId are the
// store's own (from its XML error body), or a local code when no answer
// came: "InvalidEndpoint", "InvalidBucketName", "InvalidObjectName",
// "FileNotReadable", "NetworkError" (message: the transfer's error), or
// "HttpError" for an answer without an error body.
struct ObjectStoreError
{
    int httpStatus = 0; // 0 when the store did not answer
    QString code;
    QString message;
    QString requestId;

    // All of it in one line for a log, e.g. "NoSuchBucket: The specified
    // bucket does not exist. (HTTP status 404, request id 5F…)".
    QString text() const;
    // As a plain failure: the HTTP status as its code, text() as its text.
    Failure toFailure() const { return failure(text(), httpStatus); }
};

// The store's answer to a request it accepted.
struct ObjectStoreReceipt
{
    int httpStatus = 0;
    QString requestId;
};

using ObjectStoreResult = Result<ObjectStoreReceipt, ObjectStoreError>;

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
    virtual ObjectStoreResult putObject(const QString &bucket, const QString &key,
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
