#include "AnswerConfidence.h"

#include <algorithm>

namespace kestrinmsc {

AnswerConfidence::AnswerConfidence(double threshold)
    : m_threshold(threshold)
{
}

double AnswerConfidence::score(const std::vector<Word> &words)
{
    double worst = 0;
    for (const Word &word : words) {
        // A word the decoder gives no frames has nothing to judge by.
        if (word.lastFrame < word.firstFrame)
            continue;
        const double frames = word.lastFrame - word.firstFrame + 1;
        worst = std::min(worst, static_cast<double>(word.acousticScore) / frames);
    }
    return worst;
}

bool AnswerConfidence::accepts(const std::vector<Word> &words) const
{
    return score(words) >= m_threshold;
}

} // namespace kestrinmsc
