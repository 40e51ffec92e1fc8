#pragma once

#include <QAudioEncoderSettings>
#include <QMediaRecorder>
#include <QObject>
#include <QString>

class QAudioRecorder;

namespace speech {

// Records the user's voice into a compressed audio file for the scripts,
// published as "MyAudioRecorder", on the default audio input. The recorder is
// configured the first time it is needed, with a codec, container and sample
// rate chosen from what the platform offers; problems reach the scripts as
// text through recorderError.
class SimpleAudioRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SimpleAudioRecorder)
    Q_PROPERTY(qlonglong duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(QString file READ file)

public:
    explicit SimpleAudioRecorder(QObject *parent = nullptr);
    ~SimpleAudioRecorder() override;

    static const char kUnusableText[];

signals:
    void durationChanged(qlonglong duration);
    void recorderError(QString strErr);
    // For the scripts and the microphone probe; this class never emits it.
    void authrizeMicphoneRet(bool bRet);

public slots:
    void onDurationChanged(qlonglong duration);
    void onStatusChanged(QMediaRecorder::Status status);
    void onError(QMediaRecorder::Error error);

public:
    Q_INVOKABLE void record(QString filename);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void cancelRecord();
    Q_INVOKABLE void resetStatus();
    Q_INVOKABLE QString file();
    Q_INVOKABLE QString getFilePath();
    Q_INVOKABLE qlonglong duration();
    Q_INVOKABLE qlonglong getDuration();
    Q_INVOKABLE bool isCanUse();
    Q_INVOKABLE bool success();

private:
    bool ensureRecorder();
    void finish();

    QAudioRecorder *m_recorder = nullptr;
    QAudioEncoderSettings m_audioSettings;
    QString m_container;
    qint64 m_durationMs = 0;
    bool m_started = false;
    QString m_filePath;
};

} // namespace speech
