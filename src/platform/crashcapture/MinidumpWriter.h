#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

namespace platform {

// One other thread of the process as the dump shows it. A thread that was
// stopped for the dump saved its own registers (hasContext); for one that
// did not answer, the writer asks /proc for its stack and instruction
// pointers, which the kernel tells only while the thread is not running.
struct ThreadState
{
    pid_t threadId = 0;
    bool hasContext = false;
    gregset_t registers{};
    unsigned char fpState[512]{};
    bool hasFpState = false;
};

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
    // The process's other threads (not the crashing one, not the writer's),
    // in memory that stays valid while the dump is written.
    const ThreadState *others = nullptr;
    size_t otherCount = 0;
};

// Formats 16 random bytes as a version-4 UUID in lower-case hexadecimal,
// 8-4-4-4-12 digits; out receives 36 characters and a terminating zero.
void formatUuid(const unsigned char bytes[16], char out[37]);

// Appends value in decimal to out at length (kept zero-terminated, never
// beyond capacity). Async-signal-safe, for paths such as "<tid>/status".
void appendDecimal(char *out, size_t capacity, size_t &length, uint32_t value);

// Writes a minidump of this process (system, exception, the crashing thread
// and snapshot.others with their contexts and stacks, modules with build ids, and the /proc texts a
// debugger wants) to fd. Runs on the handler thread, possibly while the heap
// is damaged, so it allocates nothing from it: only system calls and memory
// mapped for the purpose.
class MinidumpWriter final
{
public:
    static bool write(int fd, const CrashSnapshot &snapshot);
};

} // namespace platform
