// kestrinmsc: session-style speech recognition over PocketSphinx. One decoder
// is loaded at login and serves one session at a time (RecognitionSession);
// PocketSphinxRecogniser wraps the decoder.

#include "kestrinmsc.h"

#include "NoiseSuppressor.h"
#include "Parameters.h"
#include "PocketSphinxRecogniser.h"
#include "RecognitionSession.h"
#include "WarpChooser.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kestrinmsc::Parameters;

constexpr long kDefaultVadEosMs = 2000;
constexpr long kMaxVadEosMs = 60000;
constexpr long kMaxSpeechStartTimeoutMs = 3600000;
// The silence that ends an answer the grammar cannot end on yet ("the answer
// is ...", "seven plus ..."), when longer than vad_eos: a child stopping to
// think. Measured on the benchmark's tuning set (answers with a 1.5 s pause).
constexpr long kDefaultIncompleteEosMs = 2500;

// Decoders run side by side while a warp factor is chosen: each holds the
// acoustic model and takes its share of the CPU.
constexpr std::size_t kMaxWarpFactors = 8;

struct Engine
{
    std::mutex lock;
    std::unique_ptr<kestrinmsc::Recogniser> recogniser;
    std::unique_ptr<kestrinmsc::RecognitionSession> session;
    // Cleans the audio of every session; what it learnt of the room carries
    // over, as the floor does.
    std::unique_ptr<kestrinmsc::NoiseSuppressor> suppressor;
    // The room's noise floor, carried from one session to the next.
    kestrinmsc::SpeechOnset::Floor floor;
    std::string handle;
    unsigned long serial = 0;
    long incompleteEosMs = kDefaultIncompleteEosMs;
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

bool isOpenSession(const Engine &e, const char *session)
{
    return session && e.session && e.handle == session;
}

} // namespace

extern "C" {

int kmsc_login(const char *, const char *, const char *parameters)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (e.recogniser)
        return KMSC_SUCCESS;
    Parameters keys;
    if (!keys.parse(parameters))
        return KMSC_ERROR_INVALID_PARAMETER;
    const std::string appId = keys.value("appid");
    if (!appId.empty()
        && (appId.size() != 8 || appId.find_first_not_of("0123456789abcdef") != std::string::npos))
        return KMSC_ERROR_INVALID_PARAMETER;
    const std::string workDir = keys.value("work_dir");
    long incompleteEos = kDefaultIncompleteEosMs;
    if (!keys.integer("incomplete_answer_eos", 0, kMaxVadEosMs, &incompleteEos))
        return KMSC_ERROR_INVALID_PARAMETER;
    kestrinmsc::RecogniserSettings settings;
    settings.model = resolved(keys.value("model"), workDir);
    settings.dictionary = resolved(keys.value("dictionary"), workDir);
    settings.grammar = resolved(keys.value("grammar"), workDir);
    settings.languageModel = resolved(keys.value("language_model"), workDir);
    settings.vadThreshold = keys.value("vad_threshold");
    settings.warp = keys.value("warp");
    // The empty path with filler sounds beside the grammar: on the
    // benchmark's tuning set (40 answers, espeak-ng voices) 0.1 took white
    // noise at 30 dB from 8 to 12 exact answers, pink noise at 20 dB from 20
    // to 22, the child-in-a-room mix from 3 to 6, clips that are no answer
    // from 10 to 9 of 16 giving text, and lost nothing; on the report set
    // (flite voices) white noise from 16 to 19, nothing else changed.
    settings.fillerProbability = keys.has("filler_probability") ? keys.value("filler_probability") : "0.1";
    if (settings.fillerProbability == "0")
        settings.fillerProbability.clear();
    if (!keys.oneOf("teen_rule", {"on", "off"}))
        return KMSC_ERROR_INVALID_PARAMETER;
    // Off unless asked for: chosen on synthetic answers of espeak-ng voices,
    // it won there (34 exact of 40 with it, 29 without) but lost on the
    // report set of other voices it was not tuned on (33 of 34 with it, 34
    // without; the same in every noisy and child-like condition but one
    // answer 3 s late over noise, 33 with it and 34 without).
    settings.teenRule = keys.value("teen_rule") == "on";
    // WebRTC's noise suppression at this level, with its high-pass filter.
    // Measured through the library on the benchmark's tuning set (40
    // answers, espeak-ng voices; exact answers clean / pink noise 20 dB under
    // the speech / white noise at 30 dB / pitch +300 cents / child-in-a-room
    // mix), with carry_mean on: off 31/34/36/18/13, low 32/39/35/16/15,
    // moderate 35/38/36/16/17, high 35/36/33/17/16, veryhigh 34/35/33/17/14.
    kestrinmsc::NoiseSuppressor::Level suppression = kestrinmsc::NoiseSuppressor::Level::Moderate;
    if (keys.has("noise_suppression")
        && !kestrinmsc::NoiseSuppressor::parseLevel(keys.value("noise_suppression"), &suppression))
        return KMSC_ERROR_INVALID_PARAMETER;
    if (!keys.oneOf("carry_mean", {"on", "off"}))
        return KMSC_ERROR_INVALID_PARAMETER;
    // On unless switched off: on the same tuning set with moderate
    // suppression, every utterance starting from the measured mean gave
    // 28/30/28/16/15; without suppression 30/22/11/16/6 and carrying the
    // mean alone 31/34/36/18/13.
    settings.carryMean = keys.value("carry_mean") != "off";
    // The lowest acoustic score per frame of an answer's worst word, in the
    // decoder's units (AnswerConfidence); "off" takes every answer. Off
    // unless asked for: on the benchmark's tuning set (espeak-ng voices) -75
    // refused 2 more of 16 clips that are no answer (7 gave text, 9 without)
    // and lost no exact answer in any condition (-70 lost one at pitch +300,
    // -60 four clean ones); on the report set (flite voices) it refused one
    // more (9 of 16 gave text, 10 without) but lost one exact answer each of
    // clean, pitch +300 and an answer 3 s late.
    const std::string answerThreshold = keys.has("answer_threshold") ? keys.value("answer_threshold") : "off";
    settings.refuseUnlikely = answerThreshold != "off";
    if (settings.refuseUnlikely) {
        char *thresholdEnd = nullptr;
        settings.answerThreshold = std::strtod(answerThreshold.c_str(), &thresholdEnd);
        if (answerThreshold.empty() || *thresholdEnd || !(settings.answerThreshold <= 0))
            return KMSC_ERROR_INVALID_PARAMETER;
    }
    char *end = nullptr;
    if ((!settings.vadThreshold.empty() && (std::strtod(settings.vadThreshold.c_str(), &end) <= 0 || *end))
        || (!settings.warp.empty() && (std::strtod(settings.warp.c_str(), &end) <= 0 || *end))
        || (!settings.fillerProbability.empty() && (std::strtod(settings.fillerProbability.c_str(), &end) <= 0 || *end)))
        return KMSC_ERROR_INVALID_PARAMETER;
    if (settings.model.empty() || settings.dictionary.empty()
        || (settings.grammar.empty() && settings.languageModel.empty()))
        return KMSC_ERROR_INVALID_PARAMETER;
    // The warp chosen per speaker: one decoder per factor while a factor is
    // being chosen (warp_factors, spaces between them), one after it (two
    // with warp_refuse=first and a warp chosen). On by default with a
    // grammar and no fixed warp: on the benchmark's tuning set (40 answers,
    // espeak-ng voices) pitch +300 cents went from 16 to 17 exact, the
    // child-in-a-room mix from 17 to 18, an answer 3 s late at vad_eos 2000
    // from 31 to 32, clean and noisy answers and clips that are no answer
    // unchanged; on the report set (flite voices) pitch +300 from 27 to 31
    // of 34, no answer 9 to 8 of 16 giving text, nothing else changed.
    // Without warp_refuse=first no answer went from 10 to 12 of 16 giving
    // text on the tuning set. Not measured with a language model, where a
    // login loading four of them takes over a second: off there.
    if (!keys.oneOf("warp_search", {"on", "off"}))
        return KMSC_ERROR_INVALID_PARAMETER;
    const bool warpSearch = keys.has("warp_search") ? keys.value("warp_search") == "on"
                                                    : !settings.grammar.empty() && settings.warp.empty();
    std::vector<std::string> warpFactors;
    kestrinmsc::WarpChooser::Settings choice;
    if (warpSearch) {
        std::istringstream list(keys.has("warp_factors") ? keys.value("warp_factors") : "1.0 1.1 1.2 1.3");
        std::string factor;
        while (list >> factor) {
            if (std::strtod(factor.c_str(), &end) <= 0 || *end)
                return KMSC_ERROR_INVALID_PARAMETER;
            warpFactors.push_back(factor);
        }
        long choosing = choice.choosingUtterances;
        long recheck = choice.recheckEvery;
        if (warpFactors.empty() || warpFactors.size() > kMaxWarpFactors
            || (keys.has("warp_choosing") && !keys.integer("warp_choosing", 1, 100, &choosing))
            || (keys.has("warp_recheck") && !keys.integer("warp_recheck", 0, 10000, &recheck)))
            return KMSC_ERROR_INVALID_PARAMETER;
        if (keys.has("warp_margin")) {
            choice.firstFactorMargin = std::strtod(keys.value("warp_margin").c_str(), &end);
            if (*end || choice.firstFactorMargin < 0)
                return KMSC_ERROR_INVALID_PARAMETER;
        }
        if (!keys.oneOf("warp_refuse", {"first", "chosen"}))
            return KMSC_ERROR_INVALID_PARAMETER;
        choice.firstDecidesEmpty = keys.value("warp_refuse") != "chosen";
        choice.choosingUtterances = static_cast<int>(choosing);
        choice.recheckEvery = static_cast<int>(recheck);
    }
    try {
        std::unique_ptr<kestrinmsc::Recogniser> recogniser;
        if (warpSearch) {
            std::vector<std::unique_ptr<kestrinmsc::Recogniser>> candidates;
            for (const std::string &factor : warpFactors) {
                kestrinmsc::RecogniserSettings warped = settings;
                // 1.0 is no warping: the decoder's own front end.
                warped.warp = std::strtod(factor.c_str(), nullptr) == 1.0 ? std::string() : factor;
                auto candidate = std::make_unique<kestrinmsc::PocketSphinxRecogniser>();
                const int result = candidate->open(warped);
                if (result != KMSC_SUCCESS)
                    return result;
                candidates.push_back(std::move(candidate));
            }
            recogniser = std::make_unique<kestrinmsc::WarpChooser>(std::move(candidates), choice);
        } else {
            auto single = std::make_unique<kestrinmsc::PocketSphinxRecogniser>();
            const int result = single->open(settings);
            if (result != KMSC_SUCCESS)
                return result;
            recogniser = std::move(single);
        }
        auto suppressor = std::make_unique<kestrinmsc::NoiseSuppressor>(recogniser->sampleRate(), suppression, true);
        if (!suppressor->isValid())
            return KMSC_ERROR_ENGINE_START;
        e.suppressor = std::move(suppressor);
        e.recogniser = std::move(recogniser);
        e.incompleteEosMs = incompleteEos;
    } catch (const std::bad_alloc &) {
        return KMSC_ERROR_OUT_OF_MEMORY;
    }
    return KMSC_SUCCESS;
}

int kmsc_logout(void)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!e.recogniser)
        return KMSC_ERROR_NOT_LOGGED_IN;
    e.session.reset();
    e.recogniser.reset();
    e.suppressor.reset();
    e.floor = kestrinmsc::SpeechOnset::Floor();
    return KMSC_SUCCESS;
}

const char *kmsc_session_begin(const char *, const char *parameters, int *error_code)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    int ignored = 0;
    int &error = error_code ? *error_code : ignored;
    if (!e.recogniser) {
        error = KMSC_ERROR_NOT_LOGGED_IN;
        return nullptr;
    }
    if (e.session) {
        error = KMSC_ERROR_BUSY;
        return nullptr;
    }
    Parameters keys;
    long sampleRate = e.recogniser->sampleRate();
    long vadEos = kDefaultVadEosMs;
    long startTimeout = 0;
    if (!keys.parse(parameters) || !keys.integer("sample_rate", 1, 192000, &sampleRate)
        || sampleRate != e.recogniser->sampleRate() || !keys.integer("vad_eos", 0, kMaxVadEosMs, &vadEos)
        || !keys.integer("speech_start_timeout", 0, kMaxSpeechStartTimeoutMs, &startTimeout)
        || (keys.has("result_type") && keys.value("result_type") != "plain")) {
        error = KMSC_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    try {
        kestrinmsc::RecognitionSession::Settings settings;
        settings.vadEosMs = static_cast<int>(vadEos);
        settings.speechStartTimeoutMs = static_cast<int>(startTimeout);
        settings.incompleteEosMs = static_cast<int>(e.incompleteEosMs);
        auto session = std::make_unique<kestrinmsc::RecognitionSession>(*e.recogniser, settings, &e.floor,
                                                                        e.suppressor.get());
        error = session->begin();
        if (error != KMSC_SUCCESS)
            return nullptr;
        e.session = std::move(session);
        e.handle = "kmsc-session-" + std::to_string(++e.serial);
    } catch (const std::bad_alloc &) {
        error = KMSC_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    return e.handle.c_str();
}

int kmsc_session_end(const char *session, const char *)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!isOpenSession(e, session))
        return KMSC_ERROR_INVALID_HANDLE;
    e.session.reset();
    return KMSC_SUCCESS;
}

int kmsc_audio_write(const char *session, const void *audio, unsigned int byte_count, int audio_phase,
                     int *endpoint_state, int *recognition_state)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!isOpenSession(e, session))
        return KMSC_ERROR_INVALID_HANDLE;
    return e.session->write(audio, byte_count, audio_phase, endpoint_state, recognition_state);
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
    error = KMSC_SUCCESS;
    return e.session->fetch(recognition_state);
}

int kmsc_session_outcome(const char *session)
{
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.lock);
    if (!isOpenSession(e, session))
        return -KMSC_ERROR_INVALID_HANDLE;
    return e.session->outcome();
}

} // extern "C"
