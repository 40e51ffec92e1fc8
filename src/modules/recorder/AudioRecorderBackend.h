#pragma once

#include "services/speech/RecorderBackend.h"

class QAudioRecorder;

namespace recorder {

// The voice recorder's back end on Qt Multimedia's QAudioRecorder, which is
// made a child of the recorder it serves (and deleted with it).
class AudioRecorderBackend final : public speech::RecorderBackend
{
public:
    explicit AudioRecorderBackend(QObject *parent);

    QObject *mediaObject() const override;
    QStringList audioInputs() const override;
    void setAudioInput(const QString &name) override;
    QStringList supportedAudioCodecs() const override;
    QStringList supportedContainers() const override;
    QList<int> supportedAudioSampleRates() const override;
    void setEncoding(const speech::RecorderEncoding &encoding) override;
    void setOutputLocation(const QString &path) override;
    void record() override;
    void stop() override;
    QMediaRecorder::State state() const override;
    QMediaRecorder::Status status() const override;
    bool isAvailable() const override;

private:
    QAudioRecorder *m_recorder;
};

} // namespace recorder
