// Systems without wave input yet: no capture devices, and every call fails
// with the device result codes the capture above already reports.
#include "platform/audioinput/AudioInput.h"

namespace platform {

std::uint32_t audioInputDeviceCount()
{
    return 0;
}

std::uint32_t audioInputOpen(AudioInputHandle *device, std::uint32_t, const AudioFormat &, AudioBufferReturned, void *)
{
    if (!device)
        return AudioInputInvalidParam;
    *device = nullptr;
    return AudioInputBadDeviceId;
}

// Nothing can be opened, so every handle given to these is invalid.
std::uint32_t audioInputPrepareBuffer(AudioInputHandle, AudioBuffer *)
{
    return AudioInputInvalidHandle;
}

std::uint32_t audioInputUnprepareBuffer(AudioInputHandle, AudioBuffer *)
{
    return AudioInputInvalidHandle;
}

std::uint32_t audioInputAddBuffer(AudioInputHandle, AudioBuffer *)
{
    return AudioInputInvalidHandle;
}

std::uint32_t audioInputStart(AudioInputHandle)
{
    return AudioInputInvalidHandle;
}

std::uint32_t audioInputReset(AudioInputHandle)
{
    return AudioInputInvalidHandle;
}

std::uint32_t audioInputClose(AudioInputHandle)
{
    return AudioInputInvalidHandle;
}

void audioInputSetFailureHandler(AudioInputHandle, AudioInputFailed)
{
}

} // namespace platform
