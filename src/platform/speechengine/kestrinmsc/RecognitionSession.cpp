#include "RecognitionSession.h"

#include "NoiseSuppressor.h"
#include "Recogniser.h"
#include "kestrinmsc.h"

#include <algorithm>
#include <new>

namespace kestrinmsc {

namespace {

// Audio is decoded in 20 ms steps, which is the resolution of the
// end-of-speech decision.
constexpr long long kStepMs = 20;
// Audio before the start of speech the recogniser is given: its detector
// and feature window need some lead-in, and a soft first sound ("f" of
// "four") may lie before the point where the gate opened.
constexpr long long kPrerollMs = 500;
// A gate opened by what the recogniser does not take for speech closes
// again after this much quiet.
constexpr int kRearmQuietFrames = 50;

} // namespace

RecognitionSession::RecognitionSession(Recogniser &recogniser, const Settings &settings, SpeechOnset::Floor *floor,
                                       NoiseSuppressor *suppressor)
    : m_recogniser(recogniser)
    , m_suppressor(suppressor && suppressor->isActive() ? suppressor : nullptr)
    , m_vadEosMs(settings.vadEosMs)
    , m_speechStartTimeoutMs(settings.speechStartTimeoutMs)
    , m_incompleteEosMs(settings.incompleteEosMs)
    , m_onset(floor ? *floor : m_ownFloor)
    , m_floorRoomTone(floor ? &floor->roomTone : nullptr)
    , m_endpointState(KMSC_EP_LOOKING_FOR_SPEECH)
{
}

RecognitionSession::RecognitionSession(Recogniser &recogniser, int vadEosMs)
    : RecognitionSession(recogniser, Settings{vadEosMs, 0, 0}, nullptr)
{
}

RecognitionSession::~RecognitionSession()
{
    if (m_utteranceRunning)
        m_recogniser.endUtterance();
}

int RecognitionSession::begin()
{
    if (!m_recogniser.startUtterance())
        return KMSC_ERROR_DECODER;
    m_utteranceRunning = true;
    // What the last session left short of a whole frame belongs to it.
    if (m_suppressor)
        m_suppressor->dropWaiting();
    return KMSC_SUCCESS;
}

int RecognitionSession::write(const void *audio, unsigned int byteCount, int audioPhase, int *endpointState,
                              int *recognitionState)
{
    if (!endpointState || !recognitionState || (byteCount > 0 && !audio))
        return KMSC_ERROR_INVALID_ARGUMENT;
    if (audioPhase != KMSC_AUDIO_FIRST && audioPhase != KMSC_AUDIO_CONTINUE && audioPhase != KMSC_AUDIO_LAST)
        return KMSC_ERROR_INVALID_PARAMETER;
    int result = KMSC_SUCCESS;
    if (!m_ended && byteCount > 0) {
        // Samples are 16-bit little-endian; a write may split one.
        const auto *bytes = static_cast<const unsigned char *>(audio);
        const std::size_t available = byteCount + (m_hasOddByte ? 1 : 0);
        try {
            m_samplesIn.resize(available / 2);
        } catch (const std::bad_alloc &) {
            return KMSC_ERROR_OUT_OF_MEMORY;
        }
        std::size_t in = 0;
        for (std::size_t i = 0; i < m_samplesIn.size(); ++i) {
            const unsigned char low = (i == 0 && m_hasOddByte) ? m_oddByte : bytes[in++];
            const unsigned char high = bytes[in++];
            m_samplesIn[i] = static_cast<short>(low | (high << 8));
        }
        m_hasOddByte = available % 2 != 0;
        if (m_hasOddByte)
            m_oddByte = bytes[byteCount - 1];
        result = clean(m_samplesIn.data(), m_samplesIn.size(), false);
    }
    if (result == KMSC_SUCCESS && !m_ended && audioPhase == KMSC_AUDIO_LAST && m_suppressor)
        result = clean(nullptr, 0, true);
    if (result == KMSC_SUCCESS && audioPhase == KMSC_AUDIO_LAST)
        result = finishUtterance();
    *endpointState = m_endpointState;
    *recognitionState = this->recognitionState();
    return result;
}

const char *RecognitionSession::fetch(int *recognitionState)
{
    if (m_pending.empty() && !m_finalPending) {
        *recognitionState = this->recognitionState();
        return nullptr;
    }
    m_fetched.swap(m_pending);
    m_pending.clear();
    if (m_ended)
        m_finalPending = false;
    *recognitionState = this->recognitionState();
    return m_fetched.c_str();
}

// Passes the audio through the noise suppressor, if any, on to decode();
// `last` takes what the suppressor still holds.
int RecognitionSession::clean(const short *samples, std::size_t count, bool last)
{
    if (!m_suppressor)
        return decode(samples, count);
    m_cleaned.clear();
    if (samples)
        m_onset.hearUnprocessed(samples, count, static_cast<std::size_t>(m_recogniser.sampleRate() * kStepMs / 1000));
    try {
        // A frame the suppressor fails on goes on unchanged: the answer is
        // still worth decoding.
        if (last)
            m_suppressor->flush(&m_cleaned);
        else
            m_suppressor->process(samples, count, &m_cleaned);
    } catch (const std::bad_alloc &) {
        return KMSC_ERROR_OUT_OF_MEMORY;
    }
    return decode(m_cleaned.data(), m_cleaned.size());
}

int RecognitionSession::decode(const short *samples, std::size_t count)
{
    const int rate = m_recogniser.sampleRate();
    const std::size_t step = static_cast<std::size_t>(rate * kStepMs / 1000);
    const std::size_t prerollLimit = static_cast<std::size_t>(rate * kPrerollMs / 1000);
    const long long timeout = static_cast<long long>(m_speechStartTimeoutMs) * rate / 1000;
    for (std::size_t offset = 0; offset < count && !m_ended; offset += step) {
        const std::size_t n = std::min(step, count - offset);
        const short *frame = samples + offset;
        m_sessionSamples += static_cast<long long>(n);
        m_onset.frame(frame, n);
        if (!m_recognising) {
            m_preroll.insert(m_preroll.end(), frame, frame + n);
            if (m_preroll.size() > prerollLimit)
                m_preroll.erase(m_preroll.begin(), m_preroll.end() - static_cast<long>(prerollLimit));
            if (m_onset.started()) {
                m_recognising = true;
                std::vector<short> preroll;
                // Speech from the first moment: the recogniser's own detector
                // (which starts afresh each utterance) first hears the room
                // as it was when nobody spoke.
                if (m_sessionSamples < static_cast<long long>(prerollLimit) && m_floorRoomTone) {
                    preroll = *m_floorRoomTone;
                }
                preroll.insert(preroll.end(), m_preroll.begin(), m_preroll.end());
                m_preroll.clear();
                for (std::size_t at = 0; at < preroll.size() && !m_ended; at += step) {
                    const int result = recognise(preroll.data() + at, std::min(step, preroll.size() - at));
                    if (result != KMSC_SUCCESS)
                        return result;
                }
                m_lastLoud = m_samples;
            } else if (timeout > 0 && m_sessionSamples >= timeout) {
                m_timedOut = true;
                m_endpointState = KMSC_EP_AFTER_SPEECH;
                return finishUtterance();
            }
            continue;
        }
        if (m_onset.loud())
            m_lastLoud = m_samples + static_cast<long long>(n);
        const int result = recognise(frame, n);
        if (result != KMSC_SUCCESS)
            return result;
        // The room's new steady level after words were heard: the answer
        // stands, and the steady stretch counts as the silence after it.
        if (!m_ended && m_onset.raisedFloor() && !m_onset.retracted() && m_speechSeen
            && !m_recogniser.partialHypothesis().empty()) {
            const long long steady = static_cast<long long>(SpeechOnset::kSteadyFrames) * rate * kStepMs / 1000;
            m_lastLoud = std::min(m_lastLoud, std::max(0LL, m_samples - steady));
            continue;
        }
        // What opened the gate was no speech to the recogniser, or the
        // room's new steady level: start over, so that its frames become
        // no part of the answer and do not end the session.
        if (!m_ended
            && (m_onset.raisedFloor() || (!m_speechSeen && m_onset.quietFrames() >= kRearmQuietFrames))) {
            // The suppressor still holds the old room's noise and would take
            // long to follow the new one up: it learns it again.
            if (m_onset.retracted() && m_suppressor)
                m_suppressor->relearn(m_onset.unprocessedStart().data(), m_onset.unprocessedStart().size());
            m_recogniser.endUtterance();
            m_utteranceRunning = false;
            if (!m_recogniser.startUtterance())
                return KMSC_ERROR_DECODER;
            m_utteranceRunning = true;
            m_recognising = false;
            m_speechSeen = false;
            m_silenceFrom = -1;
            m_endpointState = KMSC_EP_LOOKING_FOR_SPEECH;
            m_onset.rearm();
        }
    }
    return KMSC_SUCCESS;
}

// Hands one step to the recogniser and follows its detector; the end of
// speech is counted on the recogniser's own samples.
int RecognitionSession::recognise(const short *samples, std::size_t count)
{
    const int rate = m_recogniser.sampleRate();
    const long long vadEos = static_cast<long long>(m_vadEosMs) * rate / 1000;
    const long long incompleteEos = static_cast<long long>(m_incompleteEosMs) * rate / 1000;
    if (!m_recogniser.process(samples, count))
        return KMSC_ERROR_DECODER;
    m_samples += static_cast<long long>(count);
    if (m_recogniser.inSpeech()) {
        m_speechSeen = true;
        m_silenceFrom = -1;
        m_endpointState = KMSC_EP_IN_SPEECH;
    } else if (m_speechSeen) {
        // The detector reports silence only after it has heard some: the
        // silence began that much earlier.
        if (m_silenceFrom < 0) {
            m_silenceFrom = std::max(0LL, m_samples - m_recogniser.silenceReportDelay());
            // The window of silence takes vad_eos more: time enough for
            // the final answer's costly part, so that it is not waited
            // for once the window closes.
            m_recogniser.prepareFinal();
        }
        // Counted from the end of the sound as well: a level still above
        // the floor is no silence, whatever the detector makes of it.
        const long long silence = m_samples - std::max(m_silenceFrom, m_lastLoud);
        // A pause inside an answer the recogniser cannot end yet is waited
        // out a little longer.
        if (silence >= vadEos && (silence >= incompleteEos || m_recogniser.canEndHere())) {
            m_endpointState = KMSC_EP_AFTER_SPEECH;
            return finishUtterance();
        }
    }
    return KMSC_SUCCESS;
}

int RecognitionSession::finishUtterance()
{
    if (m_ended)
        return KMSC_SUCCESS;
    m_ended = true;
    // The fetch that completes the recognition always returns a piece, empty
    // when nothing is left, so the caller gets its final result marked.
    m_finalPending = true;
    if (!m_utteranceRunning)
        return KMSC_SUCCESS;
    m_utteranceRunning = false;
    if (!m_recogniser.endUtterance())
        return KMSC_ERROR_DECODER;
    m_pending = m_recogniser.finalHypothesis();
    m_answered = !m_pending.empty();
    return KMSC_SUCCESS;
}

int RecognitionSession::outcome() const
{
    if (!m_ended)
        return KMSC_OUTCOME_PENDING;
    if (m_answered)
        return KMSC_OUTCOME_ANSWER;
    if (m_timedOut || !m_speechSeen)
        return KMSC_OUTCOME_NOTHING_HEARD;
    return KMSC_OUTCOME_NOT_AN_ANSWER;
}

int RecognitionSession::recognitionState() const
{
    if (!m_pending.empty() || m_finalPending)
        return KMSC_REC_RESULT_READY;
    return m_ended ? KMSC_REC_COMPLETE : KMSC_REC_NO_RESULT;
}

} // namespace kestrinmsc
