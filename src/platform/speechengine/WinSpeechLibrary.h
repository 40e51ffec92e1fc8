#pragma once

#include "platform/speechengine/SpeechEngineOperations.h"

#include <string>

namespace platform {

// Windows: the vendor's speech library, loaded from an absolute path with
// LoadLibraryExW (its own dependencies are then found beside it, never in
// the working folder) and its six operations imported by ordinal. Unloads
// the library when destroyed. No Qt: SpeechEngineLibrary is a thin adapter.
class WinSpeechLibrary
{
public:
    WinSpeechLibrary() = default;
    ~WinSpeechLibrary();
    WinSpeechLibrary(const WinSpeechLibrary &) = delete;
    WinSpeechLibrary &operator=(const WinSpeechLibrary &) = delete;

    // False, with the reason in why() (UTF-8) and the system's error code
    // in error(), when the path is not absolute, the file cannot be loaded,
    // or it lacks one of the operations (the first missing one is named).
    bool load(const std::wstring &path);

    const SpeechEngine &engine() const { return m_engine; }
    unsigned long error() const { return m_error; }
    const std::string &why() const { return m_why; }

private:
    void *m_module = nullptr;
    SpeechEngine m_engine;
    unsigned long m_error = 0;
    std::string m_why;
};

} // namespace platform
