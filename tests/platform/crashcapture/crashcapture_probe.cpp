// A small program for tst_crashcapture: installs the crash capture on a
// folder and then faults as told, so a test can watch the whole path in a
// process of its own.
//
//   crashcapture_probe <folder> <fault> [option...]
//
// Faults: segv abort bus fpe ill trap sent worker-overflow pool-overflow
//         spinning no-descriptors blocking-thread blocking-spinner two-threads
//         fork-child none
// Options: callback-false callback-faults callback-hangs previous-handler
//          uninstall move-to=<folder> timeout-ms=<n>
// The callback prints "dumped <folder> <id> <0|1>" on standard output.

#include "platform/crashcapture/CrashCapture.h"
#include "platform/crashcapture/LinuxCrashCapture.h"

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A named namespace: lldb 14 drops the names of functions with arguments in
// an anonymous one from its backtraces.
namespace probe {

enum class CallbackMode { Handled, NotHandled, Faults, Hangs };
CallbackMode g_callbackMode = CallbackMode::Handled;

void say(const char *text)
{
    if (write(STDOUT_FILENO, text, strlen(text)) < 0)
        return;
}

// The deliberate faults are not the sanitizers' concern: two threads storing
// through null at once is no data race worth a report.
#define PROBE_FAULT __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

PROBE_FAULT void storeThroughNull()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 1;
}

bool onDump(const char *folder, const char *id, void *, bool succeeded)
{
    say("dumped ");
    say(folder);
    say(" ");
    say(id);
    say(succeeded ? " 1\n" : " 0\n");
    switch (g_callbackMode) {
    case CallbackMode::Faults:
        storeThroughNull();
        break;
    case CallbackMode::Hangs:
        for (;;)
            pause();
    case CallbackMode::NotHandled:
        return false;
    case CallbackMode::Handled:
        break;
    }
    return succeeded;
}

void previousHandler(int)
{
    say("previous handler\n");
    _exit(42);
}

PROBE_FAULT void busError(const char *folder)
{
    // A mapped page of a file that has been cut short.
    const QByteArray path = QByteArray(folder) + "/short-file";
    const int fd = open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0)
        _exit(3);
    auto *page = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0)
        _exit(3);
    unlink(path.constData());
    page[0] = 1;
}

PROBE_FAULT void divideByZero()
{
    volatile int divisor = 0;
    volatile int quotient = 7 / divisor;
    (void)quotient;
}

volatile bool g_keepRecursing = true;

PROBE_FAULT int recurseWithoutEnd(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    return g_keepRecursing ? recurseWithoutEnd(depth + 1) + frame[0] : 0;
}

std::atomic<bool> g_spin{true};

PROBE_FAULT void spinOnCpu(std::atomic<int> *started)
{
    ++*started;
    // Most of the time in this frame's own loop rather than in an atomic
    // load, which the thread sanitizer turns into a call into its runtime
    // (a stop there leaves a backtrace the debugger may not follow back here).
    while (g_spin.load(std::memory_order_relaxed)) {
        for (volatile int i = 0; i < 100000; i = i + 1) {
        }
    }
}

// Three threads busy on processors while a fourth one faults.
void faultWhileOthersSpin()
{
    std::atomic<int> started{0};
    std::thread spinners[3];
    for (std::thread &spinner : spinners)
        spinner = std::thread(spinOnCpu, &started);
    while (started.load() < 3) {
    }
    // The fault waits until this thread is back from pthread_create, which
    // blocks every signal while it makes the thread: a dump taken inside
    // that window finds this thread unable to stop and save its registers.
    std::atomic<bool> created{false};
    std::thread faulting([&created] {
        while (!created.load())
            std::this_thread::yield();
        storeThroughNull();
    });
    created = true;
    faulting.join();
    g_spin = false;
    for (std::thread &spinner : spinners)
        spinner.join();
}

// Whether thread tid waits in read(), as /proc tells ("0 " is its number).
bool waitsInRead(pid_t tid)
{
    const QByteArray path = "/proc/self/task/" + QByteArray::number(tid) + "/syscall";
    const int fd = open(path.constData(), O_RDONLY);
    char text[8] = {};
    const ssize_t got = fd >= 0 ? read(fd, text, sizeof text) : -1;
    if (fd >= 0)
        close(fd);
    return got >= 2 && text[0] == '0' && text[1] == ' ';
}

// A thread that blocks every signal waits in a system call while the main
// thread faults.
void faultBesideBlockingThread()
{
    int wakeUp[2];
    if (pipe(wakeUp) != 0)
        _exit(3);
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        waiting = gettid();
        char byte;
        while (read(wakeUp[0], &byte, 1) < 0) {
        }
    });
    while (waiting.load() == 0 || !waitsInRead(waiting.load()))
        sched_yield();
    storeThroughNull();
    waiter.join();
}

// A thread that blocks every signal and stays on a processor (or runnable)
// while the main thread faults: it can neither be stopped nor read from
// /proc, and the dump must still list it.
void faultBesideBlockingSpinner()
{
    std::atomic<bool> blocking{false};
    std::thread spinner([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        blocking = true;
        while (g_spin.load(std::memory_order_relaxed)) {
            for (volatile int i = 0; i < 100000; i = i + 1) {
            }
        }
    });
    while (!blocking.load())
        sched_yield();
    storeThroughNull();
    g_spin = false;
    spinner.join();
}

// Every descriptor of the process in use, then a fault.
void faultWithoutDescriptors()
{
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    storeThroughNull();
}

// Two threads fault together, once this thread is back from creating both
// (pthread_create blocks every signal of its caller while it works, and a
// dump taken then finds this thread unable to stop).
void faultTwiceAtOnce()
{
    std::atomic<int> ready{0};
    std::atomic<bool> created{false};
    auto fault = [&ready, &created] {
        ++ready;
        while (ready.load() < 2 || !created.load()) {
        }
        storeThroughNull();
    };
    std::thread first(fault);
    std::thread second(fault);
    created = true;
    first.join();
    second.join();
}

} // namespace probe

using namespace probe;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QByteArray fault = argv[2];
    bool uninstall = false;
    QString moveTo;
    for (int i = 3; i < argc; ++i) {
        const QByteArray option = argv[i];
        if (option == "callback-false")
            g_callbackMode = CallbackMode::NotHandled;
        else if (option == "callback-faults")
            g_callbackMode = CallbackMode::Faults;
        else if (option == "callback-hangs")
            g_callbackMode = CallbackMode::Hangs;
        else if (option == "previous-handler")
            signal(SIGSEGV, previousHandler);
        else if (option == "uninstall")
            uninstall = true;
        else if (option.startsWith("move-to="))
            moveTo = QString::fromLocal8Bit(option.mid(8));
        else if (option.startsWith("timeout-ms="))
            platform::LinuxCrashCapture::setHandlerTimeoutMs(option.mid(11).toInt());
    }

    // A loaded test machine (or the thread sanitizer) can keep a spinning
    // thread off the CPU for longer than the default wait; a thread that
    // blocks signals is not waited for, so this costs nothing elsewhere.
    platform::CrashCapture::Options options;
    options.threadStopTimeoutMs = 10000;
    std::unique_ptr<platform::CrashCapture> capture =
        platform::CrashCapture::install(folder, &onDump, nullptr, options);
    if (!capture)
        return 4;
    // A second capture is refused while the first is installed.
    if (platform::CrashCapture::install(folder, &onDump, nullptr))
        return 5;
    if (!moveTo.isEmpty())
        capture->setFolder(moveTo);
    if (uninstall)
        capture.reset();

    if (fault == "segv") {
        storeThroughNull();
    } else if (fault == "abort") {
        abort();
    } else if (fault == "bus") {
        busError(argv[1]);
    } else if (fault == "fpe") {
        divideByZero();
    } else if (fault == "ill") {
        __builtin_trap();
    } else if (fault == "trap") {
        __asm__ volatile("int3");
    } else if (fault == "sent") {
        kill(getpid(), SIGSEGV);
    } else if (fault == "worker-overflow") {
        // Nothing prepares this thread but the thread-start hook.
        std::thread worker([] { recurseWithoutEnd(0); });
        worker.join();
    } else if (fault == "pool-overflow") {
        QThreadPool::globalInstance()->start([] { recurseWithoutEnd(0); });
        QThreadPool::globalInstance()->waitForDone();
    } else if (fault == "spinning") {
        faultWhileOthersSpin();
    } else if (fault == "no-descriptors") {
        faultWithoutDescriptors();
    } else if (fault == "blocking-thread") {
        faultBesideBlockingThread();
    } else if (fault == "blocking-spinner") {
        faultBesideBlockingSpinner();
    } else if (fault == "two-threads") {
        faultTwiceAtOnce();
    } else if (fault == "fork-child") {
        const pid_t child = fork();
        if (child == 0)
            storeThroughNull();
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
            say("child ended by SIGSEGV\n");
        return 0;
    } else if (fault == "none") {
        return 0;
    }
    say("survived\n");
    return 1;
}
