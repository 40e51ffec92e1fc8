/*
 * Builds and removes a throwaway profile tree, and converts text between UTF-16 and UTF-8. The
 * constructor creates the deepest folder, which brings those above it into being, and the
 * destructor removes everything from the base down.
 */
#include "TestProfile.h"

#include <windows.h>

TestProfile::TestProfile()
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // Zero means failure, and a larger value is the size needed. Returning here leaves the base
    // empty, so the destructor removes nothing.
    if (length == 0 || length > MAX_PATH)
        return;
    m_base = std::wstring(temp, length) + L"kestrin-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
             + std::to_wstring(GetTickCount64());
    m_root = m_base + L"\\\u5f20\u4f1f";
    m_localAppData = m_root + L"\\AppData\\Local";
    m_valid = makeFolders(m_localAppData);
}

TestProfile::~TestProfile()
{
    if (!m_base.empty())
        removeTree(m_base);
}

// Tries the full path first and climbs only while the parent is missing, then creates the folders
// on the way back down.
bool TestProfile::makeFolders(const std::wstring &folder)
{
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND)
        return false;
    const size_t separator = folder.find_last_of(L"\\/");
    if (separator == std::wstring::npos || separator == 0)
        return false;
    return makeFolders(folder.substr(0, separator))
           && (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
}

void TestProfile::removeTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &entry));
        // An open search handle can keep the folder in use, so it is closed before the removal,
        // which succeeds only on an empty folder.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string toUtf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    // With an explicit length no terminator is counted: the two characters of the user name give
    // exactly six bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring fromUtf8(const std::string &text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], size);
    return out;
}
