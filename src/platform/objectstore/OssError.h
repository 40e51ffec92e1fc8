#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// The store's XML error body:
//   <Error><Code>…</Code><Message>…</Message><RequestId>…</RequestId>
//   <HostId>…</HostId>…</Error>
struct OssError
{
    QString code;
    QString message;
    QString requestId;
    QString hostId;

    // Empty fields for a body that is not such a document.
    static OssError parse(const QByteArray &body);
};

} // namespace platform
