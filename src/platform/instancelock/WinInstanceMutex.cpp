#include "platform/instancelock/WinInstanceMutex.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::wstring userSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    std::wstring text;
    wchar_t *sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// FNV-1a over the UTF-16 units of the folded path.
std::uint64_t hashOf(const std::wstring &text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : text) {
        hash ^= std::uint64_t(std::uint16_t(unit));
        hash *= 1099511628211ull;
    }
    return hash;
}

// The holder's id as it wrote it: decimal digits and a line feed.
unsigned long readOwner(HANDLE file)
{
    char text[32] = {};
    DWORD got = 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !ReadFile(file, text, sizeof text - 1, &got, nullptr))
        return 0;
    text[got] = '\0';
    return std::strtoul(text, nullptr, 10);
}

HANDLE openLockFile(const std::wstring &path)
{
    // Shared with every other copy, which reads the holder's id from it.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

WinInstanceMutex::~WinInstanceMutex()
{
    release();
}

std::wstring WinInstanceMutex::mutexName(const std::wstring &path)
{
    const std::wstring sid = userSid();
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (sid.empty() || length == 0)
        return std::wstring();
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    if (written == 0 || written >= length)
        return std::wstring();
    full.resize(written);
    for (wchar_t &unit : full) {
        if (unit == L'/')
            unit = L'\\';
    }
    CharUpperBuffW(&full[0], DWORD(full.size()));
    wchar_t hash[17];
    std::swprintf(hash, 17, L"%016llx", static_cast<unsigned long long>(hashOf(full)));
    return L"Local\\Kestrin-Instance-" + sid + L"-" + hash;
}

WinInstanceMutex::Claim WinInstanceMutex::claim(const std::wstring &path)
{
    release();
    m_ownerPid = 0;
    m_error = 0;
    const std::wstring name = mutexName(path);
    if (name.empty()) {
        m_error = GetLastError() ? GetLastError() : ERROR_INVALID_NAME;
        return Claim::Failed;
    }
    const HANDLE file = openLockFile(path);
    if (file == INVALID_HANDLE_VALUE) {
        m_error = GetLastError();
        return Claim::Failed;
    }
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD created = GetLastError();
    if (!mutex) {
        m_error = created;
        CloseHandle(file);
        return Claim::Failed;
    }
    if (created == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        m_ownerPid = readOwner(file);
        CloseHandle(file);
        return Claim::TakenElsewhere;
    }
    m_mutex = mutex;
    m_file = file;
    m_ownerPid = GetCurrentProcessId();
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%lu\n", m_ownerPid);
    LARGE_INTEGER start{};
    DWORD written = 0;
    const bool recorded = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file)
                          && WriteFile(file, text, DWORD(length), &written, nullptr) && written == DWORD(length)
                          && FlushFileBuffers(file);
    return recorded ? Claim::Held : Claim::HeldUnrecorded;
}

void WinInstanceMutex::release()
{
    if (m_mutex)
        CloseHandle(m_mutex);
    if (m_file)
        CloseHandle(m_file);
    m_mutex = nullptr;
    m_file = nullptr;
}

} // namespace platform
