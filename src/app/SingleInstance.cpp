#include "app/SingleInstance.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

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

QString SingleInstance::lockFailure() const
{
    return m_lockFailure;
}

qint64 SingleInstance::ownerPid() const
{
    return m_ownerPid;
}

bool SingleInstance::claim()
{
    QDir().mkpath(QFileInfo(m_lockPath).absolutePath());
    const platform::Result<platform::InstanceLock::Claim> claim = m_lock.claim(m_lockPath);
    if (!claim) {
        // No lock file can be made (read-only folder): nothing to arbitrate
        // with, and refusing to start would lock the child out for good.
        // Start-up reports the cause (lockFailure) with the other storage
        // problems.
        m_lockFailure = claim.errorText();
        g_current = this;
        return true;
    }
    m_lockFailure.clear();
    m_ownerPid = m_lock.ownerPid();
    if (*claim == platform::InstanceLock::Claim::TakenElsewhere)
        return false;
    if (*claim == platform::InstanceLock::Claim::HeldUnrecorded)
        qWarning().noquote() << QStringLiteral("single instance: cannot record the pid in %1").arg(m_lockPath);
    g_current = this;
    return true;
}

void SingleInstance::release()
{
    m_lock.release(); // the file stays for the next owner
    if (g_current == this)
        g_current = nullptr;
}

} // namespace app
