#include "app/SingleInstance.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace app {

namespace {

SingleInstance *g_current = nullptr;

} // namespace

SingleInstance::SingleInstance(const QString &kestrinRoot)
    : m_lockPath(kestrinRoot + QStringLiteral("/SingleApp.lock"))
{
}

SingleInstance::~SingleInstance()
{
    release();
}

SingleInstance *SingleInstance::current()
{
    return g_current;
}

QString SingleInstance::lockPath() const
{
    return m_lockPath;
}

qint64 SingleInstance::ownerPid() const
{
    return m_ownerPid;
}

bool SingleInstance::claim()
{
    QDir().mkpath(QFileInfo(m_lockPath).absolutePath());
    const QByteArray path = QFile::encodeName(m_lockPath);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No lock file can be made (read-only folder): nothing to arbitrate
        // with, and refusing to start would lock the child out for good.
        qWarning().noquote() << QStringLiteral("single instance: cannot open %1: %2")
                                    .arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno)));
        g_current = this;
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by a live owner; its pid may be missing for the moment between
        // its lock and its write.
        QFile owner;
        if (owner.open(fd, QIODevice::ReadOnly))
            m_ownerPid = owner.readAll().trimmed().toLongLong();
        owner.close();
        ::close(fd);
        return false;
    }
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.constData(), static_cast<size_t>(pid.size())) != pid.size())
        qWarning().noquote() << QStringLiteral("single instance: cannot record the pid in %1").arg(m_lockPath);
    m_lockFd = fd;
    m_ownerPid = ::getpid();
    g_current = this;
    return true;
}

void SingleInstance::release()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd); // drops the lock; the file stays for the next owner
    m_lockFd = -1;
    if (g_current == this)
        g_current = nullptr;
}

} // namespace app
