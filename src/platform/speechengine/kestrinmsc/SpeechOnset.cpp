#include "SpeechOnset.h"

#include <algorithm>
#include <cmath>

namespace kestrinmsc {

namespace {

// How fast the floor follows the room: down within a few frames (a quieter
// moment is always closer to the floor), up over about a second and only
// while nobody speaks (so speech never becomes the floor).
constexpr double kFollowDown = 0.2;
constexpr double kFollowUp = 0.02;
constexpr double kSilentDb = -100;
// A room's steady noise stays within a few dB from frame to frame; speech
// swings by tens of dB between its sounds.
constexpr double kSteadySpreadDb = 8;

} // namespace

SpeechOnset::SpeechOnset(Floor &floor)
    : m_floor(floor)
    , m_window(kWindowFrames, false)
{
    m_learnt.reserve(kLearnFrames);
}

double SpeechOnset::energyDb(const short *samples, std::size_t count)
{
    if (count == 0)
        return kSilentDb;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const double mean = sum / double(count) / (32768.0 * 32768.0);
    return mean > 0 ? std::max(kSilentDb, 10 * std::log10(mean)) : kSilentDb;
}

double SpeechOnset::threshold() const
{
    return std::max(m_floor.levelDb + kAboveFloorDb, kMinSpeechDb);
}

bool SpeechOnset::frame(const short *samples, std::size_t count)
{
    const double energy = energyDb(samples, count);
    ++m_frames;
    m_raised = false;
    m_retracted = false;
    if (m_learning) {
        m_learnt.push_back(energy);
        m_learntAudio.insert(m_learntAudio.end(), samples, samples + count);
        if (int(m_learnt.size()) >= kLearnFrames) {
            m_learning = false;
            // A low percentile: the floor is what the room gives between
            // sounds, not a passing noise.
            std::vector<double> sorted = m_learnt;
            std::sort(sorted.begin(), sorted.end());
            const double learnt = std::min(sorted[sorted.size() / 5], kMaxFloorDb);
            // A session that began with speech has learnt from the speaker:
            // the last session's floor stays. But a level that opened the
            // gate and held steady all along is the room, louder than last
            // time (another room, the gain turned up): it becomes the floor,
            // and what it opened is taken back.
            const bool steady = spread(learntRoomEnergies()) < kSteadySpreadDb;
            const bool roomChanged = m_startedWhileLearning && steady && learnt > m_floor.levelDb;
            if (!m_floor.known || !m_startedWhileLearning || roomChanged) {
                m_floor.levelDb = learnt;
                m_floor.known = true;
                m_floor.roomTone.swap(m_learntAudio);
            }
            m_learntAudio.clear();
            if (roomChanged) {
                m_startedWhileLearning = false;
                m_raised = true;
                m_retracted = true;
                rearm();
            }
        }
    }
    if (int(m_recent.size()) < kSteadyFrames)
        m_recent.push_back(energy);
    else
        m_recent[std::size_t(m_recentAt)] = energy;
    m_recentAt = (m_recentAt + 1) % kSteadyFrames;
    if (m_floor.known && !m_learning && int(m_recent.size()) == kSteadyFrames) {
        const auto range = std::minmax_element(m_recent.begin(), m_recent.end());
        const double lowest = *range.first;
        if (lowest > threshold() && *range.second - lowest < kSteadySpreadDb) {
            m_floor.levelDb = std::min(lowest, kMaxFloorDb);
            m_raised = true;
        }
    }
    // Without a floor (the first session), nothing is judged until the
    // learning is done.
    m_loud = m_floor.known && energy > threshold();
    m_quietFrames = m_loud ? 0 : m_quietFrames + 1;
    if (m_floor.known && !m_learning && !m_started) {
        if (energy < m_floor.levelDb)
            m_floor.levelDb += kFollowDown * (energy - m_floor.levelDb);
        else if (!m_loud)
            m_floor.levelDb = std::min(kMaxFloorDb, m_floor.levelDb + kFollowUp * (energy - m_floor.levelDb));
    }
    m_window[std::size_t(m_windowAt)] = m_loud;
    m_windowAt = (m_windowAt + 1) % kWindowFrames;
    if (!m_started && std::count(m_window.begin(), m_window.end(), true) >= kLoudFramesNeeded) {
        m_started = true;
        if (m_learning)
            m_startedWhileLearning = true;
    }
    return m_started;
}

void SpeechOnset::hearUnprocessed(const short *samples, std::size_t count, std::size_t frameSamples)
{
    m_unprocessedFrame = frameSamples;
    const std::size_t wanted = frameSamples * std::size_t(kLearnFrames);
    if (m_unprocessed.size() < wanted)
        m_unprocessed.insert(m_unprocessed.end(), samples, samples + std::min(count, wanted - m_unprocessed.size()));
}

double SpeechOnset::spread(const std::vector<double> &energies)
{
    if (energies.empty())
        return 0;
    const auto range = std::minmax_element(energies.begin(), energies.end());
    return *range.second - *range.first;
}

// The learning frames' energies before suppression, when the audio was
// heard that far; else those of the frames as judged.
std::vector<double> SpeechOnset::learntRoomEnergies() const
{
    const std::size_t frames = m_unprocessedFrame ? m_unprocessed.size() / m_unprocessedFrame : 0;
    if (frames < m_learnt.size())
        return m_learnt;
    std::vector<double> energies;
    for (std::size_t f = 0; f < m_learnt.size(); ++f)
        energies.push_back(energyDb(m_unprocessed.data() + f * m_unprocessedFrame, m_unprocessedFrame));
    return energies;
}

void SpeechOnset::rearm()
{
    m_started = false;
    std::fill(m_window.begin(), m_window.end(), false);
}

} // namespace kestrinmsc
