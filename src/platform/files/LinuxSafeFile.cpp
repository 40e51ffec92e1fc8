#include "platform/files/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

// Written data is handed to the disk in pieces of this size while a long
// file is written, so that the final flush has little left to wait for.
constexpr qint64 kWritebackBytes = qint64(8) << 20;

QString systemError(int cause)
{
    return QString::fromLocal8Bit(std::strerror(cause));
}

int codeOf(int cause)
{
    return cause == ENOSPC || cause == EDQUOT ? SafeFile::NoSpace : SafeFile::Failed;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Flushes the folder entry of a replaced file. A failure here is not the
// write's: the new content is in place and readable either way.
void syncFolder(const QString &folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

SafeFile::SafeFile(const QString &path)
    : SafeFile(path, Options())
{
}

SafeFile::SafeFile(const QString &path, Options options)
    : m_path(path)
    , m_finalPath(path)
    , m_options(options)
{
}

SafeFile::~SafeFile()
{
    if (!m_committed)
        discard();
}

Failure SafeFile::fail(const QString &what, int cause)
{
    m_failure = failure(QStringLiteral("%1 %2: %3").arg(what, m_path, systemError(cause)), codeOf(cause));
    m_failed = true;
    closeAndRemove();
    return m_failure;
}

void SafeFile::closeAndRemove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.isEmpty()) {
        ::unlink(native(m_tempPath).constData());
        m_tempPath.clear();
    }
}

Status SafeFile::open()
{
    if (m_fd >= 0 || m_committed)
        return failure(QStringLiteral("%1 is already open").arg(m_path), Failed);
    const QByteArray target = native(m_path);
    if (target.isEmpty())
        return failure(QStringLiteral("empty path"), Refused);

    // A link is written through (its target gets the new content, the link
    // stays), except for an owner-only file.
    struct stat info;
    bool exists = false;
    if ((m_options.ownerOnly ? ::lstat(target.constData(), &info) : ::stat(target.constData(), &info)) == 0) {
        if (m_options.ownerOnly && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            exists = false; // a link, FIFO or device is replaced, never opened
        } else if (!S_ISREG(info.st_mode)) {
            return failure(QStringLiteral("%1 is not a regular file").arg(m_path), Refused);
        } else {
            exists = true;
            const QFileInfo link(m_path);
            if (!m_options.ownerOnly && link.isSymLink())
                m_finalPath = link.canonicalFilePath();
        }
    } else if (errno != ENOENT) {
        const int cause = errno;
        return failure(QStringLiteral("cannot examine %1: %2").arg(m_path, systemError(cause)), Refused);
    }

    // A file its owner made read-only stays as it is, though the folder
    // would let a new one take its place. Checked by opening it (without
    // emptying it), so that the answer is the one the system gives this
    // process's file-system identity.
    if (exists && !m_options.ownerOnly) {
        const int probe = ::open(native(m_finalPath).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            const int cause = errno;
            return failure(QStringLiteral("cannot write %1: %2").arg(m_path, systemError(cause)), Refused);
        }
        ::close(probe);
    }

    // The temporary file takes the old file's permissions; a new file gets
    // the usual ones less the umask.
    const mode_t mode = m_options.ownerOnly ? 0600 : exists ? (info.st_mode & 07777) : 0666;
    const QString base = m_finalPath + QLatin1Char('.');
    int cause = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate =
            base + QString::number(QRandomGenerator::global()->generate64() & 0xffffffffffULL, 36) + QStringLiteral(".tmp");
        const int fd = ::open(native(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (exists && !m_options.ownerOnly)
                ::fchmod(fd, mode);
            m_fd = fd;
            m_tempPath = candidate;
            return {};
        }
        cause = errno;
        if (cause != EEXIST)
            break;
    }
    const bool folderForbids = cause == EACCES || cause == EPERM || cause == EROFS;
    if (!(m_options.directWriteFallback && !m_options.ownerOnly && exists && folderForbids))
        return failure(QStringLiteral("cannot write %1: %2").arg(m_path, systemError(cause)),
                       cause == EACCES || cause == EPERM || cause == EROFS ? Refused : codeOf(cause));

    // The folder takes no new file; the target itself may still be writable.
    const int fd = ::open(native(m_finalPath).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int openCause = errno;
        return failure(QStringLiteral("cannot write %1: %2").arg(m_path, systemError(openCause)),
                       openCause == EACCES || openCause == EPERM || openCause == EROFS ? Refused : codeOf(openCause));
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return failure(QStringLiteral("%1 is not a regular file").arg(m_path), Refused);
    }
    m_fd = fd;
    m_direct = true;
    m_originalSize = opened.st_size;
    return {};
}

Status SafeFile::reserve(qint64 bytes)
{
    if (m_failed)
        return m_failure;
    if (m_fd < 0)
        return failure(QStringLiteral("%1 is not open").arg(m_path), Failed);
    if (bytes <= 0)
        return {};
    const qint64 end = m_written + bytes;
    if (end <= m_allocated)
        return {};
    // Allocating the blocks is the only sure answer (free-space figures
    // leave out the blocks the file system needs for its own records).
    const int result = ::posix_fallocate(m_fd, m_allocated, end - m_allocated);
    if (result == 0) {
        m_allocated = end;
        return {};
    }
    if (result == EOPNOTSUPP || result == ENOSYS || result == EINVAL) {
        // Without allocation the free space is the best guess there is.
        struct statvfs space;
        if (::fstatvfs(m_fd, &space) == 0 && qint64(space.f_bavail) * qint64(space.f_frsize) < bytes) {
            const qint64 free = qint64(space.f_bavail) * qint64(space.f_frsize);
            const QString text = QStringLiteral("not enough space for %1 bytes at %2 (%3 bytes free): %4")
                                     .arg(bytes).arg(m_path).arg(free).arg(systemError(ENOSPC));
            if (!m_direct)
                closeAndRemove();
            m_failure = failure(text, NoSpace);
            m_failed = true;
            return m_failure;
        }
        return {};
    }
    const QString text = QStringLiteral("not enough space for %1 bytes at %2: %3")
                             .arg(bytes).arg(m_path, systemError(result));
    if (m_direct) {
        // Whatever the failed allocation added goes again; the old content
        // has not been touched.
        if (::ftruncate(m_fd, qMax(m_originalSize, m_allocated)) != 0) {
            // nothing more to undo with
        }
        ::close(m_fd);
        m_fd = -1;
    } else {
        closeAndRemove();
    }
    m_failure = failure(text, codeOf(result));
    m_failed = true;
    return m_failure;
}

Status SafeFile::write(const char *data, qint64 length)
{
    if (m_failed)
        return m_failure;
    if (m_fd < 0)
        return failure(QStringLiteral("%1 is not open").arg(m_path), Failed);
    while (length > 0) {
        const ssize_t written = ::pwrite(m_fd, data, std::size_t(length), off_t(m_written));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return fail(QStringLiteral("cannot write"), errno);
        if (written == 0)
            return fail(QStringLiteral("cannot write"), ENOSPC);
        data += written;
        length -= written;
        m_written += written;
    }
    if (m_options.durable && m_written - m_syncedUpTo >= kWritebackBytes) {
        // Starts the write-back of what was written so far without waiting
        // for it; errors surface in the flush of commit.
        ::sync_file_range(m_fd, m_syncedUpTo, m_written - m_syncedUpTo, SYNC_FILE_RANGE_WRITE);
        m_syncedUpTo = m_written;
    }
    return {};
}

Status SafeFile::commit()
{
    if (m_failed)
        return m_failure;
    if (m_fd < 0)
        return failure(QStringLiteral("%1 is not open").arg(m_path), Failed);
    // Space reserved beyond the data, or old content past the new end.
    if ((m_allocated > m_written || (m_direct && m_originalSize > m_written)) && ::ftruncate(m_fd, m_written) != 0)
        return fail(QStringLiteral("cannot write"), errno);
    // A file system that cannot flush at all (EINVAL, EOPNOTSUPP: some
    // FUSE and special file systems) keeps the data as well as it can; any
    // other failed flush means the data may not be there.
    if (m_options.durable && ::fsync(m_fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(QStringLiteral("cannot write"), errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(QStringLiteral("cannot write"), errno);
    if (!m_direct) {
        if (::rename(native(m_tempPath).constData(), native(m_finalPath).constData()) != 0)
            return fail(QStringLiteral("cannot replace"), errno);
        m_tempPath.clear();
        if (m_options.durable)
            syncFolder(QFileInfo(m_finalPath).absolutePath());
    }
    m_committed = true;
    return {};
}

void SafeFile::discard()
{
    closeAndRemove();
}

Status SafeFile::replace(const QString &path, const QByteArray &bytes, Options options)
{
    SafeFile file(path, options);
    if (Status opened = file.open(); !opened)
        return opened;
    if (Status reserved = file.reserve(bytes.size()); !reserved)
        return reserved;
    if (Status written = file.write(bytes); !written)
        return written;
    return file.commit();
}

Status SafeFile::replace(const QString &path, const QByteArray &bytes)
{
    return replace(path, bytes, Options());
}

Status SafeFile::append(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = native(path);
    if (name.isEmpty())
        return failure(QStringLiteral("empty path"), Refused);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int cause = errno;
        return failure(QStringLiteral("cannot append to %1: %2").arg(path, systemError(cause)),
                       cause == ENOSPC || cause == EDQUOT ? NoSpace : Refused);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure(QStringLiteral("%1 is not a regular file").arg(path), Refused);
    }
    const off_t before = info.st_size;
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    int cause = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            cause = written < 0 ? errno : ENOSPC;
            break;
        }
        data += written;
        left -= std::size_t(written);
    }
    if (cause != 0 && left < std::size_t(bytes.size())) {
        // Appends of other processes between ours would go as well; the log
        // has one writer, which serialises its appends.
        if (::ftruncate(fd, before) != 0) {
            // the cut piece stays; the failure below still reports the write
        }
    }
    if (::close(fd) != 0 && cause == 0)
        cause = errno;
    if (cause != 0)
        return failure(QStringLiteral("cannot append to %1: %2").arg(path, systemError(cause)), codeOf(cause));
    return {};
}

} // namespace platform
