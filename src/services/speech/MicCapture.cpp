#include "services/speech/MicCapture.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace speech {

namespace {

// Message numbers of the capture's queue; buffer-done carries the number of
// the Windows wave-input notification.
constexpr int kMessageBufferDone = 0x3C0;
constexpr int kMessageDeviceFailed = 0x400;
constexpr int kMessageQuit = 0x12;

struct Message
{
    int id = 0;
    platform::AudioInputHandle device = nullptr;
    platform::AudioBuffer *buffer = nullptr;
    int code = 0;
    std::string cause;
};

// The one ready-signal slot of the process: set while a message thread runs,
// so only one capture is open at a time.
std::mutex g_slotLock;
MicMessageThread *g_readySlot = nullptr;

} // namespace

// A thread with a message queue, the counterpart of a Windows thread's queue.
struct MicMessageThread
{
    std::thread thread;
    std::mutex lock;
    std::condition_variable posted;
    std::deque<Message> queue;
    bool ready = false;
    std::condition_variable readyChanged;
    // Serialises putting a returned buffer back with a stop, so that no buffer
    // is queued again behind a reset that has already handed the others back.
    std::mutex requeueLock;

    void post(const Message &message)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(message);
        }
        posted.notify_one();
    }

    Message take()
    {
        std::unique_lock<std::mutex> guard(lock);
        posted.wait(guard, [this] { return !queue.empty(); });
        const Message message = queue.front();
        queue.pop_front();
        return message;
    }
};

namespace {

void onBufferReturned(platform::AudioInputHandle device, platform::AudioBuffer *buffer, void *context)
{
    auto *capture = static_cast<MicCapture *>(context);
    capture->messageThread->post(Message{kMessageBufferDone, device, buffer, 0, {}});
}

void onDeviceFailed(platform::AudioInputHandle device, std::uint32_t code, const char *cause, void *context)
{
    auto *capture = static_cast<MicCapture *>(context);
    Message message{kMessageDeviceFailed, device, nullptr, 0, {}};
    message.code = -static_cast<int>(code);
    message.cause = cause ? cause : "";
    capture->messageThread->post(message);
}

void bufferDone(MicCapture *capture, const Message &message)
{
    platform::AudioBuffer *buffer = message.buffer;
    if (!buffer || buffer->user.load() > capture->bufferCount)
        return;
    if (capture->dataHandler)
        capture->dataHandler(buffer->data, buffer->bytesRecorded, capture->userContext);
    std::lock_guard<std::mutex> guard(capture->messageThread->requeueLock);
    if (capture->state.load() == MicCaptureCapturing)
        platform::audioInputAddBuffer(message.device, buffer);
    else
        buffer->user.store(0);
}

void messageLoop(MicCapture *capture, MicMessageThread *thread)
{
    {
        std::lock_guard<std::mutex> guard(thread->lock);
        thread->ready = true;
    }
    thread->readyChanged.notify_all();
    for (;;) {
        const Message message = thread->take();
        if (message.id == kMessageQuit)
            return;
        if (message.id == kMessageBufferDone)
            bufferDone(capture, message);
        else if (message.id == kMessageDeviceFailed && capture->errorHandler
                 && capture->state.load() == MicCaptureCapturing)
            capture->errorHandler(message.code, message.cause.c_str(), capture->userContext);
    }
}

int startMessageThread(MicCapture *capture)
{
    std::lock_guard<std::mutex> slotGuard(g_slotLock);
    if (g_readySlot)
        return MicCaptureFailed;
    auto *thread = new (std::nothrow) MicMessageThread;
    if (!thread)
        return MicCaptureFailed;
    try {
        thread->thread = std::thread(messageLoop, capture, thread);
    } catch (const std::system_error &) {
        delete thread;
        return MicCaptureFailed;
    }
    std::unique_lock<std::mutex> guard(thread->lock);
    thread->readyChanged.wait(guard, [thread] { return thread->ready; });
    g_readySlot = thread;
    capture->messageThread = thread;
    return MicCaptureOk;
}

void endMessageThread(MicCapture *capture)
{
    MicMessageThread *thread = capture->messageThread;
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> slotGuard(g_slotLock);
        if (g_readySlot != thread)
            return;
        g_readySlot = nullptr;
    }
    // Buffer returns posted before the quit are delivered first.
    thread->post(Message{kMessageQuit, nullptr, nullptr, 0, {}});
    thread->thread.join();
    delete thread;
    capture->messageThread = nullptr;
}

void freeBuffers(MicCapture *capture, std::uint32_t allocated)
{
    if (!capture->buffers)
        return;
    for (std::uint32_t i = 0; i < allocated; ++i) {
        platform::AudioBuffer &buffer = capture->buffers[i];
        if (capture->device && (buffer.flags.load() & platform::AudioBufferPrepared))
            platform::audioInputUnprepareBuffer(capture->device, &buffer);
        std::free(buffer.data);
        buffer.data = nullptr;
    }
    delete[] capture->buffers;
    capture->buffers = nullptr;
}

int allocateBuffers(MicCapture *capture, std::uint32_t bytes)
{
    if (capture->bufferCount < 2)
        return MicCaptureMissing;
    capture->buffers = new (std::nothrow) platform::AudioBuffer[capture->bufferCount];
    if (!capture->buffers)
        return MicCaptureNoMemory;
    for (std::uint32_t i = 0; i < capture->bufferCount; ++i) {
        platform::AudioBuffer &buffer = capture->buffers[i];
        buffer.data = static_cast<char *>(std::calloc(bytes ? bytes : 1, 1));
        if (!buffer.data) {
            freeBuffers(capture, i);
            return MicCaptureNoMemory;
        }
        buffer.bufferLength = bytes;
        buffer.flags.store(0);
        buffer.user.store(i + 1);
        const std::uint32_t prepared = platform::audioInputPrepareBuffer(capture->device, &buffer);
        if (prepared != platform::AudioInputOk) {
            freeBuffers(capture, i + 1);
            return -static_cast<int>(prepared);
        }
    }
    return MicCaptureOk;
}

} // namespace

platform::AudioFormat micDefaultFormat()
{
    platform::AudioFormat format;
    format.formatTag = platform::kAudioFormatPcm;
    format.channels = 1;
    format.samplesPerSec = 16000;
    format.avgBytesPerSec = 32000;
    format.blockAlign = 2;
    format.bitsPerSample = 16;
    return format;
}

std::uint32_t micBufferBytes(const platform::AudioFormat &format)
{
    return format.blockAlign * (format.samplesPerSec / 50) * 10;
}

std::uint32_t micInputDeviceCount()
{
    return platform::audioInputDeviceCount();
}

int micCaptureCreate(MicDataHandler dataHandler, void *userContext, MicCapture **capture)
{
    if (!capture)
        return MicCaptureMissing;
    *capture = new (std::nothrow) MicCapture;
    if (!*capture)
        return MicCaptureNoMemory;
    (*capture)->dataHandler = dataHandler;
    (*capture)->userContext = userContext;
    return MicCaptureOk;
}

void micCaptureSetErrorHandler(MicCapture *capture, MicErrorHandler errorHandler)
{
    if (capture)
        capture->errorHandler = errorHandler;
}

int micCaptureOpen(MicCapture *capture, std::uint32_t deviceId, const platform::AudioFormat *format)
{
    if (!capture)
        return MicCaptureMissing;
    if (capture->state.load() >= MicCaptureOpen)
        return MicCaptureOk;
    capture->bufferCount = kMicBufferCount;
    capture->device = nullptr;
    capture->messageThread = nullptr;

    const int started = startMessageThread(capture);
    if (started != MicCaptureOk)
        return started;

    const platform::AudioFormat chosen = format ? *format : micDefaultFormat();
    int result = MicCaptureOk;
    const std::uint32_t opened = platform::audioInputOpen(&capture->device, deviceId, chosen, &onBufferReturned, capture);
    if (opened != platform::AudioInputOk) {
        capture->device = nullptr;
        result = -static_cast<int>(opened);
    } else {
        platform::audioInputSetFailureHandler(capture->device, &onDeviceFailed);
        result = allocateBuffers(capture, micBufferBytes(chosen));
    }
    if (result != MicCaptureOk) {
        // allocateBuffers has freed what it took.
        if (capture->device)
            platform::audioInputClose(capture->device);
        capture->device = nullptr;
        endMessageThread(capture);
        return result;
    }
    capture->state.store(MicCaptureOpen);
    return MicCaptureOk;
}

int micCaptureStart(MicCapture *capture)
{
    if (!capture)
        return MicCaptureMissing;
    const std::int32_t state = capture->state.load();
    if (state < MicCaptureOpen)
        return MicCaptureNotOpen;
    if (state == MicCaptureCapturing)
        return MicCaptureOk;
    if (capture->bufferCount < 2 || !capture->buffers)
        return MicCaptureFailed;
    for (std::uint32_t i = 0; i < capture->bufferCount; ++i) {
        platform::AudioBuffer &buffer = capture->buffers[i];
        if (buffer.flags.load() & platform::AudioBufferInQueue)
            continue;
        buffer.user.store(i + 1);
        const std::uint32_t queued = platform::audioInputAddBuffer(capture->device, &buffer);
        if (queued != platform::AudioInputOk) {
            platform::audioInputReset(capture->device);
            return -static_cast<int>(queued);
        }
    }
    // Capturing before the device starts: the first buffers can come back
    // before audioInputStart returns, and they must go back to the device,
    // and a stop from the data handler must find the capture running.
    capture->state.store(MicCaptureCapturing);
    const std::uint32_t begun = platform::audioInputStart(capture->device);
    if (begun != platform::AudioInputOk) {
        {
            std::lock_guard<std::mutex> guard(capture->messageThread->requeueLock);
            capture->state.store(MicCaptureOpen);
        }
        platform::audioInputReset(capture->device);
        return -static_cast<int>(begun);
    }
    return MicCaptureOk;
}

int micCaptureStop(MicCapture *capture)
{
    if (!capture)
        return MicCaptureMissing;
    if (capture->state.load() < MicCaptureCapturing)
        return MicCaptureOk;
    std::lock_guard<std::mutex> guard(capture->messageThread->requeueLock);
    capture->state.store(MicCaptureStopping);
    const std::uint32_t reset = platform::audioInputReset(capture->device);
    if (reset == platform::AudioInputOk)
        capture->state.store(MicCaptureOpen);
    return -static_cast<int>(reset);
}

bool micCaptureIsIdle(const MicCapture *capture)
{
    if (!capture)
        return true;
    if (capture->state.load() == MicCaptureCapturing)
        return false;
    if (!capture->buffers)
        return true;
    for (std::uint32_t i = 0; i < capture->bufferCount; ++i) {
        const platform::AudioBuffer &buffer = capture->buffers[i];
        if ((buffer.flags.load() & platform::AudioBufferInQueue) || buffer.user.load() != 0)
            return false;
    }
    return true;
}

bool micCaptureWaitIdle(const MicCapture *capture, std::uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!micCaptureIsIdle(capture)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void micCaptureClose(MicCapture *capture)
{
    if (!capture || capture->state.load() < MicCaptureOpen)
        return;
    if (capture->state.load() == MicCaptureCapturing)
        micCaptureStop(capture);
    if (capture->device) {
        // A stop that failed may have left buffers queued; the device must
        // give them back before it lets go of them.
        if (platform::audioInputClose(capture->device) == platform::AudioInputStillQueued) {
            platform::audioInputReset(capture->device);
            platform::audioInputClose(capture->device);
        }
        capture->device = nullptr;
    }
    endMessageThread(capture);
    freeBuffers(capture, capture->bufferCount);
    capture->bufferCount = 0;
    capture->state.store(MicCaptureClosed);
}

void micCaptureDestroy(MicCapture *capture)
{
    delete capture;
}

} // namespace speech
