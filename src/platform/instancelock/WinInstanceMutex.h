#pragma once

#include <string>

namespace platform {

// Windows: the instance lock as a named mutex of the user's session, named
// after the user and the lock file's full path (case folded, as the file
// system compares names), so the same data folder has the same lock for
// every copy of the program the user starts, and another user's copies
// neither share nor block it. The system destroys the mutex with the last
// handle to it, at the latest when its holder ends in any way. The holder
// also writes its process id into the lock file, so a process that finds
// the lock taken can tell who has it. No Qt: InstanceLock is a thin adapter.
class WinInstanceMutex
{
public:
    enum class Claim {
        Held,           // this process holds the lock and its id is recorded
        HeldUnrecorded, // this process holds the lock; its id could not be written
        TakenElsewhere, // another holder has it (see ownerPid())
        Failed,         // see error()
    };

    WinInstanceMutex() = default;
    ~WinInstanceMutex();
    WinInstanceMutex(const WinInstanceMutex &) = delete;
    WinInstanceMutex &operator=(const WinInstanceMutex &) = delete;

    // Takes the lock for path (the file is created, not its folder) without
    // waiting.
    Claim claim(const std::wstring &path);
    // Drops the lock; the file stays for the next holder.
    void release();

    // This process's id while it holds the lock, the holder's as it wrote
    // it when taken elsewhere, 0 when unknown.
    unsigned long ownerPid() const { return m_ownerPid; }
    // The system error code of the last Failed claim.
    unsigned long error() const { return m_error; }

    // The mutex's name for path: "Local\Kestrin-Instance-<user SID>-<hash>";
    // empty when the user or the full path cannot be told.
    static std::wstring mutexName(const std::wstring &path);

private:
    void *m_mutex = nullptr;
    void *m_file = nullptr;
    unsigned long m_ownerPid = 0;
    unsigned long m_error = 0;
};

} // namespace platform
