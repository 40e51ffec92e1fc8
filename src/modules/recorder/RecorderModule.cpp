// The recorder module's entry points, resolved by the host with QLibrary
// the first time a recorder or the camera check is used: only then are Qt
// Multimedia and its back ends mapped.
#include "modules/recorder/AudioRecorderBackend.h"
#include "modules/recorder/CameraProbe.h"

extern "C" Q_DECL_EXPORT speech::RecorderBackend *kestrinCreateRecorderBackend(QObject *parent)
{
    return new recorder::AudioRecorderBackend(parent);
}

extern "C" Q_DECL_EXPORT void kestrinProbeCamera(QObject *parent,
                                                 const std::function<void(speech::CameraOutcome)> &report)
{
    recorder::CameraProbe::start(parent, report);
}
