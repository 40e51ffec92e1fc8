#include "SmallVolume.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const char kFiller[] = "/.filler";

} // namespace

SmallVolume::SmallVolume(qint64 bytes)
{
    if (!m_dir.isValid()) {
        m_skipReason = QStringLiteral("no temporary folder for the small volume");
        return;
    }
    if (::geteuid() != 0) {
        m_skipReason = QStringLiteral("a small tmpfs can be mounted only as root; this test needs a full disk");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0777";
    if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        != 0) {
        m_skipReason = QStringLiteral("cannot mount a small tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

SmallVolume::~SmallVolume()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

qint64 SmallVolume::freeBytes() const
{
    struct statvfs space;
    if (::statvfs(QFile::encodeName(m_dir.path()).constData(), &space) != 0)
        return -1;
    return qint64(space.f_bavail) * qint64(space.f_frsize);
}

bool SmallVolume::fill(qint64 leaveBytes)
{
    if (!m_mounted)
        return false;
    const QByteArray filler = QFile::encodeName(m_dir.path()) + kFiller;
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> block(4096, 'f');
    bool ok = true;
    while (freeBytes() > leaveBytes) {
        const qint64 want = qMin<qint64>(qint64(block.size()), freeBytes() - leaveBytes);
        if (::write(fd, block.data(), std::size_t(want)) <= 0) {
            ok = leaveBytes == 0 && errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return ok && freeBytes() <= leaveBytes;
}

void SmallVolume::release()
{
    ::unlink((QFile::encodeName(m_dir.path()) + kFiller).constData());
}
