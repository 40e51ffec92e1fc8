#pragma once

#include "platform/objectstore/ObjectStore.h"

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

    // The failure of a request the store answered with httpStatus: this
    // body's code and message ("HttpError" when the body was not an error
    // document), and its request id, else the one from the answer's header.
    ObjectStoreError refusal(int httpStatus, const QString &headerRequestId) const;
};

} // namespace platform
