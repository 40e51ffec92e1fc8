// Linux wave input over ALSA. Each open device has one reader thread that
// makes every call on the PCM handle (ALSA handles are not safe to share
// between threads): it fills the queued buffers in order, returns each full
// one through the notification, and carries out start, reset and close on
// behalf of the controlling thread, which waits for the outcome. An eventfd
// wakes the reader out of its poll when a command or a buffer arrives.
//
// The PCM is opened at start and closed at reset: a sound server records
// (and shows the microphone in use) from the moment a stream is configured,
// so nothing stays open between listening periods. Open checks the device
// and the format once and closes again. A read that fails for good (the
// device is gone, the sound server died) is reported through the failure
// notification; the reader then closes the PCM and opens it again after a
// pause that doubles with every failure, instead of retrying at full speed.

#include "platform/audioinput/AudioInput.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

struct AudioInputDevice
{
    enum class Command { None, Start, Reset, Close };

    std::string name;
    snd_pcm_t *pcm = nullptr;        // reader thread only; open while running
    AudioFormat format;
    std::uint32_t frameBytes = 0;
    AudioBufferReturned returned = nullptr;
    AudioInputFailed failed = nullptr;
    void *context = nullptr;
    int wakeFd = -1;
    std::thread reader;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<AudioBuffer *> queue; // queued with the device, in order
    Command command = Command::None;
    bool commandDone = false;
    std::uint32_t commandResult = AudioInputOk;
    bool running = false;            // reader thread only
    int failures = 0;                // reader thread only: failed opens or reads in a row
    int emptyWakes = 0;              // reader thread only: wake-ups in a row that had nothing to read
    std::chrono::steady_clock::time_point lastAudio; // reader thread only
    std::chrono::steady_clock::time_point retryAt; // reader thread only
};

namespace {

// ALSA prints its own complaints (an unknown PCM name, a refused server) on
// standard error; this layer reports through its result codes instead.
void quietAlsa(const char *, int, const char *, int, const char *, ...)
{
}

void installQuietErrorHandler()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quietAlsa); });
}

std::uint32_t openFailure(int error)
{
    switch (-error) {
    case EBUSY:
        return AudioInputAllocated;
    case ENOMEM:
        return AudioInputNoMemory;
    default:
        return AudioInputBadDeviceId;
    }
}

bool canCapture(const char *name)
{
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
        return false;
    snd_pcm_close(pcm);
    return true;
}

// Device 0 is the system's default capture device when it can be opened (on
// a desktop it routes to the sound server), then every capture device of
// every sound card.
std::vector<std::string> captureDevices()
{
    installQuietErrorHandler();
    std::vector<std::string> names;
    if (canCapture("default"))
        names.emplace_back("default");
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t *control = nullptr;
        const std::string controlName = "hw:" + std::to_string(card);
        if (snd_ctl_open(&control, controlName.c_str(), 0) < 0)
            continue;
        snd_pcm_info_t *info = nullptr;
        snd_pcm_info_alloca(&info);
        int device = -1;
        while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
            snd_pcm_info_set_device(info, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
            if (snd_ctl_pcm_info(control, info) >= 0)
                names.push_back("plughw:" + std::to_string(card) + ',' + std::to_string(device));
        }
        snd_ctl_close(control);
    }
    return names;
}

bool formatIsValid(const AudioFormat &format)
{
    return format.formatTag == kAudioFormatPcm && (format.channels == 1 || format.channels == 2)
        && (format.bitsPerSample == 8 || format.bitsPerSample == 16) && format.samplesPerSec > 0
        && format.blockAlign == format.channels * format.bitsPerSample / 8;
}

std::uint32_t configure(snd_pcm_t *pcm, const AudioFormat &format)
{
    snd_pcm_hw_params_t *params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm, params) < 0)
        return AudioInputError;
    unsigned int periodUs = 20000;  // one 20 ms frame
    unsigned int bufferUs = 500000; // room for the owner to fall behind a little
    if (snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0
        || snd_pcm_hw_params_set_format(pcm, params, format.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0
        || snd_pcm_hw_params_set_channels(pcm, params, format.channels) < 0
        || snd_pcm_hw_params_set_rate(pcm, params, format.samplesPerSec, 0) < 0)
        return AudioInputBadFormat;
    snd_pcm_hw_params_set_buffer_time_near(pcm, params, &bufferUs, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, params, &periodUs, nullptr);
    if (snd_pcm_hw_params(pcm, params) < 0)
        return AudioInputBadFormat;
    return AudioInputOk;
}

// First pause after a failed read, doubled with each further failure up to
// the longest.
constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 2000;
// A running device hands over a period every 20 ms; one that gives nothing
// for this long is lost (a sound server that died leaves its stream's
// descriptors silent rather than in error).
constexpr int kStallMs = 1000;

void closePcm(AudioInputDevice *device)
{
    if (device->pcm) {
        snd_pcm_drop(device->pcm);
        snd_pcm_close(device->pcm);
        device->pcm = nullptr;
    }
}

// Opens, configures and starts the PCM; an error text, or empty.
std::string openAndStart(AudioInputDevice *device)
{
    closePcm(device);
    device->lastAudio = std::chrono::steady_clock::now();
    device->emptyWakes = 0;
    int error = snd_pcm_open(&device->pcm, device->name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (error < 0) {
        device->pcm = nullptr;
        return snd_strerror(error);
    }
    if (configure(device->pcm, device->format) != AudioInputOk) {
        closePcm(device);
        return "the device no longer takes the format";
    }
    error = snd_pcm_prepare(device->pcm);
    if (error >= 0)
        error = snd_pcm_start(device->pcm);
    if (error < 0) {
        closePcm(device);
        return snd_strerror(error);
    }
    return std::string();
}

// After a failure: reports it, lets go of the PCM and sets when to try again.
void failed(AudioInputDevice *device, const std::string &cause)
{

    closePcm(device);
    const int shift = std::min(device->failures, 5);
    ++device->failures;
    device->retryAt = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(std::min(kLongestRetryMs, kFirstRetryMs << shift));
    if (device->failed)
        device->failed(device, AudioInputError, cause.c_str(), device->context);
}

// The device's descriptors woke the reader with nothing to read. A sound
// server that died leaves them ready for good: without a pause the reader
// would spin, and without a limit it would wait for audio that never comes.
void emptyWake(AudioInputDevice *device)
{
    if (std::chrono::steady_clock::now() - device->lastAudio > std::chrono::milliseconds(kStallMs)) {
        failed(device, "the device gave no audio for a second");
        return;
    }
    if (++device->emptyWakes < 3)
        return;
    pollfd wakeOnly{device->wakeFd, POLLIN, 0};
    if (::poll(&wakeOnly, 1, 10) > 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t drained = ::read(device->wakeFd, &value, sizeof value);
    }
}

void wake(AudioInputDevice *device)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(device->wakeFd, &one, sizeof one);
}

void finish(AudioBuffer *buffer)
{
    buffer->flags.fetch_and(~std::uint32_t(AudioBufferInQueue));
    buffer->flags.fetch_or(AudioBufferDone);
}

// Reader thread: runs commands, then reads into the front buffer while running.
void readerLoop(AudioInputDevice *device)
{
    std::vector<pollfd> fds;
    for (;;) {
        AudioBuffer *target = nullptr;
        std::vector<AudioBuffer *> handBack;
        {
            std::unique_lock<std::mutex> guard(device->lock);
            if (device->command != AudioInputDevice::Command::None && !device->commandDone) {
                std::uint32_t result = AudioInputOk;
                switch (device->command) {
                case AudioInputDevice::Command::Close:
                    closePcm(device);
                    device->commandResult = AudioInputOk;
                    device->commandDone = true;
                    device->changed.notify_all();
                    return;
                case AudioInputDevice::Command::Start:
                    if (!device->running) {
                        device->failures = 0;
                        const bool started = openAndStart(device).empty();
                        result = started ? AudioInputOk : AudioInputError;
                        device->running = started;
                    }
                    break;
                case AudioInputDevice::Command::Reset:
                    closePcm(device);
                    device->running = false;
                    handBack.assign(device->queue.begin(), device->queue.end());
                    device->queue.clear();
                    break;
                case AudioInputDevice::Command::None:
                    break;
                }
                // Buffers go back before the reset returns, in queue order,
                // with whatever they hold.
                for (AudioBuffer *buffer : handBack) {
                    finish(buffer);
                    device->returned(device, buffer, device->context);
                }
                device->commandResult = result;
                device->commandDone = true;
                device->changed.notify_all();
                continue;
            }
            if (device->running && !device->queue.empty())
                target = device->queue.front();
        }

        // Lost the device: wait (for a command, or the pause) and open again.
        if (target && !device->pcm) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(device->retryAt
                                                                                    - std::chrono::steady_clock::now());
            if (wait.count() > 0) {
                pollfd wakeOnly{device->wakeFd, POLLIN, 0};
                if (::poll(&wakeOnly, 1, static_cast<int>(wait.count()) + 1) > 0) {
                    std::uint64_t value = 0;
                    [[maybe_unused]] const ssize_t got = ::read(device->wakeFd, &value, sizeof value);
                }
                continue;
            }
            const std::string cause = openAndStart(device);
            if (!cause.empty())
                failed(device, cause);
            continue;
        }

        fds.assign(1, pollfd{device->wakeFd, POLLIN, 0});
        if (target) {
            const int count = snd_pcm_poll_descriptors_count(device->pcm);
            if (count > 0) {
                fds.resize(1 + static_cast<std::size_t>(count));
                snd_pcm_poll_descriptors(device->pcm, fds.data() + 1, static_cast<unsigned>(count));
            }
        }
        // A device without descriptors is read straight away.
        if (!target || fds.size() > 1) {
            const int ready = ::poll(fds.data(), fds.size(), target ? kStallMs : -1);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready == 0 && target) {
                failed(device, "the device gave no audio for a second");
                continue;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(device->wakeFd, &value, sizeof value);
            }
            if (!target)
                continue;
            unsigned short events = 0;
            if (fds.size() > 1)
                snd_pcm_poll_descriptors_revents(device->pcm, fds.data() + 1, static_cast<unsigned>(fds.size() - 1), &events);
            bool dead = false;
            for (std::size_t i = 1; i < fds.size(); ++i)
                dead = dead || (fds[i].revents & POLLNVAL);
            if (dead) {
                failed(device, "the device's descriptor is no longer valid");
                continue;
            }
            if (!(events & (POLLIN | POLLERR | POLLHUP))) {
                emptyWake(device);
                continue;
            }
        }

        const snd_pcm_uframes_t wanted = (target->bufferLength - target->bytesRecorded) / device->frameBytes;
        if (wanted > 0) {
            const snd_pcm_sframes_t got = snd_pcm_readi(device->pcm, target->data + target->bytesRecorded, wanted);
            if (got == -EAGAIN) {
                emptyWake(device);
                continue;
            }
            if (got < 0) {
                // An overrun (the owner fell behind) or a suspend: pick up
                // again. Anything else, or a recovery that fails, is a lost
                // device.
                if (snd_pcm_recover(device->pcm, static_cast<int>(got), 1) >= 0
                    && snd_pcm_start(device->pcm) >= 0) {
                    continue;
                }
                failed(device, snd_strerror(static_cast<int>(got)));
                continue;
            }
            device->failures = 0;
            device->emptyWakes = 0;
            device->lastAudio = std::chrono::steady_clock::now();
            target->bytesRecorded += static_cast<std::uint32_t>(got) * device->frameBytes;
        }
        if ((target->bufferLength - target->bytesRecorded) / device->frameBytes > 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(device->lock);
            // A reset may have taken it back meanwhile; only the reader pops.
            if (device->queue.empty() || device->queue.front() != target)
                continue;
            device->queue.pop_front();
        }
        finish(target);
        device->returned(device, target, device->context);
    }
}

std::uint32_t runCommand(AudioInputDevice *device, AudioInputDevice::Command command)
{
    std::unique_lock<std::mutex> guard(device->lock);
    device->changed.wait(guard, [device] { return device->command == AudioInputDevice::Command::None; });
    device->command = command;
    device->commandDone = false;
    wake(device);
    device->changed.wait(guard, [device] { return device->commandDone; });
    const std::uint32_t result = device->commandResult;
    device->command = AudioInputDevice::Command::None;
    device->commandDone = false;
    device->changed.notify_all();
    return result;
}

} // namespace

std::uint32_t audioInputDeviceCount()
{
    return static_cast<std::uint32_t>(captureDevices().size());
}

std::uint32_t audioInputOpen(AudioInputHandle *device, std::uint32_t deviceId, const AudioFormat &format,
                             AudioBufferReturned returned, void *context)
{
    if (!device || !returned)
        return AudioInputInvalidParam;
    *device = nullptr;
    if (!formatIsValid(format))
        return AudioInputBadFormat;
    std::string name = "default";
    if (deviceId != kAudioInputMapper) {
        const std::vector<std::string> names = captureDevices();
        if (deviceId >= names.size())
            return AudioInputBadDeviceId;
        name = names[deviceId];
    }
    installQuietErrorHandler();

    // The check: the device opens and takes the format. It is opened again
    // at start.
    snd_pcm_t *pcm = nullptr;
    const int error = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (error < 0)
        return openFailure(error);
    const std::uint32_t configured = configure(pcm, format);
    snd_pcm_close(pcm);
    if (configured != AudioInputOk)
        return configured;

    auto *opened = new (std::nothrow) AudioInputDevice;
    if (!opened)
        return AudioInputNoMemory;
    opened->name = name;
    opened->format = format;
    opened->frameBytes = format.blockAlign;
    opened->returned = returned;
    opened->context = context;
    opened->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (opened->wakeFd < 0) {
        delete opened;
        return AudioInputNoMemory;
    }
    try {
        opened->reader = std::thread(readerLoop, opened);
    } catch (const std::system_error &) {
        ::close(opened->wakeFd);
        delete opened;
        return AudioInputNoMemory;
    }
    *device = opened;
    return AudioInputOk;
}

void audioInputSetFailureHandler(AudioInputHandle device, AudioInputFailed failed)
{
    if (device)
        device->failed = failed;
}

std::uint32_t audioInputPrepareBuffer(AudioInputHandle device, AudioBuffer *buffer)
{
    if (!device)
        return AudioInputInvalidHandle;
    if (!buffer || !buffer->data)
        return AudioInputInvalidParam;
    buffer->flags.fetch_or(AudioBufferPrepared);
    return AudioInputOk;
}

std::uint32_t audioInputUnprepareBuffer(AudioInputHandle device, AudioBuffer *buffer)
{
    if (!device)
        return AudioInputInvalidHandle;
    if (!buffer)
        return AudioInputInvalidParam;
    if (buffer->flags.load() & AudioBufferInQueue)
        return AudioInputStillQueued;
    buffer->flags.fetch_and(~std::uint32_t(AudioBufferPrepared));
    return AudioInputOk;
}

std::uint32_t audioInputAddBuffer(AudioInputHandle device, AudioBuffer *buffer)
{
    if (!device)
        return AudioInputInvalidHandle;
    if (!buffer || !buffer->data)
        return AudioInputInvalidParam;
    const std::uint32_t flags = buffer->flags.load();
    if (!(flags & AudioBufferPrepared))
        return AudioInputUnprepared;
    if (flags & AudioBufferInQueue)
        return AudioInputStillQueued;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        buffer->bytesRecorded = 0;
        buffer->flags.fetch_and(~std::uint32_t(AudioBufferDone));
        buffer->flags.fetch_or(AudioBufferInQueue);
        device->queue.push_back(buffer);
    }
    wake(device);
    return AudioInputOk;
}

std::uint32_t audioInputStart(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    return runCommand(device, AudioInputDevice::Command::Start);
}

std::uint32_t audioInputReset(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    return runCommand(device, AudioInputDevice::Command::Reset);
}

std::uint32_t audioInputClose(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        if (!device->queue.empty())
            return AudioInputStillQueued;
    }
    runCommand(device, AudioInputDevice::Command::Close);
    device->reader.join();
    ::close(device->wakeFd);
    delete device;
    return AudioInputOk;
}

} // namespace platform
