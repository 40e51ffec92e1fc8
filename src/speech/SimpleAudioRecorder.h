#pragma once

#include <QAudioEncoderSettings>
#include <QByteArray>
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

    // The value of GST_PLUGIN_FEATURE_RANK that makes the AAC encoder
    // visible, given the one the user set (kept as it is when it already
    // ranks that encoder).
    static QByteArray featureRanks(const QByteArray &current);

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
    // What the recorder chose, in the names the choice compares ("aac",
    // "3gp"; a back end's own name where it has no short one), empty or 0
    // until it has been configured.
    Q_INVOKABLE QString codec();
    Q_INVOKABLE QString container();
    Q_INVOKABLE int sampleRate();

private:
    bool ensureRecorder();
    void finish();

    QAudioRecorder *m_recorder = nullptr;
    QAudioEncoderSettings m_audioSettings;
    QString m_container;
    qint64 m_durationMs = 0;
    bool m_configured = false;
    bool m_started = false;
    QString m_filePath;
};

} // namespace speech
