#include "platform/objectstore/OssSignature.h"

#include <QLocale>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace platform {

QByteArray OssSignature::canonicalizedOssHeaders(const Headers &headers)
{
    Headers oss;
    for (const auto &header : headers) {
        const QByteArray name = header.first.trimmed().toLower();
        if (name.startsWith("x-oss-"))
            oss.append({name, header.second.trimmed()});
    }
    std::stable_sort(oss.begin(), oss.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QByteArray text;
    for (const auto &header : qAsConst(oss))
        text += header.first + ':' + header.second + '\n';
    return text;
}

QByteArray OssSignature::canonicalizedResource(const QString &bucket, const QString &key)
{
    return '/' + bucket.toUtf8() + '/' + key.toUtf8();
}

QByteArray OssSignature::stringToSign(const QByteArray &verb, const QByteArray &contentMd5,
                                      const QByteArray &contentType, const QByteArray &date,
                                      const Headers &headers, const QByteArray &resource)
{
    return verb + '\n' + contentMd5 + '\n' + contentType + '\n' + date + '\n'
           + canonicalizedOssHeaders(headers) + resource;
}

QByteArray OssSignature::sign(const QByteArray &secret, const QByteArray &stringToSign)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), secret.constData(), secret.size(),
              reinterpret_cast<const unsigned char *>(stringToSign.constData()),
              std::size_t(stringToSign.size()), digest, &length))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toBase64();
}

QByteArray OssSignature::httpDate(const QDateTime &time)
{
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

} // namespace platform
