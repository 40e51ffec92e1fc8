#include "TestAudio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>

#include <cmath>
#include <vector>

namespace {

constexpr int kRate = 16000;
// A server that a crashed test leaves behind ends by itself after this long.
const char kPulseLifetimeSeconds[] = "900";

} // namespace

TestAudio::TestAudio()
{
    QDir().mkpath(m_dir.filePath(QStringLiteral("pulse")));
    writeFile(QStringLiteral("pulse/client.conf"), "autospawn = no\n");
}

TestAudio::~TestAudio()
{
    stopPlaying();
    stopPulse();
}

QString TestAudio::folder() const { return m_dir.path(); }
QString TestAudio::lastError() const { return m_error; }

bool TestAudio::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(processEnvironment());
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError())
            + process.errorString();
        return false;
    }
    return true;
}

QByteArray TestAudio::silence(double seconds)
{
    return QByteArray(static_cast<int>(seconds * kRate) * 2, '\0');
}

QByteArray TestAudio::roomNoise(double seconds, double dbfs, quint32 seed)
{
    const int count = int(seconds * kRate);
    std::vector<double> values(std::size_t(count), 0.0);
    double low = 0;
    double power = 0;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double white = double(seed >> 8) / double(1u << 24) - 0.5;
        low = 0.9 * low + 0.1 * white;
        values[std::size_t(i)] = 0.5 * white + low;
        power += values[std::size_t(i)] * values[std::size_t(i)];
    }
    const double scale = count ? std::pow(10.0, dbfs / 20.0) * 32768.0 / std::sqrt(power / count) : 0.0;
    QByteArray pcm(count * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < count; ++i)
        samples[i] = qint16(qBound(-32768.0, values[std::size_t(i)] * scale, 32767.0));
    return pcm;
}

QByteArray TestAudio::mixed(QByteArray noise, const QByteArray &speech, double atSeconds)
{
    auto *out = reinterpret_cast<qint16 *>(noise.data());
    const auto *in = reinterpret_cast<const qint16 *>(speech.constData());
    const int from = int(atSeconds * kRate);
    for (int i = 0; i < speech.size() / 2 && from + i < noise.size() / 2; ++i)
        out[from + i] = qint16(qBound(-32768, int(out[from + i]) + int(in[i]), 32767));
    return noise;
}

QByteArray TestAudio::speech(const QString &text, double leadSeconds, double trailSeconds)
{
    const QString base = m_dir.filePath(QStringLiteral("speech%1").arg(++m_serial));
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us+klatt"), QStringLiteral("-s"),
                                           QStringLiteral("150"), QStringLiteral("-w"), base + QStringLiteral(".wav"),
                                           text}))
        return QByteArray();
    if (!run(QStringLiteral("sox"), {base + QStringLiteral(".wav"), QStringLiteral("-r"), QString::number(kRate),
                                     QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                                     QStringLiteral("-e"), QStringLiteral("signed-integer"), QStringLiteral("-t"),
                                     QStringLiteral("raw"), base + QStringLiteral(".raw")}))
        return QByteArray();
    QFile raw(base + QStringLiteral(".raw"));
    if (!raw.open(QIODevice::ReadOnly)) {
        m_error = raw.errorString();
        return QByteArray();
    }
    return silence(leadSeconds) + raw.readAll() + silence(trailSeconds);
}

QString TestAudio::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

QString TestAudio::alsaFileConfig(const QString &rawPath)
{
    // Capture reads the samples of `infile`; the null slave only supplies
    // the timing, which is none: the file is read as fast as it is asked for.
    const QByteArray config = "</usr/share/alsa/alsa.conf>\n"
                              "pcm.!default {\n"
                              "    type file\n"
                              "    slave.pcm \"null\"\n"
                              "    file \"/dev/null\"\n"
                              "    infile \"" + rawPath.toLocal8Bit() + "\"\n"
                              "    format \"raw\"\n"
                              "}\n";
    return writeFile(QStringLiteral("alsa-file%1.conf").arg(++m_serial), config);
}

QString TestAudio::alsaWithoutDevices()
{
    // The system default is the first sound card, and there is none: the
    // default device does not open.
    return writeFile(QStringLiteral("alsa-none%1.conf").arg(++m_serial),
                     "</usr/share/alsa/alsa.conf>\npcm.!default { type hw card 31 }\n");
}

QString TestAudio::alsaPulseConfig()
{
    return writeFile(QStringLiteral("alsa-pulse%1.conf").arg(++m_serial),
                     "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n");
}

QProcessEnvironment TestAudio::processEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &variable : this->environment())
        environment.insert(variable.first, variable.second);
    return environment;
}

TestAudio::Environment TestAudio::environment(const QString &alsaConfig) const
{
    const QString pulse = m_dir.filePath(QStringLiteral("pulse"));
    Environment variables;
    // Clients never start a server of their own, with or without ours.
    variables.append({QStringLiteral("PULSE_CLIENTCONFIG"), pulse + QStringLiteral("/client.conf")});
    if (m_pulseRunning) {
        variables.append({QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + pulse + QStringLiteral("/run/native")});
        variables.append({QStringLiteral("PULSE_RUNTIME_PATH"), pulse + QStringLiteral("/run")});
    } else {
        variables.append({QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + pulse + QStringLiteral("/absent")});
    }
    if (!alsaConfig.isEmpty())
        variables.append({QStringLiteral("ALSA_CONFIG_PATH"), alsaConfig});
    return variables;
}

void TestAudio::applyToProcess(const QString &alsaConfig) const
{
    for (const auto &variable : environment(alsaConfig))
        qputenv(variable.first.toLocal8Bit().constData(), variable.second.toLocal8Bit());
}

bool TestAudio::startPulse()
{
    if (m_pulseRunning)
        return true;
    const QString pulse = m_dir.filePath(QStringLiteral("pulse"));
    const QString runtime = pulse + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QDir().mkpath(pulse + QStringLiteral("/home"));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString script = writeFile(
        QStringLiteral("pulse/default.pa"),
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + runtime.toLocal8Bit() + "/native\n"
        "load-module module-null-sink sink_name=kestrin_null rate=16000 channels=1\n"
        "set-default-sink kestrin_null\n"
        // A source over the monitor, as a microphone would be: a monitor
        // alone does not count as a capture device.
        "load-module module-remap-source master=kestrin_null.monitor source_name=kestrin_mic\n"
        "set-default-source kestrin_mic\n");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), pulse + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), pulse + QStringLiteral("/state"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), pulse + QStringLiteral("/config"));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_pulse = std::make_unique<QProcess>();
    m_pulse->setProcessEnvironment(environment);
    m_pulse->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_pulse->start(QStringLiteral("timeout"),
                   {QStringLiteral("-k"), QStringLiteral("5"), QString::fromLatin1(kPulseLifetimeSeconds),
                    QStringLiteral("pulseaudio"), QStringLiteral("-n"), QStringLiteral("-F"), script,
                    QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                    QStringLiteral("--log-level=error"), QStringLiteral("--log-target=stderr")});
    if (!m_pulse->waitForStarted(10000)) {
        m_error = QStringLiteral("pulseaudio did not start: ") + m_pulse->errorString();
        return false;
    }
    const QString socketPath = runtime + QStringLiteral("/native");
    const bool listening = QTest::qWaitFor(
        [&] {
            if (m_pulse->state() == QProcess::NotRunning)
                return true;
            QLocalSocket probe;
            probe.connectToServer(socketPath);
            return probe.waitForConnected(100);
        },
        10000);
    if (!listening || m_pulse->state() == QProcess::NotRunning) {
        m_error = QStringLiteral("pulseaudio did not come up");
        stopPulse();
        return false;
    }
    m_pulseRunning = true;
    return true;
}

bool TestAudio::play(const QString &rawPath)
{
    if (!m_pulseRunning) {
        m_error = QStringLiteral("no PulseAudio server to play into");
        return false;
    }
    auto player = std::make_unique<QProcess>();
    player->setProcessEnvironment(processEnvironment());
    player->start(QStringLiteral("pacat"),
                  {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--rate=16000"),
                   QStringLiteral("--channels=1"), QStringLiteral("--format=s16le"),
                   rawPath.isEmpty() ? QStringLiteral("/dev/zero") : rawPath});
    if (!player->waitForStarted(10000)) {
        m_error = QStringLiteral("pacat did not start: ") + player->errorString();
        return false;
    }
    m_players.push_back(std::move(player));
    return true;
}

bool TestAudio::waitForPlayback(int timeoutMs)
{
    if (m_players.empty())
        return false;
    QProcess &player = *m_players.back();
    if (player.state() != QProcess::NotRunning && !player.waitForFinished(timeoutMs)) {
        m_error = QStringLiteral("pacat still playing");
        return false;
    }
    return player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
}

void TestAudio::stopPlaying()
{
    for (const auto &player : m_players) {
        if (player->state() != QProcess::NotRunning) {
            player->terminate();
            if (!player->waitForFinished(5000)) {
                player->kill();
                player->waitForFinished(5000);
            }
        }
    }
    m_players.clear();
}

void TestAudio::stopPulse()
{
    m_pulseRunning = false;
    if (!m_pulse)
        return;
    if (m_pulse->state() != QProcess::NotRunning) {
        m_pulse->terminate();
        if (!m_pulse->waitForFinished(10000)) {
            m_pulse->kill();
            m_pulse->waitForFinished(5000);
        }
    }
    m_pulse.reset();
}
