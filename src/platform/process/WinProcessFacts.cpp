// Windows implementation of ProcessFacts.h over the Win32 functions (their
// wide-character forms) and the C runtime's descriptors.
#include "platform/process/ProcessFacts.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <io.h>

namespace platform {

namespace {

std::string toUtf8(const wchar_t *text, size_t length)
{
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), &out[0], size, nullptr, nullptr);
    return out;
}

// Blocks at least this large get address space of their own from the
// system heap (its virtual memory threshold, fixed by the system), which is
// returned as soon as they are freed.
constexpr std::size_t kHeapDirectBlockBytes = sizeof(void *) == 8 ? 1016 * 1024 : 508 * 1024;

} // namespace

std::int64_t openDescriptorLimit()
{
    // Handles have no per-process limit to speak of; the C runtime's stdio
    // streams do.
    const int streams = _getmaxstdio();
    return streams > 0 ? std::int64_t(streams) : 0;
}

bool runsPrivileged()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)
                          && elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

std::size_t currentThreadStackSize()
{
    // The whole reservation the stack grows in, from its allocation base up
    // to the top of the region that holds the current frame.
    MEMORY_BASIC_INFORMATION region{};
    const volatile char here = 0;
    if (VirtualQuery(const_cast<const char *>(&here), &region, sizeof region) != sizeof region)
        return 0;
    const auto top = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    const auto base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    return top > base ? std::size_t(top - base) : 0;
}

bool mapLargeBlocksFrom(std::size_t bytes)
{
    // Nothing to set: the system heap already does so from its threshold.
    return bytes >= kHeapDirectBlockBytes;
}

std::vector<std::pair<std::string, std::string>>
takeEnvironmentVariables(const std::function<bool(const std::string &name)> &matches)
{
    std::vector<std::pair<std::string, std::string>> taken;
    std::vector<std::wstring> names;
    wchar_t *block = GetEnvironmentStringsW();
    if (!block)
        return taken;
    for (const wchar_t *entry = block; *entry; entry += std::wcslen(entry) + 1) {
        // Names of the per-drive folders start with '=' ("=C:=C:\...").
        const wchar_t *equals = std::wcschr(entry + 1, L'=');
        if (!equals)
            continue;
        std::string name = toUtf8(entry, size_t(equals - entry));
        if (!matches(name))
            continue;
        taken.emplace_back(std::move(name), toUtf8(equals + 1, std::wcslen(equals + 1)));
        names.emplace_back(entry, size_t(equals - entry));
    }
    FreeEnvironmentStringsW(block);
    for (const std::wstring &name : names) {
        // The C runtime keeps a copy of its own for getenv: both go.
        _wputenv_s(name.c_str(), L"");
        SetEnvironmentVariableW(name.c_str(), nullptr);
    }
    return taken;
}

bool writeAll(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const unsigned chunk = length > 0x40000000u ? 0x40000000u : unsigned(length);
        const int written = _write(fd, data, chunk);
        if (written <= 0)
            return false;
        data += written;
        length -= std::size_t(written);
    }
    return true;
}

void writeStandardError(const char *data, std::size_t length)
{
    // Straight to the handle: no C runtime lock, so a crash handler can use it.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE)
        return;
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x40000000u ? 0x40000000u : DWORD(length);
        if (!WriteFile(error, data, chunk, &written, nullptr) || written == 0)
            return;  // nowhere to report a broken standard error
        data += written;
        length -= written;
    }
}

} // namespace platform
