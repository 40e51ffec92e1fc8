// Linux: our own speech library, loaded with QLibrary and resolved by the
// names it exports (a Windows build would import the vendor's by ordinal).

#include "platform/speechengine/SpeechEngine.h"
#include "platform/speechengine/kestrinmsc/kestrinmsc.h"

#include <QLibrary>

#include <type_traits>

namespace platform {

namespace {

// The table's types are the library's own declarations.
static_assert(std::is_same<decltype(SpeechEngine::login), decltype(&kmsc_login)>::value, "login");
static_assert(std::is_same<decltype(SpeechEngine::logout), decltype(&kmsc_logout)>::value, "logout");
static_assert(std::is_same<decltype(SpeechEngine::sessionBegin), decltype(&kmsc_session_begin)>::value, "begin");
static_assert(std::is_same<decltype(SpeechEngine::sessionEnd), decltype(&kmsc_session_end)>::value, "end");
static_assert(std::is_same<decltype(SpeechEngine::audioWrite), decltype(&kmsc_audio_write)>::value, "write");
static_assert(std::is_same<decltype(SpeechEngine::resultGet), decltype(&kmsc_result_get)>::value, "fetch");
static_assert(std::is_same<decltype(SpeechEngine::sessionOutcome), decltype(&kmsc_session_outcome)>::value, "outcome");

class QLibrarySpeechEngine final : public SpeechEngineLibrary
{
public:
    explicit QLibrarySpeechEngine(const QString &path)
        : m_library(path)
    {
    }

    ~QLibrarySpeechEngine() override { m_library.unload(); }

    Status load()
    {
        if (!m_library.load())
            return failure(m_library.errorString());
        // The first operation missing is the one named.
        for (const Status &resolved : {resolve(m_engine.login, "kmsc_login"), resolve(m_engine.logout, "kmsc_logout"),
                                       resolve(m_engine.sessionBegin, "kmsc_session_begin"),
                                       resolve(m_engine.sessionEnd, "kmsc_session_end"),
                                       resolve(m_engine.audioWrite, "kmsc_audio_write"),
                                       resolve(m_engine.resultGet, "kmsc_result_get")}) {
            if (!resolved)
                return resolved;
        }
        m_engine.sessionOutcome = reinterpret_cast<decltype(m_engine.sessionOutcome)>(
            m_library.resolve("kmsc_session_outcome"));
        return Status();
    }

    const SpeechEngine &engine() const override { return m_engine; }

private:
    template<typename Function>
    Status resolve(Function &slot, const char *name)
    {
        slot = reinterpret_cast<Function>(m_library.resolve(name));
        if (!slot)
            return failure(QStringLiteral("%1 lacks %2").arg(m_library.fileName(), QLatin1String(name)));
        return Status();
    }

    QLibrary m_library;
    SpeechEngine m_engine;
};

} // namespace

Result<std::unique_ptr<SpeechEngineLibrary>> SpeechEngineLibrary::load(const QString &path)
{
    auto library = std::make_unique<QLibrarySpeechEngine>(path);
    if (const Status loaded = library->load(); !loaded)
        return loaded.failure();
    return std::unique_ptr<SpeechEngineLibrary>(std::move(library));
}

} // namespace platform
