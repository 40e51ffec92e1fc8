#pragma once

#include <string>
#include <vector>

namespace kestrinmsc {

class Recogniser;

// One recognition session over a recogniser: takes the audio as it is
// written, decides the end of speech, and hands out the recognised text.
//
// The text is the recogniser's final hypothesis, handed out as one piece when
// the utterance ends. Partial hypotheses are never handed out: the recogniser
// may still change any of their words (its later passes rescore the whole
// utterance), and a piece once handed out cannot be taken back.
class RecognitionSession
{
public:
    RecognitionSession(Recogniser &recogniser, int vadEosMs);
    ~RecognitionSession();
    RecognitionSession(const RecognitionSession &) = delete;
    RecognitionSession &operator=(const RecognitionSession &) = delete;

    // Starts the utterance; a library result code.
    int begin();
    // kmsc_audio_write on this session.
    int write(const void *audio, unsigned int byteCount, int audioPhase, int *endpointState, int *recognitionState);
    // kmsc_result_get on this session: the next piece, or null when there is
    // none. The piece stays valid until the next fetch.
    const char *fetch(int *recognitionState);

private:
    int decode(const short *samples, std::size_t count);
    int finishUtterance();
    int recognitionState() const;

    Recogniser &m_recogniser;
    int m_vadEosMs;
    bool m_utteranceRunning = false;
    bool m_ended = false;          // end of speech or the closing write: nothing more to decode
    bool m_speechSeen = false;
    long long m_samples = 0;       // samples decoded so far
    long long m_silenceFrom = -1;  // sample where the current silence after speech began
    int m_endpointState = 0;
    std::string m_pending;         // the next piece, not yet fetched
    bool m_finalPending = false;   // the closing piece (maybe empty) is still to be fetched
    std::string m_fetched;         // the piece last returned by a fetch
    std::vector<short> m_samplesIn;
    unsigned char m_oddByte = 0;
    bool m_hasOddByte = false;
};

} // namespace kestrinmsc
