// The instance lock as a named mutex: held by one claim at a time for the
// same file, whatever the case of its path, in this process or another,
// and free again once its holder is gone, killed included.
#include "TestProfile.h"

#include "platform/instancelock/WinInstanceMutex.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>

using platform::WinInstanceMutex;
using Claim = WinInstanceMutex::Claim;

namespace {

// A holder process with pipes for its standard input and output.
struct Holder
{
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;  // ours: closing it lets the holder end
    HANDLE output = nullptr; // ours: what the holder says
    std::string said;

    // Starts the holder and returns once it has printed its first line, so the caller can count on
    // the holder having made its claim. The line is kept in said without its newline.
    bool start(const std::wstring &path)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        if (!CreatePipe(&childInput, &input, &inherit, 0) || !CreatePipe(&output, &childOutput, &inherit, 0))
            return false;
        // CreatePipe made both ends inheritable. If the holder inherited our end of its input,
        // closing ours would not end that input, because its own copy would keep the pipe open.
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = L"wininstance_holder.exe \"" + path + L"\"";
        const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                            &startup, &process);
        // The holder has its own copies. Were ours to stay open, the read below would not end if
        // the holder died before printing a line.
        CloseHandle(childInput);
        CloseHandle(childOutput);
        if (!started)
            return false;
        // One line, then the holder waits.
        char byte;
        DWORD got = 0;
        // Reading single bytes stops exactly at the newline; asking for more could block, since
        // the holder stays alive without writing again.
        while (ReadFile(output, &byte, 1, &got, nullptr) && got == 1 && byte != '\n')
            said.push_back(byte);
        return true;
    }

    // TerminateProcess only begins the ending. The wait lets the system close the holder's
    // handles, so a claim made right afterwards finds the lock free.
    void kill()
    {
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, 30000);
    }

    // The input is closed first, since that is what lets a waiting holder end; waiting before it
    // would use up the 30 s. After kill() the wait returns at once. The null checks cover a start
    // that failed halfway.
    ~Holder()
    {
        if (input)
            CloseHandle(input);
        if (process.hProcess) {
            WaitForSingleObject(process.hProcess, 30000);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        if (output)
            CloseHandle(output);
    }
};

std::wstring upper(std::wstring text)
{
    for (wchar_t &unit : text)
        unit = wchar_t(std::towupper(unit));
    return text;
}

} // namespace

TEST(WinInstanceMutex, oneHolderPerFileWhateverTheCase)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    // The character outside ASCII checks that such a name goes through the mutex name and the file
    // alike.
    const std::wstring path = profile.localAppData() + L"\\\u9501.lock";
    WinInstanceMutex first;
    ASSERT_EQ(first.claim(path), Claim::Held);
    EXPECT_EQ(first.ownerPid(), GetCurrentProcessId());

    WinInstanceMutex second;
    EXPECT_EQ(second.claim(upper(path)), Claim::TakenElsewhere);
    // A refused claim still learns the owner. Here that is this very process, as the lock belongs
    // to the first object and not to the process as a whole.
    EXPECT_EQ(second.ownerPid(), GetCurrentProcessId());
    // Another file is another lock.
    WinInstanceMutex other;
    EXPECT_EQ(other.claim(path + L"2"), Claim::Held);

    first.release();
    // An object whose claim was refused can simply try again, here with the path in its other
    // case.
    EXPECT_EQ(second.claim(path), Claim::Held);
    EXPECT_NE(WinInstanceMutex::mutexName(path), WinInstanceMutex::mutexName(path + L"2"));
    EXPECT_EQ(WinInstanceMutex::mutexName(path), WinInstanceMutex::mutexName(upper(path)));
}

TEST(WinInstanceMutex, anotherProcessHoldsItUntilItIsKilled)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    const std::wstring path = profile.localAppData() + L"\\instance.lock";
    Holder holder;
    ASSERT_TRUE(holder.start(path));
    // For a process id of 1234 the line is "held 1234". This confirms that the holder has the lock
    // before the test tries for it.
    ASSERT_EQ(holder.said, "held " + std::to_string(holder.process.dwProcessId));

    WinInstanceMutex lock;
    EXPECT_EQ(lock.claim(path), Claim::TakenElsewhere);
    EXPECT_EQ(lock.ownerPid(), holder.process.dwProcessId);
    holder.kill();
    // The killed holder never released anything, yet the claim succeeds, and the owner read before
    // must give way to the new one.
    EXPECT_EQ(lock.claim(path), Claim::Held);
    EXPECT_EQ(lock.ownerPid(), GetCurrentProcessId());
}

TEST(WinInstanceMutex, aFileThatCannotBeMadeFails)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    WinInstanceMutex lock;
    // The folder does not exist, so no lock file can be made. That must be told apart from a lock
    // held by someone else.
    EXPECT_EQ(lock.claim(profile.root() + L"\\missing folder\\instance.lock"), Claim::Failed);
    EXPECT_EQ(lock.error(), DWORD(ERROR_PATH_NOT_FOUND));
}
