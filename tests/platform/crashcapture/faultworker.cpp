// Loaded into the real host with LD_PRELOAD by tst_crashbridge: starts a
// worker thread that waits for the file named by KESTRIN_TEST_FAULT_TRIGGER
// and then faults off the GUI thread in the way the file's text names:
//
//   null            store through a null pointer on the worker (also an
//                   empty or unknown text)
//   thread-overflow a std::thread recurses until its stack runs out
//   pool-overflow   a task of Qt's global thread pool does the same
//   spinning        three threads spin on processors, the worker stores
//                   through a null pointer
//   no-descriptors  every descriptor of the process is used up, then the null
//                   store
//   fatal           a fatal message (qFatal) on the worker
//   glib-error      a GLib error message (g_error) on the worker
//
// Without the variable it does nothing.

#include <QByteArray>
#include <QThreadPool>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A named namespace: lldb 14 drops the names of functions with arguments in
// an anonymous one from its backtraces.
namespace faultworker {

const char *g_trigger = nullptr;

#define WORKER_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

WORKER_FAULT void faultOnWorkerThread()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 7;
}

volatile bool g_keepRecursing = true;

WORKER_FAULT int overflowOnWorker(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    return g_keepRecursing ? overflowOnWorker(depth + 1) + frame[0] : 0;
}

std::atomic<int> g_spinning{0};

WORKER_FAULT void spinOnCpu(int)
{
    ++g_spinning;
    for (;;) {
    }
}

WORKER_FAULT void useUpDescriptors()
{
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
}

WORKER_FAULT void sayFatalOnWorker()
{
    qFatal("fault worker: fatal message");
}

// g_log(nullptr, G_LOG_LEVEL_ERROR, ...), found in the GLib the host's Qt
// loads, so this library needs no GLib headers of its own.
WORKER_FAULT void sayGlibErrorOnWorker()
{
    using LogFunction = void (*)(const char *, int, const char *, ...);
    constexpr int GlibLevelError = 1 << 2;
    if (auto log = reinterpret_cast<LogFunction>(dlsym(RTLD_DEFAULT, "g_log")))
        log(nullptr, GlibLevelError, "%s", "fault worker: GLib error");
    faultOnWorkerThread();
}

QByteArray readTrigger()
{
    QByteArray text;
    const int fd = open(g_trigger, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got > 0)
        text = QByteArray(buffer, int(got)).trimmed();
    return text;
}

void *waitForTrigger(void *)
{
    const timespec interval{0, 20 * 1000 * 1000};
    struct stat status;
    while (stat(g_trigger, &status) != 0)
        nanosleep(&interval, nullptr);
    // The writer may not have filled the file yet.
    QByteArray kind;
    while ((kind = readTrigger()).isEmpty() && status.st_size == 0 && stat(g_trigger, &status) == 0)
        nanosleep(&interval, nullptr);

    if (kind == "thread-overflow") {
        std::thread([] { overflowOnWorker(0); }).join();
    } else if (kind == "pool-overflow") {
        QThreadPool::globalInstance()->start([] { overflowOnWorker(0); });
        for (;;)
            pause();
    } else if (kind == "spinning") {
        for (int i = 0; i < 3; ++i)
            std::thread(spinOnCpu, i).detach();
        while (g_spinning.load() < 3)
            nanosleep(&interval, nullptr);
        faultOnWorkerThread();
    } else if (kind == "no-descriptors") {
        useUpDescriptors();
        faultOnWorkerThread();
    } else if (kind == "fatal") {
        sayFatalOnWorker();
    } else if (kind == "glib-error") {
        sayGlibErrorOnWorker();
    } else {
        faultOnWorkerThread();
    }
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

} // namespace faultworker
