#pragma once

#include "platform/instancelock/InstanceLock.h"

#include <QString>
#include <QtGlobal>

namespace app {

// Keeps a second copy of the program from running on the same data. The
// claim is an exclusive advisory lock on "SingleApp.lock" in the user's
// Kestrin folder (beside the flags file, the parent of both data folders), so
// it is keyed to the user and the data location and not to $TMPDIR. The
// kernel drops the lock when the owner ends in any way, a SIGKILL included,
// so a crashed copy never locks out the next start. The owner writes its
// process id into the file for the "already running" notice of a second
// start.
//
// The claim is made before anything is written to the data folder, so a
// second start leaves the running copy's log and files untouched.
class SingleInstance final
{
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    // kestrinRoot: the folder that holds the lock file; created when missing.
    explicit SingleInstance(const QString &kestrinRoot);
    ~SingleInstance();

    // True when this process now holds the claim; false when another live
    // copy holds it (ownerPid() then tells which, when it could be read).
    bool claim();

    // Gives the claim up before teardown (used before a relaunch, so the new
    // process does not find this one still running).
    void release();

    // The process id the owner wrote, 0 when unknown.
    qint64 ownerPid() const;

    QString lockPath() const;

    // Why the last claim could make no lock file (a read-only folder; the
    // claim then succeeds, as there is nothing to arbitrate with); empty
    // when it could.
    QString lockFailure() const;

    // Process-wide access for the relaunch; null when no claim was made.
    static SingleInstance *current();

private:
    QString m_lockPath;
    platform::InstanceLock m_lock;
    qint64 m_ownerPid = 0;
    QString m_lockFailure;
};

} // namespace app
