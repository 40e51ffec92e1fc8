#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace speech {

// Whether this machine has a real sound capture device: an ALSA card with a
// capture device, or a PulseAudio source that is not the monitor of a sink.
// The multimedia back end always lists pseudo-inputs ("default", "null"), so
// its input list cannot tell. Nothing is opened: opening can block, and a
// device busy with recognition is still a microphone.
class CaptureDevices final
{
public:
    // Capture devices in the text of /proc/asound/pcm, whose lines read
    // "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1".
    static int alsaCaptureCount(const QString &procAsoundPcm);
    // Capture device nodes among the names in /dev/snd (pcmC<card>D<device>c).
    static int alsaNodeCaptureCount(const QStringList &devSndNames);
    // Sources that are not monitors in the output of
    // "pactl --format=json list sources"; -1 when the text is not that list.
    static int pulseSourceCount(const QByteArray &pactlJson);

    // Looks at this machine: ALSA first, then the PulseAudio server, asked
    // through pactl for at most timeoutMs. The reason for a no is logged.
    static bool available(int timeoutMs);
    // The pactl wait from the deployment settings (recorder/deviceQueryTimeoutMs).
    static int configuredTimeoutMs();
};

} // namespace speech
