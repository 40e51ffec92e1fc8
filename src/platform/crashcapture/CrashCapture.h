#pragma once

#include <QString>

#include <memory>

namespace platform {

// Crash capture for the whole process. When a thread faults, the faulting
// thread hands the fault to a handler thread started in advance and waits;
// the handler thread stops the other threads, writes a minidump named by a
// fresh UUID into the dump folder (every thread with its registers and
// stack), lets the other threads go on and reports the outcome to a
// callback. Then the fault takes its course and the process ends by it.
//
// What the dump needs is held from installation on: an open descriptor of
// the dump folder and a few spare descriptors released for the dump, so a
// process that has used up its descriptors is still dumped.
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

    struct Options
    {
        // Spare descriptors held from installation on and released when a
        // dump is written; they also leave room for the callback's alert.
        int reservedDescriptors = 16;
        // How long the dump waits for the other threads to stop and save
        // their registers. A thread that does not answer in time (one that
        // blocks signals, say) is dumped with what /proc tells about it.
        int threadStopTimeoutMs = 100;
    };

    virtual ~CrashCapture() = default;

    // Dumps written from now on go into folder (absolute).
    virtual void setFolder(const QString &folder) = 0;

    // Installs the capture for this process, with the dump folder (absolute,
    // existing), and prepares the calling thread (see prepareThread()).
    // Null when a capture is installed already or the handler thread cannot
    // be started. Destroying the result uninstalls it again.
    static std::unique_ptr<CrashCapture> install(const QString &folder, DumpCallback callback, void *context,
                                                 const Options &options);
    static std::unique_ptr<CrashCapture> install(const QString &folder, DumpCallback callback, void *context)
    {
        return install(folder, callback, context, Options());
    }

    // Gives the calling thread what the capture needs to handle a fault that
    // exhausted the thread's stack (a stack of its own for the signal
    // handler, released when the thread ends). Programs that link the
    // thread-start hook (ThreadStartHook.cpp) get this for every thread
    // before it runs; without the hook a thread that did not call it is
    // still captured, except when its stack overflows. Cheap when the
    // thread is prepared already; may be called before install().
    static void prepareThread();
};

} // namespace platform
