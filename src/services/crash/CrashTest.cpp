#include "services/crash/CrashTest.h"

#include "platform/process/ProcessFacts.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace crash {

namespace {

constexpr size_t OverflowFrameBytes = 51200;
constexpr size_t DefaultStackBytes = size_t(8) << 20;
// A thread without a stack limit would otherwise recurse through gigabytes.
constexpr size_t LargestStackToOverflow = size_t(64) << 20;

// Levels of type 5 entered so far in this process; never reset.
std::atomic<int> g_overflowLevels{0};
std::atomic<int> g_overflowLimit{0};

size_t currentStackSize()
{
    const size_t size = platform::currentThreadStackSize();
    return size > 0 ? size : DefaultStackBytes;
}

// Each fault has a function of its own (never inlined) so a backtrace names
// it. Sanitizers are kept out of them: the point is the real fault.
#define KESTRIN_FAULT_FUNCTION __attribute__((noinline, no_sanitize("address", "undefined")))

KESTRIN_FAULT_FUNCTION void writeNullPointer()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 42;
}

KESTRIN_FAULT_FUNCTION void writeFarPastLocalArray()
{
    volatile int array[16] = {};
    volatile int index = 1000000; // 4,000,000 bytes past the array
    array[index] = 1;
    (void)array;
}

KESTRIN_FAULT_FUNCTION void divideByZero()
{
    volatile int divisor = 0;
    volatile int quotient = 100 / divisor;
    (void)quotient;
}

KESTRIN_FAULT_FUNCTION void writeBadAddress()
{
    volatile int *volatile pointer = reinterpret_cast<volatile int *>(0xDEADBEEF);
    *pointer = 123;
}

// Touches the stack the next level's log line is going to use, so that the
// stack runs out in the crash test itself rather than inside the logging.
KESTRIN_FAULT_FUNCTION void touchStackAhead()
{
    volatile char ahead[64 * 1024];
    for (size_t i = 0; i < sizeof ahead; i += 256)
        ahead[i] = 0;
}

KESTRIN_FAULT_FUNCTION void overflowStack()
{
    volatile char buffer[OverflowFrameBytes];
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = 0;
    if (g_overflowLevels.load() < CrashTest::overflowDepthLimit()) {
        ++g_overflowLevels;
        touchStackAhead();
        CrashTest::trigger(5);
    }
    // Used after the call, so the call stays a real call and the frame stays.
    (void)buffer[0];
}

} // namespace

int CrashTest::overflowDepthLimit()
{
    int limit = g_overflowLimit.load();
    if (limit == 0) {
        const size_t stack = std::min(currentStackSize(), LargestStackToOverflow);
        limit = std::max(50, int(2 * stack / OverflowFrameBytes) + 1);
        g_overflowLimit.store(limit);
    }
    return limit;
}

void CrashTest::trigger(int crashType)
{
    qDebug().noquote() << QStringLiteral("触发崩溃测试，类型") << crashType;
    switch (crashType) {
    case 2:
        writeFarPastLocalArray();
        break;
    case 3:
        divideByZero();
        break;
    case 4:
        writeBadAddress();
        break;
    case 5:
        overflowStack();
        break;
    default:
        writeNullPointer();
        break;
    }
}

} // namespace crash
