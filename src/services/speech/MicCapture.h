#pragma once

#include "platform/audioinput/AudioInput.h"

#include <atomic>
#include <cstdint>

// Microphone capture: raw PCM from a wave-input device, handed buffer by buffer
// to the owner's data handler on a private message thread. Four buffers of ten
// 20 ms frames circulate between the device and the handler while capturing.
// Plain records and free functions returning result codes; no Qt.
namespace speech {

// Called on the capture's message thread once for every buffer the device
// returns, including the partly filled or empty ones a stop hands back.
using MicDataHandler = void (*)(const char *data, std::uint32_t byteCount, void *userContext);
// Called on the message thread each time the running device failed to
// deliver audio: `code` is the negated device code, `cause` its words. The
// device keeps trying again, with growing pauses, until the capture stops.
using MicErrorHandler = void (*)(int code, const char *cause, void *userContext);

// The order matters: the code compares with < and >=.
enum MicCaptureState : std::int32_t {
    MicCaptureClosed = 0,
    MicCaptureOpen = 1,
    MicCaptureStopping = 2,
    MicCaptureCapturing = 3,
};

// Result codes; any other negative value is a negated device code
// (platform::AudioInputResult).
enum MicCaptureResult : int {
    MicCaptureOk = 0,
    MicCaptureFailed = -1,      // thread or signal creation failed, fewer than two buffers
    MicCaptureNoMemory = -2,
    MicCaptureMissing = -3,     // no record, no message thread, no output slot, too few buffers asked for
    MicCaptureNotOpen = -4,     // start before a successful open
};

constexpr std::uint32_t kMicBufferCount = 4;
// A stopped device returns its buffers within one buffer's time (200 ms);
// this is the bound for a device that does not.
constexpr std::uint32_t kMicIdleTimeoutMs = 5000;
constexpr std::uint32_t kWaveMapper = platform::kAudioInputMapper;

struct MicMessageThread;

struct MicCapture
{
    MicDataHandler dataHandler = nullptr;
    MicErrorHandler errorHandler = nullptr;
    void *userContext = nullptr;
    std::atomic<std::int32_t> state{MicCaptureClosed};
    platform::AudioInputHandle device = nullptr;
    MicMessageThread *messageThread = nullptr;
    // The header's user word is its 1-based position while it is out with
    // the device or not yet delivered, and 0 once it came back while capture
    // was not running: the idle test reads it.
    platform::AudioBuffer *buffers = nullptr;
    std::uint32_t bufferCount = 0;
};

// 16 kHz mono 16-bit PCM, used when open is given no format.
platform::AudioFormat micDefaultFormat();

// Bytes per buffer for a format: ten 20 ms frames.
std::uint32_t micBufferBytes(const platform::AudioFormat &format);

std::uint32_t micInputDeviceCount();
int micCaptureCreate(MicDataHandler dataHandler, void *userContext, MicCapture **capture);
// Before open.
void micCaptureSetErrorHandler(MicCapture *capture, MicErrorHandler errorHandler);
// Does nothing and returns 0 when already open. Only one capture may be open
// in the process at a time; a second one fails with MicCaptureFailed.
int micCaptureOpen(MicCapture *capture, std::uint32_t deviceId, const platform::AudioFormat *format);
int micCaptureStart(MicCapture *capture);
// Hands every queued buffer back through the data handler, on the message
// thread, after this returns. Safe to call from inside the data handler.
int micCaptureStop(MicCapture *capture);
bool micCaptureIsIdle(const MicCapture *capture);
// Polls the idle test every millisecond for at most timeoutMs; false when the
// capture was still not idle then (a device that never hands its buffers
// back). Never call it on the message thread: it waits for work that thread
// has to do.
bool micCaptureWaitIdle(const MicCapture *capture, std::uint32_t timeoutMs = kMicIdleTimeoutMs);
void micCaptureClose(MicCapture *capture);
// Frees a closed record.
void micCaptureDestroy(MicCapture *capture);

} // namespace speech
