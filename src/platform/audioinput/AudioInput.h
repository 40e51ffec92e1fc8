#pragma once

#include <atomic>
#include <cstdint>

// Wave input: raw PCM capture from a microphone into buffers the caller owns.
// The calls follow the Windows wave-input model (open, prepare buffers, queue
// them, start, reset, close): the device fills the queued buffers in order and
// returns each one through a notification, and a reset hands back every
// buffer still queued, partly filled or empty, through that same notification.
// Each platform implements these functions in its own source file.
namespace platform {

// Laid out like the Windows WAVEFORMATEX.
struct AudioFormat
{
    std::uint16_t formatTag = 0;      // kAudioFormatPcm
    std::uint16_t channels = 0;
    std::uint32_t samplesPerSec = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;     // bytes per frame
    std::uint16_t bitsPerSample = 0;
};

constexpr std::uint16_t kAudioFormatPcm = 1;

// Flags of an AudioBuffer, as in the Windows WAVEHDR.
enum AudioBufferFlag : std::uint32_t {
    AudioBufferDone = 0x01,     // the device has finished with it
    AudioBufferPrepared = 0x02, // prepared for this device
    AudioBufferInQueue = 0x10,  // queued with the device
};

// A capture buffer header, the counterpart of WAVEHDR. The caller owns the
// header and its data block. `flags` is written by the device thread and
// `user` by the owner's threads, so both are atomic.
struct AudioBuffer
{
    char *data = nullptr;
    std::uint32_t bufferLength = 0;
    std::uint32_t bytesRecorded = 0; // valid once the buffer has been returned
    std::atomic<std::uintptr_t> user{0};
    std::atomic<std::uint32_t> flags{0};
};

// Device result codes. They carry the numbers of the Windows multimedia codes,
// so the capture above passes on the same negated value on every platform.
enum AudioInputResult : std::uint32_t {
    AudioInputOk = 0,
    AudioInputError = 1,          // unspecified device failure
    AudioInputBadDeviceId = 2,    // no such device, or it cannot be opened
    AudioInputAllocated = 4,      // the device is in use
    AudioInputInvalidHandle = 5,
    AudioInputNoMemory = 7,
    AudioInputInvalidParam = 11,
    AudioInputBadFormat = 32,     // the device does not take this format
    AudioInputStillQueued = 33,   // the buffer is still queued
    AudioInputUnprepared = 34,    // the buffer was not prepared
};

// Any device: the system's default capture device.
constexpr std::uint32_t kAudioInputMapper = 0xFFFFFFFFu;

struct AudioInputDevice;
using AudioInputHandle = AudioInputDevice *;

// Called on a thread of the layer each time the device returns a buffer. It
// must not block and must not call back into the layer; the capture hands the
// buffer over to its own message thread.
using AudioBufferReturned = void (*)(AudioInputHandle device, AudioBuffer *buffer, void *context);

// Called on a thread of the layer when reading from the running device
// failed and could not be recovered (the device went away, the sound server
// died): `code` is an AudioInputResult, `cause` the system's words for it.
// The layer keeps trying to open the device again, waiting longer each time,
// until the owner resets it; buffers stay queued meanwhile. The same rules as
// for AudioBufferReturned apply.
using AudioInputFailed = void (*)(AudioInputHandle device, std::uint32_t code, const char *cause, void *context);

// Number of capture devices present.
std::uint32_t audioInputDeviceCount();

// Opens device `deviceId` (0-based, or kAudioInputMapper) for `format`:
// checks that the device is there and takes the format. The device records
// only between start and reset (no sound stream is held open otherwise, so
// the system shows the microphone in use only then).
std::uint32_t audioInputOpen(AudioInputHandle *device, std::uint32_t deviceId, const AudioFormat &format,
                             AudioBufferReturned returned, void *context);
// Sets the failure notification (with the context of audioInputOpen); call
// it before the first start.
void audioInputSetFailureHandler(AudioInputHandle device, AudioInputFailed failed);
std::uint32_t audioInputPrepareBuffer(AudioInputHandle device, AudioBuffer *buffer);
std::uint32_t audioInputUnprepareBuffer(AudioInputHandle device, AudioBuffer *buffer);
// Queues a prepared buffer; its bytesRecorded restarts at 0.
std::uint32_t audioInputAddBuffer(AudioInputHandle device, AudioBuffer *buffer);
std::uint32_t audioInputStart(AudioInputHandle device);
// Stops capturing and returns every queued buffer through the notification
// before it returns. Never waits for the owner to handle them.
std::uint32_t audioInputReset(AudioInputHandle device);
// Closes the device; fails with AudioInputStillQueued while buffers are queued.
std::uint32_t audioInputClose(AudioInputHandle device);

} // namespace platform
