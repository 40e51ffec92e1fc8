#include "services/net/LogMask.h"

#include <QDebug>
#include <QUrl>

#include <algorithm>

namespace net {

namespace {

bool isSecretHeader(const QString &name)
{
    for (const char *secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
        if (name.compare(QLatin1String(secret), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Text that the debug stream quotes without escaping anything.
bool isPlain(const QString &text)
{
    const QChar *begin = text.constData();
    return std::all_of(begin, begin + text.size(), [](QChar c) {
        const ushort u = c.unicode();
        return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
    });
}

} // namespace

QString LogMask::url(const QUrl &url)
{
    QUrl masked = url;
    masked.setPassword(QString());
    const bool hadQuery = masked.hasQuery();
    masked.setQuery(QString());
    masked.setFragment(QString());
    QString text = masked.toDisplayString(QUrl::RemovePassword | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (hadQuery)
        text += QLatin1Char('?') + hidden();
    return text;
}

QString LogMask::urlText(const QString &text)
{
    const QUrl parsed(text, QUrl::TolerantMode);
    if (parsed.isValid() && !parsed.scheme().isEmpty())
        return url(parsed);
    return target(text);
}

QString LogMask::target(const QString &target)
{
    const int query = target.indexOf(QLatin1Char('?'));
    return query < 0 ? target : target.left(query + 1) + hidden();
}

QString LogMask::errorText(QString text, const QUrl &address)
{
    const QString masked = url(address);
    for (const QString &form : {address.toString(), address.toDisplayString(), QString::fromUtf8(address.toEncoded())})
        if (!form.isEmpty())
            text.replace(form, masked);
    return text;
}

QMap<QString, QString> LogMask::headers(QMap<QString, QString> headers)
{
    // Looked through without writing first: most requests carry no
    // credential, and their map is then returned without a copy.
    if (std::none_of(headers.keyBegin(), headers.keyEnd(), isSecretHeader))
        return headers;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (isSecretHeader(it.key()))
            it.value() = hidden();
    }
    return headers;
}

QString LogMask::headersText(const QMap<QString, QString> &headers)
{
    const QMap<QString, QString> masked = LogMask::headers(headers);
    qsizetype length = 6;
    for (auto it = masked.cbegin(); it != masked.cend(); ++it) {
        if (!isPlain(it.key()) || !isPlain(it.value())) {
            // Escapes are the debug stream's business.
            QString text;
            QDebug(&text) << masked;
            if (text.endsWith(QLatin1Char(' ')))
                text.chop(1);
            return text;
        }
        length += it.key().size() + it.value().size() + 8;
    }
    QString text;
    text.reserve(int(length));
    text += QLatin1String("QMap(");
    for (auto it = masked.cbegin(); it != masked.cend(); ++it) {
        text += QLatin1String("(\"");
        text += it.key();
        text += QLatin1String("\", \"");
        text += it.value();
        text += QLatin1String("\")");
    }
    text += QLatin1Char(')');
    return text;
}

} // namespace net
