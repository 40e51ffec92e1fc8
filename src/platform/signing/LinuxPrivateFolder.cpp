/*
 * Opens a folder that only the current user can enter and creates new files in it. open hands out
 * a descriptor after checking type, owner and mode on the opened folder itself; createFile works
 * relative to that descriptor, so a later change of the path does not redirect it. The caller owns
 * both descriptors and gives them back through close.
 */
#include "platform/signing/PrivateFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

Result<int> PrivateFolder::open(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    // An existing entry is accepted for now, whatever it is; the checks on the descriptor below
    // decide. Missing parent folders are not made.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return failure(QStringLiteral("cannot make %1: %2").arg(folder, systemError(errno)), errno);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, since later calls may overwrite it.
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return failure(QStringLiteral("%1 is not a folder but a link or a file; it is not used").arg(folder),
                           error);
        return failure(QStringLiteral("cannot open %1: %2").arg(folder, systemError(error)), error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return failure(QStringLiteral("%1 belongs to another user; it is not used").arg(folder), EPERM);
    }
    // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(QStringLiteral("cannot make %1 private: %2").arg(folder, systemError(error)), error);
    }
    return fd;
}

Result<int> PrivateFolder::createFile(int folder, const QString &name, bool executable)
{
    const QByteArray entry = QFile::encodeName(name);
    // O_EXCL makes an existing name fail, even a dangling link, so nothing already there is opened
    // or overwritten.
    const int fd = ::openat(folder, entry.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            executable ? 0700 : 0600);
    if (fd < 0) {
        const int error = errno;
        return failure(QStringLiteral("cannot create %1: %2").arg(name, systemError(error)), error);
    }
    // The creation mode passes through the umask; the copy must be runnable.
    ::fchmod(fd, executable ? 0700 : 0600);
    return fd;
}

void PrivateFolder::close(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace platform
