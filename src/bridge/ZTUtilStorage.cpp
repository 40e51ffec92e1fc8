// The bridge's members for object storage uploads.

#include "bridge/ZTUtil.h"

#include "bridge/ZTUtilSupport.h"
#include "services/net/ObjectStorage.h"

namespace bridge {

void ZTUtil::setOssKey(QString id, QString secret)
{
    m_storage->setCredentials(id, secret);
}

bool ZTUtil::pushToOSS(QString filePath, QString fileNameMd5, bool isSave)
{
    // The cause of a failure is on standard output already; the scripts get
    // the outcome only.
    if (!FailureCause::checkPath(this, "pushToOSS", "filePath", filePath, &m_cause))
        return false;
    return guarded(false, [&] { return m_storage->pushToOSS(filePath, fileNameMd5, isSave).ok(); });
}

bool ZTUtil::pushToOSS(QString filePath, QString fileNameMd5)
{
    return pushToOSS(filePath, fileNameMd5, true);
}

bool ZTUtil::pullFromOSS()
{
    return false;
}

bool ZTUtil::sendCocosScreenshotToOSS(QString strFilePath, QString strFileName)
{
    if (!FailureCause::checkPath(this, "sendCocosScreenshotToOSS", "strFilePath", strFilePath, &m_cause))
        return false;
    return guarded(false, [&] { return m_storage->sendCocosScreenshot(strFilePath, strFileName).ok(); });
}

} // namespace bridge
