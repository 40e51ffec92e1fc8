#pragma once

#include "platform/audioinput/AudioInput.h"
#include "platform/speechengine/SpeechEngine.h"
#include "services/speech/MicCapture.h"

#include <atomic>
#include <cstdint>

// One dictation exchange with the speech library: opens a library session,
// streams microphone audio into it, polls for recognised text and reports
// through the owner's handlers. Plain records and free functions; no Qt.
namespace speech {

struct SpeechHandlers
{
    // A fetch returned text; isLast when the library reported the
    // recognition complete with it.
    void (*resultReady)(const char *text, bool isLast, void *context) = nullptr;
    // beginListening succeeded.
    void (*listeningStarted)(void *context) = nullptr;
    // The session ended after end of speech (reason 0) or on the error
    // `reason`.
    void (*listeningEnded)(int reason, void *context) = nullptr;
    // Just before the final piece when it is empty, if the library tells
    // why: kSpeechNothingHeard or kSpeechNotAnAnswer.
    void (*noAnswer)(int outcome, void *context) = nullptr;
    void *context = nullptr;
};

// Result codes; any other non-zero value is a speech library error code.
enum SpeechResult : int {
    SpeechOk = 0,
    SpeechNoInputDevice = -1,
    SpeechMissing = -3,
    SpeechCaptureFailed = -4,
    SpeechAlreadyListening = -5,
    SpeechCaptureStuck = -6,    // the device did not hand its buffers back after a stop
    SpeechCaptureLost = -7,     // the microphone failed captureFailureLimit times in a row while listening
};

// Why an empty final text is empty (the library's outcome codes).
constexpr int kSpeechNothingHeard = 1;
constexpr int kSpeechNotAnAnswer = 2;

// Failures of the microphone in a row, while listening, that end the session
// with SpeechCaptureLost, when the owner sets no other limit.
constexpr int kSpeechDefaultCaptureFailureLimit = 5;

// Audio phases of a write.
enum SpeechAudioPhase : int {
    SpeechAudioFirst = 1,
    SpeechAudioContinue = 2,
    SpeechAudioLast = 4,
};

constexpr int kSpeechEndpointAfterSpeech = 3;
constexpr int kSpeechRecognitionResultReady = 0;
constexpr int kSpeechRecognitionComplete = 5;

// Microphone source: the capture feeds the session. Any other value: the
// caller feeds audio with speechFeedAudio.
constexpr std::int32_t kSpeechSourceMicrophone = 0;

extern const char kSpeechDefaultParameters[];

// Fields shared by the owner's thread and the capture's message thread are
// atomic; their order of use rests on endListening stopping the capture and
// waiting for it to be idle before it writes the closing block.
struct SpeechSession
{
    const platform::SpeechEngine *engine = nullptr;
    std::int32_t audioSource = kSpeechSourceMicrophone;
    SpeechHandlers handlers;
    std::atomic<const char *> sessionHandle{nullptr};
    int endpointState = 0;
    int recognitionState = 0;
    int audioPhase = SpeechAudioFirst;
    MicCapture *capture = nullptr;
    std::atomic<std::int32_t> listening{0};
    bool captureStarted = false; // the capture has run in an earlier period
    // The owner may change the limit after set-up. The count and the cause
    // are the capture's message thread's; the cause is read by the owner's
    // listeningEnded handler for SpeechCaptureLost.
    int captureFailureLimit = kSpeechDefaultCaptureFailureLimit;
    int captureFailures = 0;
    char captureFailure[160] = {};
};

// deviceId: a wave-input device number or kWaveMapper. parameterText: the
// default parameters when null; only its sample_rate is read here.
int speechSetUp(SpeechSession *session, const platform::SpeechEngine *engine, const char *parameterText,
                std::int32_t audioSource, std::uint32_t deviceId, const SpeechHandlers &handlers);
int speechBeginListening(SpeechSession *session, const char *parameterText);
int speechEndListening(SpeechSession *session);
int speechFeedAudio(SpeechSession *session, const char *bytes, std::uint32_t byteCount);
void speechTearDown(SpeechSession *session);

// Sets the format's sample rate (and bytes per second) from the sample_rate
// key of a parameter text; leaves it unchanged when the key or its "=" is
// missing. A value that is not a number reads as 0.
void speechReadSampleRate(const char *parameterText, platform::AudioFormat *format);

} // namespace speech
