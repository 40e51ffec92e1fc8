#include "platform/crashcapture/WinCrashHandler.h"

#include <windows.h>
#include <bcrypt.h>
#include <dbghelp.h>

#include <atomic>
#include <csignal>
#include <cwchar>

namespace platform {

namespace {

using WriteDumpFunction = BOOL(WINAPI *)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                         PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// The exception an abort() turns into, so that it is dumped like a fault;
// its code is the one the system gives a program that ended by abort().
constexpr DWORD kAbortCode = 0x40000015; // STATUS_FATAL_APP_EXIT
// Every thread with its registers, its stack and the modules; the thread
// information adds each thread's times and start address.
constexpr MINIDUMP_TYPE kDumpType = MINIDUMP_TYPE(MiniDumpNormal | MiniDumpWithThreadInfo);
constexpr size_t kIdLength = 36;

// Everything the fault path touches: set up at installation, so that a
// faulting thread needs no allocation and no lock.
struct HandlerState
{
    std::atomic<bool> claimed{false};   // an install holds or is under way
    std::atomic<bool> installed{false}; // armed: faults are handled
    WinCrashHandler::DumpCallback callback = nullptr;
    void *context = nullptr;
    unsigned timeoutMs = 20000;
    unsigned long stackGuarantee = 0;

    HANDLE watchdog = nullptr;
    DWORD watchdogId = 0;
    HANDLE requestEvent = nullptr; // a fault to dump
    HANDLE doneEvent = nullptr;    // the dump and the callback are done
    HANDLE quitEvent = nullptr;    // uninstall

    HMODULE dumpLibrary = nullptr;
    WriteDumpFunction writeDump = nullptr;
    void *reserve = nullptr;

    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
    void *vectoredHandler = nullptr;
    void (*previousAbort)(int) = SIG_DFL;

    // Two buffers so that the folder can change while a dump reads the other.
    SRWLOCK folderLock = SRWLOCK_INIT;
    wchar_t folders[2][WinCrashHandler::MaxFolderLength + 1] = {};
    std::atomic<int> folder{0};

    // The fault being handled.
    std::atomic<DWORD> crashingThread{0};
    EXCEPTION_POINTERS *pointers = nullptr;
    bool handled = false;
    wchar_t path[WinCrashHandler::MaxFolderLength + 1 + kIdLength + 5] = {};
};

HandlerState g_state;

void formatUuid(const unsigned char bytes[16], wchar_t out[kIdLength + 1])
{
    static const wchar_t digits[] = L"0123456789abcdef";
    unsigned char value[16];
    for (int i = 0; i < 16; ++i)
        value[i] = bytes[i];
    value[6] = (unsigned char)((value[6] & 0x0f) | 0x40); // version 4: random
    value[8] = (unsigned char)((value[8] & 0x3f) | 0x80); // the RFC 4122 variant
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = L'-';
        out[at++] = digits[value[i] >> 4];
        out[at++] = digits[value[i] & 0xf];
    }
    out[at] = L'\0';
}

// On the watchdog thread: the dump of the fault in g_state, then the callback.
void writeDump()
{
    // The reserve goes first: the writer needs memory and address space.
    if (g_state.reserve) {
        VirtualFree(g_state.reserve, 0, MEM_RELEASE);
        g_state.reserve = nullptr;
    }
    const wchar_t *folder = g_state.folders[g_state.folder.load()];
    unsigned char random[16] = {};
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        for (int i = 0; i < 8; ++i)
            random[i] ^= (unsigned char)(counter.QuadPart >> (8 * i));
        random[8] ^= (unsigned char)GetCurrentProcessId();
    }
    wchar_t id[kIdLength + 1];
    formatUuid(random, id);

    const size_t folderLength = std::wcslen(folder);
    std::wmemcpy(g_state.path, folder, folderLength);
    g_state.path[folderLength] = L'\\';
    std::wmemcpy(g_state.path + folderLength + 1, id, kIdLength);
    std::wmemcpy(g_state.path + folderLength + 1 + kIdLength, L".dmp", 5);

    bool written = false;
    // A new file, shared with no one while it is written; the folder's
    // permissions (the user's own profile) decide who may read it.
    const HANDLE file = CreateFileW(g_state.path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION exception{};
        exception.ThreadId = g_state.crashingThread.load();
        exception.ExceptionPointers = g_state.pointers;
        exception.ClientPointers = FALSE;
        written = g_state.writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, &exception,
                                    nullptr, nullptr)
                  != FALSE;
        written = FlushFileBuffers(file) && written;
        written = CloseHandle(file) && written;
    }
    g_state.handled = g_state.callback ? g_state.callback(folder, id, g_state.context, written) : written;
}

DWORD WINAPI watchdogMain(void *)
{
    const HANDLE waits[2] = {g_state.requestEvent, g_state.quitEvent};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
            return 0;
        writeDump();
        SetEvent(g_state.doneEvent);
    }
}

// On the faulting thread. EXCEPTION_CONTINUE_SEARCH passes the fault on;
// a handled fault does not return.
LONG handleFault(EXCEPTION_POINTERS *info, bool fromFilter)
{
    const DWORD self = GetCurrentThreadId();
    if (!g_state.installed.load() || self == g_state.watchdogId)
        return EXCEPTION_CONTINUE_SEARCH;
    DWORD expected = 0;
    if (!g_state.crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread's fault is being dumped: the process ends by it.
            // Should that one be passed on instead, this one follows it.
            WaitForSingleObject(g_state.doneEvent, g_state.timeoutMs);
            return EXCEPTION_CONTINUE_SEARCH;
        }
        // This thread's fault was dumped already (by the vectored handler,
        // or it faulted again while it was handled): pass it on.
        if (fromFilter && g_state.previousFilter)
            return g_state.previousFilter(info);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    g_state.pointers = info;
    SetEvent(g_state.requestEvent);
    const bool answered = WaitForSingleObject(g_state.doneEvent, g_state.timeoutMs) == WAIT_OBJECT_0;
    // A watchdog that hangs (say on a lock this thread holds) must not keep
    // the process alive: no answer in time ends it as a handled fault does.
    if (!answered || g_state.handled)
        TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    // The event stays set, so that threads faulting later pass theirs on too.
    if (fromFilter && g_state.previousFilter)
        return g_state.previousFilter(info);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *info)
{
    return handleFault(info, true);
}

// Called for every exception before any handler of the program: only a
// stack overflow is taken here, while the thread has the stack the system
// keeps back for it; the filter would come too late for that.
LONG CALLBACK onVectoredException(EXCEPTION_POINTERS *info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH;
    return handleFault(info, false);
}

void onAbort(int)
{
    RaiseException(kAbortCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

bool copyFolder(wchar_t *to, const wchar_t *folder)
{
    const size_t length = folder ? std::wcslen(folder) : 0;
    if (length == 0 || length > WinCrashHandler::MaxFolderLength)
        return false;
    std::wmemcpy(to, folder, length + 1);
    // The file name follows one separator.
    if (length > 1 && (to[length - 1] == L'\\' || to[length - 1] == L'/'))
        to[length - 1] = L'\0';
    return true;
}

void closeHandle(HANDLE &handle)
{
    if (handle)
        CloseHandle(handle);
    handle = nullptr;
}

void release()
{
    closeHandle(g_state.watchdog);
    closeHandle(g_state.requestEvent);
    closeHandle(g_state.doneEvent);
    closeHandle(g_state.quitEvent);
    if (g_state.reserve)
        VirtualFree(g_state.reserve, 0, MEM_RELEASE);
    g_state.reserve = nullptr;
    if (g_state.dumpLibrary)
        FreeLibrary(g_state.dumpLibrary);
    g_state.dumpLibrary = nullptr;
    g_state.writeDump = nullptr;
}

} // namespace

bool WinCrashHandler::install(const wchar_t *folder, DumpCallback callback, void *context, const Options &options)
{
    bool none = false;
    if (!g_state.claimed.compare_exchange_strong(none, true))
        return false;
    AcquireSRWLockExclusive(&g_state.folderLock);
    const bool folderFits = copyFolder(g_state.folders[0], folder);
    g_state.folder.store(0);
    ReleaseSRWLockExclusive(&g_state.folderLock);
    if (!folderFits) {
        g_state.claimed.store(false);
        return false;
    }
    g_state.callback = callback;
    g_state.context = context;
    g_state.timeoutMs = options.handlerTimeoutMs;
    g_state.stackGuarantee = options.stackGuaranteeBytes;
    g_state.crashingThread.store(0);
    g_state.handled = false;

    // The system's copy of the dump library, never one beside the program
    // or in the working folder.
    wchar_t library[MAX_PATH + 16];
    const UINT length = GetSystemDirectoryW(library, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::wmemcpy(library + length, L"\\dbghelp.dll", 13);
        g_state.dumpLibrary = LoadLibraryW(library);
    }
    if (g_state.dumpLibrary)
        g_state.writeDump = reinterpret_cast<WriteDumpFunction>(
            reinterpret_cast<void *>(GetProcAddress(g_state.dumpLibrary, "MiniDumpWriteDump")));
    g_state.requestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_state.doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_state.quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_state.writeDump || !g_state.requestEvent || !g_state.doneEvent || !g_state.quitEvent) {
        release();
        g_state.claimed.store(false);
        return false;
    }
    if (options.reservedBytes > 0)
        g_state.reserve = VirtualAlloc(nullptr, options.reservedBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    g_state.watchdog = CreateThread(nullptr, 256 * 1024, &watchdogMain, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                    &g_state.watchdogId);
    if (!g_state.watchdog) {
        release();
        g_state.claimed.store(false);
        return false;
    }
    g_state.installed.store(true);
    g_state.previousFilter = SetUnhandledExceptionFilter(&onUnhandledException);
    g_state.vectoredHandler = AddVectoredExceptionHandler(1, &onVectoredException);
    g_state.previousAbort = std::signal(SIGABRT, &onAbort);
    prepareThread();
    return true;
}

void WinCrashHandler::uninstall()
{
    if (!g_state.installed.exchange(false))
        return;
    std::signal(SIGABRT, g_state.previousAbort == SIG_ERR ? SIG_DFL : g_state.previousAbort);
    if (g_state.vectoredHandler)
        RemoveVectoredExceptionHandler(g_state.vectoredHandler);
    g_state.vectoredHandler = nullptr;
    SetUnhandledExceptionFilter(g_state.previousFilter);
    SetEvent(g_state.quitEvent);
    WaitForSingleObject(g_state.watchdog, INFINITE);
    release();
    g_state.claimed.store(false);
}

bool WinCrashHandler::isInstalled()
{
    return g_state.installed.load();
}

bool WinCrashHandler::setFolder(const wchar_t *folder)
{
    AcquireSRWLockExclusive(&g_state.folderLock);
    const int next = 1 - g_state.folder.load();
    const bool fits = copyFolder(g_state.folders[next], folder);
    if (fits)
        g_state.folder.store(next);
    ReleaseSRWLockExclusive(&g_state.folderLock);
    return fits;
}

void WinCrashHandler::prepareThread()
{
    ULONG size = g_state.stackGuarantee ? g_state.stackGuarantee : Options().stackGuaranteeBytes;
    SetThreadStackGuarantee(&size);
}

} // namespace platform
