/*
 * Checks helpers that ask or change facts of the running process, comparing their answers with
 * what the system and the C runtime say. The stack size is asked from inside a thread made for it,
 * and the answer comes back through the thread's parameter. The file and environment tests set
 * something up, call the helper and then read the result back by another route. The environment is
 * shared by the whole process, so these tests use variable names of their own.
 */
#include "TestProfile.h"

#include "platform/process/ProcessFacts.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <io.h>
#include <iterator>
#include <sys/stat.h>

using namespace platform;

namespace {

DWORD WINAPI reportStackSize(void *result)
{
    *static_cast<std::size_t *>(result) = currentThreadStackSize();
    return 0;
}

} // namespace

TEST(ProcessFacts, threadStackSizeIsTheThreadsReservation)
{
    // Sizes above the megabyte Wine gives every thread at least.
    for (const std::size_t reserved : {std::size_t(4 * 1024 * 1024), std::size_t(16 * 1024 * 1024)}) {
        std::size_t reported = 0;
        // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would set the memory committed at the
        // start, not the reservation being measured.
        const HANDLE thread = CreateThread(nullptr, reserved, &reportStackSize, &reported,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        ASSERT_NE(thread, nullptr);
        // The thread writes into a local variable here, so it must have ended before the value is
        // read or goes out of scope.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        // The system rounds the reservation up to its allocation granularity.
        EXPECT_GE(reported, reserved);
        EXPECT_LE(reported, reserved + 64 * 1024);
    }
}

TEST(ProcessFacts, writeAllWritesEverythingToAFileInAChineseProfile)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    const std::wstring path = profile.localAppData() + L"\\\u65e5\u5fd7.txt";
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    // The odd 17 bytes make 3145745 in all, so writing in round pieces leaves a short last one.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. Line ends
    // are among them, so any text translation would show.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    EXPECT_TRUE(writeAll(fd, data.data(), data.size()));
    _close(fd);
    std::ifstream in(path.c_str(), std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);
    // A descriptor that is not open fails.
    EXPECT_FALSE(writeAll(fd, "x", 1));
}

TEST(ProcessFacts, takenVariablesAreGoneFromTheSystemAndTheRuntime)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRIN_TAKE_ONE", L"\u5bc6\u7801"));
    // _wputenv_s sets the runtime's copy and the system's, while the call above sets only the
    // system's. Taking has to find both kinds.
    ASSERT_EQ(_wputenv_s(L"KESTRIN_TAKE_TWO", L"two"), 0);
    ASSERT_EQ(_wputenv_s(L"KESTRIN_KEEP", L"kept"), 0);
    const auto taken = takeEnvironmentVariables([](const std::string &name) { return name.rfind("KESTRIN_TAKE_", 0) == 0; });
    ASSERT_EQ(taken.size(), 2u);
    bool sawOne = false;
    for (const auto &[name, value] : taken) {
        if (name == "KESTRIN_TAKE_ONE") {
            sawOne = true;
            EXPECT_EQ(value, "\xe5\xaf\x86\xe7\xa0\x81"); // UTF-8
        }
    }
    EXPECT_TRUE(sawOne);
    // With no buffer the call gives the size needed, at least 1 for a variable that exists, so 0
    // means it is gone.
    EXPECT_EQ(GetEnvironmentVariableW(L"KESTRIN_TAKE_ONE", nullptr, 0), 0u);
    EXPECT_EQ(GetEnvironmentVariableW(L"KESTRIN_TAKE_TWO", nullptr, 0), 0u);
    EXPECT_EQ(std::getenv("KESTRIN_TAKE_TWO"), nullptr);
    EXPECT_STREQ(std::getenv("KESTRIN_KEEP"), "kept");
}

TEST(ProcessFacts, plainFacts)
{
    EXPECT_GT(openDescriptorLimit(), 0);
    // The system heap gives blocks of a megabyte address space of their own.
    EXPECT_TRUE(mapLargeBlocksFrom(1024 * 1024));
    EXPECT_FALSE(mapLargeBlocksFrom(4096));
    runsPrivileged(); // answers without a failure either way
    writeStandardError("", 0);
}
