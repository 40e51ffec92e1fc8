// Systems without a speech library binding yet: loading fails with the
// reason, as it does for a library that is missing.
#include "platform/speechengine/SpeechEngine.h"

namespace platform {

std::unique_ptr<SpeechEngineLibrary> SpeechEngineLibrary::load(const QString &path, QString *error)
{
    if (error)
        *error = QStringLiteral("%1: speech recognition is not supported on this system").arg(path);
    return nullptr;
}

} // namespace platform
