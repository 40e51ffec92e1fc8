// The crash handler in a real fault: wincrash_probe faults in each way it
// knows, with LOCALAPPDATA in a profile whose user name is Chinese; the
// test checks its exit code and the dump it left, read as the format's
// documentation lays it out. With KESTRIN_WINCRASH_KEEP set, each dump is
// also copied there as <kind>.dmp, beside <kind>.txt with what the probe
// said, for the Linux build's readers (tst_windowsdumps).
#include "TestProfile.h"

#include "platform/crashcapture/MinidumpFormat.h"
#include "platform/crashcapture/WinCrashHandler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <set>
#include <sstream>
#include <vector>

namespace md = platform::minidump;

namespace {

// What one run of the probe left behind. The exit code stays 0 if the probe never started, which
// matches none of the codes the tests expect.
struct ProbeRun
{
    DWORD exitCode = 0;
    std::string output;
};

// Builds a copy of this process's environment block with one variable replaced. A block is a row
// of NAME=value strings, each ended by a null, with one more null after the last: "A=1\0B=2\0\0".
std::wstring environmentWith(const std::wstring &name, const std::wstring &value)
{
    std::wstring block;
    wchar_t *current = GetEnvironmentStringsW();
    // Each step skips one string and its null; the empty string at the end of the block stops the
    // loop.
    for (const wchar_t *entry = current; *entry; entry += wcslen(entry) + 1) {
        // The comparison takes in the equals sign, so replacing LOCALAPPDATA would not drop a
        // variable named LOCALAPPDATA2. Case is ignored because Windows ignores it in variable
        // names.
        if (_wcsnicmp(entry, (name + L"=").c_str(), name.size() + 1) != 0)
            block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
    block.append(name + L"=" + value).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Runs the probe with the given fault kind and the profile's LOCALAPPDATA, waits for its end and
// collects its output through a file. It returns a value, so it reports trouble with ADD_FAILURE:
// gtest's fatal assertions need a void function.
ProbeRun runProbe(const std::wstring &kind, const TestProfile &profile)
{
    ProbeRun run;
    wchar_t probeName[MAX_PATH] = L"wincrash_probe.exe";
    GetEnvironmentVariableW(L"KESTRIN_WINCRASH_PROBE", probeName, MAX_PATH);
    const std::wstring outputPath = profile.root() + L"\\probe-output.txt";
    // The TRUE makes the file handle inheritable; without it the probe could not write through the
    // handle it is given.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return run;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    // Both streams use one handle and so share one file position: their text follows on instead of
    // overwriting.
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets a modifiable string and not a
    // literal.
    std::wstring command = L"\"" + std::wstring(probeName) + L"\" " + kind;
    std::wstring environment = environmentWith(L"LOCALAPPDATA", profile.localAppData());
    // The environment block is UTF-16, and without CREATE_UNICODE_ENVIRONMENT it would be read as
    // ANSI text.
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        &environment[0], nullptr, &startup, &process);
    // The probe has its own inherited copy by now. Closing ours before the check covers the
    // failure path too.
    CloseHandle(output);
    if (!started) {
        ADD_FAILURE() << "the probe did not start: " << GetLastError();
        return run;
    }
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        ADD_FAILURE() << "the probe did not end";
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::ifstream in(outputPath.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

// What follows key on the first line that starts with it.
std::string restOf(const std::string &output, const std::string &key)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The file was read in binary mode, so a line ending of \r\n leaves its \r here, which
        // would otherwise become part of the last word or path.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The space belongs to the match, so the key "dump" does not find a line starting with
        // "dumped". For "dump abc 1 C:\x" the result is "abc 1 C:\x"; with no such line it is
        // empty.
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            return line.substr(key.size() + 1);
    }
    return {};
}

// The words of that rest.
std::vector<std::string> lineOf(const std::string &output, const std::string &key)
{
    // Splitting at white space would break up a folder name with a space in it, so the folder is
    // taken from restOf instead.
    std::istringstream words(restOf(output, key));
    std::vector<std::string> out;
    std::string word;
    while (words >> word)
        out.push_back(word);
    return out;
}

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<char> readFile(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies a T out of the file if it lies wholly inside. With 100 bytes and offset 98, only 2
// remain, so a 4-byte value is refused. The copy goes through memcpy because the offset need not
// be aligned for T.
template<typename T>
bool readAt(const std::vector<char> &file, uint64_t offset, T *out)
{
    // The offset is compared first, so the subtraction after it cannot wrap below zero.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// What readDump found. The other fields count only when sound is true; a walk that broke off
// leaves them partly filled.
struct Dump
{
    bool sound = false;
    std::set<uint32_t> threads;
    // Starts true and is cleared by the first bad thread. It also stays true for an empty thread
    // list, so the number of threads needs its own check.
    bool everyThreadHasContext = true;
    bool hasException = false;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
};

// The parts of the dump the test checks, every location inside the file.
Dump readDump(const std::vector<char> &file)
{
    Dump dump;
    md::Header header{};
    // Only the low 16 bits of the version field are the format's version; the high half is
    // specific to the writer and is masked off.
    if (!readAt(file, 0, &header) || header.signature != md::Signature || (header.version & 0xFFFF) != md::Version)
        return dump;
    for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
        md::Directory entry{};
        // The operands are widened to 64 bits first, so large 32-bit offsets in a damaged file
        // cannot wrap round to a place inside it.
        if (!readAt(file, uint64_t(header.streamDirectoryRva) + uint64_t(i) * sizeof entry, &entry))
            return dump;
        // Applies to streams of every type, including those whose contents are not read below.
        if (uint64_t(entry.location.rva) + entry.location.dataSize > file.size())
            return dump;
        if (entry.streamType == md::ThreadListStream) {
            uint32_t count = 0;
            if (!readAt(file, entry.location.rva, &count))
                return dump;
            for (uint32_t t = 0; t < count; ++t) {
                md::Thread thread{};
                // The list is a 4-byte count followed directly by the records, so thread 2 starts
                // at rva + 4 + 2 * sizeof thread.
                if (!readAt(file, uint64_t(entry.location.rva) + 4 + uint64_t(t) * sizeof thread, &thread))
                    return dump;
                dump.threads.insert(thread.threadId);
                // A missing context, or a context or stack outside the file, does not end the
                // walk: the remaining ids are still collected, and the test reports this
                // separately.
                if (thread.threadContext.dataSize == 0
                    || uint64_t(thread.threadContext.rva) + thread.threadContext.dataSize > file.size()
                    || uint64_t(thread.stack.memory.rva) + thread.stack.memory.dataSize > file.size())
                    dump.everyThreadHasContext = false;
            }
        } else if (entry.streamType == md::ExceptionStream) {
            md::ExceptionStreamRecord exception{};
            if (!readAt(file, entry.location.rva, &exception))
                return dump;
            dump.hasException = true;
            dump.exceptionThread = exception.threadId;
            dump.exceptionCode = exception.exceptionRecord.exceptionCode;
        }
    }
    // Reached only when each directory entry could be read and lay inside the file.
    dump.sound = true;
    return dump;
}

// The two codes are separate because they can differ: for "passon" the process ends with 77 while
// the dump still records the access violation.
struct FaultCase
{
    const wchar_t *kind;
    DWORD exitCode;      // the process's
    DWORD exceptionCode; // in the dump
};

class CrashHandlerFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(CrashHandlerFault, leavesADumpOfEveryThread)
{
    const FaultCase fault = GetParam();
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    const ProbeRun run = runProbe(fault.kind, profile);
    // Attaches the probe's output to any failure below.
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, fault.exitCode);

    const std::vector<std::string> dumpLine = lineOf(run.output, "dump");
    ASSERT_GE(dumpLine.size(), 2u);
    // The folder check below counts on this length: it skips 36 characters of id, a space, one
    // digit and a space, 39 in all.
    EXPECT_EQ(dumpLine[0].size(), 36u);
    EXPECT_EQ(dumpLine[1], "1");
    const std::wstring folder = profile.localAppData() + L"\\Kestrin\\crashs";
    // "<id> <1|0> <folder>": the folder came through unchanged.
    EXPECT_EQ(fromUtf8(restOf(run.output, "dump").substr(36 + 3)), folder);
    const std::wstring path = folder + L"\\" + fromUtf8(dumpLine[0]) + L".dmp";
    const std::vector<char> file = readFile(path);
    ASSERT_FALSE(file.empty());
    const Dump dump = readDump(file);
    ASSERT_TRUE(dump.sound);

    const std::vector<std::string> threads = lineOf(run.output, "threads");
    const std::vector<std::string> faulting = lineOf(run.output, "faulting");
    ASSERT_EQ(threads.size(), 4u);
    ASSERT_EQ(faulting.size(), 1u);
    for (const std::string &id : threads)
        EXPECT_EQ(dump.threads.count(uint32_t(std::stoul(id))), 1u) << "thread " << id;
    EXPECT_EQ(dump.threads.count(uint32_t(std::stoul(faulting[0]))), 1u);
    // The probe's threads, the faulting one and the watchdog at least.
    EXPECT_GE(dump.threads.size(), fault.kind == std::wstring(L"thread") ? 6u : 5u);
    EXPECT_TRUE(dump.everyThreadHasContext);
    ASSERT_TRUE(dump.hasException);
    // The dump must blame the thread the probe itself named, not the one that wrote the dump.
    EXPECT_EQ(dump.exceptionThread, uint32_t(std::stoul(faulting[0])));
    EXPECT_EQ(dump.exceptionCode, fault.exceptionCode);

    wchar_t keep[MAX_PATH];
    const DWORD keepLength = GetEnvironmentVariableW(L"KESTRIN_WINCRASH_KEEP", keep, MAX_PATH);
    // Zero means the variable is unset or empty, and MAX_PATH or more that the path did not fit.
    // Nothing is copied in either case.
    if (keepLength > 0 && keepLength < MAX_PATH) {
        const std::wstring base = std::wstring(keep) + L"\\" + fault.kind;
        EXPECT_TRUE(CopyFileW(path.c_str(), (base + L".dmp").c_str(), FALSE));
        std::ofstream facts((base + L".txt").c_str(), std::ios::binary);
        facts << run.output;
    }
}

// The last argument names each case after its kind, so one can be run alone by a filter ending in
// "/stack". Kinds must therefore be unique and made of characters gtest allows in names.
INSTANTIATE_TEST_SUITE_P(Faults, CrashHandlerFault,
                         ::testing::Values(FaultCase{L"access", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ACCESS_VIOLATION},
                                           FaultCase{L"thread", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ACCESS_VIOLATION},
                                           FaultCase{L"stack", EXCEPTION_STACK_OVERFLOW, EXCEPTION_STACK_OVERFLOW},
                                           FaultCase{L"abort", 0x40000015, 0x40000015},
                                           // Passed on: the program's own filter ends it.
                                           FaultCase{L"passon", 77, EXCEPTION_ACCESS_VIOLATION}),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return toUtf8(info.param.kind); });

// A callback that never returns does not keep the process alive: the fault
// ends it after the handler's timeout, with or without its dump.
TEST(CrashHandler, aHangingCallbackDoesNotKeepTheProcessAlive)
{
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    // If the handler's timeout did not work, runProbe would end the probe after two minutes and
    // record a failure.
    const ProbeRun run = runProbe(L"hang", profile);
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.exitCode, DWORD(EXCEPTION_ACCESS_VIOLATION));
}

bool ignoreDump(const wchar_t *, const wchar_t *, void *, bool)
{
    return true;
}

TEST(CrashHandler, oneInstallAtATimeAndFoldersThatFit)
{
    using platform::WinCrashHandler;
    TestProfile profile;
    ASSERT_TRUE(profile.isValid());
    // One character over the limit, the shortest folder that has to be refused.
    const std::wstring tooLong(WinCrashHandler::MaxFolderLength + 1, L'x');
    EXPECT_FALSE(WinCrashHandler::install(tooLong.c_str(), &ignoreDump, nullptr));
    EXPECT_FALSE(WinCrashHandler::isInstalled());
    ASSERT_TRUE(WinCrashHandler::install(profile.root().c_str(), &ignoreDump, nullptr));
    EXPECT_TRUE(WinCrashHandler::isInstalled());
    // Refused although the arguments are the same: an install has to be undone before the next.
    EXPECT_FALSE(WinCrashHandler::install(profile.root().c_str(), &ignoreDump, nullptr));
    EXPECT_TRUE(WinCrashHandler::setFolder(profile.localAppData().c_str()));
    EXPECT_FALSE(WinCrashHandler::setFolder(tooLong.c_str()));
    // A C++ exception that is caught is none of the handler's business.
    bool caught = false;
    // On Windows a throw can travel as a structured exception, which a process-wide handler may
    // see before the catch does. It has to let it pass.
    try {
        throw std::runtime_error("caught");
    } catch (const std::runtime_error &) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    WinCrashHandler::uninstall();
    EXPECT_FALSE(WinCrashHandler::isInstalled());
    // Uninstalling must leave the handler ready for another install. The last uninstall keeps the
    // process-wide state from reaching other tests.
    ASSERT_TRUE(WinCrashHandler::install(profile.root().c_str(), &ignoreDump, nullptr));
    WinCrashHandler::uninstall();
}

} // namespace
