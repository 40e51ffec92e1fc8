#include "RecognitionSession.h"

#include "Recogniser.h"
#include "kestrinmsc.h"

#include <algorithm>
#include <new>

namespace kestrinmsc {

namespace {

// Audio is decoded in 20 ms steps, which is the resolution of the
// end-of-speech decision.
constexpr long long kStepMs = 20;

} // namespace

RecognitionSession::RecognitionSession(Recogniser &recogniser, int vadEosMs)
    : m_recogniser(recogniser)
    , m_vadEosMs(vadEosMs)
    , m_endpointState(KMSC_EP_LOOKING_FOR_SPEECH)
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
        result = decode(m_samplesIn.data(), m_samplesIn.size());
    }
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

int RecognitionSession::decode(const short *samples, std::size_t count)
{
    const int rate = m_recogniser.sampleRate();
    const std::size_t step = static_cast<std::size_t>(rate * kStepMs / 1000);
    const long long vadEos = static_cast<long long>(m_vadEosMs) * rate / 1000;
    for (std::size_t offset = 0; offset < count && !m_ended; offset += step) {
        const std::size_t n = std::min(step, count - offset);
        if (!m_recogniser.process(samples + offset, n))
            return KMSC_ERROR_DECODER;
        m_samples += static_cast<long long>(n);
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
            if (m_samples - m_silenceFrom >= vadEos) {
                m_endpointState = KMSC_EP_AFTER_SPEECH;
                return finishUtterance();
            }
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
    return KMSC_SUCCESS;
}

int RecognitionSession::recognitionState() const
{
    if (!m_pending.empty() || m_finalPending)
        return KMSC_REC_RESULT_READY;
    return m_ended ? KMSC_REC_COMPLETE : KMSC_REC_NO_RESULT;
}

} // namespace kestrinmsc
