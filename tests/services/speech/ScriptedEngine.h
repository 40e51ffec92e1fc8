#pragma once

#include "platform/speechengine/SpeechEngine.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <condition_variable>
#include <mutex>

// A speech library that follows a script, for tests of the session and the
// service: each audio write and each fetch takes the next step of its list
// (the fallback once the list is used up), and every call is recorded.
// There is one script per process, as there is one library.
class ScriptedEngine
{
public:
    struct Write
    {
        int result = 0;
        int endpoint = 1;    // 3: end of speech
        int recognition = 2; // 0: a result can be fetched
    };
    struct Fetch
    {
        QByteArray text;     // none when isNull()
        int recognition = 2;
        int error = 0;
    };

    static ScriptedEngine &instance();
    static const platform::SpeechEngine *table();

    // Clears the script and the record.
    void reset();

    // While held, a login is recorded and then waits, as a slow model load
    // does, until released.
    void holdLogin();
    void releaseLogin();

    // The script; set before the calls it steers.
    int loginResult = 0;
    int beginError = 0;
    QList<Write> writes;
    Write laterWrites;
    Write closingWrite{0, 1, 0}; // the phase-4 write
    QList<Fetch> fetches;
    Fetch laterFetches{QByteArray(), 5, 0};
    int outcome = -1; // what sessionOutcome answers

    // What happened, in order: "login:<text>", "logout", "begin:<text>",
    // "end:<hint>", "write:<phase>:<bytes>", "fetch".
    QStringList calls() const;
    int count(const QString &prefix) const;
    QByteArray audio() const; // every byte written

private:
    friend struct ScriptedEngineCalls;
    mutable std::mutex m_lock;
    std::condition_variable m_loginReleased;
    bool m_loginHeld = false;
    QStringList m_calls;
    QByteArray m_audio;
    QByteArray m_fetched;
    bool m_open = false;
};
