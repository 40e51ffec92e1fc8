#pragma once

#include "Recogniser.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace kestrinmsc {

// Chooses the frequency warp for the speaker (vocal tract length
// normalisation): one recogniser per warp factor, all fed the same audio
// while a factor is being chosen, and the utterance's answer taken from the
// one whose best path fits the sounds best (the highest path score per
// frame). The factors' scores over the last few utterances that heard speech
// choose the factor for the ones after them, which then run one recogniser
// only; every so often one utterance is decoded with all factors again, so
// that a new speaker on the same login is followed.
class WarpChooser final : public Recogniser
{
public:
    struct Settings
    {
        // Utterances (with speech) whose scores choose the factor.
        int choosingUtterances = 3;
        // After a choice, every this many utterances one more is decoded
        // with all factors; 0 decodes every utterance with all of them.
        int recheckEvery = 10;
        // How much better per frame another factor must fit than the first
        // one to be taken instead of it (in the recognisers' score units;
        // PocketSphinx's paths score about -30 to -70 per frame, a better
        // warp a few units more). On the benchmark's tuning set 0, 0.5 and 1
        // gained the same answers and 2 lost some; 1 is the one that warps
        // least of them.
        double firstFactorMargin = 1;
        // Whether the first factor's decoder always runs beside the chosen
        // one, and an answer it finds empty is empty.
        bool firstDecidesEmpty = false;
    };

    // The candidates must share one sample rate; the first is used until a
    // factor has been chosen.
    WarpChooser(std::vector<std::unique_ptr<Recogniser>> candidates, const Settings &settings);

    // The index of the chosen candidate, and whether the next utterance
    // decodes with all of them.
    std::size_t chosen() const;
    bool searching() const;

    int sampleRate() const override;
    long long silenceReportDelay() const override;
    bool startUtterance() override;
    bool process(const short *samples, std::size_t count) override;
    bool inSpeech() const override;
    std::string partialHypothesis() override;
    void prepareFinal() override;
    bool canEndHere() override;
    bool endUtterance() override;
    std::string finalHypothesis() override;
    bool pathScorePerFrame(double *score) override;

private:
    bool active(std::size_t candidate) const;

    std::vector<std::unique_ptr<Recogniser>> m_candidates;
    Settings m_settings;
    // Per scored utterance, the score per frame of every candidate; the
    // last choosingUtterances of them.
    std::deque<std::vector<double>> m_history;
    std::size_t m_chosen = 0;
    std::size_t m_current = 0; // the candidate whose answer this utterance gives
    bool m_searching = false;  // the running utterance decodes with all candidates
    int m_sinceCheck = 0;      // scored utterances since the last search
};

} // namespace kestrinmsc
