// The speech benchmark's yardstick: PocketSphinx decoding each file directly,
// with the speech library's settings (language weight, passes, detector, a
// new stream and the same starting cepstral mean for every file), and
// reporting its own final hypothesis.
//   kestrin-speech-direct <grammar.gram|model.lm.bin> <dictionary> <reference.txt> <raw>...
// DIRECT_VAD_THRESHOLD and DIRECT_WARP set -vad_threshold and
// -warp_params (inverse_linear), as the library's login keys do;
// DIRECT_ARGS adds any other decoder options ("-cmn batch -topn 16"), and
// DIRECT_CMN_CARRY=1 starts each file from the cepstral mean the last one
// ended with instead of the measured one.
// Prints one line per file, then exact matches, word error rate and the
// real-time factor of the decoding.

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// As in the library: its measured starting mean for the US English model.
const float kMeasuredMean[] = {51.30f, 0.10f, -1.83f, 22.07f, -11.02f, 1.26f, -10.48f,
                               -8.90f, 0.06f, -5.23f, 2.13f, -4.56f, 0.71f};

std::vector<std::string> wordsOf(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

int editDistance(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::vector<int> previous(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = int(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::vector<int> current(b.size() + 1);
        current[0] = int(i);
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), previous[j] + 1, current[j - 1] + 1});
        previous = current;
    }
    return previous[b.size()];
}

const char *qgetenvOr(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <grammar|lm> <dictionary> <reference.txt> <raw>...\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const bool grammar = source.size() > 5 && source.compare(source.size() - 5, 5, ".gram") == 0;
    err_set_logfp(nullptr);
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", "/usr/share/pocketsphinx/model/en-us/en-us",
                                   "-dict", argv[2], grammar ? "-jsgf" : "-lm", source.c_str(), "-lw",
                                   grammar ? "5" : "6.5", "-wip", grammar ? "0.05" : "0.65", "-topn", grammar ? "8" : "4",
                                   "-beam", grammar ? "1e-40" : "1e-48", "-pbeam", grammar ? "1e-40" : "1e-48",
                                   "-fwdflat", "no", "-bestpath", "yes", "-vad_postspeech",
                                   "30", "-logfn", "/dev/null", nullptr);
    // The library's default threshold.
    if (config)
        cmd_ln_set_float_r(config, "-vad_threshold",
                           qgetenvOr("DIRECT_VAD_THRESHOLD") ? std::atof(qgetenvOr("DIRECT_VAD_THRESHOLD")) : 3.0);
    if (config && qgetenvOr("DIRECT_WARP")) {
        cmd_ln_set_str_r(config, "-warp_type", "inverse_linear");
        cmd_ln_set_str_r(config, "-warp_params", qgetenvOr("DIRECT_WARP"));
    }
    if (config && qgetenvOr("DIRECT_ARGS")) {
        std::istringstream in(qgetenvOr("DIRECT_ARGS"));
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        std::vector<char *> args;
        for (std::string &word : words)
            args.push_back(&word[0]);
        if (!cmd_ln_parse_r(config, ps_args(), int(args.size()), args.data(), FALSE)) {
            std::fprintf(stderr, "bad DIRECT_ARGS\n");
            return 2;
        }
    }
    const bool carryMean = qgetenvOr("DIRECT_CMN_CARRY") != nullptr;
    ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
    if (!decoder) {
        std::fprintf(stderr, "cannot load the decoder\n");
        return 1;
    }
    std::ifstream referenceFile(argv[3]);
    std::vector<std::string> references;
    for (std::string line; std::getline(referenceFile, line);)
        references.push_back(line);

    int exact = 0;
    int errors = 0;
    int referenceWords = 0;
    double audioSeconds = 0;
    double decodeMs = 0;
    for (int f = 4; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<short> samples(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + long(samples.size() * 2), reinterpret_cast<char *>(samples.data()));
        audioSeconds += samples.size() / 16000.0;
        const double start = cpuMs();
        ps_start_stream(decoder);
        if (!carryMean || f == 4)
            cmn_live_set(ps_get_feat(decoder)->cmn_struct, kMeasuredMean);
        ps_start_utt(decoder);
        for (std::size_t offset = 0; offset < samples.size(); offset += 320)
            ps_process_raw(decoder, samples.data() + offset, std::min<std::size_t>(320, samples.size() - offset),
                           FALSE, FALSE);
        ps_end_utt(decoder);
        const char *hypothesis = ps_get_hyp(decoder, nullptr);
        decodeMs += cpuMs() - start;
        const std::string text = hypothesis ? hypothesis : "";
        const std::string reference = f - 4 < int(references.size()) ? references[f - 4] : std::string();
        const int distance = editDistance(wordsOf(reference), wordsOf(text));
        errors += distance;
        referenceWords += int(wordsOf(reference).size());
        exact += distance == 0 ? 1 : 0;
        std::printf("utterance=%d reference=\"%s\" recognised=\"%s\"\n", f - 3, reference.c_str(), text.c_str());
    }
    ps_free(decoder);
    cmd_ln_free_r(config);
    std::printf("exact=%d/%d\nwer=%.3f\naudio_s=%.2f\ndecode_cpu_ms=%.1f\nrtf=%.4f\n", exact, argc - 4,
                referenceWords ? double(errors) / referenceWords : 0.0, audioSeconds, decodeMs,
                decodeMs / 1000.0 / audioSeconds);
    return 0;
}
