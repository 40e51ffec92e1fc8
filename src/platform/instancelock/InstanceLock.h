#pragma once

#include "platform/Result.h"

#include <QString>
#include <QtGlobal>

namespace platform {

// An exclusive advisory lock on a file that names the process holding it.
// The system drops the lock when its holder ends in any way, a kill
// included, so a crashed holder never locks out the next one. The holder
// writes its process id into the file, so a process that finds the lock
// taken can tell who has it.
class InstanceLock final
{
    Q_DISABLE_COPY_MOVE(InstanceLock)

public:
    enum class Claim {
        Held,             // this process holds the lock and its id is recorded
        HeldUnrecorded,   // this process holds the lock; its id could not be written
        TakenElsewhere,   // another live process holds it (see ownerPid())
    };

    InstanceLock() = default;
    ~InstanceLock();

    // Opens path (creating the file, not its folder) and takes the lock
    // without waiting. A failure, with the reason, when the file cannot be
    // opened, or when this system has no such lock.
    Result<Claim> claim(const QString &path);

    // Drops the lock; the file stays for the next holder.
    void release();

    // The holder's process id: this process's while it holds the lock, the
    // other's as it wrote it when taken elsewhere, 0 when unknown (the other
    // may be between its lock and its write).
    qint64 ownerPid() const { return m_ownerPid; }

private:
    int m_handle = -1;
    qint64 m_ownerPid = 0;
};

} // namespace platform
