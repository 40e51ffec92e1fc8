#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kestrinmsc {

// Cleans the microphone's audio before anything judges it: WebRTC's audio
// processing (its noise suppression, and its high-pass filter against hum
// and rumble). The suppressor learns the room's noise as it goes and keeps
// what it learnt from one session to the next, as the speech onset keeps
// the noise floor.
//
// WebRTC takes 10 ms frames: the samples of a call that do not fill one wait
// for the next call (at most 10 ms), and flush() hands out what is left.
class NoiseSuppressor
{
public:
    enum class Level { Off, Low, Moderate, High, VeryHigh };

    // Parses a level as the login text gives it (off, low, moderate, high,
    // veryhigh); false for anything else.
    static bool parseLevel(const std::string &text, Level *level);
    // Whether this build has the audio processing (a build without it passes
    // the audio on unchanged).
    static bool available();

    NoiseSuppressor(int sampleRate, Level level, bool highPass);
    ~NoiseSuppressor();
    NoiseSuppressor(const NoiseSuppressor &) = delete;
    NoiseSuppressor &operator=(const NoiseSuppressor &) = delete;

    // False when the audio processing could not be set up (nothing is then
    // changed by process()).
    bool isValid() const;
    // Whether process() changes the audio at all.
    bool isActive() const { return m_level != Level::Off || m_highPass; }

    // Appends the cleaned samples of `samples` that fill whole frames to
    // *out; false when the audio processing failed on a frame (its samples
    // are then passed on unchanged).
    bool process(const short *samples, std::size_t count, std::vector<short> *out);
    // Appends the samples still waiting for a whole frame, cleaned, to *out.
    bool flush(std::vector<short> *out);
    // Forgets the samples still waiting for a whole frame (what the
    // suppressor learnt of the room stays).
    void dropWaiting() { m_waiting.clear(); }
    // Forgets what it learnt of the room and learns it again from `room`,
    // audio of the room alone as the microphone gave it: for a room much
    // louder than the last one, which the running estimate follows only
    // slowly.
    void relearn(const short *room, std::size_t count);

private:
    bool processFrame(short *frame);

    struct Processing;
    // The audio processing as set up for this level, or null.
    std::unique_ptr<Processing> create() const;
    std::unique_ptr<Processing> m_processing;
    Level m_level;
    bool m_highPass;
    int m_sampleRate;
    std::size_t m_frameSamples;
    std::vector<short> m_waiting;
};

} // namespace kestrinmsc
