#include "platform/crashcapture/LinuxCrashCapture.h"

#include "platform/crashcapture/MinidumpWriter.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr size_t SignalCount = sizeof FaultSignals / sizeof FaultSignals[0];
constexpr char RequestDump = 'd';
constexpr char RequestQuit = 'q';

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
};

CaptureState g_state;

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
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
            // by then the process is going down.
            const timespec pause{0, 10 * 1000 * 1000};
            while (!g_state.finished.load())
                nanosleep(&pause, nullptr);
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

    restoreHandlers(handled);
    g_state.finished.store(true);
    strikeAgain(signal, info);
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

std::unique_ptr<CrashCapture> CrashCapture::install(const QString &folder, DumpCallback callback, void *context)
{
    auto capture = std::make_unique<LinuxCrashCapture>(callback, context);
    if (!capture->start(folder))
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

bool LinuxCrashCapture::start(const QString &folder)
{
    LinuxCrashCapture *none = nullptr;
    if (!g_state.installed.compare_exchange_strong(none, this))
        return false;
    setFolder(folder);
    g_state.processId = getpid();
    g_state.crashingThread.store(0);
    g_state.finished.store(false);
    if (pipe2(g_state.requestPipe, O_CLOEXEC) != 0 || pipe2(g_state.responsePipe, O_CLOEXEC) != 0
        || pthread_create(&m_thread, nullptr, &LinuxCrashCapture::threadMain, this) != 0) {
        closePipe(g_state.requestPipe);
        closePipe(g_state.responsePipe);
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
    g_state.folder.store(next);
}

void *LinuxCrashCapture::threadMain(void *self)
{
    static_cast<LinuxCrashCapture *>(self)->serve();
    return nullptr;
}

void LinuxCrashCapture::serve()
{
    // No signal is delivered here: a fault signal sent to the process goes to
    // a thread that can be dumped, and a real fault of this thread, blocked,
    // ends the process at once by the signal's default action.
    sigset_t mask;
    sigfillset(&mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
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
    const char *folder = g_state.folders[g_state.folder.load()];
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
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            written = MinidumpWriter::write(fd, g_state.snapshot);
            written = close(fd) == 0 && written;
        }
    }
    const bool handled = m_callback ? m_callback(folder, id, m_context, written) : written;
    const char answer = handled ? '1' : '0';
    ssize_t sent;
    do {
        sent = write(g_state.responsePipe[1], &answer, 1);
    } while (sent < 0 && errno == EINTR);
}

} // namespace platform
