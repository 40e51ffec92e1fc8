// Loaded into the real host with LD_PRELOAD by tst_crashbridge: starts a
// worker thread that waits for the file named by KESTRIN_TEST_FAULT_TRIGGER
// and then stores through a null pointer, so the test sees a fault on a
// thread other than the GUI thread. Without the variable it does nothing.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *g_trigger = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void faultOnWorkerThread()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 7;
}

void *waitForTrigger(void *)
{
    const timespec pause{0, 20 * 1000 * 1000};
    struct stat status;
    while (stat(g_trigger, &status) != 0)
        nanosleep(&pause, nullptr);
    faultOnWorkerThread();
    return nullptr;
}

bool isHost()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    const char *name = strrchr(path, '/');
    return name && strcmp(name + 1, "kestrin-host") == 0;
}

__attribute__((constructor)) void startWorker()
{
    g_trigger = getenv("KESTRIN_TEST_FAULT_TRIGGER");
    // Only in the host itself, not in programs it starts.
    if (!g_trigger || !*g_trigger || !isHost())
        return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &waitForTrigger, nullptr) == 0) {
        pthread_setname_np(thread, "fault-worker");
        pthread_detach(thread);
    }
}

} // namespace
