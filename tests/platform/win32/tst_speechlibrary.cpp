// The speech library loader: a stand-in library exporting by ordinal only,
// copied into a folder with a Chinese name, reaches each operation through
// its ordinal; a library lacking one, a missing file and a relative path
// are refused with their reasons.
#include "TestProfile.h"

#include "platform/speechengine/WinSpeechLibrary.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

using platform::WinSpeechLibrary;

namespace {

std::wstring besideTest(const wchar_t *name)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}

} // namespace

TEST(WinSpeechLibrary, operationsComeByOrdinalFromAChineseFolder)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    const std::wstring folder = profile.root() + L"\\\u8bed\u97f3";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring path = folder + L"\\msc.dll";
    ASSERT_TRUE(CopyFileW(besideTest(L"fakemsc.dll").c_str(), path.c_str(), FALSE));
    {
        WinSpeechLibrary library;
        ASSERT_TRUE(library.load(path)) << library.why();
        const auto &engine = library.engine();
        EXPECT_EQ(engine.login(nullptr, nullptr, "appid = x"), 101);
        EXPECT_EQ(engine.logout(), 102);
        int error = -1;
        EXPECT_STREQ(engine.sessionBegin(nullptr, "sub = iat", &error), "session-120");
        EXPECT_EQ(error, 0);
        EXPECT_EQ(engine.sessionEnd("s", "done"), 121);
        int endpoint = -1;
        int recognition = -1;
        EXPECT_EQ(engine.audioWrite("s", "abcd", 4, 2, &endpoint, &recognition), 127);
        EXPECT_STREQ(engine.resultGet("s", &recognition, 0, &error), "\xe4\xbd\xa0\xe5\xa5\xbd");
        EXPECT_EQ(recognition, 5);
        EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
    }
    // Unloaded with the loader.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

TEST(WinSpeechLibrary, refusalsSayWhy)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    WinSpeechLibrary library;
    EXPECT_FALSE(library.load(besideTest(L"fakemsc_partial.dll")));
    EXPECT_NE(library.why().find("lacks ordinal 24"), std::string::npos) << library.why();
    EXPECT_EQ(library.engine().login, nullptr);

    EXPECT_FALSE(library.load(profile.root() + L"\\msc.dll"));
    EXPECT_EQ(library.error(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(library.why().find("\xe5\xbc\xa0\xe4\xbc\x9f"), std::string::npos) << library.why(); // 张伟, in UTF-8

    EXPECT_FALSE(library.load(L"fakemsc.dll"));
    EXPECT_NE(library.why().find("not an absolute path"), std::string::npos);
}
