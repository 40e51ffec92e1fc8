#include "modules/recorder/AudioRecorderBackend.h"

#include <QAudioEncoderSettings>
#include <QAudioRecorder>
#include <QUrl>
#include <QVideoEncoderSettings>

namespace recorder {

AudioRecorderBackend::AudioRecorderBackend(QObject *parent)
    : m_recorder(new QAudioRecorder(parent))
{
}

QObject *AudioRecorderBackend::mediaObject() const { return m_recorder; }
QStringList AudioRecorderBackend::audioInputs() const { return m_recorder->audioInputs(); }
void AudioRecorderBackend::setAudioInput(const QString &name) { m_recorder->setAudioInput(name); }
QStringList AudioRecorderBackend::supportedAudioCodecs() const { return m_recorder->supportedAudioCodecs(); }
QStringList AudioRecorderBackend::supportedContainers() const { return m_recorder->supportedContainers(); }

QList<int> AudioRecorderBackend::supportedAudioSampleRates() const
{
    return m_recorder->supportedAudioSampleRates();
}

void AudioRecorderBackend::setEncoding(const speech::RecorderEncoding &encoding)
{
    QAudioEncoderSettings settings;
    settings.setCodec(encoding.codec);
    settings.setChannelCount(encoding.channelCount);
    settings.setSampleRate(encoding.sampleRate);
    settings.setQuality(encoding.quality);
    settings.setBitRate(encoding.bitRate);
    settings.setEncodingMode(encoding.mode);
    m_recorder->setEncodingSettings(settings, QVideoEncoderSettings(), encoding.container);
}

void AudioRecorderBackend::setOutputLocation(const QString &path)
{
    m_recorder->setOutputLocation(QUrl::fromLocalFile(path));
}

void AudioRecorderBackend::record() { m_recorder->record(); }
void AudioRecorderBackend::stop() { m_recorder->stop(); }
QMediaRecorder::State AudioRecorderBackend::state() const { return m_recorder->state(); }
QMediaRecorder::Status AudioRecorderBackend::status() const { return m_recorder->status(); }
bool AudioRecorderBackend::isAvailable() const { return m_recorder->isAvailable(); }

} // namespace recorder
