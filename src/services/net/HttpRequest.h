#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace net {

// One request as the local HTTP server hands it on.
struct HttpRequest
{
    QString method;
    QString path;                    // the request target as sent, query included, not decoded
    QMap<QString, QString> headers;  // names as sent (case kept); a repeated name keeps the last value
    QByteArray body;
};

} // namespace net
