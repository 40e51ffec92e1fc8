// Windows wave input: AudioInput.h is modelled on the system's waveIn
// functions, so this is a thin layer over them. Each prepared AudioBuffer
// gets a WAVEHDR of its own that the system fills; the system's callback
// copies the outcome into the AudioBuffer and passes it on. waveInReset
// returns the queued buffers through that callback, possibly on the
// system's own thread after it has returned, so the reset here also waits
// until every queued buffer has come back. The result codes are the
// system's (AudioInputResult carries the same numbers).
#include "platform/audioinput/AudioInput.h"

#include <windows.h>
#include <mmsystem.h>

#include <new>
#include <vector>

namespace platform {

namespace {

// How long a reset waits for the system to hand back the queued buffers.
constexpr DWORD kResetReturnTimeoutMs = 5000;

} // namespace

struct AudioInputDevice
{
    HWAVEIN wave = nullptr;
    AudioBufferReturned returned = nullptr;
    void *context = nullptr;

    CRITICAL_SECTION lock;
    CONDITION_VARIABLE allBack;
    // One header for each prepared buffer (owned here).
    std::vector<std::pair<AudioBuffer *, WAVEHDR *>> headers;
    unsigned queued = 0;

    WAVEHDR *headerOf(AudioBuffer *buffer)
    {
        for (const auto &entry : headers) {
            if (entry.first == buffer)
                return entry.second;
        }
        return nullptr;
    }
};

namespace {

void CALLBACK onWaveIn(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR first, DWORD_PTR)
{
    if (message != WIM_DATA)
        return;
    auto *device = reinterpret_cast<AudioInputDevice *>(instance);
    auto *header = reinterpret_cast<WAVEHDR *>(first);
    auto *buffer = reinterpret_cast<AudioBuffer *>(header->dwUser);
    buffer->bytesRecorded = header->dwBytesRecorded;
    buffer->flags.fetch_and(~std::uint32_t(AudioBufferInQueue));
    buffer->flags.fetch_or(AudioBufferDone);
    device->returned(device, buffer, device->context);
    EnterCriticalSection(&device->lock);
    if (device->queued > 0)
        --device->queued;
    // Inside the lock: once it is left the device may be closed and freed.
    WakeAllConditionVariable(&device->allBack);
    LeaveCriticalSection(&device->lock);
}

WAVEFORMATEX waveFormat(const AudioFormat &format)
{
    WAVEFORMATEX wave{};
    wave.wFormatTag = format.formatTag;
    wave.nChannels = format.channels;
    wave.nSamplesPerSec = format.samplesPerSec;
    wave.nAvgBytesPerSec = format.avgBytesPerSec;
    wave.nBlockAlign = format.blockAlign;
    wave.wBitsPerSample = format.bitsPerSample;
    wave.cbSize = 0;
    return wave;
}

} // namespace

std::uint32_t audioInputDeviceCount()
{
    return waveInGetNumDevs();
}

std::uint32_t audioInputOpen(AudioInputHandle *device, std::uint32_t deviceId, const AudioFormat &format,
                             AudioBufferReturned returned, void *context)
{
    if (!device || !returned)
        return AudioInputInvalidParam;
    *device = nullptr;
    auto *opened = new (std::nothrow) AudioInputDevice;
    if (!opened)
        return AudioInputNoMemory;
    opened->returned = returned;
    opened->context = context;
    InitializeCriticalSection(&opened->lock);
    InitializeConditionVariable(&opened->allBack);
    WAVEFORMATEX wave = waveFormat(format);
    const UINT id = deviceId == kAudioInputMapper ? WAVE_MAPPER : UINT(deviceId);
    const MMRESULT result = waveInOpen(&opened->wave, id, &wave, DWORD_PTR(&onWaveIn), DWORD_PTR(opened),
                                       CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        DeleteCriticalSection(&opened->lock);
        delete opened;
        return result;
    }
    *device = opened;
    return AudioInputOk;
}

std::uint32_t audioInputPrepareBuffer(AudioInputHandle device, AudioBuffer *buffer)
{
    if (!device)
        return AudioInputInvalidHandle;
    if (!buffer || !buffer->data)
        return AudioInputInvalidParam;
    EnterCriticalSection(&device->lock);
    WAVEHDR *header = device->headerOf(buffer);
    const bool fresh = header == nullptr;
    if (fresh)
        header = new (std::nothrow) WAVEHDR{};
    MMRESULT result = header ? MMSYSERR_NOERROR : MMRESULT(MMSYSERR_NOMEM);
    if (header) {
        header->lpData = buffer->data;
        header->dwBufferLength = buffer->bufferLength;
        header->dwUser = DWORD_PTR(buffer);
        result = waveInPrepareHeader(device->wave, header, sizeof *header);
        if (result == MMSYSERR_NOERROR && fresh) {
            try {
                device->headers.emplace_back(buffer, header);
            } catch (const std::bad_alloc &) {
                waveInUnprepareHeader(device->wave, header, sizeof *header);
                result = MMSYSERR_NOMEM;
            }
        }
        if (result != MMSYSERR_NOERROR && fresh)
            delete header;
    }
    if (result == MMSYSERR_NOERROR)
        buffer->flags.fetch_or(AudioBufferPrepared);
    LeaveCriticalSection(&device->lock);
    return result;
}

std::uint32_t audioInputUnprepareBuffer(AudioInputHandle device, AudioBuffer *buffer)
{
    if (!device)
        return AudioInputInvalidHandle;
    if (!buffer)
        return AudioInputInvalidParam;
    if (buffer->flags.load() & AudioBufferInQueue)
        return AudioInputStillQueued;
    EnterCriticalSection(&device->lock);
    MMRESULT result = MMSYSERR_NOERROR;
    for (auto it = device->headers.begin(); it != device->headers.end(); ++it) {
        if (it->first != buffer)
            continue;
        result = waveInUnprepareHeader(device->wave, it->second, sizeof(WAVEHDR));
        if (result == MMSYSERR_NOERROR) {
            delete it->second;
            device->headers.erase(it);
        }
        break;
    }
    if (result == MMSYSERR_NOERROR)
        buffer->flags.fetch_and(~std::uint32_t(AudioBufferPrepared));
    LeaveCriticalSection(&device->lock);
    return result;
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
    EnterCriticalSection(&device->lock);
    WAVEHDR *header = device->headerOf(buffer);
    MMRESULT result = header ? MMSYSERR_NOERROR : MMRESULT(WAVERR_UNPREPARED);
    if (header) {
        buffer->bytesRecorded = 0;
        buffer->flags.fetch_and(~std::uint32_t(AudioBufferDone));
        buffer->flags.fetch_or(AudioBufferInQueue);
        header->dwBytesRecorded = 0;
        ++device->queued;
        result = waveInAddBuffer(device->wave, header, sizeof *header);
        if (result != MMSYSERR_NOERROR) {
            --device->queued;
            buffer->flags.fetch_and(~std::uint32_t(AudioBufferInQueue));
        }
    }
    LeaveCriticalSection(&device->lock);
    return result;
}

std::uint32_t audioInputStart(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    return waveInStart(device->wave);
}

std::uint32_t audioInputReset(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    const MMRESULT result = waveInReset(device->wave);
    if (result != MMSYSERR_NOERROR)
        return result;
    EnterCriticalSection(&device->lock);
    const ULONGLONG deadline = GetTickCount64() + kResetReturnTimeoutMs;
    while (device->queued > 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline
            || (!SleepConditionVariableCS(&device->allBack, &device->lock, DWORD(deadline - now))
                && GetLastError() != ERROR_TIMEOUT))
            break;
    }
    const bool allBack = device->queued == 0;
    LeaveCriticalSection(&device->lock);
    return allBack ? AudioInputOk : AudioInputError;
}

std::uint32_t audioInputClose(AudioInputHandle device)
{
    if (!device)
        return AudioInputInvalidHandle;
    EnterCriticalSection(&device->lock);
    const bool queued = device->queued > 0;
    LeaveCriticalSection(&device->lock);
    if (queued)
        return AudioInputStillQueued;
    for (const auto &entry : device->headers) {
        waveInUnprepareHeader(device->wave, entry.second, sizeof(WAVEHDR));
        entry.first->flags.fetch_and(~std::uint32_t(AudioBufferPrepared));
        delete entry.second;
    }
    device->headers.clear();
    const MMRESULT result = waveInClose(device->wave);
    if (result != MMSYSERR_NOERROR)
        return result;
    DeleteCriticalSection(&device->lock);
    delete device;
    return AudioInputOk;
}

} // namespace platform
