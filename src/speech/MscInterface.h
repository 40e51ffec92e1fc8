#pragma once

#include "platform/speechengine/SpeechEngine.h"
#include "speech/ServiceEvents.h"
#include "speech/SpeechSession.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace speech {

// The speech recognition service: logs in to the speech library, runs a
// worker thread (a plain thread, not a Qt one) that owns the recognition
// session, wakes it with events when the scripts start or stop listening, and
// publishes everything recognised since listening started as signals, which
// it emits from the worker and capture threads.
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

    // Logs in and starts the worker. A further call once the worker runs
    // does nothing and returns true.
    bool initService();
    // Signals the quit event, waits for the worker, closes the events and
    // logs out. Runs once; later calls do nothing.
    void releaseService();

    // The session parameter text of a start with this end-of-speech silence.
    static QByteArray startParameters(int vadEosTime);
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
    void collectResult(const char *text, bool isLast);
    void resetResult();
    void reportSpeechEnd(int reason);

    Config m_config;
    std::unique_ptr<platform::SpeechEngineLibrary> m_library;
    const platform::SpeechEngine *m_engine = nullptr;
    bool m_loggedIn = false;
    bool m_released = false;
    std::thread m_workerThread;
    std::unique_ptr<ServiceEvents> m_events;
    std::atomic<int> m_vadEosTime{2000};

    // Touched by whichever thread runs the session's handlers; the session's
    // order of calls keeps them from overlapping.
    char *m_result = nullptr;
    int m_resultCapacity = 0;
};

} // namespace speech
