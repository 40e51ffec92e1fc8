#pragma once

#include "platform/Result.h"
#include "platform/speechengine/SpeechEngineOperations.h"

#include <QString>

#include <memory>

// The speech recognition library, loaded at run time (its six operations are
// in SpeechEngineOperations.h).
namespace platform {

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
