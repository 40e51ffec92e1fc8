#include "services/speech/MscInterface.h"

#include "base/DeploymentSettings.h"
#include "base/Folders.h"
#include "base/StartupTrace.h"

#include <QDebug>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace speech {

namespace {

constexpr int kResultBlock = 4096;

std::mutex g_instanceLock;
std::atomic<MscInterface *> g_instance{nullptr};

// The packaged English model of Debian (pocketsphinx-en-us) and the maths
// grammar shipped beside the host, used where the settings name nothing.
const char kDefaultModel[] = "/usr/share/pocketsphinx/model/en-us/en-us";
const char kDefaultDictionary[] = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
const char kDefaultLanguageModel[] = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
const char kDefaultGrammar[] = "kestrin-maths.gram";
const char kDefaultLibrary[] = "libkestrinmsc.so";

QString setting(const char *key, const char *fallback = "")
{
    const QString value = base::DeploymentSettings::value(QStringLiteral("speech/") + QLatin1String(key)).trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

// Relative paths in the settings are relative to the executable's folder, so
// a deployment can ship its files beside the host.
QString besideExecutable(const QString &path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return base::Folders::applicationFolder() + QLatin1Char('/') + path;
}

// One ", key = value" item of the login text. The text is a comma-separated
// list, so a value holding a comma cannot be passed and is left out (the
// login then fails for want of it).
QByteArray loginItem(const char *key, const QString &value)
{
    if (value.isEmpty())
        return QByteArray();
    if (value.contains(QLatin1Char(','))) {
        qDebug() << QStringLiteral("speech setting holds a comma and is left out: %1").arg(QLatin1String(key));
        return QByteArray();
    }
    return QByteArray(", ") + key + " = " + value.toLocal8Bit();
}

} // namespace

const char MscInterface::kSetUpParameters[] =
    "sub = iat, domain = iat, language = zh_cn, accent = mandarin, sample_rate = 16000, result_type = plain, "
    "ptt = 0, result_encoding = UNICODE,vad_eos=2000";

const char MscInterface::kNothingHeard[] = "Recognizer no answer,reason :nothing heard";
const char MscInterface::kNotAnAnswer[] = "Recognizer no answer,reason :not an answer";

MscInterface::MscInterface(Config config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
{
}

MscInterface::~MscInterface()
{
    releaseService();
    // A worker left logging in or logging out still uses this object; it
    // ends on its own, as the quit is already signalled.
    if (m_workerThread.joinable()) {
        m_workerThread.join();
        logOutOnce();
    }
    std::free(m_result);
}

MscInterface *MscInterface::instance()
{
    MscInterface *service = g_instance.load();
    if (service)
        return service;
    std::lock_guard<std::mutex> guard(g_instanceLock);
    service = g_instance.load();
    if (!service) {
        service = new MscInterface(configFromSettings());
        g_instance.store(service);
    }
    return service;
}

MscInterface::Config MscInterface::configFromSettings()
{
    Config config;
    config.libraryPath = besideExecutable(setting("library", kDefaultLibrary));

    // The application id identifies the deployment; the rest tells our
    // library which model and language source to load.
    QByteArray login = "appid = " + setting("appId").toLatin1() + ", work_dir = .";
    login += loginItem("model", setting("model", kDefaultModel));
    login += loginItem("dictionary", setting("dictionary", kDefaultDictionary));
    if (setting("languageSource").compare(QLatin1String("lm"), Qt::CaseInsensitive) == 0)
        login += loginItem("language_model", besideExecutable(setting("languageModel", kDefaultLanguageModel)));
    else
        login += loginItem("grammar", besideExecutable(setting("grammar", kDefaultGrammar)));
    // The recogniser's front end and post-processing, when the deployment
    // sets them (the library's defaults otherwise).
    login += loginItem("vad_threshold", setting("vadThreshold"));
    login += loginItem("warp", setting("warp"));
    login += loginItem("warp_search", setting("warpSearch"));
    login += loginItem("warp_factors", setting("warpFactors"));
    login += loginItem("warp_choosing", setting("warpChoosing"));
    login += loginItem("warp_recheck", setting("warpRecheck"));
    login += loginItem("warp_refuse", setting("warpRefuse"));
    login += loginItem("filler_probability", setting("fillerProbability"));
    login += loginItem("teen_rule", setting("teenRule"));
    login += loginItem("noise_suppression", setting("noiseSuppression"));
    login += loginItem("carry_mean", setting("carryMean"));
    login += loginItem("answer_threshold", setting("answerThreshold"));
    login += loginItem("incomplete_answer_eos", setting("incompleteAnswerEos"));
    config.loginParameters = login;
    bool ok = false;
    const int startTimeout = setting("speechStartTimeout").toInt(&ok);
    if (ok && startTimeout > 0)
        config.speechStartTimeoutMs = startTimeout;
    const int failureLimit = setting("captureFailureLimit").toInt(&ok);
    if (ok && failureLimit > 0)
        config.captureFailureLimit = failureLimit;
    return config;
}

QByteArray MscInterface::startParameters(int vadEosTime, int speechStartTimeoutMs)
{
    QByteArray text = QStringLiteral("sub = iat, domain = iat, language = zh_cn, accent = mandarin, sample_rate = 16000, "
                                     "result_type = plain, ptt = 0, result_encoding = UNICODE,vad_eos=%1")
                          .arg(vadEosTime)
                          .toLatin1();
    if (speechStartTimeoutMs > 0)
        text += ",speech_start_timeout=" + QByteArray::number(speechStartTimeoutMs);
    return text;
}

int MscInterface::vadEosTime() const
{
    return m_vadEosTime.load();
}

bool MscInterface::initService()
{
    if (m_released)
        return false;
    if (m_workerThread.joinable()) {
        // Logging in, or logged in: nothing to do. A failed login ended its
        // worker and may be tried again.
        if (m_setUpFailed.load()) {
            // The worker cannot serve; the caller learns so again rather
            // than waiting for a session that never comes.
            emit initFailed();
            return true;
        }
        if (!m_loginDone.load() || m_loggedIn.load())
            return true;
        m_workerThread.join();
    }
    m_loginDone.store(false);
    {
        const std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessionDone = false;
    }
    // Fresh events: nothing asked of a failed attempt carries over.
    m_events = std::make_unique<ServiceEvents>();
    try {
        m_workerThread = std::thread([this] { runWorker(); });
    } catch (const std::system_error &) {
        std::fputs("create thread failed\n", stdout);
        std::fflush(stdout);
        return false;
    }
    return true;
}

QString MscInterface::failureReason() const
{
    const std::lock_guard<std::mutex> guard(m_failureLock);
    return m_failureReason;
}

void MscInterface::setFailureReason(const QString &reason)
{
    const std::lock_guard<std::mutex> guard(m_failureLock);
    m_failureReason = reason;
}

bool MscInterface::logIn()
{
    if (m_config.engine) {
        m_engine = m_config.engine;
    } else {
        if (!m_library) {
            auto loaded = platform::SpeechEngineLibrary::load(m_config.libraryPath);
            if (!loaded) {
                qDebug() << QStringLiteral("speech library not loaded: %1").arg(loaded.errorText());
                setFailureReason(QStringLiteral("speech library not loaded: %1").arg(loaded.errorText()));
                return false;
            }
            m_library = std::move(loaded).value();
        }
        m_engine = &m_library->engine();
        base::StartupTrace::mark("speech library loaded");
    }
    const int code = m_engine->login(nullptr, nullptr, m_config.loginParameters.constData());
    if (code != 0) {
        qDebug() << (QStringLiteral("MSPLogin failed , Error code:") + QString::number(code));
        setFailureReason(QStringLiteral("login failed, engine code %1").arg(code));
        return false;
    }
    base::StartupTrace::mark("speech logged in");
    return true;
}

void MscInterface::logOutOnce()
{
    // The worker (after a quit) and the owner (after joining it) both come
    // here; only the first one that finds the service logged in logs out.
    if (m_loggedIn.exchange(false))
        m_engine->logout();
}

void MscInterface::releaseService()
{
    if (m_released)
        return;
    m_released = true;
    m_quitting.store(true);
    if (!m_workerThread.joinable())
        return;
    m_events->signal(ServiceEvents::Quit);
    if (!m_loginDone.load())
        return;
    if (!m_loggedIn.load()) {
        // A failed login ends its worker at once.
        m_workerThread.join();
        return;
    }
    // The microphone is closed before this returns; the model's release
    // that follows on the worker frees memory only and is not waited for.
    std::unique_lock<std::mutex> guard(m_sessionLock);
    m_sessionEnded.wait(guard, [this] { return m_sessionDone; });
}

bool MscInterface::workerOutlivesRelease()
{
    const MscInterface *service = g_instance.load();
    return service && service->m_released && service->m_workerThread.joinable();
}

void MscInterface::setStartEvent(int vad_eos_time)
{
    m_vadEosTime.store(vad_eos_time);
    if (m_events)
        m_events->signal(ServiceEvents::Start);
}

void MscInterface::setStopEvent()
{
    if (m_events)
        m_events->signal(ServiceEvents::Stop);
}

void MscInterface::runWorker()
{
    if (!runSession())
        return;
    {
        const std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessionDone = true;
    }
    m_sessionEnded.notify_all();
    // A worker whose session could not be set up stays until the release,
    // taking no more requests, so that the logout always happens here.
    bool quit = m_quitting.load();
    while (!quit)
        quit = m_events->waitAny() == ServiceEvents::Quit;
    logOutOnce();
}

bool MscInterface::runSession()
{
    const bool loggedIn = logIn();
    m_loggedIn.store(loggedIn);
    m_loginDone.store(true);
    // Reported once the outcome is recorded, so that a receiver may try again
    // at once.
    if (!loggedIn) {
        emit initFailed();
        return false;
    }
    // Released while logging in: there is no session to open any more.
    if (m_quitting.load())
        return true;

    SpeechHandlers handlers;
    handlers.context = this;
    handlers.resultReady = [](const char *text, bool isLast, void *context) {
        static_cast<MscInterface *>(context)->collectResult(text, isLast);
    };
    handlers.listeningStarted = [](void *context) { static_cast<MscInterface *>(context)->resetResult(); };
    handlers.listeningEnded = [](int reason, void *context) {
        static_cast<MscInterface *>(context)->reportSpeechEnd(reason);
    };
    handlers.noAnswer = [](int outcome, void *context) {
        static_cast<MscInterface *>(context)->reportNoAnswer(outcome);
    };

    SpeechSession session;
    const int setUp = speechSetUp(&session, m_engine, kSetUpParameters, m_config.audioSource, m_config.deviceId,
                                  handlers);
    if (setUp != SpeechOk) {
        qDebug() << QStringLiteral("speech session set-up failed, code: %1").arg(setUp);
        setFailureReason(QStringLiteral("speech session set-up failed, engine code %1").arg(setUp));
        m_setUpFailed.store(true);
        emit initFailed();
        return true;
    }
    session.captureFailureLimit = m_config.captureFailureLimit;
    m_session = &session;

    base::StartupTrace::mark("speech session ready");

    // A failed start or stop is reported and the worker keeps waiting, so
    // one refused request does not end speech for the rest of the run.
    for (bool running = true; running;) {
        switch (m_events->waitAny()) {
        case ServiceEvents::Start: {
            const QByteArray parameters = startParameters(m_vadEosTime.load(), m_config.speechStartTimeoutMs);
            const int code = speechBeginListening(&session, parameters.constData());
            if (code != SpeechOk) {
                emit sendError(QStringLiteral("start listen failed,errorcode :%1").arg(code));
                // A start that failed after listening had begun (the
                // microphone would not start) still closes its period.
                if (!session.listening.load())
                    closePeriod();
            }
            break;
        }
        case ServiceEvents::Stop: {
            const int code = speechEndListening(&session);
            if (code != SpeechOk)
                emit sendError(QStringLiteral("stop listen failed,errorcode :%1").arg(code));
            if (!session.listening.load())
                closePeriod();
            break;
        }
        case ServiceEvents::Quit:
            speechEndListening(&session);
            closePeriod();
            running = false;
            break;
        }
    }
    speechTearDown(&session);
    m_session = nullptr;
    return true;
}

void MscInterface::collectResult(const char *text, bool isLast)
{
    if (!text)
        return;
    if (!m_result) {
        m_result = static_cast<char *>(std::calloc(kResultBlock, 1));
        m_resultCapacity = m_result ? kResultBlock : 0;
        if (!m_result) {
            emit sendError(QStringLiteral("Recognizer error,mem alloc failed"));
            if (isLast)
                closePeriod();
            return;
        }
    }
    const std::size_t length = std::strlen(text);
    const std::size_t used = std::strlen(m_result);
    std::size_t capacity = static_cast<std::size_t>(m_resultCapacity);
    while (capacity - 1 - used < length)
        capacity += kResultBlock;
    if (capacity != static_cast<std::size_t>(m_resultCapacity)) {
        char *grown = static_cast<char *>(std::realloc(m_result, capacity));
        if (!grown) {
            emit sendError(QStringLiteral("Recognizer error,mem alloc failed"));
            if (isLast)
                closePeriod();
            return;
        }
        m_result = grown;
        m_resultCapacity = static_cast<int>(capacity);
    }
    std::memcpy(m_result + used, text, length + 1);
    // A last piece after the period was closed (it cannot come, as the
    // session is over by then) would be a second end.
    if (isLast && !m_periodOpen)
        return;
    if (isLast)
        m_periodOpen = false;
    emit sendResult(QString::fromLocal8Bit(m_result), isLast ? 1 : 0);
}

void MscInterface::closePeriod()
{
    if (!m_periodOpen)
        return;
    m_periodOpen = false;
    emit sendResult(m_result ? QString::fromLocal8Bit(m_result) : QString(), 1);
}

void MscInterface::reportNoAnswer(int outcome)
{
    const char *text = outcome == kSpeechNothingHeard ? kNothingHeard : kNotAnAnswer;
    qDebug() << text;
    emit sendError(QLatin1String(text));
}

void MscInterface::resetResult()
{
    std::free(m_result);
    m_result = static_cast<char *>(std::calloc(kResultBlock, 1));
    m_resultCapacity = m_result ? kResultBlock : 0;
    m_periodOpen = true;
    qDebug() << QStringLiteral("Start Listening...\n");
}

void MscInterface::reportSpeechEnd(int reason)
{
    if (reason == SpeechCaptureLost && m_session) {
        const QString cause = QString::fromLocal8Bit(m_session->captureFailure);
        qDebug() << QStringLiteral("microphone lost while listening: %1").arg(cause);
        emit sendError(QStringLiteral("Recognizer error,reason :%1,microphone: %2").arg(reason).arg(cause));
    } else if (reason != 0) {
        emit sendError(QStringLiteral("Recognizer error,reason :%1").arg(reason));
    } else {
        qDebug() << QStringLiteral("Speaking done");
    }
    // An error ends the period without a last piece from the library.
    if (reason != 0)
        closePeriod();
}

} // namespace speech
