#pragma once

#include "services/speech/RecorderBackend.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace speech {

// Records the user's voice into a compressed audio file for the scripts,
// published as "MyAudioRecorder", on the default audio input. The recorder is
// configured the first time it is needed, with a codec, container and sample
// rate chosen from what the platform offers; problems reach the scripts as
// text through recorderError. The object exists from the start; the
// multimedia back end behind it is loaded when it is first configured (see
// MultimediaModule), and a back end that cannot be loaded makes the
// recorder unusable like a machine without an input.
//
// Finishing a clip takes the back end a moment after stop() (the container
// is written out, "FinalizingStatus"); stop() does not wait for it. The clip
// is complete when clipFinished(file) arrives. A record() made meanwhile (a
// "next question" right after stop()) is taken: it starts as soon as the
// clip before it is complete, and until then file() names the new clip and
// success() is true. Should the back end not finish within
// recorder/finalizeTimeoutMs, that record() fails with the unusable-recorder
// text, as does a third record() made while one already waits.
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
    // A clip is complete on disk (not emitted for a cancelled one, one that
    // failed while it was written out, or one that left no file).
    void clipFinished(QString filePath);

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

    // The longest wait for the back end to finish a clip, from
    // recorder/finalizeTimeoutMs.
    static int finalizeTimeoutMs();

private:
    bool ensureRecorder();
    void finish(bool cancelled);
    void beginFinishing(bool cancelled);
    void startRecording();
    void finalized();
    void finalizeTimedOut();

    std::unique_ptr<RecorderBackend> m_recorder;
    // Tried already: a back end is made once per recorder.
    bool m_backendTried = false;
    RecorderEncoding m_audioSettings;
    qint64 m_durationMs = 0;
    bool m_configured = false;
    bool m_started = false;
    QString m_filePath;
    // The clip being finished after stop(), and whether it was cancelled.
    bool m_finishing = false;
    bool m_finishingCancelled = false;
    bool m_finishingFailed = false;
    QString m_finishingPath;
    // A record() that waits for that clip to be complete.
    bool m_startPending = false;
    QTimer m_finalizeTimer;
};

} // namespace speech
