// Every thread of the process gets the crash capture's alternate signal stack
// before it runs any code of its own, including the threads that libraries
// start (Qt's pools, the audio and speech libraries, GLib): without one, a
// thread whose stack overflows dies without a dump, because the kernel has
// nowhere to run the fault handler.
//
// The mechanism is this definition of pthread_create. It is linked into the
// executable itself (and into the test programs that need it), not into a
// library: a definition in the executable comes first in the dynamic
// linker's search order, so the calls from every shared library, also those
// loaded later with dlopen, arrive here. It hands the thread a small start
// record and passes the call on to the next definition in that order
// (dlsym(RTLD_NEXT)): the C library's, or a sanitizer's interceptor in a
// sanitizer build, which keeps working as before.
//
// Not covered: threads the C library starts internally without calling
// pthread_create through the dynamic linker, and raw clone() calls.

#include "platform/crashcapture/CrashCapture.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace {

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

struct StartRecord
{
    void *(*start)(void *);
    void *argument;
};

std::atomic<CreateFunction> g_nextCreate{nullptr};

CreateFunction nextCreate()
{
    CreateFunction next = g_nextCreate.load(std::memory_order_acquire);
    if (!next) {
        next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        g_nextCreate.store(next, std::memory_order_release);
    }
    return next;
}

void *startPrepared(void *record)
{
    const StartRecord start = *static_cast<StartRecord *>(record);
    std::free(record);
    // The stack is released when the thread ends (a thread-local object).
    platform::CrashCapture::prepareThread();
    return start.start(start.argument);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                                                     void *(*start)(void *), void *argument)
{
    const CreateFunction next = nextCreate();
    if (!next)
        return EAGAIN;
    auto *record = static_cast<StartRecord *>(std::malloc(sizeof(StartRecord)));
    // Without memory for the record the thread still starts, unprepared.
    if (!record)
        return next(thread, attributes, start, argument);
    record->start = start;
    record->argument = argument;
    const int result = next(thread, attributes, &startPrepared, record);
    if (result != 0)
        std::free(record);
    return result;
}
