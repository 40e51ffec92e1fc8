#pragma once

#include "Recogniser.h"

#include <string>
#include <vector>

struct cmd_ln_s;
struct ps_decoder_s;
struct fsg_model_s;

namespace kestrinmsc {

// Where the recogniser's models come from. The grammar, when given, is the
// language source; the language model is read only when there is no grammar.
struct RecogniserSettings
{
    std::string model;         // acoustic model folder
    std::string dictionary;    // pronunciation dictionary
    std::string grammar;       // JSGF grammar
    std::string languageModel; // n-gram language model
    // Front end: the voice-activity threshold (the decoder's -vad_threshold,
    // empty for the library's default) and frequency warping for higher
    // voices (-warp_params with inverse_linear warping; empty for none).
    std::string vadThreshold;
    std::string warp;
    // With a grammar: the probability of a filler sound (-fillprob) and an
    // empty path beside the grammar's rule, so that what is no answer can
    // come out empty; empty for neither.
    std::string fillerProbability;
    // Whether a teen reading close behind the best one is preferred
    // (TeenPreference).
    bool teenRule = false;
    // Whether an utterance starts from the cepstral mean the last ones
    // ended with (a running mean: the speaker's voice and the microphone as
    // last heard) instead of the same starting mean every time.
    bool carryMean = false;
    // With a grammar: whether an answer whose worst word scores under
    // answerThreshold (AnswerConfidence) is refused, coming out empty.
    bool refuseUnlikely = false;
    double answerThreshold = 0;
};

// The recogniser over PocketSphinx: one decoder, one utterance at a time.
class PocketSphinxRecogniser final : public Recogniser
{
public:
    PocketSphinxRecogniser() = default;
    ~PocketSphinxRecogniser() override;
    PocketSphinxRecogniser(const PocketSphinxRecogniser &) = delete;
    PocketSphinxRecogniser &operator=(const PocketSphinxRecogniser &) = delete;

    // Loads the models; a library result code (KMSC_ERROR_ENGINE_START when
    // a model, the dictionary or the language source cannot be loaded).
    int open(const RecogniserSettings &settings);

    int sampleRate() const override;
    long long silenceReportDelay() const override;
    bool startUtterance() override;
    bool process(const short *samples, std::size_t count) override;
    bool inSpeech() const override;
    std::string partialHypothesis() override;
    bool endUtterance() override;
    std::string finalHypothesis() override;
    void prepareFinal() override;
    bool canEndHere() override;
    bool pathScorePerFrame(double *score) override;

private:
    // Whether the words of the best path fit the sounds well enough to be
    // an answer (AnswerConfidence).
    bool isLikelyAnswer();

    cmd_ln_s *m_config = nullptr;
    ps_decoder_s *m_decoder = nullptr;
    // The grammar as the decoder holds it; null without one.
    fsg_model_s *m_fsg = nullptr;
    int m_sampleRate = 16000;
    bool m_grammar = false;
    bool m_teenRule = true;
    bool m_refuseUnlikely = false;
    double m_answerThreshold = 0;
    // The cepstral mean every utterance starts from; with carryMean, moved
    // towards the one each utterance that heard speech ended with.
    std::vector<float> m_initialMean;
    bool m_carryMean = false;
};

} // namespace kestrinmsc
