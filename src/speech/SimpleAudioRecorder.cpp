#include "speech/SimpleAudioRecorder.h"

#include <QAudioRecorder>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QVideoEncoderSettings>

namespace speech {

const char SimpleAudioRecorder::kUnusableText[] = "system audio recorder can not be used! please check it ";

namespace {

const QFileDevice::Permissions kClipPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup
    | QFileDevice::ReadOther;

// Codec and container names differ between multimedia back ends: the Windows
// one offers short names ("aac", "3gp"), GStreamer offers media types. Each
// choice lists its name in both.
const QStringList kAac = {QStringLiteral("aac"), QStringLiteral("audio/mpeg, mpegversion=(int)4")};
const QStringList kAmrWb = {QStringLiteral("amr-wb"), QStringLiteral("audio/AMR-WB")};
const QStringList k3gp = {QStringLiteral("3gp"), QStringLiteral("video/quicktime, variant=(string)3gpp")};
const QStringList kMp4 = {QStringLiteral("mp4"), QStringLiteral("video/quicktime, variant=(string)iso")};
// GStreamer as Debian ships it has neither an AAC nor an AMR-WB encoder, and
// its first codec and first container do not fit together; Vorbis in Ogg is
// the compressed pair it records.
const QString kVorbis = QStringLiteral("audio/x-vorbis");
const QString kOgg = QStringLiteral("audio/ogg");

QString firstOffered(const QStringList &offered, const QStringList &names)
{
    for (const QString &name : names) {
        if (offered.contains(name))
            return name;
    }
    return QString();
}

} // namespace

SimpleAudioRecorder::SimpleAudioRecorder(QObject *parent)
    : QObject(parent)
{
}

SimpleAudioRecorder::~SimpleAudioRecorder() = default;

bool SimpleAudioRecorder::ensureRecorder()
{
    if (m_recorder)
        return true;
    m_recorder = new QAudioRecorder(this);

    const QStringList inputs = m_recorder->audioInputs();
    if (inputs.isEmpty())
        return false;
    qDebug() << "inputs: " << inputs;
    m_recorder->setAudioInput(QStringLiteral("default"));

    const QStringList codecs = m_recorder->supportedAudioCodecs();
    if (codecs.isEmpty())
        return false;
    qDebug() << "codecs: " << codecs;
    int wantedRate = 16000;
    QString codec = firstOffered(codecs, kAac);
    if (codec.isEmpty())
        codec = firstOffered(codecs, kAmrWb);
    if (codec.isEmpty() && codecs.contains(kVorbis))
        codec = kVorbis;
    if (codec.isEmpty()) {
        codec = codecs.constFirst();
        wantedRate = 8000;
    }
    qDebug() << "set codec: " << codec;

    const QStringList containers = m_recorder->supportedContainers();
    if (containers.isEmpty())
        return false;
    qDebug() << "containers: " << containers;
    if (codec == kVorbis && containers.contains(kOgg))
        m_container = kOgg;
    if (m_container.isEmpty())
        m_container = firstOffered(containers, k3gp);
    if (m_container.isEmpty())
        m_container = firstOffered(containers, kMp4);
    if (m_container.isEmpty())
        m_container = containers.constFirst();

    // GStreamer lists no rates for default settings and takes any rate its
    // encoder accepts, so an empty list keeps the wanted rate.
    const QList<int> rates = m_recorder->supportedAudioSampleRates();
    qDebug() << "samplerates: " << rates;
    const int rate = rates.isEmpty() || rates.contains(wantedRate) ? wantedRate : rates.constFirst();

    m_audioSettings.setCodec(codec);
    m_audioSettings.setChannelCount(2);
    m_audioSettings.setSampleRate(rate);
    m_audioSettings.setQuality(QMultimedia::NormalQuality);
    m_audioSettings.setBitRate(64000);
    m_audioSettings.setEncodingMode(QMultimedia::ConstantQualityEncoding);
    m_recorder->setEncodingSettings(m_audioSettings, QVideoEncoderSettings(), m_container);

    connect(m_recorder, &QAudioRecorder::durationChanged, this, &SimpleAudioRecorder::onDurationChanged);
    connect(m_recorder, &QAudioRecorder::statusChanged, this, &SimpleAudioRecorder::onStatusChanged);
    connect(m_recorder, QOverload<QMediaRecorder::Error>::of(&QAudioRecorder::error), this,
            &SimpleAudioRecorder::onError);
    return true;
}

void SimpleAudioRecorder::onDurationChanged(qlonglong duration)
{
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
        qDebug() << text << status;
}

void SimpleAudioRecorder::onError(QMediaRecorder::Error error)
{
    if (error == QMediaRecorder::NoError)
        return;
    m_started = false;
    qDebug() << "SimpleAudioRecorder::onError--" << error;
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
    if (!isCanUse() || m_recorder->state() != QMediaRecorder::StoppedState) {
        emit recorderError(QString::fromLatin1(kUnusableText));
        return;
    }
    m_durationMs = 0;
    m_started = true;
    m_filePath = filename;
    m_recorder->setOutputLocation(QUrl::fromLocalFile(m_filePath));
    m_recorder->record();
}

void SimpleAudioRecorder::finish()
{
    m_recorder->stop();
    QFile::setPermissions(m_filePath, kClipPermissions);
}

void SimpleAudioRecorder::stop()
{
    if (m_started)
        finish();
}

void SimpleAudioRecorder::cancelRecord()
{
    if (!m_started)
        return;
    finish();
    QFile::remove(m_filePath);
}

void SimpleAudioRecorder::resetStatus()
{
    if (m_recorder)
        m_recorder->stop();
}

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
