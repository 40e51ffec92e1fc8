/*
 * File operations offered to scripts: reading and writing text, storing pictures, hashing,
 * listing, deleting and unpacking archives. Reads go through RegularFile and stop at a configured
 * size, while writes create the parent folder, check the target and then hand complete bytes to
 * SafeFile. Both deletion methods pass through removalAllowed() first. Failures reach the caller
 * as a Status, false or an empty result, with the cause often found only in the log. The archive
 * limits are the only state held here.
 */
#include "services/files/FileServices.h"

#include "base/DeploymentSettings.h"
#include "services/files/ArchiveExtractor.h"
#include "platform/files/RegularFile.h"
#include "platform/files/SafeFile.h"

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

#include <limits>

namespace files {

namespace {

// Creates the missing parents too, and succeeds when the folder is already there. A relative path
// is resolved against the current folder, so "a.txt" needs nothing new.
platform::Status ensureFolderOf(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return platform::failure(QStringLiteral("cannot create the folder %1").arg(folder));
    return {};
}

} // namespace

// The archive limits are taken from the deployment settings once, here; readStringLimit() in
// contrast looks its setting up at each call.
FileServices::FileServices(QObject *parent)
    : QObject(parent)
    , m_archiveLimits(ArchiveLimits::fromDeployment())
{
}

// The setting must be a plain positive number of bytes: " 1048576 " is accepted after trimming,
// while an empty value, "0", "-5" or "10MB" gives the default.
qint64 FileServices::readStringLimit()
{
    bool ok = false;
    const qint64 value =
        base::DeploymentSettings::value(QStringLiteral("files/readStringMaxBytes")).trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : kDefaultReadStringLimit;
}

QString FileServices::readString(const QString &path)
{
    return readString(path, readStringLimit());
}

// Gives all of the text or none of it. An empty result can mean an empty file or a failure, and
// only the log may tell them apart. The cap below keeps sizes within int, so the casts to int
// further down cannot overflow.
QString FileServices::readString(const QString &path, qint64 maxBytes)
{
    // One byte array holds the text.
    maxBytes = qMin(maxBytes, qint64(std::numeric_limits<int>::max()) - 4096);
    qDebug().noquote() << (QStringLiteral("read file:") + path);
    QFile file;
    const platform::Status opened = platform::RegularFile::openForReading(file, path, QIODevice::Text);
    if (!opened) {
        if (opened.errorCode() == platform::RegularFile::Refused)
            qWarning().noquote() << "readString:" << opened.errorText();
        return QString();
    }
    // This is the size on disk. Text mode turns "\r\n" into "\n" while reading, so the loop below
    // may count fewer bytes than this.
    const qint64 size = file.size();
    if (size > maxBytes) {
        qWarning().noquote() << "readString:" << path << "holds" << size << "bytes, more than the limit of"
                             << maxBytes << "(files/readStringMaxBytes)";
        return QString();
    }
    // Read in pieces and counted: the file may grow while it is read.
    QByteArray bytes;
    bytes.reserve(int(size));
    char buffer[64 * 1024];
    qint64 n = 0;
    while ((n = file.read(buffer, sizeof buffer)) > 0) {
        // Checked before appending, so bytes never exceeds the limit. With a limit of 100000, a
        // first piece of 65536 is kept; a second of 40000 would make 105536, and the whole read is
        // given up rather than cut short.
        if (bytes.size() + n > maxBytes) {
            qWarning().noquote() << "readString:" << path << "grew beyond the limit of" << maxBytes
                                 << "bytes (files/readStringMaxBytes)";
            return QString();
        }
        bytes.append(buffer, int(n));
    }
    // read() ends the loop with 0 at the end of the file and -1 on an error; in the latter case
    // the part already read is dropped.
    if (n < 0) {
        qWarning().noquote() << "readString: cannot read" << path << ":" << file.errorString();
        return QString();
    }
    return QString::fromUtf8(bytes);
}

// The folder is made before the target is checked, so a refused target can still leave new folders
// behind. The text is stored as UTF-8.
platform::Status FileServices::writeString(const QString &str, const QString &path)
{
    if (platform::Status folder = ensureFolderOf(path); !folder)
        return folder;
    qDebug().noquote() << (QStringLiteral("write file:") + path);
    // A write target that exists must be a regular file: writing to a FIFO
    // or a device could wait for ever, and renaming over one would replace it.
    if (platform::Status writable = platform::RegularFile::isWritableTarget(path); !writable)
        return writable;
    // A writable file in a folder that takes no new files (so no temporary
    // file beside it) is written in place, after its space is reserved.
    platform::SafeFile::Options options;
    options.directWriteFallback = true;
    return platform::SafeFile::replace(path, str.toUtf8(), options);
}

platform::Status FileServices::saveImgByBytes(const QString &base64, const QString &path)
{
    if (platform::Status folder = ensureFolderOf(path); !folder)
        return folder;
    // Expects the data URL form: from "data:image/png;base64,AAAA" only "AAAA" is decoded. Without
    // a comma the payload stays empty, no image results and the call fails before the target is
    // touched.
    const int comma = base64.indexOf(QLatin1Char(','));
    const QString payload = comma < 0 ? QString() : base64.mid(comma + 1);
    const QImage image = QImage::fromData(QByteArray::fromBase64(payload.toLocal8Bit()));
    if (image.isNull())
        return platform::failure(QStringLiteral("no picture in the Base64 after the first \",\" for %1").arg(path));
    if (platform::Status writable = platform::RegularFile::isWritableTarget(path); !writable)
        return writable;
    // Encoded in memory in the format the extension names, then written as
    // any other file, so that a full disk can neither cut the picture short
    // nor empty the old one.
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    // Only the last extension counts, in lower case: "a.b.PNG" gives "png". The format of the
    // incoming picture plays no part.
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    // The picture is stretched to exactly 668 by 377, whatever its proportions: a 400 by 400
    // square comes out wide.
    if (!image.scaled(668, 377, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(&buffer, format.constData()))
        return platform::failure(QStringLiteral("cannot save the picture as %1: no writer for the format \"%2\"")
                                     .arg(path, QString::fromLatin1(format)));
    buffer.close();
    platform::SafeFile::Options options;
    options.directWriteFallback = true;
    return platform::SafeFile::replace(path, encoded, options);
}

// The file is hashed as a stream, so its size is not limited by memory. Even an empty file has a
// hash of 32 hex digits, so an empty result always means failure.
QString FileServices::getMD5(const QString &path)
{
    QFile file;
    const platform::Status opened = platform::RegularFile::openForReading(file, path);
    if (!opened) {
        if (opened.errorCode() == platform::RegularFile::Refused)
            qWarning().noquote() << "getMD5:" << opened.errorText();
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) {
        qWarning().noquote() << "getMD5: cannot read" << path << ":" << file.errorString();
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Returns bare names, not paths, of files and folders alike. Hidden entries are left out because
// QDir::Hidden is not asked for. A missing folder and an empty one both give an empty list.
QStringList FileServices::listFiles(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return {};
    QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    return names;
}

// True for folders as well; a link counts only if its target exists.
bool FileServices::fileExists(const QString &path)
{
    return QFileInfo::exists(path);
}

platform::Status FileServices::removalAllowed(const QString &path)
{
    // Qt reads "" as the current folder: a script that lost its path must
    // not delete whatever the host runs in.
    if (path.isEmpty())
        return platform::failure(QStringLiteral("refused to delete an empty path (it would name the current folder)"));
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString home = QDir::cleanPath(QDir::homePath());
    // Differs from home when the home folder is reached through a link, and is empty when it does
    // not exist, which the loop below skips.
    const QString homeReal = QFileInfo(home).canonicalFilePath();
    // Both the path as written and, for a folder that exists, where it
    // really is ("/home/x/../x", a link to the home folder).
    QStringList forms{absolute};
    const QString real = QFileInfo(absolute).canonicalFilePath();
    // A path that is itself a link is judged only as written, because deleting it removes the link
    // and not its target. Links earlier in the path are still resolved.
    if (!real.isEmpty() && !QFileInfo(absolute).isSymLink())
        forms << real;
    for (const QString &form : qAsConst(forms)) {
        if (QDir(form).isRoot())
            return platform::failure(QStringLiteral("refused to delete %1: it is the root of a file system tree").arg(path));
        for (const QString &protectedFolder : {home, homeReal}) {
            if (protectedFolder.isEmpty())
                continue;
            if (form == protectedFolder)
                return platform::failure(QStringLiteral("refused to delete %1: it is the home folder").arg(path));
            // The added slash limits the match to real parents: with the home "/home/xy", "/home"
            // is refused but "/home/x" is not. Folders inside the home folder pass.
            if (protectedFolder.startsWith(form + QLatin1Char('/')))
                return platform::failure(QStringLiteral("refused to delete %1: it holds the home folder").arg(path));
        }
    }
    return {};
}

bool FileServices::rmDir(const QString &path)
{
    if (const platform::Status allowed = removalAllowed(path); !allowed) {
        qWarning().noquote() << "rmDir:" << allowed.errorText();
        return false;
    }
    // A link to a folder goes itself; what it points to is not the script's
    // to empty.
    const QString named = QDir::cleanPath(path);
    // cleanPath() has dropped any trailing slash, which matters here: "/a/link/" would be looked
    // up as the folder behind the link, "/a/link" as the link itself.
    const QFileInfo info(named);
    if (info.isSymLink()) {
        if (!QFile::remove(named)) {
            qWarning().noquote() << "rmDir: cannot remove the link" << named;
            return false;
        }
        return true;
    }
    QDir dir(named);
    // A folder that is already gone counts as removed, so the call can be repeated.
    if (!dir.exists())
        return true;
    // Removal goes on past entries that cannot be deleted, so false may mean that part of the
    // content is gone.
    if (!dir.removeRecursively()) {
        qWarning().noquote() << "rmDir: could not remove all of" << named;
        return false;
    }
    return true;
}

// Unlike rmDir(), this returns false when there is nothing at the path.
bool FileServices::deleteFile(const QString &path)
{
    if (const platform::Status allowed = removalAllowed(path); !allowed) {
        qWarning().noquote() << "deleteFile:" << allowed.errorText();
        return false;
    }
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
    // Both ends are included, which makes 79 entries. These code points lie above 0xFFFF and take
    // two QChars each, U+1F601 becoming D83D DE01, hence fromUcs4() rather than a single QChar.
    for (uint code = 0x1F601; code <= 0x1F64F; ++code)
        list.append(QString::fromUcs4(&code, 1));
    QJsonObject object;
    object.insert(QStringLiteral("emoList"), list);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Takes effect at the next unzip(), which builds its own extractor from these limits.
void FileServices::setArchiveLimits(const ArchiveLimits &limits)
{
    m_archiveLimits = limits;
}

// Only a missing archive is announced through uiTip; a failure during extraction goes to the log,
// and the caller sees false in both cases.
bool FileServices::unzip(const QString &path, const QString &dest)
{
    if (!QFileInfo::exists(path)) {
        emit uiTip(QStringLiteral("将要解压的文件不存在!"));
        return false;
    }
    ArchiveExtractor extractor(m_archiveLimits);
    const platform::Status extracted = extractor.extract(path, dest);
    if (!extracted)
        qWarning().noquote() << "unzip:" << extracted.errorText();
    return extracted.ok();
}

} // namespace files
