// kestrinmsc: session-style speech recognition over PocketSphinx. One decoder
// is loaded at login and serves one session at a time. Audio is decoded as it
// is written; the voice-activity detector of the decoder, plus a count of the
// silence that follows speech, decides the end of speech. Words are handed
// out once two successive hypotheses agree on them and later words follow,
// the rest when the utterance ends, so the pieces add up to the final text.

#include "kestrinmsc.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using Parameters = std::map<std::string, std::string>;

// Silence frames the decoder's detector keeps after speech before it reports
// silence; the end-of-speech count starts that much earlier.
constexpr int kPostSpeechFrames = 30;
constexpr int kFramesPerSecond = 100;
// Audio is decoded in 20 ms steps, which is the resolution of the
// end-of-speech decision.
constexpr std::size_t kStepMs = 20;
constexpr int kDefaultVadEosMs = 2000;
// Trailing words of a partial hypothesis that are not handed out yet. With
// fewer, early words were handed out wrong in tests with synthetic speech
// ("is" for "equals"), and a handed-out word cannot be taken back.
constexpr std::size_t kUnsettledWords = 2;
constexpr int kMaxVadEosMs = 60000;

std::string trimmed(const std::string &text)
{
    const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    return begin < end ? std::string(begin, end) : std::string();
}

bool parseParameters(const char *text, Parameters *out)
{
    if (!text)
        return true;
    std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        const std::string item = trimmed(all.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = trimmed(item.substr(0, equals));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key.empty())
            return false;
        (*out)[key] = trimmed(item.substr(equals + 1));
    }
    return true;
}

bool parseInteger(const std::string &text, long minimum, long maximum, long *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

std::vector<std::string> words(const char *text)
{
    std::vector<std::string> result;
    if (!text)
        return result;
    std::string word;
    for (const char *c = text; *c; ++c) {
        if (std::isspace(static_cast<unsigned char>(*c))) {
            if (!word.empty())
                result.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty())
        result.push_back(word);
    return result;
}

struct Session
{
    bool open = false;
    std::string handle;
    int vadEosMs = kDefaultVadEosMs;
    bool utteranceRunning = false;
    bool ended = false;          // end of speech or the closing write: nothing more to decode
    bool speechSeen = false;
    long long samples = 0;       // samples decoded so far
    long long silenceFrom = -1;  // sample where the current silence after speech began
    int endpointState = KMSC_EP_LOOKING_FOR_SPEECH;
    std::vector<std::string> previousHypothesis;
    std::vector<std::string> delivered;
    std::string pending;         // the next piece, not yet fetched
    bool finalPending = false;   // the closing piece (maybe empty) is still to be fetched
    std::string fetched;         // the piece last returned by a fetch
    std::vector<short> carry;    // an odd byte of the last write waits here
    unsigned char oddByte = 0;
    bool hasOddByte = false;
};

struct Engine
{
    std::mutex lock;
    cmd_ln_t *config = nullptr;
    ps_decoder_t *decoder = nullptr;
    int sampleRate = 16000;
    unsigned long serial = 0;
    Session session;
};

Engine &engine()
{
    static Engine instance;
    return instance;
}

std::string resolved(const std::string &path, const std::string &workDir)
{
    if (path.empty() || path[0] == '/' || workDir.empty())
        return path;
    return workDir + '/' + path;
}

std::string joined(const std::vector<std::string> &list, std::size_t from, bool leadingBlank)
{
    std::string text;
    for (std::size_t i = from; i < list.size(); ++i) {
        if (!text.empty() || leadingBlank)
            text += ' ';
        text += list[i];
    }
    return text;
}

void queuePiece(Session &session, const std::vector<std::string> &upTo)
{
    if (upTo.size() <= session.delivered.size())
        return;
    session.pending += joined(upTo, session.delivered.size(), !session.delivered.empty() || !session.pending.empty());
    session.delivered = upTo;
}

// Words both this hypothesis and the previous one agree on, except the last
// few, which later audio still changes often.
void deliverStableWords(Session &session, const char *hypothesis)
{
    const std::vector<std::string> current = words(hypothesis);
    std::vector<std::string> stable;
    for (std::size_t i = 0; i + kUnsettledWords < current.size() && i < session.previousHypothesis.size(); ++i) {
        if (current[i] != session.previousHypothesis[i])
            break;
        stable.push_back(current[i]);
    }
    session.previousHypothesis = current;
    if (stable.size() > session.delivered.size()
        && std::equal(session.delivered.begin(), session.delivered.end(), stable.begin()))
        queuePiece(session, stable);
}

void finishUtterance(Engine &e)
{
    Session &session = e.session;
    if (session.ended)
        return;
    session.ended = true;
    // The fetch that completes the recognition always returns a piece, empty
    // when nothing is left, so the caller gets its final result marked.
    session.finalPending = true;
    if (!session.utteranceRunning)
        return;
    ps_end_utt(e.decoder);
    session.utteranceRunning = false;
    // Words already handed out stay; the final text supplies the rest by
    // position, so a late change of an earlier word cannot repeat words.
    queuePiece(session, words(ps_get_hyp(e.decoder, nullptr)));
}

int decode(Engine &e, const short *samples, std::size_t count)
{
    Session &session = e.session;
    const std::size_t step = static_cast<std::size_t>(e.sampleRate) * kStepMs / 1000;
    const long long postSpeech = static_cast<long long>(kPostSpeechFrames) * e.sampleRate / kFramesPerSecond;
    const long long vadEos = static_cast<long long>(session.vadEosMs) * e.sampleRate / 1000;
    for (std::size_t offset = 0; offset < count && !session.ended; offset += step) {
        const std::size_t n = std::min(step, count - offset);
        if (ps_process_raw(e.decoder, samples + offset, n, FALSE, FALSE) < 0)
            return KMSC_ERROR_DECODER;
        session.samples += static_cast<long long>(n);
        if (ps_get_in_speech(e.decoder)) {
            session.speechSeen = true;
            session.silenceFrom = -1;
            session.endpointState = KMSC_EP_IN_SPEECH;
        } else if (session.speechSeen) {
            if (session.silenceFrom < 0)
                session.silenceFrom = std::max(0LL, session.samples - postSpeech);
            if (session.samples - session.silenceFrom >= vadEos) {
                session.endpointState = KMSC_EP_AFTER_SPEECH;
                finishUtterance(e);
                return KMSC_SUCCESS;
            }
        }
    }
    if (!session.ended)
        deliverStableWords(session, ps_get_hyp(e.decoder, nullptr));
    return KMSC_SUCCESS;
}

int recognitionState(const Session &session)
{
    if (!session.pending.empty() || session.finalPending)
        return KMSC_REC_RESULT_READY;
    return session.ended ? KMSC_REC_COMPLETE : KMSC_REC_NO_RESULT;
}

bool isOpenSession(const Engine &e, const char *session)
{
    return session && e.session.open && e.session.handle == session;
}

void closeSession(Engine &e)
{
    if (e.session.utteranceRunning)
        ps_end_utt(e.decoder);
    e.session = Session();
}

} // namespace

extern "C" {

int kmsc_login(const char *, const char *, const char *parameters)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (e.decoder)
        return KMSC_SUCCESS;
    Parameters keys;
    if (!parseParameters(parameters, &keys))
        return KMSC_ERROR_INVALID_PARAMETER;
    const std::string appId = keys["appid"];
    if (!appId.empty()
        && (appId.size() != 8 || appId.find_first_not_of("0123456789abcdef") != std::string::npos))
        return KMSC_ERROR_INVALID_PARAMETER;
    const std::string workDir = keys["work_dir"];
    const std::string model = resolved(keys["model"], workDir);
    const std::string dictionary = resolved(keys["dictionary"], workDir);
    const std::string grammar = resolved(keys["grammar"], workDir);
    const std::string languageModel = resolved(keys["language_model"], workDir);
    if (model.empty() || dictionary.empty() || (grammar.empty() && languageModel.empty()))
        return KMSC_ERROR_INVALID_PARAMETER;

    // The decoder logs at length on standard error; the host reports through
    // result codes.
    err_set_logfp(nullptr);
    const std::string postSpeech = std::to_string(kPostSpeechFrames);
    e.config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.c_str(), "-dict", dictionary.c_str(),
                           grammar.empty() ? "-lm" : "-jsgf", grammar.empty() ? languageModel.c_str() : grammar.c_str(),
                           "-vad_postspeech", postSpeech.c_str(), "-logfn", "/dev/null", nullptr);
    if (!e.config)
        return KMSC_ERROR_ENGINE_START;
    e.decoder = ps_init(e.config);
    if (!e.decoder) {
        cmd_ln_free_r(e.config);
        e.config = nullptr;
        return KMSC_ERROR_ENGINE_START;
    }
    e.sampleRate = static_cast<int>(cmd_ln_float32_r(e.config, "-samprate"));
    return KMSC_SUCCESS;
}

int kmsc_logout(void)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!e.decoder)
        return KMSC_ERROR_NOT_LOGGED_IN;
    closeSession(e);
    ps_free(e.decoder);
    cmd_ln_free_r(e.config);
    e.decoder = nullptr;
    e.config = nullptr;
    return KMSC_SUCCESS;
}

const char *kmsc_session_begin(const char *, const char *parameters, int *error_code)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    int ignored = 0;
    int &error = error_code ? *error_code : ignored;
    if (!e.decoder) {
        error = KMSC_ERROR_NOT_LOGGED_IN;
        return nullptr;
    }
    if (e.session.open) {
        error = KMSC_ERROR_BUSY;
        return nullptr;
    }
    Parameters keys;
    long sampleRate = e.sampleRate;
    long vadEos = kDefaultVadEosMs;
    if (!parseParameters(parameters, &keys)
        || (keys.count("sample_rate") && !parseInteger(keys["sample_rate"], 1, 192000, &sampleRate))
        || sampleRate != e.sampleRate
        || (keys.count("vad_eos") && !parseInteger(keys["vad_eos"], 0, kMaxVadEosMs, &vadEos))
        || (keys.count("result_type") && keys["result_type"] != "plain")) {
        error = KMSC_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (ps_start_utt(e.decoder) < 0) {
        error = KMSC_ERROR_DECODER;
        return nullptr;
    }
    e.session = Session();
    e.session.open = true;
    e.session.utteranceRunning = true;
    e.session.vadEosMs = static_cast<int>(vadEos);
    e.session.handle = "kmsc-session-" + std::to_string(++e.serial);
    error = KMSC_SUCCESS;
    return e.session.handle.c_str();
}

int kmsc_session_end(const char *session, const char *)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!isOpenSession(e, session))
        return KMSC_ERROR_INVALID_HANDLE;
    closeSession(e);
    return KMSC_SUCCESS;
}

int kmsc_audio_write(const char *session, const void *audio, unsigned int byte_count, int audio_phase,
                     int *endpoint_state, int *recognition_state)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!isOpenSession(e, session))
        return KMSC_ERROR_INVALID_HANDLE;
    if (!endpoint_state || !recognition_state || (byte_count > 0 && !audio))
        return KMSC_ERROR_INVALID_ARGUMENT;
    if (audio_phase != KMSC_AUDIO_FIRST && audio_phase != KMSC_AUDIO_CONTINUE && audio_phase != KMSC_AUDIO_LAST)
        return KMSC_ERROR_INVALID_PARAMETER;
    Session &s = e.session;
    int result = KMSC_SUCCESS;
    if (!s.ended && byte_count > 0) {
        // Samples are 16-bit little-endian; a write may split one.
        const auto *bytes = static_cast<const unsigned char *>(audio);
        std::size_t available = byte_count + (s.hasOddByte ? 1 : 0);
        try {
            s.carry.resize(available / 2);
        } catch (const std::bad_alloc &) {
            return KMSC_ERROR_OUT_OF_MEMORY;
        }
        std::size_t in = 0;
        for (std::size_t i = 0; i < s.carry.size(); ++i) {
            const unsigned char low = (i == 0 && s.hasOddByte) ? s.oddByte : bytes[in++];
            const unsigned char high = bytes[in++];
            s.carry[i] = static_cast<short>(low | (high << 8));
        }
        s.hasOddByte = available % 2 != 0;
        if (s.hasOddByte)
            s.oddByte = bytes[byte_count - 1];
        result = decode(e, s.carry.data(), s.carry.size());
    }
    if (result == KMSC_SUCCESS && audio_phase == KMSC_AUDIO_LAST)
        finishUtterance(e);
    *endpoint_state = s.endpointState;
    *recognition_state = recognitionState(s);
    return result;
}

const char *kmsc_result_get(const char *session, int *recognition_state, int, int *error_code)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    int ignored = 0;
    int &error = error_code ? *error_code : ignored;
    if (!isOpenSession(e, session)) {
        error = KMSC_ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (!recognition_state) {
        error = KMSC_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }
    Session &s = e.session;
    error = KMSC_SUCCESS;
    if (s.pending.empty() && !s.finalPending) {
        *recognition_state = recognitionState(s);
        return nullptr;
    }
    s.fetched.swap(s.pending);
    s.pending.clear();
    if (s.ended)
        s.finalPending = false;
    *recognition_state = recognitionState(s);
    return s.fetched.c_str();
}

} // extern "C"
