#include "app/SingleInstance.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace app {

namespace {

SingleInstance *g_current = nullptr;

QByteArray ownerLockPath()
{
    // Lives where Qt keeps the key files of the segment and the semaphore, so
    // whatever separates those (TMPDIR) separates this too.
    return QFile::encodeName(QDir::tempPath() + QStringLiteral("/qipc_singleapp_owner.lock"));
}

} // namespace

SingleInstance::SingleInstance()
    : m_semaphore(QStringLiteral("zt_single_app_key"), 1, QSystemSemaphore::Open)
    , m_memory(QStringLiteral("SingleApp"))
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

bool SingleInstance::takeOwnerLock()
{
    const int fd = ::open(ownerLockPath().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_lockFd = -2; // no lock file possible: the segment alone decides
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

bool SingleInstance::claim()
{
    m_semaphore.acquire();
    bool otherRunning = false;
    if (m_memory.attach(QSharedMemory::ReadWrite)) {
        if (!takeOwnerLock()) {
            otherRunning = true; // the owner is alive
            m_memory.detach();
        } else {
            // Stale segment of a killed instance; our detach is the last one,
            // which removes it, and a fresh one takes its place.
            m_memory.detach();
            if (!m_memory.create(1, QSharedMemory::ReadWrite))
                m_memory.attach(QSharedMemory::ReadWrite);
        }
    } else {
        m_memory.create(1, QSharedMemory::ReadWrite);
        // An owner that has just given up its segment may hold the lock for a
        // moment longer while it exits; wait for it rather than share it.
        for (int attempt = 0; attempt < 100 && m_lockFd == -1; ++attempt) {
            if (takeOwnerLock())
                break;
            ::usleep(20 * 1000);
        }
        if (m_lockFd == -1) {
            otherRunning = true;
            m_memory.detach();
        }
    }
    m_semaphore.release(1);

    m_owner = !otherRunning;
    if (m_owner)
        g_current = this;
    return m_owner;
}

void SingleInstance::release()
{
    if (m_memory.isAttached())
        m_memory.detach();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    m_lockFd = -1;
    if (g_current == this)
        g_current = nullptr;
    m_owner = false;
}

} // namespace app
