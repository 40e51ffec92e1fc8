#pragma once

#include "platform/speechengine/SpeechEngine.h"
#include "services/speech/ServiceEvents.h"
#include "services/speech/SpeechSession.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace speech {

// The speech recognition service: runs a worker thread (a plain thread, not a
// Qt one) that logs in to the speech library and owns the recognition
// session, wakes it with events when the scripts start or stop listening, and
// publishes everything recognised since listening started as signals, which
// it emits from the worker and capture threads.
//
// Logging in loads the recogniser's models and takes far longer than the rest
// of start-up, so it runs on the worker while the UI loads. A start requested
// before it has finished waits for it there; a failed login is reported by
// initFailed from the worker, which reaches the UI queued, once it runs.
class MscInterface final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MscInterface)

public:
    struct Config
    {
        QString libraryPath;          // the speech library to load
        QByteArray loginParameters;   // handed to the library's login unchanged
        // Where audio comes from: the default microphone, or, with another
        // source, nothing (tests feed the session themselves).
        std::int32_t audioSource = kSpeechSourceMicrophone;
        std::uint32_t deviceId = kWaveMapper;
        // Used instead of loading libraryPath when set (tests).
        const platform::SpeechEngine *engine = nullptr;
        // Ends a listening period in which no speech began this long after
        // its start (speech_start_timeout of the session text); 0 waits for
        // stopMsc.
        int speechStartTimeoutMs = 0;
        // Microphone failures in a row that end a listening period.
        int captureFailureLimit = kSpeechDefaultCaptureFailureLimit;
    };

    explicit MscInterface(Config config, QObject *parent = nullptr);
    ~MscInterface() override;

    // The service of this process, created on first use from the deployment
    // settings and never deleted during the run.
    static MscInterface *instance();

    // The configuration the deployment settings describe: the library beside
    // the executable unless configured otherwise, and the login text with the
    // application id and the model, dictionary and language source.
    static Config configFromSettings();

    // Starts the worker, which loads the library and logs in. True when the
    // worker runs; a login failure arrives later as initFailed. A further
    // call while the worker runs does nothing and returns true; one after a
    // failed login tries again.
    bool initService();
    // Why the last initFailed was reported (the library, the login or the
    // session set-up, with the engine's code); empty before any failure.
    // Safe on any thread.
    QString failureReason() const;
    // Signals the quit event and waits until the worker has ended its session
    // (and with it the microphone capture); the worker then logs out. Neither
    // a login still in progress, which cannot be interrupted, nor the logout,
    // which only frees the models, is waited for, so that the process is not
    // held up by them. Runs once; later calls do nothing.
    void releaseService();

    // Whether the service of this process was released with its worker still
    // there (logging in or out). Such a process ends without running the
    // libraries' destructors, which the worker may still be using.
    static bool workerOutlivesRelease();

    // The session parameter text of a start with this end-of-speech silence
    // (and, when not 0, this limit for the start of speech).
    static QByteArray startParameters(int vadEosTime, int speechStartTimeoutMs = 0);
    // Texts of sendError that are no failure: they come just before an
    // empty final result and say why it is empty.
    static const char kNothingHeard[];
    static const char kNotAnAnswer[];
    static const char kSetUpParameters[];

    int vadEosTime() const;

    Q_INVOKABLE void setStartEvent(int vad_eos_time);
    Q_INVOKABLE void setStopEvent();

signals:
    void sendResult(QString result, int is_last);
    void sendError(QString error);
    void initFailed();

private:
    void runWorker();
    // Logs in, then sets up the session and serves requests until the quit.
    // False when the login failed.
    bool runSession();
    // Loads the library and logs in; logs the cause of a failure.
    bool logIn();
    void logOutOnce();
    void collectResult(const char *text, bool isLast);
    void resetResult();
    void reportSpeechEnd(int reason);
    void reportNoAnswer(int outcome);
    // Sends the period's closing result (the text so far, is_last 1) unless
    // it has been sent: every listening period ends with exactly one.
    void closePeriod();

    Config m_config;
    std::unique_ptr<platform::SpeechEngineLibrary> m_library;
    const platform::SpeechEngine *m_engine = nullptr;
    // Written by the worker, read by the thread that owns the service.
    // m_loginDone is set after m_loggedIn, once the login has an outcome.
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_loginDone{false};
    std::atomic<bool> m_quitting{false};
    // The session could not be set up: the worker stays, serving nothing.
    std::atomic<bool> m_setUpFailed{false};
    mutable std::mutex m_failureLock;
    QString m_failureReason;
    void setFailureReason(const QString &reason);
    bool m_released = false;
    std::mutex m_sessionLock;
    std::condition_variable m_sessionEnded;
    bool m_sessionDone = false;
    std::thread m_workerThread;
    // Made before the worker starts, so a start requested during the login
    // is kept until the worker waits.
    std::unique_ptr<ServiceEvents> m_events;
    std::atomic<int> m_vadEosTime{2000};

    // Touched by whichever thread runs the session's handlers; the session's
    // order of calls keeps them from overlapping.
    char *m_result = nullptr;
    int m_resultCapacity = 0;
    bool m_periodOpen = false; // listening started and its closing result not yet sent
    SpeechSession *m_session = nullptr; // the worker's, while it runs
};

} // namespace speech
