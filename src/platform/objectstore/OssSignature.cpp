#include "platform/objectstore/OssSignature.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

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
    // Put together from the date's numbers: QLocale's date formatting sets up
    // Qt's calendar registry on first use without a lock, and two uploads
    // starting at once on two threads could get an empty text, so the store
    // saw no Date header and refused the upload.
    static const char kDays[7][4] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    if (!date.isValid() || !clock.isValid())
        return QByteArray();
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     kDays[date.dayOfWeek() - 1], date.day(), kMonths[date.month() - 1], date.year(),
                                     clock.hour(), clock.minute(), clock.second());
    return QByteArray(text, qMax(0, qMin(length, int(sizeof text) - 1)));
}

} // namespace platform
