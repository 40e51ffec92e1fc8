/*
 * Accepts a path only if it leads to a regular file, and tells the caller why not through an
 * optional error text. openForReading opens without waiting, checks the type on the descriptor and
 * then passes that descriptor to the caller's QFile, so no second lookup by name takes place.
 * isRegular and isWritableTarget only stat the path, which leaves time for it to change before it
 * is used.
 */
#include "platform/files/RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Needs only the type bits of st_mode. Regular files are ruled out by the callers beforehand, so
// the last return stands for any other type.
QString kindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// Callers that do not want the text pass null; the returned value alone then tells the outcome. On
// success the text is left untouched.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

RegularFile::Status RegularFile::openForReading(QFile &file, const QString &path, QIODevice::OpenMode extra,
                                                QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        setError(error, QStringLiteral("empty path"));
        return Status::Missing;
    }
    // O_NONBLOCK: opening a FIFO without a writer, or a device such as a
    // modem line, returns at once instead of waiting.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Read once before the message is built, since the value is needed again for the return
        // below and the calls in between may change errno.
        const int cause = errno;
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(cause))));
        // A missing entry and a parent that is not a folder (ENOTDIR) both mean that nothing is
        // there; any other cause, such as EACCES, is a refusal.
        return cause == ENOENT || cause == ENOTDIR ? Status::Missing : Status::Refused;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        setError(error, QStringLiteral("cannot examine %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        return Status::Refused;
    }
    // Checked on the open descriptor, so replacing the path after the open has no effect on the
    // result.
    if (!S_ISREG(info.st_mode)) {
        setError(error, QStringLiteral("%1 is %2").arg(path, kindName(info.st_mode)));
        ::close(fd);
        return Status::Refused;
    }
    // AutoCloseHandle makes file the owner of fd from a successful open on, so the success path
    // does not close it.
    if (!file.open(fd, QIODevice::ReadOnly | extra, QFileDevice::AutoCloseHandle)) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        ::close(fd);
        return Status::Refused;
    }
    return Status::Opened;
}

bool RegularFile::isRegular(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    // The empty path is turned down before stat; a stat that fails for whatever reason also gives
    // false.
    return !native.isEmpty() && ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool RegularFile::isWritableTarget(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        setError(error, QStringLiteral("empty path"));
        return false;
    }
    struct stat info;
    if (::stat(native.constData(), &info) != 0) {
        // The one failure that allows writing. With ENOTDIR the file could not be created either,
        // so it falls through to the error.
        if (errno == ENOENT)
            return true; // a file still to be made
        setError(error, QStringLiteral("cannot examine %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (S_ISREG(info.st_mode))
        return true;
    setError(error, QStringLiteral("%1 is %2").arg(path, kindName(info.st_mode)));
    return false;
}

} // namespace platform
