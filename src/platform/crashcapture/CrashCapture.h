#pragma once

#include <QString>

#include <memory>

namespace platform {

// Crash capture for the whole process. When a thread faults, the faulting
// thread hands the fault to a handler thread started in advance and waits;
// the handler thread writes a minidump named by a fresh UUID into the dump
// folder and reports the outcome to a callback. Then the fault takes its
// course and the process ends by it.
//
// At most one capture is installed per process.
class CrashCapture
{
public:
    // Runs on the handler thread after each dump attempt, while the faulting
    // thread waits. The dump is dumpFolder + "/" + dumpId + ".dmp" (local
    // 8-bit encoding); succeeded tells whether it was written completely.
    // Returning true counts the fault as handled: the process ends by its
    // signal at once. False passes it on to whatever handled the signal
    // before the capture was installed.
    using DumpCallback = bool (*)(const char *dumpFolder, const char *dumpId, void *context, bool succeeded);

    virtual ~CrashCapture() = default;

    // Dumps written from now on go into folder (absolute).
    virtual void setFolder(const QString &folder) = 0;

    // Installs the capture for this process, with the dump folder (absolute,
    // existing), and prepares the calling thread (see prepareThread()).
    // Null when a capture is installed already or the handler thread cannot
    // be started. Destroying the result uninstalls it again.
    static std::unique_ptr<CrashCapture> install(const QString &folder, DumpCallback callback, void *context);

    // Gives the calling thread what the capture needs to handle a fault that
    // exhausted the thread's stack (a stack of its own for the signal
    // handler). Threads the host starts call this first; a thread that did
    // not is still captured, except when its stack overflows. Cheap when the
    // thread is prepared already; may be called before install().
    static void prepareThread();
};

} // namespace platform
