#pragma once

#include <QSharedMemory>
#include <QSystemSemaphore>

#include <memory>

namespace app {

// Keeps a second copy of the program from running. The claim is a one-byte
// shared-memory segment "SingleApp", tested and created under the system
// semaphore "zt_single_app_key" so two starts at the same moment agree.
//
// A System V segment outlives a process killed with SIGKILL, so on its own it
// would lock out every later start after a crash. The owner therefore also
// holds an advisory lock on a file beside Qt's IPC key files; the kernel drops
// that lock when the owner dies, and a segment whose lock is free is stale and
// is replaced.
class SingleInstance final
{
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    SingleInstance();
    ~SingleInstance();

    // True when this process now holds the claim; false when another live
    // instance holds it.
    bool claim();

    // Gives the claim up before teardown (used before a relaunch, so the new
    // process does not find this one still running).
    void release();

    // Process-wide access for the relaunch; null when no claim was made.
    static SingleInstance *current();

private:
    bool takeOwnerLock();

    QSystemSemaphore m_semaphore;
    QSharedMemory m_memory;
    int m_lockFd = -1; // -1 none, -2 no lock file could be made
    bool m_owner = false;
};

} // namespace app
