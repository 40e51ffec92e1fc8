#pragma once

#include <cstddef>

namespace platform {

// Crash capture for a Windows process, without Qt (the CrashCapture
// interface is a thin adapter over it). A fault that no handler of the
// program takes reaches the unhandled-exception filter; a stack overflow is
// taken earlier by a vectored handler, while the overflowing thread still
// has the stack the system keeps back for it. Either way the faulting thread
// hands the fault to a watchdog thread started at installation and waits.
// The watchdog writes a minidump of the whole process, every thread with
// its registers and stack, with the system's MiniDumpWriteDump (which
// suspends the other threads while it writes), into the dump folder under
// a fresh UUID, and reports the outcome to a callback. Then the faulting
// thread ends the process with the fault's code, or passes the fault on.
//
// What the dump needs is held from installation on: the watchdog thread,
// the dump library (dbghelp.dll from the system folder, loaded then), and a
// block of memory that is given back just before the dump is written, so a
// process that ran out of memory or address space is still dumped.
//
// At most one handler is installed per process. Paths are wide-character
// text; the functions are safe from any thread.
class WinCrashHandler
{
public:
    // Runs on the watchdog thread after the dump attempt, while the faulting
    // thread waits. The dump is dumpFolder + L"\\" + dumpId + L".dmp";
    // succeeded tells whether it was written completely. True counts the
    // fault as handled: the process ends at once with the fault's code as
    // its exit code. False passes it on to the filter that was installed
    // before (or to the system's handling).
    using DumpCallback = bool (*)(const wchar_t *dumpFolder, const wchar_t *dumpId, void *context, bool succeeded);

    struct Options
    {
        // Memory held from installation on and freed for the dump writer.
        std::size_t reservedBytes = 4 * 1024 * 1024;
        // How long a faulting thread waits for the dump and the callback
        // before it ends the process all the same.
        unsigned handlerTimeoutMs = 20000;
        // Stack every prepared thread keeps back for the fault handling when
        // it overflows its stack.
        unsigned long stackGuaranteeBytes = 32 * 1024;
    };

    // Longest dump folder, in characters.
    static constexpr std::size_t MaxFolderLength = 1024;

    // Installs the handler with the dump folder (absolute, existing) and
    // prepares the calling thread. False when one is installed already, the
    // folder is too long, or the watchdog thread or the dump library cannot
    // be had.
    static bool install(const wchar_t *folder, DumpCallback callback, void *context, const Options &options);
    static bool install(const wchar_t *folder, DumpCallback callback, void *context)
    {
        return install(folder, callback, context, Options());
    }
    // Puts back the filters from before and ends the watchdog thread.
    static void uninstall();
    static bool isInstalled();

    // Dumps written from now on go into folder; false (the folder stays as
    // it was) when it is too long.
    static bool setFolder(const wchar_t *folder);

    // Keeps stack back on the calling thread for the handling of its own
    // stack overflow. Threads that did not call it are still captured, with
    // what the system keeps back by itself.
    static void prepareThread();
};

} // namespace platform
