#pragma once

#include <vector>

namespace kestrinmsc {

// Whether what the grammar made of an utterance is an answer at all. The
// grammar always finds its closest sentence, for "banana" as for "forty two".
// The decoder scores every frame against the best-matching sound of the whole
// acoustic model, so a word's acoustic score per frame says how far the
// grammar's word is from what was really heard there. Speech that is no
// answer, forced onto the grammar, leaves at least one word that fits the
// sounds badly: the score of an utterance is that of its worst word, and an
// utterance scoring under the threshold is refused.
class AnswerConfidence
{
public:
    // One word of the grammar's best path: its first and last frame and its
    // acoustic score, in the decoder's units (0 or less; 0 where every frame
    // is the best-matching sound).
    struct Word
    {
        int firstFrame = 0;
        int lastFrame = 0;
        long long acousticScore = 0;
    };

    // `threshold`: the lowest score per frame an answer's words may have.
    explicit AnswerConfidence(double threshold);

    // The acoustic score per frame of the worst of `words` (fillers and
    // silence left out by the caller); 0 when there is none.
    static double score(const std::vector<Word> &words);

    bool accepts(const std::vector<Word> &words) const;

private:
    double m_threshold;
};

} // namespace kestrinmsc
