#include "services/speech/SimpleAudioRecorder.h"

#include "services/speech/CaptureDevices.h"
#include "services/speech/MultimediaModule.h"

#include "base/DeploymentSettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace speech {

const char SimpleAudioRecorder::kUnusableText[] = "system audio recorder can not be used! please check it ";

namespace {

const QFileDevice::Permissions kClipPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup
    | QFileDevice::ReadOther;

// The names the choice compares, and the names a multimedia back end offers
// for them: the Windows one offers the short names themselves, GStreamer
// offers the media types its encoders and muxers produce.
struct FormatName
{
    const char *name;
    const char *offered;
};
const FormatName kFormatNames[] = {
    {"aac", "audio/mpeg, mpegversion=(int)4"},
    {"amr-wb", "audio/AMR-WB"},
    {"3gp", "video/quicktime, variant=(string)3gpp"},
    {"mp4", "video/quicktime, variant=(string)iso"},
};
// Without an AAC or AMR-WB encoder, GStreamer's first codec and first
// container do not fit together; Vorbis in Ogg is the compressed pair it
// always has.
const QString kVorbis = QStringLiteral("audio/x-vorbis");
const QString kOgg = QStringLiteral("audio/ogg");

constexpr int kDefaultFinalizeTimeoutMs = 10000;

// The statuses a recorder settles in once a clip is written out.
bool isSettled(QMediaRecorder::Status status)
{
    return status == QMediaRecorder::LoadedStatus || status == QMediaRecorder::UnloadedStatus
        || status == QMediaRecorder::UnavailableStatus;
}

// Debian's AAC encoder of gstreamer1.0-libav (avenc_aac) has the rank "none",
// and the back end lists no encoder below "marginal". GStreamer reads the
// variable once, when it starts in the process; that is when the first
// recorder is configured, so the constructor sets it.
const char kRankVariable[] = "GST_PLUGIN_FEATURE_RANK";
const char kAacEncoder[] = "avenc_aac";
const char kAacEncoderRank[] = "avenc_aac:MARGINAL";

// Our short name of an offered codec or container; the offered name itself
// when the table does not know it.
QString shortName(const QString &offered)
{
    for (const FormatName &format : kFormatNames) {
        if (offered == QLatin1String(format.name) || offered == QLatin1String(format.offered))
            return QString::fromLatin1(format.name);
    }
    return offered;
}

// The offered name of the first wanted short name that is on offer.
QString firstOffered(const QStringList &offered, std::initializer_list<const char *> wanted)
{
    for (const char *name : wanted) {
        for (const QString &candidate : offered) {
            if (shortName(candidate) == QLatin1String(name))
                return candidate;
        }
    }
    return QString();
}

QStringList shortNames(const QStringList &offered)
{
    QStringList names;
    for (const QString &name : offered)
        names.append(shortName(name));
    return names;
}

// The names Qt Multimedia gives the statuses and errors in its log lines,
// written here so that logging them does not load the library.
const char *const kStatusNames[] = {"UnavailableStatus", "UnloadedStatus", "LoadingStatus", "LoadedStatus",
                                    "StartingStatus", "RecordingStatus", "PausedStatus", "FinalizingStatus"};
const char *const kErrorNames[] = {"NoError", "ResourceError", "FormatError", "OutOfSpaceError"};

template<size_t N>
QByteArray enumName(const char *const (&names)[N], int value)
{
    if (value >= 0 && size_t(value) < N)
        return QByteArray("QMediaRecorder::") + names[value];
    return QByteArray::number(value);
}

} // namespace

SimpleAudioRecorder::SimpleAudioRecorder(QObject *parent)
    : QObject(parent)
{
    // Before any recorder exists, so before GStreamer starts in this process.
    static const bool ranked = [] {
        const QByteArray current = qgetenv(kRankVariable);
        const QByteArray wanted = featureRanks(current);
        if (wanted != current)
            qputenv(kRankVariable, wanted);
        return true;
    }();
    Q_UNUSED(ranked)
    m_finalizeTimer.setSingleShot(true);
    connect(&m_finalizeTimer, &QTimer::timeout, this, &SimpleAudioRecorder::finalizeTimedOut);
}

int SimpleAudioRecorder::finalizeTimeoutMs()
{
    bool ok = false;
    const int value = base::DeploymentSettings::value(QStringLiteral("recorder/finalizeTimeoutMs")).trimmed().toInt(&ok);
    return ok && value > 0 ? value : kDefaultFinalizeTimeoutMs;
}

SimpleAudioRecorder::~SimpleAudioRecorder() = default;

QByteArray SimpleAudioRecorder::featureRanks(const QByteArray &current)
{
    // A rank the user gave the encoder stands; one for other features is kept.
    for (const QByteArray &entry : current.split(',')) {
        if (entry.trimmed().startsWith(QByteArray(kAacEncoder) + ':'))
            return current;
    }
    return current.trimmed().isEmpty() ? QByteArray(kAacEncoderRank) : current + ',' + kAacEncoderRank;
}

bool SimpleAudioRecorder::ensureRecorder()
{
    if (m_backendTried)
        return m_configured;
    m_backendTried = true;
    QString why;
    m_recorder = MultimediaModule::createRecorder(this, &why);
    if (!m_recorder) {
        qWarning("SimpleAudioRecorder: no audio recorder back end: %s", qPrintable(why));
        return false;
    }

    // The back end lists pseudo-inputs on any machine; only a real capture
    // device makes the recorder usable.
    const QStringList inputs = m_recorder->audioInputs();
    if (inputs.isEmpty())
        return false;
    qDebug() << "inputs: " << inputs;
    if (!CaptureDevices::available(CaptureDevices::configuredTimeoutMs()))
        return false;
    m_recorder->setAudioInput(QStringLiteral("default"));

    const QStringList codecs = m_recorder->supportedAudioCodecs();
    if (codecs.isEmpty())
        return false;
    qDebug() << "codecs: " << shortNames(codecs);
    int wantedRate = 16000;
    QString codec = firstOffered(codecs, {"aac", "amr-wb"});
    if (codec.isEmpty() && codecs.contains(kVorbis))
        codec = kVorbis;
    if (codec.isEmpty()) {
        codec = codecs.constFirst();
        wantedRate = 8000;
    }
    qDebug() << "set codec: " << codec << shortName(codec);

    const QStringList containers = m_recorder->supportedContainers();
    if (containers.isEmpty())
        return false;
    qDebug() << "containers: " << shortNames(containers);
    if (codec == kVorbis && containers.contains(kOgg))
        m_audioSettings.container = kOgg;
    QString &container = m_audioSettings.container;
    if (container.isEmpty())
        container = firstOffered(containers, {"3gp", "mp4"});
    if (container.isEmpty())
        container = containers.constFirst();
    qDebug() << "set container: " << container << shortName(container);

    // GStreamer lists no rates for default settings and takes any rate its
    // encoder accepts, so an empty list keeps the wanted rate.
    const QList<int> rates = m_recorder->supportedAudioSampleRates();
    qDebug() << "samplerates: " << rates;
    const int rate = rates.isEmpty() || rates.contains(wantedRate) ? wantedRate : rates.constFirst();
    qDebug() << "set samplerate: " << rate;

    m_audioSettings.codec = codec;
    // AMR-WB is a mono codec: its encoder refuses two channels and the
    // recording would fail to start.
    m_audioSettings.channelCount = shortName(codec) == QLatin1String("amr-wb") ? 1 : 2;
    m_audioSettings.sampleRate = rate;
    m_audioSettings.quality = QMultimedia::NormalQuality;
    m_audioSettings.bitRate = 64000;
    m_audioSettings.mode = QMultimedia::ConstantQualityEncoding;
    m_recorder->setEncoding(m_audioSettings);

    // By name: the signals' code is in the module, which the host does not
    // link.
    QObject *media = m_recorder->mediaObject();
    connect(media, SIGNAL(durationChanged(qint64)), this, SLOT(onDurationChanged(qlonglong)));
    connect(media, SIGNAL(statusChanged(QMediaRecorder::Status)), this, SLOT(onStatusChanged(QMediaRecorder::Status)));
    connect(media, SIGNAL(error(QMediaRecorder::Error)), this, SLOT(onError(QMediaRecorder::Error)));
    m_configured = true;
    return true;
}

void SimpleAudioRecorder::onDurationChanged(qlonglong duration)
{
    // While a new clip waits to start, what the recorder reports is the
    // length of the one it is finishing.
    if (m_startPending)
        return;
    m_durationMs = duration;
    emit durationChanged(duration);
}

void SimpleAudioRecorder::onStatusChanged(QMediaRecorder::Status status)
{
    const char *text = nullptr;
    switch (status) {
    case QMediaRecorder::UnavailableStatus: text = "SimpleAudioRecorder::onStatusChanged----UnavailableStatus-"; break;
    case QMediaRecorder::UnloadedStatus: text = "SimpleAudioRecorder::onStatusChanged--UnloadedStatus--"; break;
    case QMediaRecorder::LoadingStatus: text = "SimpleAudioRecorder::onStatusChanged---LoadingStatus-"; break;
    case QMediaRecorder::LoadedStatus: text = "SimpleAudioRecorder::onStatusChanged--LoadedStatus--"; break;
    case QMediaRecorder::StartingStatus: text = "SimpleAudioRecorder::onStatusChanged--StartingStatus--"; break;
    case QMediaRecorder::RecordingStatus: text = "SimpleAudioRecorder::onStatusChanged--RecordingStatus-"; break;
    case QMediaRecorder::PausedStatus: text = "SimpleAudioRecorder::onStatusChanged---PausedStatus-"; break;
    case QMediaRecorder::FinalizingStatus: text = "SimpleAudioRecorder::onStatusChanged--FinalizingStatus--"; break;
    }
    if (text)
        qDebug() << text << enumName(kStatusNames, status).constData();
    if (m_finishing && isSettled(status))
        finalized();
}

void SimpleAudioRecorder::onError(QMediaRecorder::Error error)
{
    if (error == QMediaRecorder::NoError)
        return;
    m_started = false;
    // A clip that failed while being written out is not announced complete.
    if (m_finishing)
        m_finishingFailed = true;
    qDebug() << "SimpleAudioRecorder::onError--" << enumName(kErrorNames, error).constData();
    emit recorderError(QString::fromLatin1(kUnusableText));
}

void SimpleAudioRecorder::record(QString filename)
{
    if (filename.isEmpty()) {
        emit recorderError(QStringLiteral("file name is empty"));
        return;
    }
    const QString folder = QFileInfo(filename).absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
        emit recorderError(QStringLiteral("file path create failed"));
        return;
    }
    if (isCanUse() && !m_finishing && m_recorder->status() == QMediaRecorder::FinalizingStatus)
        beginFinishing(false);
    // A clip that is still being finished does not make the recorder busy:
    // the new one starts once it is complete. One that the back end did not
    // finish in time, or a second clip waiting already, does.
    if (!isCanUse() || m_recorder->state() != QMediaRecorder::StoppedState || m_startPending
        || (m_finishing && !m_finalizeTimer.isActive())) {
        emit recorderError(QString::fromLatin1(kUnusableText));
        return;
    }
    m_durationMs = 0;
    m_started = true;
    m_filePath = filename;
    if (m_finishing) {
        qDebug() << "SimpleAudioRecorder::record--starts once" << m_finishingPath << "is complete";
        m_startPending = true;
        return;
    }
    startRecording();
}

void SimpleAudioRecorder::startRecording()
{
    m_recorder->setOutputLocation(m_filePath);
    m_recorder->record();
}

// Asks the back end to finish the clip and returns: the clip is complete at
// finalized().
void SimpleAudioRecorder::finish(bool cancelled)
{
    const bool recording = m_recorder->state() != QMediaRecorder::StoppedState;
    if (recording) {
        beginFinishing(cancelled);
    } else if (m_finishing && m_finishingPath == m_filePath) {
        m_finishingCancelled = m_finishingCancelled || cancelled;
    }
    m_recorder->stop();
    QFile::setPermissions(m_filePath, kClipPermissions);
    if (cancelled)
        QFile::remove(m_filePath);
    // A back end that finished while stop() ran has said so already, or
    // says nothing more.
    if (recording && m_finishing && isSettled(m_recorder->status()))
        finalized();
}

void SimpleAudioRecorder::finalized()
{
    m_finalizeTimer.stop();
    m_finishing = false;
    const QString path = m_finishingPath;
    if (m_finishingCancelled) {
        // The back end may have written the file out after the removal.
        QFile::remove(path);
    } else {
        QFile::setPermissions(path, kClipPermissions);
        // Stopped before it started, a clip may have left no file at all.
        if (!m_finishingFailed && QFileInfo::exists(path))
            emit clipFinished(path);
    }
    if (m_startPending) {
        m_startPending = false;
        startRecording();
    }
}

void SimpleAudioRecorder::finalizeTimedOut()
{
    qWarning("SimpleAudioRecorder: %s was not finished within %d ms", qPrintable(m_finishingPath),
             finalizeTimeoutMs());
    // The recorder stays busy until the back end is done; the clip that
    // waited for it does not start.
    if (m_startPending) {
        m_startPending = false;
        m_started = false;
        emit recorderError(QString::fromLatin1(kUnusableText));
    }
}

void SimpleAudioRecorder::stop()
{
    if (!m_started)
        return;
    // A clip that has not started yet is dropped: it recorded nothing.
    if (m_startPending) {
        m_startPending = false;
        m_started = false;
        return;
    }
    finish(false);
}

void SimpleAudioRecorder::cancelRecord()
{
    if (!m_started)
        return;
    if (m_startPending) {
        m_startPending = false;
        m_started = false;
        return;
    }
    finish(true);
}

void SimpleAudioRecorder::resetStatus()
{
    m_startPending = false;
    if (!m_recorder)
        return;
    const bool recording = m_recorder->state() != QMediaRecorder::StoppedState;
    if (recording)
        beginFinishing(false);
    m_recorder->stop();
    if (recording && m_finishing && isSettled(m_recorder->status()))
        finalized();
}

void SimpleAudioRecorder::beginFinishing(bool cancelled)
{
    m_finishing = true;
    m_finishingPath = m_filePath;
    m_finishingCancelled = cancelled;
    m_finishingFailed = false;
    m_finalizeTimer.start(finalizeTimeoutMs());
}

QString SimpleAudioRecorder::codec() { return m_configured ? shortName(m_audioSettings.codec) : QString(); }
QString SimpleAudioRecorder::container() { return m_configured ? shortName(m_audioSettings.container) : QString(); }
int SimpleAudioRecorder::sampleRate() { return m_configured ? m_audioSettings.sampleRate : 0; }
QString SimpleAudioRecorder::file() { return m_filePath; }
QString SimpleAudioRecorder::getFilePath() { return m_filePath; }
qlonglong SimpleAudioRecorder::duration() { return m_durationMs; }
qlonglong SimpleAudioRecorder::getDuration() { return m_durationMs; }

bool SimpleAudioRecorder::isCanUse()
{
    return ensureRecorder() && m_recorder && m_recorder->isAvailable();
}

bool SimpleAudioRecorder::success()
{
    return m_started;
}

} // namespace speech
