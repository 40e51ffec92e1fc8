#pragma once

#include <cstddef>
#include <string>

namespace kestrinmsc {

// The recogniser as a recognition session drives it: one utterance at a time,
// audio in, a hypothesis out. PocketSphinxRecogniser is the real one; tests
// script one to prove what the session makes of changing hypotheses.
class Recogniser
{
public:
    virtual ~Recogniser() = default;

    virtual int sampleRate() const = 0;
    // Samples of silence the voice-activity detector takes in before it
    // reports that speech has stopped.
    virtual long long silenceReportDelay() const = 0;

    // Begins an utterance. Every utterance starts from the same state (but
    // for what the recogniser is told to carry over), so its result does not
    // depend on the utterances before it.
    virtual bool startUtterance() = 0;
    // Decodes 16-bit samples at sampleRate(); false when the recogniser fails.
    virtual bool process(const short *samples, std::size_t count) = 0;
    // Whether the detector holds the audio so far to be in speech.
    virtual bool inSpeech() const = 0;
    // The best guess so far. Any of its words may still change until the
    // utterance ends.
    virtual std::string partialHypothesis() = 0;
    // Called when the detector has just reported silence: the recogniser may
    // do ahead of time the work of its final answer that the silence cannot
    // change. The answer must be the same whether this ran or not.
    virtual void prepareFinal() {}
    // Whether the words so far can end an utterance: false while they are
    // only the start of one ("the answer is", "seven plus").
    virtual bool canEndHere() { return true; }
    // Ends the utterance and runs the final passes; false when they fail.
    virtual bool endUtterance() = 0;
    // The recogniser's final answer for the utterance that ended.
    virtual std::string finalHypothesis() = 0;
    // The score of the best path of the utterance that ended, per frame of
    // speech (higher is better; only recognisers of one model compare);
    // false when it heard no speech or keeps no score.
    virtual bool pathScorePerFrame(double *score)
    {
        (void)score;
        return false;
    }
};

} // namespace kestrinmsc
