#include "platform/objectstore/OssSignature.h"


#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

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
    // Formatted by hand from the UTC fields: the locale machinery's first use
    // is not safe from two threads at once, and the day and month names must
    // be English whatever the user's locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!time.isValid())
        return QByteArray();
    const std::time_t seconds = std::time_t(time.toSecsSinceEpoch());
    std::tm fields {};
    if (!gmtime_r(&seconds, &fields))
        return QByteArray();
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     days[fields.tm_wday % 7], fields.tm_mday,
                                     months[fields.tm_mon % 12], fields.tm_year + 1900,
                                     fields.tm_hour, fields.tm_min, fields.tm_sec);
    return QByteArray(text, length);
}

} // namespace platform
