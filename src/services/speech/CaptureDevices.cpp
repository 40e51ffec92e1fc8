#include "services/speech/CaptureDevices.h"

#include "base/DeploymentSettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace speech {

namespace {

const char kProcAsoundPcm[] = "/proc/asound/pcm";
const char kDevSnd[] = "/dev/snd";
// A server that answers at all lists its sources in milliseconds; the wait
// only bounds a server that hangs.
constexpr int kDefaultTimeoutMs = 3000;

// pactl 16 names the field of a source that holds the sink it monitors
// "monitor_source"; the name it documents is "monitor_of_sink". Either one
// holding a sink's name marks a monitor.
bool isMonitor(const QJsonObject &source)
{
    for (const char *field : {"monitor_of_sink", "monitor_source"}) {
        const QString sink = source.value(QLatin1String(field)).toString();
        if (!sink.isEmpty() && sink != QLatin1String("n/a"))
            return true;
    }
    return false;
}

} // namespace

int CaptureDevices::alsaCaptureCount(const QString &procAsoundPcm)
{
    static const QRegularExpression capture(QStringLiteral(R"(^\d+-\d+:.*:\s*capture\s+(\d+)\s*$)"));
    int count = 0;
    for (const QString &line : procAsoundPcm.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = capture.match(line.trimmed());
        if (match.hasMatch() && match.captured(1).toInt() > 0)
            ++count;
    }
    return count;
}

int CaptureDevices::alsaNodeCaptureCount(const QStringList &devSndNames)
{
    static const QRegularExpression node(QStringLiteral(R"(^pcmC\d+D\d+c$)"));
    int count = 0;
    for (const QString &name : devSndNames) {
        if (node.match(name).hasMatch())
            ++count;
    }
    return count;
}

int CaptureDevices::pulseSourceCount(const QByteArray &pactlJson)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(pactlJson, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return -1;
    int count = 0;
    for (const QJsonValue &value : document.array()) {
        const QJsonObject source = value.toObject();
        if (!source.value(QLatin1String("name")).toString().isEmpty() && !isMonitor(source))
            ++count;
    }
    return count;
}

bool CaptureDevices::available(int timeoutMs)
{
    QFile pcm(QString::fromLatin1(kProcAsoundPcm));
    if (pcm.open(QIODevice::ReadOnly) && alsaCaptureCount(QString::fromLocal8Bit(pcm.readAll())) > 0)
        return true;
    if (alsaNodeCaptureCount(QDir(QString::fromLatin1(kDevSnd)).entryList(QDir::System | QDir::Files)) > 0)
        return true;

    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sources")});
    if (!pactl.waitForStarted(timeoutMs)) {
        qWarning() << "no ALSA capture device, and PulseAudio cannot be asked:" << pactl.errorString();
        return false;
    }
    if (!pactl.waitForFinished(timeoutMs)) {
        pactl.kill();
        pactl.waitForFinished();
        qWarning() << "no ALSA capture device, and PulseAudio did not list its sources within" << timeoutMs << "ms";
        return false;
    }
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0) {
        qWarning() << "no ALSA capture device, and no PulseAudio server:"
                   << QString::fromLocal8Bit(pactl.readAllStandardError()).trimmed();
        return false;
    }
    const int sources = pulseSourceCount(pactl.readAllStandardOutput());
    if (sources < 0) {
        qWarning() << "no ALSA capture device, and pactl's source list is not readable";
        return false;
    }
    if (sources == 0)
        qWarning() << "no capture device: no ALSA capture device, and PulseAudio has only monitor sources";
    return sources > 0;
}

int CaptureDevices::configuredTimeoutMs()
{
    bool ok = false;
    const int value = base::DeploymentSettings::value(QStringLiteral("recorder/deviceQueryTimeoutMs")).trimmed().toInt(&ok);
    return ok && value > 0 ? value : kDefaultTimeoutMs;
}

} // namespace speech
