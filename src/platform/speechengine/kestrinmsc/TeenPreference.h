#pragma once

#include <string>
#include <vector>

namespace kestrinmsc {

// Teens and tens differ in one closing sound ("fifteen", "fifty"), which the
// recogniser loses more often than it invents: on spoken answers it hears
// "fifty" for "fifteen" far more often than the other way round. Given the
// recogniser's best hypothesis and its next best ones, this prefers an
// alternative that differs only by teens in place of tens, when its score is
// close enough to the best.
class TeenPreference
{
public:
    struct Alternative
    {
        std::string text;
        int score = 0; // the recogniser's path score; higher is better
    };

    explicit TeenPreference(int margin);

    // Whether `best` has a tens word with a teen beside it, so that the
    // alternatives are worth fetching (they cost tens of milliseconds).
    static bool applies(const std::string &best);

    // The text to report: `best`, or the first of `alternatives` (best
    // first, `bestScore` being the score of `best`) that differs from it
    // only by teens in place of tens and scores at most the margin less.
    std::string choose(const std::string &best, int bestScore, const std::vector<Alternative> &alternatives) const;

private:
    int m_margin;
};

} // namespace kestrinmsc
