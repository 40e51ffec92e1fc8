#include "platform/objectstore/OssError.h"

#include <QXmlStreamReader>

namespace platform {

OssError OssError::parse(const QByteArray &body)
{
    OssError error;
    QXmlStreamReader xml(body);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("Error"))
        return error;
    while (xml.readNextStartElement()) {
        const QStringRef name = xml.name();
        if (name == QLatin1String("Code"))
            error.code = xml.readElementText();
        else if (name == QLatin1String("Message"))
            error.message = xml.readElementText();
        else if (name == QLatin1String("RequestId"))
            error.requestId = xml.readElementText();
        else if (name == QLatin1String("HostId"))
            error.hostId = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    if (xml.hasError())
        return OssError();
    return error;
}

ObjectStoreError OssError::refusal(int httpStatus, const QString &headerRequestId) const
{
    ObjectStoreError error;
    error.httpStatus = httpStatus;
    error.requestId = requestId.isEmpty() ? headerRequestId : requestId;
    if (code.isEmpty()) {
        error.code = QStringLiteral("HttpError");
        error.message = QStringLiteral("the store answered with status %1").arg(httpStatus);
    } else {
        error.code = code;
        error.message = message;
    }
    return error;
}

} // namespace platform
