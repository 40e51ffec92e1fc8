#pragma once

#include <QMap>
#include <QString>

class QUrl;

namespace net {

// What the host writes about addresses and requests, with secrets taken out:
// the query of an address (presigned addresses carry their signature there,
// and course services their tokens), the password of an address, and the
// values of credential headers.
class LogMask final
{
public:
    // The address without its password and with "?<hidden>" for a query.
    static QString url(const QUrl &url);
    // The same for an address given as text, parsed leniently; text that is
    // no address keeps everything up to a "?" only.
    static QString urlText(const QString &text);
    // A request target ("/live?token=x" -> "/live?<hidden>").
    static QString target(const QString &target);
    // An error text of Qt's network stack, which may quote the address,
    // with every form of that address masked.
    static QString errorText(QString text, const QUrl &url);
    // Authorization, Proxy-Authorization, Cookie and Set-Cookie values hidden.
    static QMap<QString, QString> headers(QMap<QString, QString> headers);
    // The masked headers as qDebug() prints such a map (QMap(("Name", "value"))...),
    // produced directly when every name and value is plain printable ASCII.
    static QString headersText(const QMap<QString, QString> &headers);

    static QString hidden() { return QStringLiteral("<hidden>"); }
};

} // namespace net
