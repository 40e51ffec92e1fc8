#include "bridge/FileServices.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <quazip.h>
#include <quazipfile.h>

namespace bridge {

namespace {

bool ensureFolderOf(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

// A ZIP entry name that stays inside the destination: relative, no "..",
// no drive letter. Backslashes count as separators, as archivers on Windows
// write them.
bool isSafeEntryName(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

FileServices::FileServices(QObject *parent)
    : QObject(parent)
{
}

QString FileServices::readString(const QString &path)
{
    qDebug().noquote() << (QStringLiteral("read file:") + path);
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool FileServices::writeString(const QString &str, const QString &path)
{
    if (!ensureFolderOf(path))
        return false;
    qDebug().noquote() << (QStringLiteral("write file:") + path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    file.write(str.toUtf8());
    return file.commit();
}

bool FileServices::saveImgByBytes(const QString &base64, const QString &path)
{
    if (!ensureFolderOf(path))
        return false;
    const int comma = base64.indexOf(QLatin1Char(','));
    const QString payload = comma < 0 ? QString() : base64.mid(comma + 1);
    const QImage image = QImage::fromData(QByteArray::fromBase64(payload.toLocal8Bit()));
    if (image.isNull())
        return false;
    return image.scaled(668, 377, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(path);
}

QString FileServices::getMD5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QStringList FileServices::listFiles(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return {};
    QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    return names;
}

bool FileServices::fileExists(const QString &path)
{
    return QFileInfo::exists(path);
}

bool FileServices::rmDir(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return true;
    return dir.removeRecursively();
}

bool FileServices::deleteFile(const QString &path)
{
    return QFile::remove(path);
}

QString FileServices::getFileNameByPath(const QString &filePath)
{
    return QFileInfo(filePath).fileName();
}

QString FileServices::decodeFrom64(const QByteArray &data)
{
    return QString::fromUtf8(QByteArray::fromBase64(data));
}

QString FileServices::getEmotionCode()
{
    QJsonArray list;
    for (uint code = 0x1F601; code <= 0x1F64F; ++code)
        list.append(QString::fromUcs4(&code, 1));
    QJsonObject object;
    object.insert(QStringLiteral("emoList"), list);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool FileServices::unzip(const QString &path, const QString &dest)
{
    if (!QFileInfo::exists(path)) {
        emit uiTip(QStringLiteral("将要解压的文件不存在!"));
        return false;
    }

    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return false;

    // Look at every entry before writing anything, so a hostile archive
    // leaves no trace.
    const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
    if (zip.getZipError() != UNZ_OK)
        return false;
    for (const QuaZipFileInfo64 &info : entries) {
        if (!isSafeEntryName(info.name) || info.isSymbolicLink()) {
            qWarning().noquote() << "unzip: refused unsafe entry" << info.name << "in" << path;
            return false;
        }
    }

    const QDir root(dest.isEmpty() ? QDir::currentPath() : dest);
    if (!root.mkpath(QStringLiteral(".")))
        return false;

    bool ok = true;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info)) {
            ok = false;
            break;
        }
        QString name = info.name;
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString target = root.filePath(name);
        if (name.endsWith(QLatin1Char('/'))) {
            if (!root.mkpath(name))
                ok = false;
            continue;
        }
        if (!ensureFolderOf(target)) {
            ok = false;
            continue;
        }
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly)) {
            ok = false;
            continue;
        }
        // Written beside the target and renamed over it only when complete
        // and its checksum matched.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly)) {
            ok = false;
            continue;
        }
        char buffer[64 * 1024];
        qint64 n = 0;
        bool written = true;
        while ((n = entry.read(buffer, sizeof buffer)) > 0) {
            if (out.write(buffer, n) != n) {
                written = false;
                break;
            }
        }
        if (n < 0)
            written = false;
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            written = false;
        if (!written) {
            out.cancelWriting(); // the partial file is discarded
            ok = false;
            continue;
        }
        if (!out.commit())
            ok = false;
    }
    if (zip.getZipError() != UNZ_OK)
        ok = false;
    zip.close();
    return ok;
}

} // namespace bridge
