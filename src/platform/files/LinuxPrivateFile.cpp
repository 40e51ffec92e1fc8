#include "platform/files/PrivateFile.h"

#include "platform/files/SafeFile.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Status PrivateFile::write(const QString &path, const QByteArray &bytes)
{
    SafeFile::Options options;
    options.ownerOnly = true;
    const Status written = SafeFile::replace(path, bytes, options);
    if (!written)
        return failure(written.errorText(), Unwritable);
    return {};
}

Result<QByteArray> PrivateFile::take(const QString &path, qint64 maxAgeSeconds, qint64 maxBytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(path + QStringLiteral(": none"), Missing);
    ::unlink(native.constData());
    struct stat info;
    // Judged on the descriptor, so swapping the name cannot change the answer. Mode 0600 & 077
    // gives 0 and passes; 0640 & 077 gives 040 and fails.
    const bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                         && (info.st_mode & 077) == 0
                         && QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtime) <= maxAgeSeconds;
    QFile file;
    if (!trusted || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failure(path + QStringLiteral(": not this user's private recent file"), Untrusted);
    }
    return file.read(maxBytes);
}

bool PrivateFile::othersMayRead(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & 044) != 0;
}

} // namespace platform
