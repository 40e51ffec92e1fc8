#include "WarpChooser.h"

#include <algorithm>

namespace kestrinmsc {

WarpChooser::WarpChooser(std::vector<std::unique_ptr<Recogniser>> candidates, const Settings &settings)
    : m_candidates(std::move(candidates))
    , m_settings(settings)
{
    m_settings.choosingUtterances = std::max(1, m_settings.choosingUtterances);
    m_settings.recheckEvery = std::max(0, m_settings.recheckEvery);
}

std::size_t WarpChooser::chosen() const
{
    return m_chosen;
}

bool WarpChooser::searching() const
{
    if (m_candidates.size() < 2)
        return false;
    if (m_history.size() < static_cast<std::size_t>(m_settings.choosingUtterances))
        return true;
    return m_sinceCheck >= m_settings.recheckEvery;
}

int WarpChooser::sampleRate() const
{
    return m_candidates.front()->sampleRate();
}

long long WarpChooser::silenceReportDelay() const
{
    return m_candidates[m_chosen]->silenceReportDelay();
}

bool WarpChooser::startUtterance()
{
    m_searching = searching();
    m_current = m_chosen;
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        if (active(i) && !m_candidates[i]->startUtterance())
            return false;
    }
    return true;
}

bool WarpChooser::process(const short *samples, std::size_t count)
{
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        if (active(i) && !m_candidates[i]->process(samples, count))
            return false;
    }
    return true;
}

bool WarpChooser::inSpeech() const
{
    return m_candidates[m_chosen]->inSpeech();
}

std::string WarpChooser::partialHypothesis()
{
    return m_candidates[m_chosen]->partialHypothesis();
}

// Whether the answer may end yet is asked of the recogniser whose words the
// session is shown (the chosen one, which runs while others are searched too).
bool WarpChooser::canEndHere()
{
    return m_candidates[m_chosen]->canEndHere();
}

void WarpChooser::prepareFinal()
{
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        if (active(i))
            m_candidates[i]->prepareFinal();
    }
}

bool WarpChooser::endUtterance()
{
    bool ended = true;
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        if (active(i) && !m_candidates[i]->endUtterance())
            ended = false;
    }
    if (!ended)
        return false;
    if (!m_searching) {
        double unused = 0;
        // Only utterances that heard speech bring the next check closer.
        if (m_candidates[m_chosen]->pathScorePerFrame(&unused))
            ++m_sinceCheck;
        return true;
    }
    // An utterance some candidate heard no speech in says nothing of the
    // voice: it neither counts towards the choice nor changes it.
    std::vector<double> scores(m_candidates.size(), 0);
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        if (!m_candidates[i]->pathScorePerFrame(&scores[i]))
            return true;
        if (i > 0)
            scores[i] -= m_settings.firstFactorMargin;
    }
    m_current = static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    m_history.push_back(scores);
    while (m_history.size() > static_cast<std::size_t>(m_settings.choosingUtterances))
        m_history.pop_front();
    std::vector<double> totals(m_candidates.size(), 0);
    for (const std::vector<double> &utterance : m_history) {
        for (std::size_t i = 0; i < totals.size(); ++i)
            totals[i] += utterance[i];
    }
    m_chosen = static_cast<std::size_t>(std::max_element(totals.begin(), totals.end()) - totals.begin());
    m_sinceCheck = 0;
    return true;
}

std::string WarpChooser::finalHypothesis()
{
    // What the unwarped front end heard as no answer stays none: a warp
    // fits the voice, not what is said.
    if (m_settings.firstDecidesEmpty && m_current != 0 && m_candidates.front()->finalHypothesis().empty())
        return std::string();
    return m_candidates[m_current]->finalHypothesis();
}

bool WarpChooser::active(std::size_t candidate) const
{
    return m_searching || candidate == m_chosen || (m_settings.firstDecidesEmpty && candidate == 0);
}

bool WarpChooser::pathScorePerFrame(double *score)
{
    return m_candidates[m_current]->pathScorePerFrame(score);
}

} // namespace kestrinmsc
