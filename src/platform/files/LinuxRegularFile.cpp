/*
 * Decides from the file type in st_mode whether a path may be used, and reports a refusal as a
 * Status with a code and a text. openForReading opens first and examines the descriptor, so the
 * file checked is the file read, then hands that descriptor to the caller's QFile. The other two
 * checks go by name with stat, so their answer can be out of date by the time the path is used.
 */
#include "platform/files/RegularFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Callers get here only after S_ISREG has failed, so the last return covers whatever type is left.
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

QString systemError(int cause)
{
    return QString::fromLocal8Bit(std::strerror(cause));
}

} // namespace

Status RegularFile::openForReading(QFile &file, const QString &path, QIODevice::OpenMode extra)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return failure(QStringLiteral("empty path"), Missing);
    // O_NONBLOCK: opening a FIFO without a writer, or a device such as a
    // modem line, returns at once instead of waiting.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because building the message may itself change errno.
        const int cause = errno;
        // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there; it
        // counts as Missing like ENOENT.
        return failure(QStringLiteral("cannot read %1: %2").arg(path, systemError(cause)),
                       cause == ENOENT || cause == ENOTDIR ? Missing : Refused);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which can overwrite errno.
        const int cause = errno;
        ::close(fd);
        return failure(QStringLiteral("cannot examine %1: %2").arg(path, systemError(cause)), Refused);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure(QStringLiteral("%1 is %2").arg(path, kindName(info.st_mode)), Refused);
    }
    // Once this succeeds, file owns fd and closes it; until then every failure path has to close
    // it.
    if (!file.open(fd, QIODevice::ReadOnly | extra, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()), Refused);
    }
    return Status();
}

bool RegularFile::isRegular(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    return !native.isEmpty() && ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

Status RegularFile::isWritableTarget(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return failure(QStringLiteral("empty path"), Refused);
    struct stat info;
    if (::stat(native.constData(), &info) != 0) {
        const int cause = errno;
        // Only ENOENT counts as free to create. ENOTDIR, which openForReading reports as Missing,
        // is a refusal here.
        if (cause == ENOENT)
            return Status(); // a file still to be made
        return failure(QStringLiteral("cannot examine %1: %2").arg(path, systemError(cause)), Refused);
    }
    if (S_ISREG(info.st_mode))
        return Status();
    return failure(QStringLiteral("%1 is %2").arg(path, kindName(info.st_mode)), Refused);
}

} // namespace platform
