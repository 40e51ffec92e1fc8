#include "PocketSphinxRecogniser.h"

#include "AnswerConfidence.h"
#include "TeenPreference.h"
#include "kestrinmsc.h"

#include <pocketsphinx.h>
#include <pocketsphinx/ps_search.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/jsgf.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace kestrinmsc {

namespace {

// Silence frames the decoder's detector keeps after speech before it reports
// silence; the report comes a further two frames later (the feature window),
// measured on spoken answers as a median of 322 ms after the last sound.
constexpr int kPostSpeechFrames = 30;
constexpr int kReportLagFrames = 2;
constexpr int kFramesPerSecond = 100;

// Settings with a grammar, chosen together on two sets of 150 synthetic
// maths answers (three voices each, different sentences): 122 and 119 exact
// answers with the decoder's defaults for these, 129 and 126 with them.
// - Language weight: the decoder's default (6.5) is made for n-gram models.
// - Word insertion: a grammar has no word probabilities to hold back a short
//   word after the answer ("forty eight" for "forty", "twenty two" for
//   "twenty"); the default (0.65) let such words in too easily.
// - Gaussians scored per frame: the default (4) loses the small differences
//   of teens and tens ("fifteen", "fifty"); 8 costs about a tenth more time.
const char kGrammarLanguageWeight[] = "5";
const char kGrammarWordInsertion[] = "0.05";
const char kGrammarGaussiansPerFrame[] = "8";
// - Beams: with a few dozen words the paths a narrower beam drops are far
//   from the answer, and only crowd its alternatives; one or two more exact
//   answers in 150 on most sets, none fewer, a little less time.
const char kGrammarBeam[] = "1e-40";
// How much lower (in the decoder's log units) a teen reading of the answer may
// score than the best one and still be taken, and how many of the next best
// hypotheses are looked at. Chosen on synthetic answers of three voices.
constexpr int kTeenMargin = 500;
// The voice-activity detector's threshold (signal over noise, in the
// decoder's own units). The decoder's default (2) lets noise in as speech:
// on the benchmark's tuning set (40 answers, three voices) 3 took answers in
// pink noise 20 dB under the speech from 9 to 20 exact, white noise at 30 dB
// from 6 to 8, with clean answers unchanged (34).
const char kVadThreshold[] = "3";
constexpr int kAlternatives = 30;
const char kDefaultSearch[] = "_default";

// The cepstral mean every utterance starts from, for the US English model
// this library ships with: measured once over spoken answers (three
// synthetic voices) and recorded human speech together. The model's own
// starting values (its feat.params) are far from both: 84 exact of 150
// synthetic answers with them, 121 with these. Other models keep their own
// starting values.
const float kEnglishModelInitialMean[] = {41.00f, -5.29f, -0.12f, 5.09f, 2.48f, -4.07f, -1.37f,
                                          -1.78f, -5.08f, -2.05f, -6.45f, -1.42f, 1.17f};
const float kMeasuredMean[] = {51.30f, 0.10f, -1.83f, 22.07f, -11.02f, 1.26f, -10.48f,
                               -8.90f, 0.06f, -5.23f, 2.13f, -4.56f, 0.71f};
constexpr std::size_t kCepstrumLength = sizeof(kMeasuredMean) / sizeof(kMeasuredMean[0]);
// With carryMean, how much of the mean an utterance ended with goes into the
// one the next starts from; the rest is what the last one started from. A
// running mean over the last few utterances, rather than the last one
// alone, is thrown less by one different voice (a sibling, a clipped shout).
// Over the benchmark's three sets, voices changing at every answer: 1 (the
// last utterance alone) 181 / 176 / 135 exact, 0.7 183 / 178 / 139, 0.5
// 182 / 178 / 141, 0.3 176 / 174 / 139; chosen on the first (tuning) set.
constexpr float kCarriedMeanWeight = 0.7f;

bool isEnglishModelMean(const std::vector<float> &mean)
{
    if (mean.size() != kCepstrumLength)
        return false;
    for (std::size_t i = 0; i < kCepstrumLength; ++i) {
        if (std::fabs(mean[i] - kEnglishModelInitialMean[i]) > 0.005f)
            return false;
    }
    return true;
}

// A new file of the user's own in TMPDIR (or /tmp), named <stem>-XXXXXX,
// open for writing; its path in *path. Null when it cannot be made.
FILE *openTemporaryFile(const char *stem, std::string *path)
{
    const char *folder = std::getenv("TMPDIR");
    *path = std::string(folder && *folder ? folder : "/tmp") + "/" + stem + "-XXXXXX";
    const int fd = mkstemp(&(*path)[0]);
    if (fd < 0)
        return nullptr;
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        unlink(path->c_str());
    }
    return out;
}

// The grammar with an empty path beside its public rule. With it, speech
// that is no answer ("um", "banana", a sentence) can be taken by the
// model's own filler sounds ([SPEECH], [NOISE]: fillers never reach the
// hypothesis) instead of the nearest number, and comes out empty; how
// readily is -fillprob. Returns the path of a temporary grammar file, or
// empty when the grammar has no public rule.
std::string writeGrammarWithEmptyPath(const std::string &grammar)
{
    std::ifstream in(grammar);
    std::stringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("public\\s+<([^>]+)>")))
        return std::string();
    const std::string top = match[1];
    text = std::regex_replace(text, std::regex("public(\\s+<)"), "$1");
    text += "\npublic <kmsc_top> = <" + top + "> | <NULL>;\n";
    std::string path;
    FILE *out = openTemporaryFile("kestrinmsc-gram", &path);
    if (!out)
        return std::string();
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        unlink(path.c_str());
        return std::string();
    }
    return path;
}

// The words a grammar can produce, read with the recogniser's own parser.
bool grammarWords(const std::string &grammar, std::set<std::string, std::less<>> *words)
{
    // The parser leaks its state when it cannot open the file, which a
    // login with a wrong grammar path would repeat at every attempt.
    if (!std::ifstream(grammar))
        return false;
    logmath_t *logmath = logmath_init(1.0001, 0, 0);
    if (!logmath)
        return false;
    fsg_model_t *fsg = jsgf_read_file(grammar.c_str(), logmath, 1.0);
    if (fsg) {
        for (int i = 0; i < fsg_model_n_word(fsg); ++i)
            words->insert(fsg_model_word_str(fsg, i));
        fsg_model_free(fsg);
    }
    logmath_free(logmath);
    return fsg != nullptr;
}

// A dictionary with only the entries (alternative pronunciations included)
// of `words`, in a temporary file whose path is returned; empty on failure.
// The full dictionary holds about 130 000 words, a grammar a few dozen, and
// the decoder builds its tables for every word it is given. The file (3 MB)
// is read in one piece and scanned in place: this runs at every start, on
// the speech worker while the UI loads.
std::string writeDictionaryOf(const std::set<std::string, std::less<>> &words, const std::string &dictionary)
{
    std::string text;
    {
        FILE *in = std::fopen(dictionary.c_str(), "rb");
        if (!in)
            return std::string();
        char chunk[1 << 16];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, got);
        const bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed)
            return std::string();
    }
    std::string path;
    FILE *out = openTemporaryFile("kestrinmsc-dict", &path);
    if (!out)
        return std::string();
    const char *at = text.data();
    const char *const last = at + text.size();
    while (at < last) {
        const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(last - at)));
        if (!lineEnd)
            lineEnd = last;
        const std::string_view line(at, static_cast<std::size_t>(lineEnd - at));
        at = lineEnd + 1;
        const std::size_t end = line.find_first_of(" \t");
        if (end == std::string_view::npos)
            continue;
        std::string_view word = line.substr(0, end);
        // Alternative pronunciations are written "word(2)".
        const std::size_t variant = word.find('(');
        if (variant != std::string_view::npos && variant > 0 && word.back() == ')')
            word = word.substr(0, variant);
        if (words.find(word) != words.end()) {
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
        }
    }
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
        unlink(path.c_str());
        return std::string();
    }
    return path;
}

} // namespace

PocketSphinxRecogniser::~PocketSphinxRecogniser()
{
    if (m_decoder)
        ps_free(m_decoder);
    if (m_config)
        cmd_ln_free_r(m_config);
}

int PocketSphinxRecogniser::open(const RecogniserSettings &settings)
{
    // The decoder logs at length on standard error; the host reports through
    // result codes.
    err_set_logfp(nullptr);
    std::string dictionary = settings.dictionary;
    std::string subset;
    std::string composedGrammar;
    if (!settings.grammar.empty()) {
        std::set<std::string, std::less<>> words;
        if (!grammarWords(settings.grammar, &words))
            return KMSC_ERROR_ENGINE_START;
        subset = writeDictionaryOf(words, settings.dictionary);
        if (subset.empty())
            return KMSC_ERROR_ENGINE_START;
        dictionary = subset;
        if (!settings.fillerProbability.empty()) {
            composedGrammar = writeGrammarWithEmptyPath(settings.grammar);
            if (composedGrammar.empty()) {
                unlink(subset.c_str());
                return KMSC_ERROR_ENGINE_START;
            }
        }
    }
    const std::string grammarFile = composedGrammar.empty() ? settings.grammar : composedGrammar;
    m_grammar = !settings.grammar.empty();
    m_teenRule = settings.teenRule;
    m_carryMean = settings.carryMean;
    m_refuseUnlikely = settings.refuseUnlikely;
    m_answerThreshold = settings.answerThreshold;
    const std::string postSpeech = std::to_string(kPostSpeechFrames);
    // The flat-lexicon pass (n-gram models only) takes about 300 ms at the
    // end of a sentence and did not lower the word error rate on spoken
    // answers or recorded speech. The best-path pass costs a few
    // milliseconds and leaving it out changed too little to tell (two words
    // of 75 on recorded speech), so the decoder's default stays.
    m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", settings.model.c_str(), "-dict", dictionary.c_str(),
                           m_grammar ? "-jsgf" : "-lm",
                           m_grammar ? grammarFile.c_str() : settings.languageModel.c_str(), "-lw",
                           m_grammar ? kGrammarLanguageWeight : "6.5", "-wip", m_grammar ? kGrammarWordInsertion : "0.65",
                           "-topn", m_grammar ? kGrammarGaussiansPerFrame : "4", "-beam",
                           m_grammar ? kGrammarBeam : "1e-48", "-pbeam", m_grammar ? kGrammarBeam : "1e-48", "-fwdflat", "no", "-bestpath", "yes",
                           "-vad_postspeech", postSpeech.c_str(), "-logfn", "/dev/null", nullptr);
    if (m_config && !composedGrammar.empty())
        cmd_ln_set_float_r(m_config, "-fillprob", std::atof(settings.fillerProbability.c_str()));
    if (m_config) {
        const std::string threshold = settings.vadThreshold.empty() ? kVadThreshold : settings.vadThreshold;
        cmd_ln_set_float_r(m_config, "-vad_threshold", std::atof(threshold.c_str()));
        if (!settings.warp.empty()) {
            cmd_ln_set_str_r(m_config, "-warp_type", "inverse_linear");
            cmd_ln_set_str_r(m_config, "-warp_params", settings.warp.c_str());
        }
        m_decoder = ps_init(m_config);
    }
    if (!subset.empty())
        unlink(subset.c_str());
    if (!composedGrammar.empty())
        unlink(composedGrammar.c_str());
    if (!m_decoder)
        return KMSC_ERROR_ENGINE_START;
    m_sampleRate = static_cast<int>(cmd_ln_float32_r(m_config, "-samprate"));
    // The grammar's search, which the decoder names "_default" when it is
    // given as -jsgf (ps_get_search, which would tell the name, leaks an
    // iterator on every call in this PocketSphinx).
    if (m_grammar)
        m_fsg = ps_get_fsg(m_decoder, kDefaultSearch);
    cmn_t *cmn = ps_get_feat(m_decoder)->cmn_struct;
    m_initialMean.assign(static_cast<std::size_t>(cmn->veclen), 0.0f);
    cmn_live_get(cmn, m_initialMean.data());
    if (isEnglishModelMean(m_initialMean))
        m_initialMean.assign(kMeasuredMean, kMeasuredMean + kCepstrumLength);
    return KMSC_SUCCESS;
}

int PocketSphinxRecogniser::sampleRate() const
{
    return m_sampleRate;
}

long long PocketSphinxRecogniser::silenceReportDelay() const
{
    return static_cast<long long>(kPostSpeechFrames + kReportLagFrames) * m_sampleRate / kFramesPerSecond;
}

bool PocketSphinxRecogniser::startUtterance()
{
    // The channel's noise level and the live cepstral mean would carry over
    // from the last utterance (and start cold after login): every utterance
    // starts a new stream, from the same mean (or, with carryMean, the last
    // utterance's).
    if (ps_start_stream(m_decoder) < 0)
        return false;
    cmn_live_set(ps_get_feat(m_decoder)->cmn_struct, m_initialMean.data());
    return ps_start_utt(m_decoder) >= 0;
}

bool PocketSphinxRecogniser::process(const short *samples, std::size_t count)
{
    return ps_process_raw(m_decoder, samples, count, FALSE, FALSE) >= 0;
}

bool PocketSphinxRecogniser::inSpeech() const
{
    return ps_get_in_speech(m_decoder) != 0;
}

std::string PocketSphinxRecogniser::partialHypothesis()
{
    const char *text = ps_get_hyp(m_decoder, nullptr);
    return text ? text : "";
}

void PocketSphinxRecogniser::prepareFinal()
{
    // The alternatives of the teen check come from the word lattice, whose
    // building is most of the final pass (tens of milliseconds, over a
    // hundred for long sums). The detector passes no frames on to the search
    // while it hears silence, so the lattice built now is the one the decoder
    // keeps for the end of the utterance; if speech comes back, it builds a
    // new one with the new frames. Answers without a tens word need no
    // alternatives, nor the time to build them.
    if (!m_grammar)
        return;
    const char *partial = ps_get_hyp(m_decoder, nullptr);
    if (!m_teenRule || !partial || !TeenPreference::applies(partial))
        return;
    if (ps_nbest_t *nbest = ps_nbest(m_decoder))
        ps_nbest_free(nbest);
}

bool PocketSphinxRecogniser::canEndHere()
{
    if (!m_grammar)
        return true;
    const char *partial = ps_get_hyp(m_decoder, nullptr);
    fsg_model_t *fsg = m_fsg;
    if (!partial || !*partial || !fsg)
        return true;
    // The grammar's states the words so far can lead to, with the moves
    // that take no word.
    const int states = fsg_model_n_state(fsg);
    std::vector<char> reached(static_cast<std::size_t>(states), 0);
    std::vector<int> current{fsg_model_start_state(fsg)};
    const auto close = [&](std::vector<int> &set) {
        std::fill(reached.begin(), reached.end(), 0);
        for (int state : set)
            reached[static_cast<std::size_t>(state)] = 1;
        for (std::size_t i = 0; i < set.size(); ++i) {
            for (int to = 0; to < states; ++to) {
                if (!reached[static_cast<std::size_t>(to)] && fsg_model_null_trans(fsg, set[i], to)) {
                    reached[static_cast<std::size_t>(to)] = 1;
                    set.push_back(to);
                }
            }
        }
    };
    close(current);
    std::istringstream words(partial);
    std::string word;
    while (words >> word) {
        const int id = fsg_model_word_id(fsg, word.c_str());
        std::vector<int> next;
        std::vector<char> added(static_cast<std::size_t>(states), 0);
        for (int state : current) {
            for (int to = 0; id >= 0 && to < states; ++to) {
                if (added[static_cast<std::size_t>(to)])
                    continue;
                // The moves from `state` to `to`, one per word.
                for (gnode_t *move = fsg_model_trans(fsg, state, to); move; move = gnode_next(move)) {
                    if (fsg_link_wid(static_cast<fsg_link_t *>(gnode_ptr(move))) == id) {
                        added[static_cast<std::size_t>(to)] = 1;
                        next.push_back(to);
                        break;
                    }
                }
            }
        }
        // Words the grammar cannot follow: nothing to wait for.
        if (next.empty())
            return true;
        close(next);
        current.swap(next);
    }
    const int final = fsg_model_final_state(fsg);
    return std::find(current.begin(), current.end(), final) != current.end();
}

bool PocketSphinxRecogniser::endUtterance()
{
    if (ps_end_utt(m_decoder) < 0)
        return false;
    // The mean moves only with frames the detector took for speech; an
    // utterance that heard none leaves it as it was.
    if (m_carryMean && ps_get_n_frames(m_decoder) > 0) {
        std::vector<float> ended(m_initialMean.size());
        cmn_live_get(ps_get_feat(m_decoder)->cmn_struct, ended.data());
        for (std::size_t i = 0; i < ended.size(); ++i)
            m_initialMean[i] = kCarriedMeanWeight * ended[i] + (1 - kCarriedMeanWeight) * m_initialMean[i];
    }
    return true;
}

std::string PocketSphinxRecogniser::finalHypothesis()
{
    const char *text = ps_get_hyp(m_decoder, nullptr);
    const std::string best = text ? text : "";
    if (!best.empty() && m_grammar && m_refuseUnlikely && !isLikelyAnswer())
        return std::string();
    if (!m_grammar || !m_teenRule || !TeenPreference::applies(best))
        return best;
    std::vector<TeenPreference::Alternative> alternatives;
    int bestScore = 0;
    ps_nbest_t *nbest = ps_nbest(m_decoder);
    for (int i = 0; nbest && i < kAlternatives; ++i) {
        int32 score = 0;
        const char *hypothesis = ps_nbest_hyp(nbest, &score);
        if (i == 0)
            bestScore = score;
        if (hypothesis)
            alternatives.push_back({hypothesis, score});
        nbest = ps_nbest_next(nbest);
    }
    if (nbest)
        ps_nbest_free(nbest);
    return TeenPreference(kTeenMargin).choose(best, bestScore, alternatives);
}

bool PocketSphinxRecogniser::isLikelyAnswer()
{
    std::vector<AnswerConfidence::Word> words;
    for (ps_seg_t *seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
        const char *word = ps_seg_word(seg);
        // Silence and fillers ("<sil>", "[NOISE]") are no word of the answer.
        if (!word || word[0] == '<' || word[0] == '[')
            continue;
        AnswerConfidence::Word scored;
        int32 acoustic = 0;
        int32 language = 0;
        int32 backoff = 0;
        ps_seg_frames(seg, &scored.firstFrame, &scored.lastFrame);
        ps_seg_prob(seg, &acoustic, &language, &backoff);
        scored.acousticScore = acoustic;
        words.push_back(scored);
    }
    return AnswerConfidence(m_answerThreshold).accepts(words);
}

bool PocketSphinxRecogniser::pathScorePerFrame(double *score)
{
    const int frames = ps_get_n_frames(m_decoder);
    int32 pathScore = 0;
    if (frames <= 0 || !ps_get_hyp(m_decoder, &pathScore))
        return false;
    *score = static_cast<double>(pathScore) / frames;
    return true;
}

} // namespace kestrinmsc
