#include "services/speech/SpeechSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace speech {

const char kSpeechDefaultParameters[] = "sub = iat, domain = iat, language = zh_cn, accent = mandarin, "
                                        "sample_rate = 16000, result_type = plain, result_encoding = gb2312";

namespace {

// Hints given to the library when a session ends.
const char kHintStartFailed[] = "start record fail";
const char kHintWriteFailed[] = "write err";
const char kHintNormal[] = "normal";
const char kHintError[] = "err";
const char kHintEndOfSpeech[] = "VAD Normal";

constexpr auto kResultPollInterval = std::chrono::milliseconds(100);

bool usesMicrophone(const SpeechSession *session)
{
    return session->audioSource == kSpeechSourceMicrophone;
}

void stopCapture(SpeechSession *session)
{
    if (usesMicrophone(session) && session->capture)
        micCaptureStop(session->capture);
}

void endLibrarySession(SpeechSession *session, const char *hint)
{
    if (const char *handle = session->sessionHandle.exchange(nullptr))
        session->engine->sessionEnd(handle, hint);
}

// One fetch; hands any text to resultReady. Returns the library's error code.
int fetchOnce(SpeechSession *session)
{
    int error = 0;
    const char *handle = session->sessionHandle.load();
    const char *text = session->engine->resultGet(handle, &session->recognitionState, 0, &error);
    if (error != 0)
        return error;
    const bool last = session->recognitionState == kSpeechRecognitionComplete;
    if (text && last && *text == '\0' && session->handlers.noAnswer && session->engine->sessionOutcome) {
        const int outcome = session->engine->sessionOutcome(handle);
        if (outcome == kSpeechNothingHeard || outcome == kSpeechNotAnAnswer)
            session->handlers.noAnswer(outcome, session->handlers.context);
    }
    if (text && session->handlers.resultReady)
        session->handlers.resultReady(text, last, session->handlers.context);
    return 0;
}

void abortSession(SpeechSession *session, int code)
{
    stopCapture(session);
    if (const char *handle = session->sessionHandle.exchange(nullptr)) {
        if (session->handlers.listeningEnded)
            session->handlers.listeningEnded(code, session->handlers.context);
        session->engine->sessionEnd(handle, kHintError);
    }
    session->listening.store(0);
}

// Fetches until the library reports the recognition complete, pausing
// between fetches. Returns the error that aborted the session, or 0.
int drainResults(SpeechSession *session)
{
    while (session->recognitionState != kSpeechRecognitionComplete) {
        const int error = fetchOnce(session);
        if (error != 0) {
            abortSession(session, error);
            return error;
        }
        if (session->recognitionState != kSpeechRecognitionComplete)
            std::this_thread::sleep_for(kResultPollInterval);
    }
    return 0;
}

// Reached from speechFeedAudio once the library reports end of speech, i.e.
// on the capture's message thread.
void finishOnSilence(SpeechSession *session)
{
    // Buffers returned by this stop are dropped on arrival: the endpoint
    // state is 3 by now.
    stopCapture(session);
    if (drainResults(session) != 0)
        return;
    if (const char *handle = session->sessionHandle.exchange(nullptr)) {
        if (session->handlers.listeningEnded)
            session->handlers.listeningEnded(0, session->handlers.context);
        session->engine->sessionEnd(handle, kHintEndOfSpeech);
    }
    session->listening.store(0);
}

void onAudioArrived(const char *data, std::uint32_t byteCount, void *userContext)
{
    auto *session = static_cast<SpeechSession *>(userContext);
    // Buffers that come back after the session has ended carry nothing for
    // the library.
    if (byteCount == 0 || !data || !session || session->endpointState >= kSpeechEndpointAfterSpeech
        || !session->sessionHandle.load())
        return;
    session->captureFailures = 0;
    const int result = speechFeedAudio(session, data, byteCount);
    if (result != 0)
        abortSession(session, result);
}

// The device keeps trying after a failure; a session ends after a few in a
// row rather than wait without end for a microphone that is gone.
void onCaptureFailed(int code, const char *cause, void *userContext)
{
    auto *session = static_cast<SpeechSession *>(userContext);
    if (!session || session->endpointState >= kSpeechEndpointAfterSpeech || !session->sessionHandle.load())
        return;
    ++session->captureFailures;
    std::snprintf(session->captureFailure, sizeof session->captureFailure, "%s (device code %d)",
                  cause && *cause ? cause : "no audio", code);
    if (session->captureFailures >= session->captureFailureLimit)
        abortSession(session, SpeechCaptureLost);
}

} // namespace

void speechReadSampleRate(const char *parameterText, platform::AudioFormat *format)
{
    if (!parameterText || !format)
        return;
    const char *key = std::strstr(parameterText, "sample_rate");
    if (!key)
        return;
    const char *equals = std::strchr(key, '=');
    if (!equals)
        return;
    const char *value = equals + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    if (*value == '\0')
        return;
    // The number right after "=", with or without blanks before it; no
    // digits read as 0, which no device accepts.
    std::uint64_t rate = 0;
    for (; *value >= '0' && *value <= '9'; ++value) {
        rate = rate * 10 + static_cast<std::uint64_t>(*value - '0');
        if (rate > 0xFFFFFFFFu)
            rate = 0xFFFFFFFFu;
    }
    format->samplesPerSec = static_cast<std::uint32_t>(rate);
    format->avgBytesPerSec = format->blockAlign * format->samplesPerSec;
}

int speechSetUp(SpeechSession *session, const platform::SpeechEngine *engine, const char *parameterText,
                std::int32_t audioSource, std::uint32_t deviceId, const SpeechHandlers &handlers)
{
    platform::AudioFormat format = micDefaultFormat();
    if (audioSource == kSpeechSourceMicrophone && micInputDeviceCount() == 0)
        return SpeechNoInputDevice;
    if (!session)
        return SpeechMissing;
    if (!parameterText)
        parameterText = kSpeechDefaultParameters;

    session->engine = engine;
    session->listening.store(0);
    session->audioSource = audioSource;
    session->sessionHandle.store(nullptr);
    session->endpointState = 0;
    session->recognitionState = 0;
    session->audioPhase = SpeechAudioFirst;
    session->capture = nullptr;
    session->captureStarted = false;
    session->captureFailureLimit = kSpeechDefaultCaptureFailureLimit;
    session->captureFailures = 0;
    session->captureFailure[0] = '\0';
    session->handlers = handlers;
    if (audioSource != kSpeechSourceMicrophone)
        return SpeechOk;

    if (micCaptureCreate(&onAudioArrived, session, &session->capture) != MicCaptureOk) {
        session->capture = nullptr;
        session->handlers = SpeechHandlers();
        return SpeechCaptureFailed;
    }
    micCaptureSetErrorHandler(session->capture, &onCaptureFailed);
    speechReadSampleRate(parameterText, &format);
    if (micCaptureOpen(session->capture, deviceId, &format) != MicCaptureOk) {
        micCaptureDestroy(session->capture);
        session->capture = nullptr;
        session->handlers = SpeechHandlers();
        return SpeechCaptureFailed;
    }
    return SpeechOk;
}

int speechBeginListening(SpeechSession *session, const char *parameterText)
{
    if (!session)
        return SpeechMissing;
    // A session that the capture's thread is ending (end of speech or an
    // error: the capture is stopped already) is waited for rather than
    // refused; the owner may well start again as soon as the last result
    // or the error reaches it.
    if (session->listening.load() && usesMicrophone(session) && session->capture
        && session->capture->state.load() != MicCaptureCapturing
        && !micCaptureWaitIdle(session->capture))
        return SpeechCaptureStuck;
    if (session->listening.load())
        return SpeechAlreadyListening;
    // Buffers of the previous period may still be on their way back; they
    // must not reach the new session, nor be queued again while in transit.
    if (usesMicrophone(session) && session->captureStarted && !micCaptureWaitIdle(session->capture))
        return SpeechCaptureStuck;

    int error = 0;
    const char *handle = session->engine->sessionBegin(nullptr, parameterText, &error);
    if (error != 0)
        return error;
    session->endpointState = 0;
    session->recognitionState = 0;
    session->audioPhase = SpeechAudioFirst;
    session->captureFailures = 0;
    session->captureFailure[0] = '\0';
    session->sessionHandle.store(handle);

    // The owner resets its text before the first piece can arrive from the
    // capture's thread.
    session->listening.store(1);
    if (session->handlers.listeningStarted)
        session->handlers.listeningStarted(session->handlers.context);
    if (usesMicrophone(session)) {
        if (micCaptureStart(session->capture) != MicCaptureOk) {
            session->listening.store(0);
            endLibrarySession(session, kHintStartFailed);
            return SpeechCaptureFailed;
        }
        session->captureStarted = true;
    }
    return SpeechOk;
}

int speechEndListening(SpeechSession *session)
{
    if (!session)
        return SpeechMissing;
    if (!session->listening.load())
        return SpeechOk;
    if (usesMicrophone(session)) {
        if (micCaptureStop(session->capture) != MicCaptureOk)
            return SpeechCaptureFailed;
        // Every captured buffer has then passed through speechFeedAudio.
        if (!micCaptureWaitIdle(session->capture))
            return SpeechCaptureStuck;
        // End of speech or an error may have ended the session meanwhile.
        if (!session->sessionHandle.load()) {
            session->listening.store(0);
            return SpeechOk;
        }
    }
    session->listening.store(0);

    const char *handle = session->sessionHandle.load();
    const int written = session->engine->audioWrite(handle, nullptr, 0, SpeechAudioLast, &session->endpointState,
                                                    &session->recognitionState);
    if (written != 0) {
        endLibrarySession(session, kHintWriteFailed);
        return written;
    }
    const int drained = drainResults(session);
    if (drained != 0)
        return drained;
    endLibrarySession(session, kHintNormal);
    return SpeechOk;
}

int speechFeedAudio(SpeechSession *session, const char *bytes, std::uint32_t byteCount)
{
    if (!session)
        return SpeechMissing;
    if (!bytes || byteCount == 0)
        return SpeechOk;
    const char *handle = session->sessionHandle.load();
    const int written = session->engine->audioWrite(handle, bytes, byteCount, session->audioPhase,
                                                    &session->endpointState, &session->recognitionState);
    if (written != 0) {
        abortSession(session, written);
        return written;
    }
    session->audioPhase = SpeechAudioContinue;
    if (session->recognitionState == kSpeechRecognitionResultReady) {
        const int fetched = fetchOnce(session);
        if (fetched != 0) {
            abortSession(session, fetched);
            return fetched;
        }
    }
    if (session->endpointState == kSpeechEndpointAfterSpeech)
        finishOnSilence(session);
    return SpeechOk;
}

void speechTearDown(SpeechSession *session)
{
    if (!session || !session->capture)
        return;
    if (!micCaptureIsIdle(session->capture))
        micCaptureStop(session->capture);
    micCaptureClose(session->capture);
    micCaptureDestroy(session->capture);
    session->capture = nullptr;
}

} // namespace speech
