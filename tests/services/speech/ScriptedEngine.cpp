/*
 * Plays a speech library from a script, so that tests can steer and inspect code that calls one
 * through a table of plain functions. Those functions carry no object pointer, so they reach the
 * one shared instance through e(). Each takes m_lock and, apart from the outcome query, records
 * the call before it answers from the script; one flag tracks whether a session is open. Tests
 * assign the script fields without the lock, so they must do so before the calls that read them,
 * while the record is read through accessors that lock and copy.
 */
#include "ScriptedEngine.h"


namespace {

const char kHandle[] = "scripted-session";

} // namespace

struct ScriptedEngineCalls
{
    static ScriptedEngine &e() { return ScriptedEngine::instance(); }

    static int login(const char *, const char *, const char *parameters)
    {
        std::unique_lock<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("login:") + QString::fromLatin1(parameters);
        // The wait gives up m_lock while the login is held, so the test can still read the record
        // and call releaseLogin(). A login that isn't held passes straight through, and
        // loginResult is read only after the wait.
        e().m_loginReleased.wait(locker, [] { return !e().m_loginHeld; });
        return e().loginResult;
    }

    static int logout()
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("logout");
        return 0;
    }

    static const char *begin(const char *, const char *parameters, int *error)
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("begin:") + QString::fromLatin1(parameters);
        *error = e().beginError;
        e().m_open = *error == 0;
        return *error == 0 ? kHandle : nullptr;
    }

    static int end(const char *session, const char *hint)
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("end:") + QString::fromLatin1(hint);
        // The call is already recorded at this point, so a count of "end:" includes refused ends.
        // A second end of the same session gets 12004, because the first one cleared m_open.
        if (!session || qstrcmp(session, kHandle) != 0 || !e().m_open)
            return 12004;
        e().m_open = false;
        return 0;
    }

    static int write(const char *session, const void *audio, unsigned int bytes, int phase, int *endpoint,
                     int *recognition)
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("write:%1:%2").arg(phase).arg(bytes);
        if (!session || qstrcmp(session, kHandle) != 0 || !e().m_open)
            return 12004;
        e().m_audio.append(static_cast<const char *>(audio), static_cast<int>(bytes));
        // A phase-4 write takes closingWrite and leaves the list alone. Other phases use up one
        // step each: with two steps listed, the third such write gets laterWrites.
        ScriptedEngine::Write step = phase == 4 ? e().closingWrite
            : e().writes.isEmpty()              ? e().laterWrites
                                                : e().writes.takeFirst();
        *endpoint = step.endpoint;
        *recognition = step.recognition;
        return step.result;
    }

    static const char *fetch(const char *session, int *recognition, int, int *error)
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        e().m_calls << QStringLiteral("fetch");
        if (!session || qstrcmp(session, kHandle) != 0 || !e().m_open) {
            *error = 12004;
            return nullptr;
        }
        const ScriptedEngine::Fetch step = e().fetches.isEmpty() ? e().laterFetches : e().fetches.takeFirst();
        *recognition = step.recognition;
        *error = step.error;
        // A null text returns nullptr with the codes already set, while an empty, non-null text
        // still returns a pointer. The caller gets bare bytes, so m_fetched keeps them alive until
        // a later fetch with text replaces them.
        if (step.text.isNull())
            return nullptr;
        e().m_fetched = step.text;
        return e().m_fetched.constData();
    }

    static int outcome(const char *)
    {
        std::lock_guard<std::mutex> locker(e().m_lock);
        return e().outcome;
    }
};

ScriptedEngine &ScriptedEngine::instance()
{
    static ScriptedEngine engine;
    return engine;
}

const platform::SpeechEngine *ScriptedEngine::table()
{
    static const platform::SpeechEngine functions = [] {
        platform::SpeechEngine f;
        f.login = &ScriptedEngineCalls::login;
        f.logout = &ScriptedEngineCalls::logout;
        f.sessionBegin = &ScriptedEngineCalls::begin;
        f.sessionEnd = &ScriptedEngineCalls::end;
        f.audioWrite = &ScriptedEngineCalls::write;
        f.resultGet = &ScriptedEngineCalls::fetch;
        f.sessionOutcome = &ScriptedEngineCalls::outcome;
        return f;
    }();
    return &functions;
}

void ScriptedEngine::reset()
{
    std::lock_guard<std::mutex> locker(m_lock);
    loginResult = 0;
    beginError = 0;
    outcome = -1;
    writes.clear();
    laterWrites = Write();
    closingWrite = Write{0, 1, 0};
    fetches.clear();
    laterFetches = Fetch{QByteArray(), 5, 0};
    m_calls.clear();
    m_audio.clear();
    m_open = false;
    m_loginHeld = false;
    // Wakes a login that is still held; it can go on once this function drops the lock.
    m_loginReleased.notify_all();
}

void ScriptedEngine::holdLogin()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_loginHeld = true;
}

void ScriptedEngine::releaseLogin()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_loginHeld = false;
    }
    m_loginReleased.notify_all();
}

QStringList ScriptedEngine::calls() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_calls;
}

int ScriptedEngine::count(const QString &prefix) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    int n = 0;
    for (const QString &call : m_calls)
        n += call.startsWith(prefix) ? 1 : 0;
    return n;
}

QByteArray ScriptedEngine::audio() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_audio;
}
