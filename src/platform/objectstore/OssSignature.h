#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>

namespace platform {

// Request signing of the object store's signature version 1:
//   Signature = Base64(HMAC-SHA1(secret, VERB "\n" Content-MD5 "\n"
//               Content-Type "\n" Date "\n" CanonicalizedOSSHeaders
//               CanonicalizedResource))
// sent as "Authorization: OSS <AccessKeyId>:<Signature>", or, in a presigned
// address, with Expires (Unix time) in the place of Date.
class OssSignature final
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // The "x-oss-" headers only, names lower-cased, sorted by name, each as
    // "name:value\n"; empty when there are none.
    static QByteArray canonicalizedOssHeaders(const Headers &headers);

    // "/" bucket "/" key, the key as given (UTF-8, not percent-encoded).
    static QByteArray canonicalizedResource(const QString &bucket, const QString &key);

    // The string to sign. contentMd5 and contentType may be empty; their line
    // breaks stay. date is the Date header, or Expires for a presigned address.
    static QByteArray stringToSign(const QByteArray &verb, const QByteArray &contentMd5,
                                   const QByteArray &contentType, const QByteArray &date,
                                   const Headers &headers, const QByteArray &resource);

    // Base64 of HMAC-SHA1 over stringToSign.
    static QByteArray sign(const QByteArray &secret, const QByteArray &stringToSign);

    // The Date header: RFC 1123 in GMT, English names whatever the locale,
    // e.g. "Thu, 17 Nov 2005 18:49:58 GMT".
    static QByteArray httpDate(const QDateTime &time);
};

} // namespace platform
