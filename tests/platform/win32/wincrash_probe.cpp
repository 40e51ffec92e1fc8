// The program the crash handler test makes fault. It installs the handler
// with the dump folder %LOCALAPPDATA%\Kestrin\crashs, starts three threads
// that wait, prints their ids and the faulting thread's, and faults as its
// argument says:
//   access    writes through a null pointer on the main thread
//   thread    the same on a thread of its own
//   stack     overflows the main thread's stack
//   abort     calls abort()
//   passon    like access, with a filter of its own installed before the
//             handler and a callback that passes the fault on to it
//   hang      like access, with a callback that never returns (the fault
//             ends the process after the handler's timeout, 1.5 s here)
// The callback prints "dump <id> <1|0>". Exit codes: the fault's code, or
// 77 from the program's own filter.
#include "platform/crashcapture/WinCrashHandler.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool g_passOn = false;
bool g_hang = false;
HANDLE g_never = nullptr;

void say(const std::string &line)
{
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

bool onDump(const wchar_t *folder, const wchar_t *id, void *, bool succeeded)
{
    say("dump " + utf8(id) + " " + (succeeded ? "1" : "0") + " " + utf8(folder));
    if (g_hang)
        Sleep(INFINITE);
    return !g_passOn;
}

LONG WINAPI ownFilter(EXCEPTION_POINTERS *)
{
    say("own filter");
    TerminateProcess(GetCurrentProcess(), 77);
    return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI waiter(void *)
{
    platform::WinCrashHandler::prepareThread();
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

void fault()
{
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

DWORD WINAPI faulter(void *)
{
    platform::WinCrashHandler::prepareThread();
    say("faulting " + std::to_string(GetCurrentThreadId()));
    fault();
    return 0;
}

// Deep enough to run out of any stack, and not a tail call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    const std::wstring kind = argv[1];
    wchar_t local[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", local, 32768);
    if (length == 0 || length >= 32768)
        return 3;
    const std::wstring folder = std::wstring(local) + L"\\Kestrin\\crashs";
    CreateDirectoryW((std::wstring(local) + L"\\Kestrin").c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);

    g_passOn = kind == L"passon";
    if (g_passOn)
        SetUnhandledExceptionFilter(&ownFilter);
    g_hang = kind == L"hang";
    platform::WinCrashHandler::Options options;
    if (g_hang)
        options.handlerTimeoutMs = 1500;
    if (!platform::WinCrashHandler::install(folder.c_str(), &onDump, nullptr, options))
        return 4;
    // A second install is refused while the first one holds.
    if (platform::WinCrashHandler::install(folder.c_str(), &onDump, nullptr))
        return 5;

    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string threads = "threads " + std::to_string(GetCurrentThreadId());
    for (int i = 0; i < 3; ++i) {
        DWORD id = 0;
        CloseHandle(CreateThread(nullptr, 0, &waiter, nullptr, 0, &id));
        threads += " " + std::to_string(id);
    }
    say(threads);

    if (kind == L"thread") {
        const HANDLE thread = CreateThread(nullptr, 0, &faulter, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        return 6;
    }
    say("faulting " + std::to_string(GetCurrentThreadId()));
    if (kind == L"access" || kind == L"passon" || kind == L"hang")
        fault();
    else if (kind == L"stack")
        return recurse(0);
    else if (kind == L"abort")
        std::abort();
    return 7;
}
