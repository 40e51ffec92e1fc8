#pragma once

#include <cstddef>
#include <vector>

namespace kestrinmsc {

// Decides where speech begins in a stream that always carries some noise:
// every microphone has a steady floor (fans, hum, the room), and a detector
// that starts without knowing it takes its onset for speech. This one learns
// the floor from the first few hundred milliseconds of each session, keeps it
// across sessions (so a speaker who starts at once is judged against the last
// session's floor), follows it down at once and up slowly while nobody
// speaks, and reports speech once most of a short window stands clearly
// above it.
class SpeechOnset
{
public:
    // The floor as it carries over from one session to the next.
    struct Floor
    {
        bool known = false;
        double levelDb = 0; // frame energy in dB against full scale
        // The audio the floor was last learnt from: the room with nobody
        // speaking, for a recogniser that must learn the room itself.
        std::vector<short> roomTone;
    };

    // Frames are 20 ms; these are in frames.
    static constexpr int kLearnFrames = 15;    // 300 ms learnt at the start of a session
    static constexpr int kWindowFrames = 10;   // speech is decided over 200 ms ...
    static constexpr int kLoudFramesNeeded = 6; // ... of which 120 ms stand above the floor
    static constexpr double kAboveFloorDb = 9;
    // Quieter than this is never speech, however quiet the room; a floor is
    // never learnt louder than kMaxFloorDb (a speaker who talks from the first
    // moment of the first session would otherwise become the floor).
    static constexpr double kMinSpeechDb = -55;
    static constexpr double kMaxFloorDb = -35;
    // A level above the floor that has stayed within a few dB for this long
    // is the room's new floor (a fan switched on), not speech, whose level
    // swings between its sounds.
    static constexpr int kSteadyFrames = 75;

    explicit SpeechOnset(Floor &floor);

    // Takes one frame; true from the frame where speech began on.
    bool frame(const short *samples, std::size_t count);
    bool started() const { return m_started; }
    // Whether the last frame stood above the floor.
    bool loud() const { return m_loud; }
    // Frames since the last loud one.
    int quietFrames() const { return m_quietFrames; }
    // Whether the last frame raised the floor to a new steady level: what
    // the gate opened for was the room, not speech.
    bool raisedFloor() const { return m_raised; }
    // Whether the last frame found that what opened the gate while the floor
    // was being learnt was a louder room: nothing since was speech.
    bool retracted() const { return m_retracted; }
    // The same audio before any noise suppression, in frames of
    // frameSamples: whether the room held steady while the floor was learnt
    // is judged on it, since a suppressor still adapting to a louder room
    // makes its own output swing.
    void hearUnprocessed(const short *samples, std::size_t count, std::size_t frameSamples);
    // The first samples heard so, up to the learning's length: the room as
    // the microphone gave it, for a suppressor to learn it again.
    const std::vector<short> &unprocessedStart() const { return m_unprocessed; }
    // Back to waiting for speech (what opened it was not speech after all).
    void rearm();

    static double energyDb(const short *samples, std::size_t count);

private:
    double threshold() const;
    static double spread(const std::vector<double> &energies);
    std::vector<double> learntRoomEnergies() const;

    Floor &m_floor;
    int m_frames = 0;
    bool m_learning = true;
    bool m_startedWhileLearning = false;
    std::vector<double> m_learnt;
    std::vector<short> m_learntAudio;
    std::vector<short> m_unprocessed; // the learning's audio before suppression
    std::size_t m_unprocessedFrame = 0;
    std::vector<bool> m_window;
    std::vector<double> m_recent; // the last kSteadyFrames energies, a ring
    int m_recentAt = 0;
    int m_windowAt = 0;
    bool m_started = false;
    bool m_loud = false;
    bool m_raised = false;
    bool m_retracted = false;
    int m_quietFrames = 0;
};

} // namespace kestrinmsc
