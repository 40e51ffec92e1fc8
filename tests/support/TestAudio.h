#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// Real audio for tests, in a folder of the test's own:
// - speech made with espeak-ng and converted with sox to 16 kHz mono 16-bit
//   raw PCM;
// - ALSA configurations (for ALSA_CONFIG_PATH) whose default capture device
//   reads such a file through the `file` plugin over a `null` slave (unpaced:
//   the whole file is available at once), or has no device at all, or goes
//   to PulseAudio;
// - a PulseAudio server of its own (runtime folder, socket, no autospawn) with
//   a null sink whose monitor, remapped into a source of its own (a monitor
//   is no microphone), is the default source, fed with pacat/paplay at
//   real-time pace.
// Everything it starts is stopped when it is destroyed.
class TestAudio
{
public:
    using Environment = QList<QPair<QString, QString>>;

    TestAudio();
    ~TestAudio();

    QString folder() const;
    QString lastError() const;

    // 16 kHz mono 16-bit little-endian PCM of `text` spoken by espeak-ng
    // (voice en-us+klatt, 150 words a minute), with silence before and after.
    // Empty on failure (see lastError).
    QByteArray speech(const QString &text, double leadSeconds, double trailSeconds);
    static QByteArray silence(double seconds);
    // Steady noise at `dbfs` (RMS against full scale), the same for the same
    // seed: white noise through a gentle low-pass, like the hiss and hum of
    // a room.
    static QByteArray roomNoise(double seconds, double dbfs, quint32 seed = 7);
    // `speech` laid over `noise` from `atSeconds` on; the noise sets the length.
    static QByteArray mixed(QByteArray noise, const QByteArray &speech, double atSeconds);
    QString writeFile(const QString &name, const QByteArray &bytes);

    // ALSA configuration files to put in ALSA_CONFIG_PATH. Each lists the
    // system configuration first, as ALSA_CONFIG_PATH replaces all of it.
    QString alsaFileConfig(const QString &rawPath);
    QString alsaWithoutDevices();
    QString alsaPulseConfig();

    // Starts the PulseAudio server; environment() then holds what its
    // clients need.
    bool startPulse();
    // Plays a raw 16 kHz mono file into the null sink, or endless silence
    // when rawPath is empty (the monitor only runs while something plays).
    bool play(const QString &rawPath = QString());
    // Waits until the file started by the last play() has been played out.
    bool waitForPlayback(int timeoutMs);
    void stopPlaying();
    void stopPulse();

    // Variables for clients of this audio: PulseAudio's (once started) and
    // ALSA_CONFIG_PATH when `alsaConfig` is given.
    Environment environment(const QString &alsaConfig = QString()) const;
    // Applies environment() to this process, for code under test that runs
    // in it; call before that code first touches ALSA or PulseAudio.
    void applyToProcess(const QString &alsaConfig = QString()) const;

private:
    bool run(const QString &program, const QStringList &arguments);
    QProcessEnvironment processEnvironment() const;

    QTemporaryDir m_dir;
    QString m_error;
    int m_serial = 0;
    bool m_pulseRunning = false;
    std::unique_ptr<QProcess> m_pulse;
    std::vector<std::unique_ptr<QProcess>> m_players;
};
