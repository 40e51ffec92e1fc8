#include "platform/crashcapture/LinuxCrashCapture.h"

#include "platform/crashcapture/MinidumpWriter.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr size_t SignalCount = sizeof FaultSignals / sizeof FaultSignals[0];
constexpr char RequestDump = 'd';
constexpr char RequestQuit = 'q';
// Threads a dump can stop and show (besides the crashing one).
constexpr size_t MaxStoppedThreads = 1024;
// Threads faulting at the same time whose fault context the dump shows.
constexpr size_t MaxWaitingFaulters = 16;
// Spare descriptors reserved at most, whatever the options ask for.
constexpr int MaxReservedDescriptors = 256;

// The phases of stopping the other threads (a futex word).
enum StopPhase : int { StopIdle = 0, Stopping = 1, StopReleased = 2 };
// The states of one thread's slot while it is being stopped.
enum SlotState : int { SlotWaiting = 0, SlotSaving = 1, SlotSaved = 2, SlotClosed = 3 };

// Memory for the stopped threads, mapped by the handler thread when a dump
// begins (no heap in the crashed process).
struct StopSlots
{
    ThreadState threads[MaxStoppedThreads];
    std::atomic<int> states[MaxStoppedThreads];
};

// Everything the signal handler touches: plain memory set up at install time,
// so the handler needs no allocation, no lock and no C++ object.
struct CaptureState
{
    std::atomic<LinuxCrashCapture *> installed{nullptr};
    struct sigaction previous[SignalCount];
    int requestPipe[2] = {-1, -1};
    int responsePipe[2] = {-1, -1};
    pid_t processId = 0;
    std::atomic<pid_t> handlerThread{0};
    // The thread whose fault is being handled; 0 while there is none.
    std::atomic<pid_t> crashingThread{0};
    std::atomic<bool> finished{false};
    CrashSnapshot snapshot;
    // Two buffers so the folder can change while a dump may read the other.
    char folders[2][PATH_MAX] = {};
    std::atomic<int> folder{0};
    std::atomic<int> timeoutMs{LinuxCrashCapture::DefaultHandlerTimeoutMs};
    // Held from installation on: the dump folders (O_PATH, beside folders),
    // the process's thread list, and spares released for the dump.
    std::atomic<int> folderFds[2] = {{-1}, {-1}};
    int taskDir = -1;
    int spares[MaxReservedDescriptors];
    int spareCount = 0;
    int threadStopTimeoutMs = 100;
    // Stopping the other threads.
    int stopSignal = 0;
    std::atomic<int> stopPhase{StopIdle};
    std::atomic<int> answered{0};
    StopSlots *slots = nullptr;
    std::atomic<size_t> slotCount{0};
    // Threads that faulted while another fault was being dumped, with the
    // context of their fault (in their signal frames, valid while they wait).
    std::atomic<pid_t> waitingFaulters[MaxWaitingFaulters] = {};
    const ucontext_t *waitingContexts[MaxWaitingFaulters] = {};
};

CaptureState g_state;

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

long futex(std::atomic<int> *word, int operation, int value, const timespec *timeout)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");
    return syscall(SYS_futex, reinterpret_cast<int *>(word), operation, value, timeout, nullptr, 0);
}

void wakeAll(std::atomic<int> *word)
{
    futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// Lets the stopped threads go on (also when the dump never finished).
void releaseStoppedThreads()
{
    if (g_state.stopPhase.exchange(StopReleased) == Stopping)
        wakeAll(&g_state.stopPhase);
}

void installSignalHandler(void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    for (int signal : FaultSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = handler;
    for (size_t i = 0; i < SignalCount; ++i)
        sigaction(FaultSignals[i], &action, &g_state.previous[i]);
}

// Puts back the handlers from before the install, or the default action for
// every fault signal. An ignored signal gets the default action, so that the
// fault still ends the process.
void restoreHandlers(bool toDefault)
{
    for (size_t i = 0; i < SignalCount; ++i) {
        struct sigaction action = g_state.previous[i];
        if (toDefault || (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN)) {
            std::memset(&action, 0, sizeof action);
            sigemptyset(&action.sa_mask);
            action.sa_handler = SIG_DFL;
        }
        sigaction(FaultSignals[i], &action, nullptr);
    }
}

// After the handler returns the signal must strike again under the restored
// disposition. A fault of the processor does so by itself (the instruction
// runs again); a signal that was sent, an abort and a trap (which resumes
// after the trapping instruction) are sent again to this thread, where the
// handler's signal mask holds them until it returns.
void strikeAgain(int signal, const siginfo_t *info)
{
    if (info->si_code <= 0 || signal == SIGABRT || signal == SIGTRAP) {
        if (syscall(SYS_tgkill, getpid(), currentThreadId(), signal) != 0)
            _exit(128 + signal);
    }
}

long long monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the handler thread's one-byte answer; true when it says the
// fault was handled. Only async-signal-safe calls.
bool awaitAnswer()
{
    const long long deadline = monotonicMs() + g_state.timeoutMs.load();
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd waiting{g_state.responsePipe[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char answer = 0;
        const ssize_t got = read(g_state.responsePipe[0], &answer, 1);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1 && answer == '1';
    }
}

bool saveStoppedThread(pid_t self, const ucontext_t *context);

void onFaultSignal(int signal, siginfo_t *info, void *userContext)
{
    const pid_t self = currentThreadId();
    // A fault in the handler thread, or in a child forked from this process
    // (where the handler thread does not exist), ends the process directly.
    if (getpid() != g_state.processId || self == g_state.handlerThread.load()) {
        restoreHandlers(true);
        strikeAgain(signal, info);
        return;
    }
    pid_t expected = 0;
    if (!g_state.crashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A second fault while this thread's first is being handled.
            restoreHandlers(true);
        } else {
            // Another thread's fault is being written: wait until it is done;
            // by then the process is going down. The dump shows this thread
            // where it faulted, and it answers the request to stop itself
            // (a sanitizer may hold the signal back inside a handler).
            const auto *context = static_cast<const ucontext_t *>(userContext);
            size_t entry = MaxWaitingFaulters;
            for (size_t i = 0; i < MaxWaitingFaulters && entry == MaxWaitingFaulters; ++i) {
                pid_t none = 0;
                if (g_state.waitingFaulters[i].compare_exchange_strong(none, self)) {
                    g_state.waitingContexts[i] = context;
                    entry = i;
                }
            }
            const timespec pause{0, 10 * 1000 * 1000};
            while (!g_state.finished.load()) {
                saveStoppedThread(self, context);
                nanosleep(&pause, nullptr);
            }
            if (entry < MaxWaitingFaulters) {
                g_state.waitingContexts[entry] = nullptr;
                g_state.waitingFaulters[entry].store(0);
            }
        }
        strikeAgain(signal, info);
        return;
    }

    CrashSnapshot &snapshot = g_state.snapshot;
    snapshot.processId = g_state.processId;
    snapshot.threadId = self;
    std::memcpy(&snapshot.info, info, sizeof snapshot.info);
    const auto *context = static_cast<const ucontext_t *>(userContext);
    std::memcpy(&snapshot.context, context, sizeof snapshot.context);
    snapshot.hasFpState = context->uc_mcontext.fpregs != nullptr;
    if (snapshot.hasFpState)
        std::memcpy(snapshot.fpState, context->uc_mcontext.fpregs, sizeof snapshot.fpState);

    bool handled = false;
    const char request = RequestDump;
    ssize_t sent;
    do {
        sent = write(g_state.requestPipe[1], &request, 1);
    } while (sent < 0 && errno == EINTR);
    if (sent == 1)
        handled = awaitAnswer();

    releaseStoppedThreads();
    restoreHandlers(handled);
    g_state.finished.store(true);
    strikeAgain(signal, info);
}

// Saves the registers of thread self in its slot while the handler thread
// stops the others; false when there is nothing to save (no request stands,
// the thread has no slot, or its slot is saved or closed already).
bool saveStoppedThread(pid_t self, const ucontext_t *context)
{
    if (g_state.stopPhase.load(std::memory_order_acquire) != Stopping || !g_state.slots)
        return false;
    // A thread that faulted itself is shown where it faulted. Only the
    // thread itself reads its entry (here or in a handler nested in its
    // fault handler), so the context may still be unset, never stale.
    for (size_t i = 0; i < MaxWaitingFaulters; ++i) {
        if (g_state.waitingFaulters[i].load() == self) {
            if (const ucontext_t *fault = g_state.waitingContexts[i])
                context = fault;
            break;
        }
    }
    StopSlots &slots = *g_state.slots;
    const size_t count = g_state.slotCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        if (slots.threads[i].threadId != self)
            continue;
        int waiting = SlotWaiting;
        if (!slots.states[i].compare_exchange_strong(waiting, SlotSaving))
            return false;
        ThreadState &thread = slots.threads[i];
        std::memcpy(thread.registers, context->uc_mcontext.gregs, sizeof thread.registers);
        thread.hasFpState = context->uc_mcontext.fpregs != nullptr;
        if (thread.hasFpState)
            std::memcpy(thread.fpState, context->uc_mcontext.fpregs, sizeof thread.fpState);
        slots.states[i].store(SlotSaved, std::memory_order_release);
        g_state.answered.fetch_add(1);
        wakeAll(&g_state.answered);
        return true;
    }
    return false;
}

// A thread the handler thread stops for the dump: saves its registers in its
// slot and waits until the dump is written. Only async-signal-safe calls.
void onStopSignal(int, siginfo_t *info, void *userContext)
{
    const int savedErrno = errno;
    // Only the handler thread's request counts, and only while it stands.
    if (info->si_code == SI_TKILL && info->si_pid == g_state.processId && getpid() == g_state.processId
        && saveStoppedThread(currentThreadId(), static_cast<const ucontext_t *>(userContext))) {
        while (g_state.stopPhase.load(std::memory_order_acquire) == Stopping)
            futex(&g_state.stopPhase, FUTEX_WAIT_PRIVATE, Stopping, nullptr);
    }
    errno = savedErrno;
}

// Whether thread tid blocks signal, from the SigBlk line of its status.
bool blocksSignal(pid_t tid, int signal)
{
    char path[32];
    size_t length = 0;
    appendDecimal(path, sizeof path, length, uint32_t(tid));
    std::memcpy(path + length, "/status", 8);
    const int fd = openat(g_state.taskDir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    const char *line = strstr(text, "\nSigBlk:");
    if (!line)
        return false;
    const char *p = line + 9;
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t mask = 0;
    for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p)
        mask = (mask << 4) | uint64_t(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    return signal >= 1 && signal <= 64 && (mask >> (signal - 1)) & 1;
}

void releaseSpares(int keep)
{
    while (g_state.spareCount > keep)
        close(g_state.spares[--g_state.spareCount]);
}

// Stops every other thread of the process (not the caller, not crashing)
// and waits until each has saved its registers or the time is up. The
// slots then tell which threads the dump shows and how.
__attribute__((noinline)) size_t stopOtherThreads(pid_t crashing)
{
    if (!g_state.slots) {
        void *memory = mmap(nullptr, sizeof(StopSlots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return 0;
        g_state.slots = static_cast<StopSlots *>(memory); // zero-filled: every slot waiting
    }
    StopSlots &slots = *g_state.slots;
    const pid_t self = currentThreadId();
    size_t count = 0;
    if (g_state.taskDir >= 0 && lseek(g_state.taskDir, 0, SEEK_SET) == 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long got = syscall(SYS_getdents64, g_state.taskDir, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (long at = 0; at < got;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                const char *record = buffer + at;
                unsigned short recordLength;
                std::memcpy(&recordLength, record + 16, sizeof recordLength);
                at += recordLength;
                pid_t tid = 0;
                const char *p = record + 19;
                for (; *p >= '0' && *p <= '9'; ++p)
                    tid = tid * 10 + (*p - '0');
                if (*p != '\0' || tid <= 0 || tid == crashing || tid == self || count >= MaxStoppedThreads)
                    continue;
                slots.threads[count].threadId = tid;
                slots.states[count].store(SlotWaiting);
                ++count;
            }
        }
    }
    g_state.slotCount.store(count, std::memory_order_release);

    // The handler stays installed afterwards: a request that arrives late
    // (at a thread that answered too slowly) must find it and return, not
    // end the process by the signal's default action.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    action.sa_sigaction = &onStopSignal;
    sigaction(g_state.stopSignal, &action, nullptr);
    g_state.answered.store(0);
    g_state.stopPhase.store(Stopping, std::memory_order_release);

    // A thread that blocks the signal would never answer: it is shown as
    // /proc tells, without waiting for it. A thread waiting in its own fault
    // handler answers by itself, signal or not.
    int sent = 0;
    for (size_t i = 0; i < count; ++i) {
        const pid_t tid = slots.threads[i].threadId;
        bool faulting = false;
        for (size_t k = 0; k < MaxWaitingFaulters && !faulting; ++k)
            faulting = g_state.waitingFaulters[k].load() == tid;
        const bool reached = !blocksSignal(tid, g_state.stopSignal)
                             && syscall(SYS_tgkill, g_state.processId, tid, g_state.stopSignal) == 0;
        if (reached || faulting)
            ++sent;
        else
            slots.states[i].store(SlotClosed);
    }
    const long long deadline = monotonicMs() + g_state.threadStopTimeoutMs;
    for (;;) {
        const int done = g_state.answered.load();
        const long long left = deadline - monotonicMs();
        if (done >= sent || left <= 0)
            break;
        const timespec wait{time_t(left / 1000), long(left % 1000) * 1000000};
        futex(&g_state.answered, FUTEX_WAIT_PRIVATE, done, &wait);
    }
    // Late answers are turned away; one being saved right now is awaited.
    for (size_t i = 0; i < count; ++i) {
        int waiting = SlotWaiting;
        if (!slots.states[i].compare_exchange_strong(waiting, SlotClosed)) {
            for (int spins = 0; spins < 10000 && slots.states[i].load() == SlotSaving; ++spins)
                sched_yield();
        }
        slots.threads[i].hasContext = slots.states[i].load(std::memory_order_acquire) == SlotSaved;
    }
    return count;
}

// The alternate signal stack of one thread, released when the thread ends.
struct AlternateStack
{
    void *memory = nullptr;
    size_t size = 0;

    void ensure()
    {
        if (memory)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp)
            return; // the thread has one already (a sanitizer's, say)
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_t wanted = 64 * 1024;
        const unsigned long minimum = getauxval(AT_MINSIGSTKSZ);
        if (minimum * 4 > wanted)
            wanted = minimum * 4;
        wanted = (wanted + page - 1) & ~(page - 1);
        // One page below the stack stays inaccessible, so that an overflow of
        // the signal stack faults instead of overwriting other memory.
        void *mapped = mmap(nullptr, wanted + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return;
        mprotect(mapped, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char *>(mapped) + page;
        stack.ss_size = wanted;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(mapped, wanted + page);
            return;
        }
        memory = mapped;
        size = wanted + page;
    }

    ~AlternateStack()
    {
        if (!memory)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char *>(memory) + size_t(sysconf(_SC_PAGESIZE))) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(memory, size);
    }
};

thread_local AlternateStack t_alternateStack;

void closePipe(int (&pipe)[2])
{
    for (int &fd : pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

} // namespace

std::unique_ptr<CrashCapture> CrashCapture::install(const QString &folder, DumpCallback callback, void *context,
                                                    const Options &options)
{
    auto capture = std::make_unique<LinuxCrashCapture>(callback, context);
    if (!capture->start(folder, options))
        return nullptr;
    return capture;
}

void CrashCapture::prepareThread()
{
    t_alternateStack.ensure();
}

LinuxCrashCapture::LinuxCrashCapture(DumpCallback callback, void *context)
    : m_callback(callback)
    , m_context(context)
{
}

int LinuxCrashCapture::stopSignal()
{
    // glibc keeps the lowest real-time signals for itself; SIGRTMIN is the
    // first one left to programs. A few above it is out of the way of the
    // usual users of the first ones.
    return SIGRTMIN + 6;
}

bool LinuxCrashCapture::start(const QString &folder, const Options &options)
{
    LinuxCrashCapture *none = nullptr;
    if (!g_state.installed.compare_exchange_strong(none, this))
        return false;
    setFolder(folder);
    g_state.processId = getpid();
    g_state.crashingThread.store(0);
    g_state.finished.store(false);
    g_state.stopPhase.store(StopIdle);
    g_state.stopSignal = stopSignal();
    g_state.threadStopTimeoutMs = options.threadStopTimeoutMs > 0 ? options.threadStopTimeoutMs : 0;
    g_state.taskDir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int spares = options.reservedDescriptors < 0 ? 0
                       : options.reservedDescriptors > MaxReservedDescriptors ? MaxReservedDescriptors
                                                                                : options.reservedDescriptors;
    g_state.spareCount = 0;
    while (g_state.spareCount < spares) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        g_state.spares[g_state.spareCount++] = fd;
    }
    // The handler thread starts with every signal blocked: a fault signal
    // sent to the process must never reach it, not even before it runs.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool created = pipe2(g_state.requestPipe, O_CLOEXEC) == 0 && pipe2(g_state.responsePipe, O_CLOEXEC) == 0
                         && pthread_create(&m_thread, nullptr, &LinuxCrashCapture::threadMain, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!created) {
        closePipe(g_state.requestPipe);
        closePipe(g_state.responsePipe);
        releaseReserve();
        g_state.installed.store(nullptr);
        return false;
    }
    m_started = true;
    prepareThread();
    installSignalHandler(&onFaultSignal);
    return true;
}

LinuxCrashCapture::~LinuxCrashCapture()
{
    if (!m_started)
        return;
    for (size_t i = 0; i < SignalCount; ++i)
        sigaction(FaultSignals[i], &g_state.previous[i], nullptr);
    const char request = RequestQuit;
    if (write(g_state.requestPipe[1], &request, 1) == 1)
        pthread_join(m_thread, nullptr);
    else
        pthread_detach(m_thread);
    closePipe(g_state.requestPipe);
    closePipe(g_state.responsePipe);
    releaseReserve();
    g_state.handlerThread.store(0);
    g_state.installed.store(nullptr);
}

void LinuxCrashCapture::setHandlerTimeoutMs(int milliseconds)
{
    g_state.timeoutMs.store(milliseconds);
}

void LinuxCrashCapture::setFolder(const QString &folder)
{
    const QByteArray bytes = folder.toLocal8Bit();
    std::lock_guard<std::mutex> locker(m_folderLock);
    const int next = 1 - g_state.folder.load();
    const size_t length = size_t(bytes.size()) < PATH_MAX - 1 ? size_t(bytes.size()) : PATH_MAX - 1;
    std::memcpy(g_state.folders[next], bytes.constData(), length);
    g_state.folders[next][length] = '\0';
    // The buffer not in use holds the folder before the last one: its
    // descriptor goes, the new folder's comes.
    const int old = g_state.folderFds[next].exchange(open(g_state.folders[next], O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (old >= 0)
        close(old);
    g_state.folder.store(next);
}

void LinuxCrashCapture::releaseReserve()
{
    for (std::atomic<int> &fd : g_state.folderFds) {
        const int old = fd.exchange(-1);
        if (old >= 0)
            close(old);
    }
    if (g_state.taskDir >= 0)
        close(g_state.taskDir);
    g_state.taskDir = -1;
    releaseSpares(0);
}

void *LinuxCrashCapture::threadMain(void *self)
{
    static_cast<LinuxCrashCapture *>(self)->serve();
    return nullptr;
}

void LinuxCrashCapture::serve()
{
    // No signal is delivered here (the mask comes from start()): a fault
    // signal sent to the process goes to a thread that can be dumped, and a
    // real fault of this thread, blocked, ends the process at once by the
    // signal's default action.
    pthread_setname_np(pthread_self(), "crash-handler");
    prepareThread();
    g_state.handlerThread.store(currentThreadId());

    for (;;) {
        char request = 0;
        const ssize_t got = read(g_state.requestPipe[0], &request, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1 || request == RequestQuit)
            return;
        writeDump();
    }
}

void LinuxCrashCapture::writeDump()
{
    // One spare for reading the threads' status files; the rest once every
    // other thread is stopped, so that none of them takes the freed slots.
    releaseSpares(g_state.spareCount > 0 ? g_state.spareCount - 1 : 0);
    const size_t stopped = stopOtherThreads(g_state.snapshot.threadId);
    releaseSpares(0);
    g_state.snapshot.others = g_state.slots ? g_state.slots->threads : nullptr;
    g_state.snapshot.otherCount = stopped;
    // This thread is in the dump too, as it is here: the frames from here up
    // stay as they are while the writer works below them.
    ucontext_t own;
    if (g_state.slots && stopped < MaxStoppedThreads && getcontext(&own) == 0) {
        ThreadState &thread = g_state.slots->threads[stopped];
        thread.threadId = currentThreadId();
        thread.hasContext = true;
        std::memcpy(thread.registers, own.uc_mcontext.gregs, sizeof thread.registers);
        thread.hasFpState = own.uc_mcontext.fpregs != nullptr;
        if (thread.hasFpState)
            std::memcpy(thread.fpState, own.uc_mcontext.fpregs, sizeof thread.fpState);
        g_state.snapshot.otherCount = stopped + 1;
    }

    const int current = g_state.folder.load();
    const char *folder = g_state.folders[current];
    const int folderFd = g_state.folderFds[current].load();
    unsigned char random[16] = {};
    if (syscall(SYS_getrandom, random, sizeof random, 0) != long(sizeof random)) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, random, sizeof random) != ssize_t(sizeof random))
                random[0] ^= uint8_t(monotonicMs());
            close(fd);
        }
    }
    char id[37];
    formatUuid(random, id);

    char path[PATH_MAX];
    const size_t folderLength = strlen(folder);
    bool written = false;
    if (folderLength + 1 + 36 + 4 < sizeof path) {
        std::memcpy(path, folder, folderLength);
        path[folderLength] = '/';
        std::memcpy(path + folderLength + 1, id, 36);
        std::memcpy(path + folderLength + 37, ".dmp", 5);
        // Readable by the user only: the dump holds the process's memory.
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        const int fd = folderFd >= 0 ? openat(folderFd, path + folderLength + 1, flags, 0600) : open(path, flags, 0600);
        if (fd >= 0) {
            written = MinidumpWriter::write(fd, g_state.snapshot);
            written = close(fd) == 0 && written;
            // A cut dump (a full disk) would pass for a good one by its
            // name, and a reader would stumble over it: it goes.
            if (!written) {
                if (folderFd >= 0)
                    unlinkat(folderFd, path + folderLength + 1, 0);
                else
                    unlink(path);
            }
        }
    }
    // The others go on while the callback runs: it may need what they hold.
    releaseStoppedThreads();
    const bool handled = m_callback ? m_callback(folder, id, m_context, written) : written;
    const char answer = handled ? '1' : '0';
    ssize_t sent;
    do {
        sent = write(g_state.responsePipe[1], &answer, 1);
    } while (sent < 0 && errno == EINTR);
}

} // namespace platform
