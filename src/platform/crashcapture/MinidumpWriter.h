#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

namespace platform {

// What a faulting thread hands to the handler thread: copied inside the
// signal handler, so it holds values only, no pointers into the signal frame.
struct CrashSnapshot
{
    pid_t processId = 0;
    pid_t threadId = 0;
    siginfo_t info{};
    ucontext_t context{};
    // The FXSAVE image the kernel saved (the context's fpregs points into the
    // signal frame, which is gone once the handler returns).
    unsigned char fpState[512]{};
    bool hasFpState = false;
};

// One line of /proc/<pid>/maps.
struct MapsEntry
{
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    uint64_t inode = 0;
    char perms[4]{};
    const char *path = nullptr; // not terminated; empty for anonymous memory
    size_t pathLength = 0;
};

// Walks the lines of a maps text in place.
class MapsCursor final
{
public:
    MapsCursor(const char *text, size_t size);
    // False at the end; lines that do not parse are skipped.
    bool next(MapsEntry &entry);

    static bool parseLine(const char *line, size_t length, MapsEntry &entry);

private:
    const char *m_at;
    const char *m_end;
};

// A loaded file as a dump lists it: from its mapping at file offset 0 to the
// end of the last mapping of the same file that follows.
struct ModuleRange
{
    uint64_t start = 0;
    uint64_t end = 0;
    const char *path = nullptr;
    size_t pathLength = 0;
};

// Groups the file mappings of a maps text into modules, in address order.
// isImage(start, context) tells whether a file mapped at start is a loaded
// image (an ELF file) rather than a data file mapped for reading. Returns how
// many modules there are; at most capacity are stored.
size_t collectModules(const char *maps, size_t size, ModuleRange *modules, size_t capacity,
                      bool (*isImage)(const MapsEntry &entry, void *context), void *context);

// Formats 16 random bytes as a version-4 UUID in lower-case hexadecimal,
// 8-4-4-4-12 digits; out receives 36 characters and a terminating zero.
void formatUuid(const unsigned char bytes[16], char out[37]);

// Writes a minidump of this process (system, exception, threads with their
// contexts and stacks, modules with build ids, and the /proc texts a
// debugger wants) to fd. Runs on the handler thread, possibly while the heap
// is damaged, so it allocates nothing from it: only system calls and memory
// mapped for the purpose.
class MinidumpWriter final
{
public:
    static bool write(int fd, const CrashSnapshot &snapshot);
};

} // namespace platform
