#pragma once

#include "SpeechOnset.h"

#include <cstddef>

#include <string>
#include <vector>

namespace kestrinmsc {

class NoiseSuppressor;
class Recogniser;

// One recognition session over a recogniser: takes the audio as it is
// written, decides the start and the end of speech, and hands out the
// recognised text.
//
// The audio is cleaned first, when a noise suppressor is given (it is kept
// across sessions, as the noise floor is, so that it knows the room from the
// first moment); everything below judges the cleaned audio.
//
// The recogniser hears nothing until SpeechOnset finds speech against the
// room's noise floor; it then gets the speech and the half second before it.
// A steady noise therefore neither starts an utterance nor starts the
// vad_eos count, which runs only from the end of speech the recogniser
// heard. A sound that opened the gate but that the recogniser never took for
// speech (a knock, a chair) is dropped after a second of quiet, and the
// session waits again.
//
// The text is the recogniser's final hypothesis, handed out as one piece when
// the utterance ends. Partial hypotheses are never handed out: the recogniser
// may still change any of their words (its later passes rescore the whole
// utterance), and a piece once handed out cannot be taken back.
class RecognitionSession
{
public:
    struct Settings
    {
        int vadEosMs = 2000;
        // Ends the session, empty, when no speech has begun this long after
        // its start; 0 waits until the closing write.
        int speechStartTimeoutMs = 0;
        // Silence that ends an utterance the recogniser cannot end where it
        // stands ("the answer is ..."), when longer than vadEosMs; 0: none.
        int incompleteEosMs = 0;
    };

    // `floor` is the noise floor carried over between sessions; null keeps
    // one for this session only. `suppressor`, when given, cleans the audio
    // before anything else sees it.
    RecognitionSession(Recogniser &recogniser, const Settings &settings, SpeechOnset::Floor *floor = nullptr,
                       NoiseSuppressor *suppressor = nullptr);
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
    // What the session ended with (KMSC_OUTCOME_*), once it has ended.
    int outcome() const;

private:
    int clean(const short *samples, std::size_t count, bool last);
    int decode(const short *samples, std::size_t count);
    int recognise(const short *samples, std::size_t count);
    int finishUtterance();
    int recognitionState() const;

    Recogniser &m_recogniser;
    NoiseSuppressor *m_suppressor;
    int m_vadEosMs;
    int m_speechStartTimeoutMs;
    int m_incompleteEosMs;
    SpeechOnset::Floor m_ownFloor;
    SpeechOnset m_onset;
    const std::vector<short> *m_floorRoomTone;
    bool m_recognising = false;    // the gate has opened: the recogniser hears the audio
    bool m_answered = false;       // the final hypothesis had words
    bool m_timedOut = false;       // no speech began within the start timeout
    long long m_sessionSamples = 0; // samples written so far
    std::vector<short> m_preroll;  // audio before the gate opened, kept for the recogniser
    bool m_utteranceRunning = false;
    bool m_ended = false;          // end of speech or the closing write: nothing more to decode
    bool m_speechSeen = false;
    long long m_samples = 0;       // samples decoded so far
    long long m_silenceFrom = -1;  // sample where the current silence after speech began
    long long m_lastLoud = -1;     // sample after the last frame above the noise floor
    int m_endpointState = 0;
    std::string m_pending;         // the next piece, not yet fetched
    bool m_finalPending = false;   // the closing piece (maybe empty) is still to be fetched
    std::string m_fetched;         // the piece last returned by a fetch
    std::vector<short> m_samplesIn;
    std::vector<short> m_cleaned;  // m_samplesIn after the noise suppressor
    unsigned char m_oddByte = 0;
    bool m_hasOddByte = false;
};

} // namespace kestrinmsc
