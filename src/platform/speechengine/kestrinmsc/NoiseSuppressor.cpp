/*
 * Passes audio through WebRTC in frames of 10 ms, or copies it unchanged when there is no
 * processing. process() completes the part frame kept from the last call, cleans the whole frames
 * in place in the output and keeps the rest; flush() pads and cleans that rest. The processing
 * object holds what was learnt of the room, so relearn() replaces it with a new one and feeds that
 * the room's audio.
 */
#include "NoiseSuppressor.h"

#include <algorithm>

#ifdef KESTRINMSC_HAVE_WEBRTC_APM
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif

namespace kestrinmsc {

#ifdef KESTRINMSC_HAVE_WEBRTC_APM
struct NoiseSuppressor::Processing
{
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame frame;
};
#else
// Empty, but it must be a complete type for the unique_ptr to compile in a build without WebRTC.
struct NoiseSuppressor::Processing
{
};
#endif

// Matches exactly, so "High" is refused; *level is left alone on false.
bool NoiseSuppressor::parseLevel(const std::string &text, Level *level)
{
    static const struct
    {
        const char *name;
        Level level;
    } names[] = {{"off", Level::Off},   {"low", Level::Low},          {"moderate", Level::Moderate},
                 {"high", Level::High}, {"veryhigh", Level::VeryHigh}};
    for (const auto &name : names) {
        if (text == name.name) {
            *level = name.level;
            return true;
        }
    }
    return false;
}

bool NoiseSuppressor::available()
{
#ifdef KESTRINMSC_HAVE_WEBRTC_APM
    return true;
#else
    return false;
#endif
}

// A frame is a hundredth of a second: 160 samples at 16000 Hz.
NoiseSuppressor::NoiseSuppressor(int sampleRate, Level level, bool highPass)
    : m_level(level)
    , m_highPass(highPass)
    , m_sampleRate(sampleRate)
    , m_frameSamples(static_cast<std::size_t>(sampleRate / 100))
{
    m_processing = create();
}

// Null when there is nothing to do, when the frame size is zero or too big for WebRTC's buffer,
// when a setup step fails, or in a build without WebRTC.
std::unique_ptr<NoiseSuppressor::Processing> NoiseSuppressor::create() const
{
#ifdef KESTRINMSC_HAVE_WEBRTC_APM
    if (!isActive() || m_frameSamples == 0 || m_frameSamples > webrtc::AudioFrame::kMaxDataSizeSamples)
        return nullptr;
    auto processing = std::make_unique<Processing>();
    webrtc::Config config;
    processing->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!processing->apm)
        return nullptr;
    bool ok = processing->apm->high_pass_filter()->Enable(m_highPass) == webrtc::AudioProcessing::kNoError;
    if (m_level != Level::Off) {
        // Indexed by Level, so the order must follow the enum. The first entry only fills the
        // place of Off, which the test above keeps out.
        static const webrtc::NoiseSuppression::Level levels[] = {
            webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
            webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};
        webrtc::NoiseSuppression *ns = processing->apm->noise_suppression();
        ok = ok && ns->set_level(levels[static_cast<int>(m_level)]) == webrtc::AudioProcessing::kNoError
             && ns->Enable(true) == webrtc::AudioProcessing::kNoError;
    }
    processing->frame.sample_rate_hz_ = m_sampleRate;
    processing->frame.num_channels_ = 1;
    processing->frame.samples_per_channel_ = m_frameSamples;
    if (ok)
        return processing;
#endif
    return nullptr;
}

void NoiseSuppressor::relearn(const short *room, std::size_t count)
{
    if (!m_processing)
        return;
    // Built before the old one is given up, so a failure keeps what was learnt so far.
    auto fresh = create();
    if (!fresh)
        return;
    m_processing = std::move(fresh);
    std::vector<short> frame(m_frameSamples);
    // Only whole frames are fed: of 400 samples with frames of 160, the last 80 are ignored. The
    // cleaned copies are thrown away, as only the learning counts.
    for (std::size_t at = 0; at + m_frameSamples <= count; at += m_frameSamples) {
        std::copy(room + at, room + at + m_frameSamples, frame.begin());
        processFrame(frame.data());
    }
}

// Defined here because Processing is incomplete in the header, where the unique_ptr could not
// delete it.
NoiseSuppressor::~NoiseSuppressor() = default;

bool NoiseSuppressor::isValid() const
{
    // A build without the processing counts as valid, since passing audio on unchanged is what it
    // is meant to do.
    return !isActive() || m_processing != nullptr || !available();
}

// Works in place on exactly m_frameSamples samples. On an error it returns before copying back, so
// the caller's samples stay as they were.
bool NoiseSuppressor::processFrame(short *frame)
{
#ifdef KESTRINMSC_HAVE_WEBRTC_APM
    if (!m_processing)
        return true;
    webrtc::AudioFrame &f = m_processing->frame;
    std::copy(frame, frame + m_frameSamples, f.data_);
    f.samples_per_channel_ = m_frameSamples;
    if (m_processing->apm->ProcessStream(&f) != webrtc::AudioProcessing::kNoError)
        return false;
    std::copy(f.data_, f.data_ + m_frameSamples, frame);
#else
    (void)frame;
#endif
    return true;
}

// With frames of 160, 100 samples waiting and 300 new ones, 60 complete the first frame, 160 make
// a second and 80 wait: 320 samples come out.
bool NoiseSuppressor::process(const short *samples, std::size_t count, std::vector<short> *out)
{
    if (!m_processing) {
        out->insert(out->end(), samples, samples + count);
        return true;
    }
    bool ok = true;
    std::size_t used = 0;
    // First the samples that waited from the last call, completed.
    if (!m_waiting.empty()) {
        // Fewer samples than a frame ever wait, so the subtraction cannot wrap round.
        used = std::min(count, m_frameSamples - m_waiting.size());
        m_waiting.insert(m_waiting.end(), samples, samples + used);
        if (m_waiting.size() < m_frameSamples)
            return true;
        ok = processFrame(m_waiting.data());
        out->insert(out->end(), m_waiting.begin(), m_waiting.end());
        m_waiting.clear();
    }
    while (count - used >= m_frameSamples) {
        // An index, not a pointer, because the insert may move the vector's storage.
        const std::size_t at = out->size();
        out->insert(out->end(), samples + used, samples + used + m_frameSamples);
        // processFrame() stands first so that an earlier failure does not make && skip the later
        // frames.
        ok = processFrame(out->data() + at) && ok;
        used += m_frameSamples;
    }
    m_waiting.assign(samples + used, samples + count);
    return ok;
}

bool NoiseSuppressor::flush(std::vector<short> *out)
{
    if (m_waiting.empty())
        return true;
    // The last part frame, padded with silence for the processing; only its
    // own samples are handed out.
    const std::size_t count = m_waiting.size();
    // The count was taken before this padding, so the added zeros are not handed out.
    m_waiting.resize(m_frameSamples, 0);
    const bool ok = processFrame(m_waiting.data());
    out->insert(out->end(), m_waiting.begin(), m_waiting.begin() + static_cast<long>(count));
    m_waiting.clear();
    return ok;
}

} // namespace kestrinmsc
