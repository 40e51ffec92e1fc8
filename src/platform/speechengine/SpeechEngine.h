#pragma once

#include "platform/Result.h"

#include <QString>

#include <memory>

// The speech recognition library, loaded at run time: the six operations the
// recognition session uses, as plain function pointers. On Windows the vendor
// library is imported by ordinal; on Linux our own library (kestrinmsc) is
// resolved by the exported names of speechengine/kestrinmsc.h.
namespace platform {

struct SpeechEngine
{
    // Ordinal 1: log in once per process. 0 on success.
    int (*login)(const char *user, const char *password, const char *parameters) = nullptr;
    // Ordinal 2: log out.
    int (*logout)() = nullptr;
    // Ordinal 20: begin a session; the handle is valid when *errorCode is 0.
    const char *(*sessionBegin)(const char *grammarList, const char *parameters, int *errorCode) = nullptr;
    // Ordinal 21: end a session; the handle is never used again.
    int (*sessionEnd)(const char *session, const char *hints) = nullptr;
    // Ordinal 23: write audio with phase 1 (first), 2 (more) or 4 (last, no audio).
    int (*audioWrite)(const char *session, const void *audio, unsigned int byteCount, int audioPhase,
                      int *endpointState, int *recognitionState) = nullptr;
    // Ordinal 24: fetch the next piece of recognised text, or null.
    const char *(*resultGet)(const char *session, int *recognitionState, int waitTime, int *errorCode) = nullptr;
    // Optional (our library has it, the vendor's does not): why the ended
    // session's text is empty, KMSC_OUTCOME_* of kestrinmsc.h.
    int (*sessionOutcome)(const char *session) = nullptr;
};

// A loaded speech library. Unloads it when destroyed.
class SpeechEngineLibrary
{
public:
    virtual ~SpeechEngineLibrary() = default;
    virtual const SpeechEngine &engine() const = 0;

    // Loads the library at `path` and resolves all six operations (and the
    // optional ones it has), or says why the file cannot be loaded or which
    // operation it lacks.
    static Result<std::unique_ptr<SpeechEngineLibrary>> load(const QString &path);
};

} // namespace platform
