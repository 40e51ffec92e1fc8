#include "platform/objectstore/OssEndpoint.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace platform {

OssEndpoint OssEndpoint::parse(const QString &text)
{
    OssEndpoint endpoint;
    QString rest = text.trimmed();
    QString scheme;
    const int separator = rest.indexOf(QLatin1String("://"));
    if (separator >= 0) {
        scheme = rest.left(separator).toLower();
        rest = rest.mid(separator + 3);
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            return endpoint;
    }
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (rest.isEmpty() || rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('@'))
        || rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#')))
        return endpoint;

    const QUrl url(QStringLiteral("http://") + rest, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return endpoint;

    const QHostAddress address(url.host());
    endpoint.m_pathStyle = !address.isNull();
    endpoint.m_port = url.port();
    if (endpoint.m_pathStyle) {
        endpoint.m_scheme = scheme.isEmpty() ? QStringLiteral("http") : scheme;
        endpoint.m_host = address.protocol() == QAbstractSocket::IPv6Protocol
                              ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                              : url.host();
    } else {
        // Object data of named endpoints never travels in the clear.
        endpoint.m_scheme = QStringLiteral("https");
        endpoint.m_host = url.host();
    }
    return endpoint;
}

bool OssEndpoint::isValidBucketName(const QString &bucket)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$"));
    return pattern.match(bucket).hasMatch();
}

QByteArray OssEndpoint::objectUrl(const QString &bucket, const QString &key) const
{
    const QByteArray port = m_port >= 0 ? ':' + QByteArray::number(m_port) : QByteArray();
    const QByteArray path = QUrl::toPercentEncoding(key, "/");
    if (m_pathStyle)
        return m_scheme.toLatin1() + "://" + m_host.toLatin1() + port + '/' + bucket.toUtf8() + '/' + path;
    return m_scheme.toLatin1() + "://" + bucket.toUtf8() + '.' + m_host.toLatin1() + port + '/' + path;
}

} // namespace platform
