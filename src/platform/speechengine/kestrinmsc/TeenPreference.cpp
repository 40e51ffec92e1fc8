#include "TeenPreference.h"

#include <sstream>

namespace kestrinmsc {

namespace {

std::vector<std::string> wordsOf(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

const char *const kPairs[][2] = {{"thirty", "thirteen"}, {"forty", "fourteen"},   {"fifty", "fifteen"},
                                 {"sixty", "sixteen"},   {"seventy", "seventeen"}, {"eighty", "eighteen"},
                                 {"ninety", "nineteen"}};

bool isTeenOf(const std::string &tens, const std::string &teen)
{
    for (const auto &pair : kPairs) {
        if (tens == pair[0] && teen == pair[1])
            return true;
    }
    return false;
}

} // namespace

TeenPreference::TeenPreference(int margin)
    : m_margin(margin)
{
}

bool TeenPreference::applies(const std::string &best)
{
    for (const std::string &word : wordsOf(best)) {
        for (const auto &pair : kPairs) {
            if (word == pair[0])
                return true;
        }
    }
    return false;
}

std::string TeenPreference::choose(const std::string &best, int bestScore,
                                   const std::vector<Alternative> &alternatives) const
{
    const std::vector<std::string> bestWords = wordsOf(best);
    for (const Alternative &alternative : alternatives) {
        if (bestScore - alternative.score > m_margin)
            continue;
        const std::vector<std::string> words = wordsOf(alternative.text);
        if (words.size() != bestWords.size())
            continue;
        bool onlyTeens = true;
        bool anyTeen = false;
        for (std::size_t i = 0; i < words.size() && onlyTeens; ++i) {
            if (words[i] == bestWords[i])
                continue;
            if (isTeenOf(bestWords[i], words[i]))
                anyTeen = true;
            else
                onlyTeens = false;
        }
        if (onlyTeens && anyTeen)
            return alternative.text;
    }
    return best;
}

} // namespace kestrinmsc
