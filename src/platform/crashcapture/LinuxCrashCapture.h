#pragma once

#include "platform/crashcapture/CrashCapture.h"

#include <QByteArray>

#include <mutex>
#include <pthread.h>

namespace platform {

// Linux: handlers for the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP) running on an alternate signal stack, and a handler
// thread that waits on a pipe. The faulting thread copies its signal
// information and registers, wakes the handler thread and waits for its
// answer (at most HandlerTimeoutMs). The handler thread stops every other
// thread with a signal of its own (stopSignal()): each one saves its registers
// and waits in the signal handler, so that threads running on a processor
// are dumped as well as waiting ones. Then the handler thread writes the
// minidump, lets the stopped threads go on and calls the callback. Last,
// the faulting thread puts back the handlers that were there before (or the
// default ones when the callback counted the fault as handled) and lets the
// signal take the process down.
class LinuxCrashCapture final : public CrashCapture
{
    Q_DISABLE_COPY_MOVE(LinuxCrashCapture)

public:
    // How long a faulting thread waits for the dump and the callback before
    // it ends the process all the same (a handler thread that hangs, say on
    // a lock the faulting thread holds, must not keep the process alive).
    static constexpr int DefaultHandlerTimeoutMs = 20000;
    static void setHandlerTimeoutMs(int milliseconds);

    // The real-time signal that stops a thread for the dump. Its handler is
    // installed when a dump begins, not before; threads that block it are
    // not waited for.
    static int stopSignal();

    LinuxCrashCapture(DumpCallback callback, void *context);
    ~LinuxCrashCapture() override;

    // Reserves the descriptors, starts the handler thread and installs the
    // signal handlers.
    bool start(const QString &folder, const Options &options);
    void setFolder(const QString &folder) override;

private:
    static void *threadMain(void *self);
    static void releaseReserve();
    void serve();
    void writeDump();

    DumpCallback m_callback;
    void *m_context;
    pthread_t m_thread{};
    bool m_started = false;
    std::mutex m_folderLock;
};

} // namespace platform
