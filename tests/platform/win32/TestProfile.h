#pragma once

#include <string>

// A user profile folder whose user name is Chinese (张伟), made under the
// temporary folder for one test and removed with everything in it after
// it, so that every path the layers get holds characters outside any
// 8-bit code page.
class TestProfile
{
public:
    TestProfile();
    ~TestProfile();
    TestProfile(const TestProfile &) = delete;
    TestProfile &operator=(const TestProfile &) = delete;

    bool isValid() const { return m_valid; }
    // ...\张伟
    const std::wstring &root() const { return m_root; }
    // ...\张伟\AppData\Local, as LOCALAPPDATA names it.
    const std::wstring &localAppData() const { return m_localAppData; }

    // Creates folder and every missing folder above it.
    static bool makeFolders(const std::wstring &folder);
    static void removeTree(const std::wstring &folder);

private:
    std::wstring m_base;
    std::wstring m_root;
    std::wstring m_localAppData;
    bool m_valid = false;
};

std::string toUtf8(const std::wstring &text);
std::wstring fromUtf8(const std::string &text);
