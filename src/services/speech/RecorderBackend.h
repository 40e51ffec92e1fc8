#pragma once

// The Qt Multimedia types here are used for their enumerations only, which
// need nothing of the library at run time: the host maps Qt Multimedia only
// once a recorder or the camera check is first used (MultimediaModule).
#include <QMediaRecorder>
#include <QMultimedia>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace speech {

// The encoding a recorder is configured with: a codec and container by the
// names the back end offers them.
struct RecorderEncoding
{
    QString codec;
    int channelCount = 1;
    int sampleRate = 16000;
    int bitRate = 64000;
    QMultimedia::EncodingQuality quality = QMultimedia::NormalQuality;
    QMultimedia::EncodingMode mode = QMultimedia::ConstantQualityEncoding;
    QString container;
};

// The part of Qt Multimedia's audio recorder the voice recorder uses, built
// in the recorder module (kestrin_recorder) and reached through this class
// only. Its media object is a child of the parent it was created for, and
// sends durationChanged(qint64), statusChanged(QMediaRecorder::Status) and
// error(QMediaRecorder::Error).
class RecorderBackend
{
public:
    virtual ~RecorderBackend() = default;

    virtual QObject *mediaObject() const = 0;
    virtual QStringList audioInputs() const = 0;
    virtual void setAudioInput(const QString &name) = 0;
    virtual QStringList supportedAudioCodecs() const = 0;
    virtual QStringList supportedContainers() const = 0;
    virtual QList<int> supportedAudioSampleRates() const = 0;
    virtual void setEncoding(const RecorderEncoding &encoding) = 0;
    virtual void setOutputLocation(const QString &path) = 0;
    virtual void record() = 0;
    virtual void stop() = 0;
    virtual QMediaRecorder::State state() const = 0;
    virtual QMediaRecorder::Status status() const = 0;
    virtual bool isAvailable() const = 0;
};

// How the camera check of the recorder module ends when it reports
// something; a camera that opens is reported by nothing.
enum class CameraOutcome { NoCamera, Failed };

// The recorder module's entry points, resolved by MultimediaModule.
using CreateRecorderBackend = RecorderBackend *(*)(QObject *parent);
using ProbeCamera = void (*)(QObject *parent, const std::function<void(CameraOutcome)> &report);

} // namespace speech
