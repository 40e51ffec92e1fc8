#include "net/LogMask.h"

#include <QUrl>

namespace net {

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
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QString name = it.key();
        for (const char *secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
            if (name.compare(QLatin1String(secret), Qt::CaseInsensitive) == 0)
                it.value() = hidden();
        }
    }
    return headers;
}

} // namespace net
