// Speech benchmark (run by bench/speech.sh). <source> is a JSGF grammar
// (.gram) or an n-gram language model.
// SPEECH_BENCH_LOGIN is appended to the login text (", vad_threshold = 3"),
// SPEECH_BENCH_SESSION to each session's text (",speech_start_timeout=5000");
// SPEECH_BENCH_VAD_EOS sets vad_eos of the rtf modes (default 2000).
//   rtf <library> <source> <reference.txt> <raw>...
//       decodes each 16 kHz raw file through the speech library as fast as it
//       goes, in 200 ms writes, all in one login; prints login time, audio
//       time, decoding CPU time, the real-time factor and the word error rate.
//   first-sessions <library> <source> <reference.txt> <raw>...
//       the same, but each file is the first session of a fresh login.
//   session-delay <library> <source> <vad_eos> <reference.txt> <raw>...
//       feeds each file through the recognition session at the pace of the
//       capture (one 200 ms buffer every 200 ms) and prints the delay from the
//       end of speech to the final result.
//   host-delay <library> <source> <vad_eos> <reference.txt> <raw>...
//       the whole service path: PulseAudio plays each file into a null sink,
//       ALSA captures its monitor, the service's worker and session run, and
//       the delay is taken from the end of speech in the audio the service
//       handed to the library (the moment its last loud sample was captured)
//       to the final sendResult. How late that audio arrived against the
//       played stream (pacat's start plus the offset in the file) is printed
//       beside it.

#include "TestAudio.h"
#include "platform/speechengine/SpeechEngine.h"
#include "services/speech/MscInterface.h"
#include "services/speech/SpeechSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

constexpr int kBytesPerSecond = 32000;
constexpr int kBlock = 6400;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Byte offset just after the last sample louder than the background.
int endOfSound(const QByteArray &pcm)
{
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    for (int i = pcm.size() / 2 - 1; i >= 0; --i) {
        if (std::abs(samples[i]) > 300)
            return (i + 1) * 2;
    }
    return 0;
}

QStringList words(const QString &text)
{
    return text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

int editDistance(const QStringList &a, const QStringList &b)
{
    QVector<int> previous(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        QVector<int> current(b.size() + 1);
        current[0] = i;
        for (int j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j - 1] + (a.at(i - 1) == b.at(j - 1) ? 0 : 1), previous[j] + 1,
                                   current[j - 1] + 1});
        previous = current;
    }
    return previous[b.size()];
}

QByteArray loginText(const QString &source)
{
    return "appid = , work_dir = ., model = /usr/share/pocketsphinx/model/en-us/en-us, "
           "dictionary = /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict, "
        + QByteArray(source.endsWith(QLatin1String(".gram")) ? "grammar = " : "language_model = ")
        + QFile::encodeName(source) + qgetenv("SPEECH_BENCH_LOGIN");
}

// Exact matches and word errors against the references.
struct Score
{
    int exact = 0;
    int count = 0;
    int errors = 0;
    int words = 0;

    void add(const QString &reference, const QString &text)
    {
        const int distance = editDistance(::words(reference), ::words(text));
        errors += distance;
        words += ::words(reference).size();
        exact += distance == 0 ? 1 : 0;
        ++count;
    }
    void print(const char *prefix) const
    {
        std::printf("%sexact=%d/%d\n%swer=%.3f\n", prefix, exact, count, prefix, words ? double(errors) / words : 0.0);
    }
};

QStringList referencesIn(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void printDelays(const char *prefix, int vadEos, QList<double> delays)
{
    std::sort(delays.begin(), delays.end());
    if (delays.isEmpty())
        return;
    const int p95 = std::min(int(delays.size()) - 1, int(delays.size() * 95 / 100));
    const auto inTime = std::count_if(delays.begin(), delays.end(), [vadEos](double d) { return d - vadEos <= 400; });
    std::printf("%s_within_400ms_after_vad_eos=%d/%d\n", prefix, int(inTime), int(delays.size()));
    std::printf("vad_eos_ms=%d\n%s_delay_median_ms=%.0f\n%s_delay_p95_ms=%.0f\n%s_delay_max_ms=%.0f\n"
                "%s_over_vad_eos_median_ms=%.0f\n%s_over_vad_eos_p95_ms=%.0f\n",
                vadEos, prefix, delays.at(delays.size() / 2), prefix, delays.at(p95), prefix, delays.constLast(), prefix,
                delays.at(delays.size() / 2) - vadEos, prefix, delays.at(p95) - vadEos);
}

std::unique_ptr<platform::SpeechEngineLibrary> loadLibrary(const QString &path)
{
    auto library = platform::SpeechEngineLibrary::load(path);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", qPrintable(path), qPrintable(library.errorText()));
        return nullptr;
    }
    return std::move(library).value();
}

int runRtf(const QStringList &args, bool freshLogins)
{
    auto library = loadLibrary(args.value(0));
    if (!library)
        return 1;
    const platform::SpeechEngine &engine = library->engine();
    const QStringList references = referencesIn(args.value(2));

    QElapsedTimer loginTimer;
    loginTimer.start();
    if (engine.login(nullptr, nullptr, loginText(args.value(1)).constData()) != 0) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    const double loginMs = loginTimer.nsecsElapsed() / 1e6;

    double audioSeconds = 0;
    double cpuMs = 0;
    double wallMs = 0;
    int errors = 0;
    int referenceWords = 0;
    int exact = 0;
    const QStringList files = args.mid(3);
    for (int f = 0; f < files.size(); ++f) {
        const QByteArray pcm = readFile(files.at(f));
        audioSeconds += double(pcm.size()) / kBytesPerSecond;
        QByteArray text;
        const double cpuStart = threadCpuMs();
        QElapsedTimer wall;
        wall.start();
        int error = 0;
        if (freshLogins && f > 0) {
            engine.logout();
            if (engine.login(nullptr, nullptr, loginText(args.value(1)).constData()) != 0)
                return 1;
        }
        const QByteArray vadEos = qEnvironmentVariableIsSet("SPEECH_BENCH_VAD_EOS") ? qgetenv("SPEECH_BENCH_VAD_EOS")
                                                                                    : QByteArray("2000");
        const QByteArray sessionText = "sample_rate = 16000,vad_eos=" + vadEos + qgetenv("SPEECH_BENCH_SESSION");
        const char *session = engine.sessionBegin(nullptr, sessionText.constData(), &error);
        int endpoint = 0;
        int recognition = 0;
        for (int offset = 0; offset < pcm.size(); offset += kBlock) {
            engine.audioWrite(session, pcm.constData() + offset, std::min(kBlock, pcm.size() - offset),
                              offset == 0 ? 1 : 2, &endpoint, &recognition);
            if (recognition == 0)
                if (const char *piece = engine.resultGet(session, &recognition, 0, &error))
                    text += piece;
        }
        engine.audioWrite(session, nullptr, 0, 4, &endpoint, &recognition);
        while (recognition != 5)
            if (const char *piece = engine.resultGet(session, &recognition, 0, &error))
                text += piece;
        engine.sessionEnd(session, "normal");
        cpuMs += threadCpuMs() - cpuStart;
        wallMs += wall.nsecsElapsed() / 1e6;

        const QString reference = references.value(f);
        const int distance = editDistance(words(reference), words(QString::fromUtf8(text)));
        errors += distance;
        referenceWords += words(reference).size();
        exact += distance == 0 ? 1 : 0;
        std::printf("utterance=%d reference=\"%s\" recognised=\"%s\"\n", f + 1, qPrintable(reference), text.constData());
    }
    engine.logout();
    std::printf("login_ms=%.1f\naudio_s=%.2f\ndecode_cpu_ms=%.1f\ndecode_wall_ms=%.1f\nrtf=%.4f\n", loginMs,
                audioSeconds, cpuMs, wallMs, cpuMs / 1000.0 / audioSeconds);
    std::printf("exact=%d/%d\nwer=%.3f\n", exact, int(files.size()), referenceWords ? double(errors) / referenceWords : 0.0);
    return 0;
}

struct Timing
{
    QElapsedTimer clock;
    qint64 finalAt = -1;
    QByteArray text;
};

int runSessionDelay(const QStringList &args)
{
    auto library = loadLibrary(args.value(0));
    if (!library)
        return 1;
    const platform::SpeechEngine &engine = library->engine();
    if (engine.login(nullptr, nullptr, loginText(args.value(1)).constData()) != 0)
        return 1;
    const int vadEos = args.value(2).toInt();
    const QByteArray parameters = speech::MscInterface::startParameters(vadEos) + qgetenv("SPEECH_BENCH_SESSION");

    const QStringList references = referencesIn(args.value(3));
    Score score;
    QList<double> delays;
    const QStringList files = args.mid(4);
    for (const QString &path : files) {
        const QByteArray pcm = readFile(path);
        const int spokenUntil = endOfSound(pcm);
        Timing timing;
        speech::SpeechHandlers handlers;
        handlers.context = &timing;
        handlers.resultReady = [](const char *text, bool isLast, void *context) {
            auto *t = static_cast<Timing *>(context);
            t->text += text;
            if (isLast)
                t->finalAt = t->clock.nsecsElapsed();
        };
        speech::SpeechSession session;
        speech::speechSetUp(&session, &engine, nullptr, 1, speech::kWaveMapper, handlers);
        speech::speechBeginListening(&session, parameters.constData());
        timing.clock.start();
        // The capture hands over a buffer once it is full: the samples of
        // block i are all there at (i + 1) * 200 ms.
        for (int offset = 0, i = 0; offset < pcm.size() && session.listening.load(); offset += kBlock, ++i) {
            const qint64 due = qint64(i + 1) * 200'000'000;
            const qint64 wait = due - timing.clock.nsecsElapsed();
            if (wait > 0)
                QThread::usleep(static_cast<unsigned long>(wait / 1000));
            speech::speechFeedAudio(&session, pcm.constData() + offset, std::min(kBlock, pcm.size() - offset));
        }
        speech::speechEndListening(&session);
        const double spokenEndMs = double(spokenUntil) * 1000.0 / kBytesPerSecond;
        const double delay = timing.finalAt / 1e6 - spokenEndMs;
        delays << delay;
        score.add(references.value(int(delays.size()) - 1), QString::fromUtf8(timing.text));
        std::printf("file=%s recognised=\"%s\" speech_end_ms=%.0f final_ms=%.0f delay_ms=%.0f\n",
                    qPrintable(path.section(QLatin1Char('/'), -1)), timing.text.constData(), spokenEndMs,
                    timing.finalAt / 1e6, delay);
    }
    engine.logout();
    printDelays("session", vadEos, delays);
    score.print("session_");
    return 0;
}

// What the service hands to the library during one session: the audio, and
// for each write the offset where it ends and when it arrived. The library
// is reached through a copy of its operations with the write and the session
// begin passing through here.
struct HeardAudio
{
    std::mutex lock;
    QElapsedTimer clock;
    QByteArray pcm;
    QVector<QPair<int, qint64>> writes; // end offset in pcm, arrival in ns on clock
    const platform::SpeechEngine *library = nullptr;

    // When the sample at `offset` was captured: its write arrived once the
    // buffer was full, so the samples after it in that write came later.
    qint64 capturedAt(int offset)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &write : writes) {
            if (write.first >= offset)
                return write.second - qint64(write.first - offset) * 1'000'000'000 / kBytesPerSecond;
        }
        return -1;
    }
};

HeardAudio g_heard;

const char *heardSessionBegin(const char *grammarList, const char *parameters, int *errorCode)
{
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.pcm.clear();
        g_heard.writes.clear();
    }
    return g_heard.library->sessionBegin(grammarList, parameters, errorCode);
}

int heardAudioWrite(const char *session, const void *audio, unsigned int byteCount, int audioPhase,
                    int *endpointState, int *recognitionState)
{
    if (audio && byteCount > 0) {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.pcm.append(static_cast<const char *>(audio), int(byteCount));
        g_heard.writes.append({int(g_heard.pcm.size()), g_heard.clock.nsecsElapsed()});
    }
    return g_heard.library->audioWrite(session, audio, byteCount, audioPhase, endpointState, recognitionState);
}

int runHostDelay(const QStringList &args)
{
    TestAudio audio;
    if (!audio.startPulse() || !audio.play()) {
        std::fprintf(stderr, "%s\n", qPrintable(audio.lastError()));
        return 1;
    }
    audio.applyToProcess(audio.alsaPulseConfig());

    auto library = loadLibrary(args.value(0));
    if (!library)
        return 1;
    g_heard.library = &library->engine();
    g_heard.clock.start();
    platform::SpeechEngine heardEngine = library->engine();
    heardEngine.sessionBegin = &heardSessionBegin;
    heardEngine.audioWrite = &heardAudioWrite;

    speech::MscInterface::Config config;
    config.engine = &heardEngine;
    config.loginParameters = loginText(args.value(1));
    speech::MscInterface service(config);
    const int vadEos = args.value(2).toInt();
    QElapsedTimer &clock = g_heard.clock;
    qint64 finalAt = -1;
    QString finalText;
    QObject::connect(&service, &speech::MscInterface::sendResult, &service, [&](const QString &text, int isLast) {
        if (isLast) {
            finalAt = clock.nsecsElapsed();
            finalText = text;
        }
    });
    if (!service.initService())
        return 1;
    // The first few seconds after the sound server starts, a new playback
    // stream reaches the sink's monitor more than a second late; that is the
    // test's audio source settling, not the capture, so measuring waits.
    QTest::qWait(3000);

    const QStringList references = referencesIn(args.value(3));
    Score score;
    QList<double> delays;
    QList<double> lags;
    for (const QString &path : args.mid(4)) {
        const QByteArray pcm = readFile(path);
        const int spokenUntil = endOfSound(pcm);
        finalAt = -1;
        service.setStartEvent(vadEos);
        QTest::qWait(500);
        const qint64 playedAt = clock.nsecsElapsed();
        audio.play(path);
        if (!QTest::qWaitFor([&] { return finalAt >= 0; }, 30000)) {
            std::fprintf(stderr, "no final result for %s\n", qPrintable(path));
            return 1;
        }
        // The end of speech as the service heard it. Now and then the test's
        // sound server gives a new capture nothing at all for one to two
        // seconds, not even the silence it is playing, and then the whole
        // answer at the normal pace, that much after pacat played it: more
        // than the capture could hold back itself (half a second of device
        // buffer; its buffers come every 200 ms, never in a burst). The
        // played stream is then no reference for the session's delay; how
        // late the audio came is printed and summed up beside it.
        int heardUntil = 0;
        {
            std::lock_guard<std::mutex> guard(g_heard.lock);
            heardUntil = endOfSound(g_heard.pcm);
        }
        const qint64 heardEnd = g_heard.capturedAt(heardUntil);
        if (heardUntil == 0 || heardEnd < 0) {
            std::fprintf(stderr, "no speech heard in %s\n", qPrintable(path));
            return 1;
        }
        const double playedEndMs = double(spokenUntil) * 1000.0 / kBytesPerSecond;
        const double heardEndMs = (heardEnd - playedAt) / 1e6;
        const double finalMs = (finalAt - playedAt) / 1e6;
        const double delay = finalMs - heardEndMs;
        delays << delay;
        lags << heardEndMs - playedEndMs;
        score.add(references.value(int(delays.size()) - 1), finalText);
        std::printf("file=%s recognised=\"%s\" speech_end_ms=%.0f heard_speech_end_ms=%.0f arrival_lag_ms=%.0f "
                    "final_ms=%.0f delay_ms=%.0f\n",
                    qPrintable(path.section(QLatin1Char('/'), -1)), qPrintable(finalText), playedEndMs, heardEndMs,
                    heardEndMs - playedEndMs, finalMs, delay);
        QTest::qWait(300);
    }
    service.releaseService();
    printDelays("host", vadEos, delays);
    std::sort(lags.begin(), lags.end());
    if (!lags.isEmpty())
        std::printf("host_arrival_lag_median_ms=%.0f\nhost_arrival_lag_max_ms=%.0f\n", lags.at(lags.size() / 2),
                lags.constLast());
    score.print("host_");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    args.removeFirst();
    if (mode == QLatin1String("rtf"))
        return runRtf(args, false);
    if (mode == QLatin1String("first-sessions"))
        return runRtf(args, true);
    if (mode == QLatin1String("session-delay"))
        return runSessionDelay(args);
    if (mode == QLatin1String("host-delay"))
        return runHostDelay(args);
    std::fprintf(stderr, "usage: %s rtf|first-sessions|session-delay|host-delay ...\n", argv[0]);
    return 2;
}
