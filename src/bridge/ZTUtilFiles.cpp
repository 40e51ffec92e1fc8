// The bridge's members for files, the log and protected files: each call checks
// its arguments, then hands the work to the file services.

#include "bridge/ZTUtil.h"

#include "base/Folders.h"
#include "base/MessageLog.h"
#include "bridge/ZTUtilSupport.h"
#include "services/files/FileServices.h"
#include "services/files/XxteaDecoder.h"

#include <QCoreApplication>
#include <QDebug>

namespace bridge {

namespace {

// The scripts get a file operation's outcome only; its cause goes to the log.
bool reported(const char *operation, const platform::Status &status)
{
    if (!status)
        qWarning().noquote() << operation << "failed:" << status.errorText();
    return status.ok();
}

} // namespace

QString ZTUtil::readString(QString path)
{
    if (!FailureCause::checkPath(this, "readString", "path", path, &m_cause))
        return QString();
    return guarded(QString(), [&] { return files::FileServices::readString(path); });
}

bool ZTUtil::writeString(QString str, QString path)
{
    if (!FailureCause::checkText(this, "writeString", "str", str, &m_cause)
        || !FailureCause::checkPath(this, "writeString", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return reported("writeString", files::FileServices::writeString(str, path)); });
}

bool ZTUtil::saveImgByBytes(QString base64, QString path)
{
    if (!FailureCause::checkPath(this, "saveImgByBytes", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return reported("saveImgByBytes", files::FileServices::saveImgByBytes(base64, path)); });
}

bool ZTUtil::initLog(QString path)
{
    return guarded(false, [&] { return base::MessageLog::initLog(path); });
}

bool ZTUtil::writeLog(QString str, QString p)
{
    const QString target = p.isEmpty() ? getWritablePath() + QStringLiteral("/log.txt") : p;
    base::MessageLog::writeLogAsync(target, str);
    return true;
}

bool ZTUtil::writeLog(QString str)
{
    return writeLog(str, QString());
}

QString ZTUtil::getMD5(QString path)
{
    if (!FailureCause::checkPath(this, "getMD5", "path", path, &m_cause))
        return QString();
    return guarded(QString(), [&] { return files::FileServices::getMD5(path); });
}

QString ZTUtil::getWritablePath()
{
    return base::Folders::writableDataFolder();
}

QString ZTUtil::getHomePath()
{
    return base::Folders::homeFolder();
}

QString ZTUtil::getAppRunPath()
{
    return base::Folders::applicationFolder();
}

QStringList ZTUtil::listFiles(QString path)
{
    return guarded(QStringList(), [&] { return files::FileServices::listFiles(path); });
}

bool ZTUtil::fileExists(QString path)
{
    return files::FileServices::fileExists(path);
}

bool ZTUtil::unzip(QString path, QString dest)
{
    if (!FailureCause::checkPath(this, "unzip", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return m_files->unzip(path, dest); });
}

bool ZTUtil::unzip(QString path)
{
    return unzip(path, QString());
}

bool ZTUtil::decodeXXTea(QString path, QString dest, QString key)
{
    if (!FailureCause::checkPath(this, "decodeXXTea", "path", path, &m_cause)
        || !FailureCause::checkPath(this, "decodeXXTea", "dest", dest, &m_cause))
        return false;
    return guarded(false, [&] { return m_xxtea->decodeFile(path, dest, key); });
}

bool ZTUtil::rmDir(QString path)
{
    if (!FailureCause::checkPath(this, "rmDir", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return files::FileServices::rmDir(path); });
}

bool ZTUtil::deleteFile(QString path)
{
    if (!FailureCause::checkPath(this, "deleteFile", "path", path, &m_cause))
        return false;
    return guarded(false, [&] { return files::FileServices::deleteFile(path); });
}

QString ZTUtil::getCurrPath()
{
    return QCoreApplication::applicationDirPath();
}

QString ZTUtil::getFileNameByPath(QString filePath)
{
    return files::FileServices::getFileNameByPath(filePath);
}

QString ZTUtil::decodeFrom64(QVariant data)
{
    return files::FileServices::decodeFrom64(data.toByteArray());
}

QString ZTUtil::getEmotionCode()
{
    return files::FileServices::getEmotionCode();
}

} // namespace bridge
