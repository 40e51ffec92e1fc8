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

} // namespace platform
