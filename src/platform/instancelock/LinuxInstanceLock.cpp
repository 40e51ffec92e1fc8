// Linux: flock(2) on the open file, which belongs to the open file
// description and so ends with the last descriptor of it, at the latest
// when the process ends.
#include "platform/instancelock/InstanceLock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

InstanceLock::~InstanceLock()
{
    release();
}

Result<InstanceLock::Claim> InstanceLock::claim(const QString &path)
{
    release();
    m_ownerPid = 0;
    const QByteArray name = QFile::encodeName(path);
    // Never through a link: a link planted at this name would have the pid
    // written into whatever file it points at.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return failure(QStringLiteral("cannot open %1: it is a link, which is not followed").arg(path), error);
        return failure(QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))),
                       error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure(QStringLiteral("cannot use %1: it is not a regular file").arg(path), EINVAL);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        QFile owner;
        if (owner.open(fd, QIODevice::ReadOnly))
            m_ownerPid = owner.readAll().trimmed().toLongLong();
        owner.close();
        ::close(fd);
        return Claim::TakenElsewhere;
    }
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    const bool recorded = ::ftruncate(fd, 0) == 0
                          && ::write(fd, pid.constData(), static_cast<size_t>(pid.size())) == pid.size();
    m_handle = fd;
    m_ownerPid = ::getpid();
    return recorded ? Claim::Held : Claim::HeldUnrecorded;
}

void InstanceLock::release()
{
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
}

} // namespace platform
