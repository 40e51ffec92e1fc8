#pragma once

// The speech recognition library's six operations (and one optional one of
// our own library) that the recognition session uses, as plain function
// pointers, without Qt. On Windows the vendor library is imported by
// ordinal; on Linux our own library (kestrinmsc) is resolved by the
// exported names of kestrinmsc/kestrinmsc.h.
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

} // namespace platform
