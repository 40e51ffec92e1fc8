// The speech library's session logic over a scripted recogniser: what the
// caller receives for an utterance, where the end of speech falls, and how
// recogniser failures come out.

#include "platform/speechengine/kestrinmsc/NoiseSuppressor.h"
#include "platform/speechengine/kestrinmsc/RecognitionSession.h"
#include "platform/speechengine/kestrinmsc/Recogniser.h"
#include "platform/speechengine/kestrinmsc/kestrinmsc.h"

#include <QtTest>

#include <string>
#include <vector>

using kestrinmsc::RecognitionSession;

namespace {

constexpr int kRate = 16000;
constexpr int kSamplesPerMs = kRate / 1000;

// Speech from speechFrom to speechUntil (samples); the detector reports
// silence reportDelay samples after the speech stops. Partial hypotheses
// follow the script by the number of samples heard, the last one holds.
class ScriptedRecogniser final : public kestrinmsc::Recogniser
{
public:
    struct Partial
    {
        long long after;
        std::string text;
    };

    long long speechFrom = 8000;
    long long speechUntil = 40000;
    long long reportDelay = 4800;
    std::vector<Partial> partials;
    std::string finalText;
    bool failStart = false;
    bool failProcess = false;
    bool failEnd = false;

    long long heard = 0;
    std::vector<long long> preparedAt; // samples heard at each prepareFinal
    std::vector<short> samples;
    bool running = false;

    int sampleRate() const override { return kRate; }
    long long silenceReportDelay() const override { return reportDelay; }
    int starts = 0;

    bool startUtterance() override
    {
        ++starts;
        running = !failStart;
        return running;
    }
    bool process(const short *data, std::size_t count) override
    {
        samples.insert(samples.end(), data, data + count);
        heard += static_cast<long long>(count);
        return !failProcess;
    }
    bool inSpeech() const override { return heard > speechFrom && heard <= speechUntil + reportDelay; }
    std::string partialHypothesis() override
    {
        std::string text;
        for (const Partial &p : partials) {
            if (heard >= p.after)
                text = p.text;
        }
        return text;
    }
    void prepareFinal() override { preparedAt.push_back(heard); }
    bool endUtterance() override
    {
        running = false;
        return !failEnd;
    }
    std::string finalHypothesis() override { return finalText; }
};

// Syllables (340 ms loud, 60 ms faint) up to the scripted end of speech
// (sample 40000), a faint noise after it: what the session's own onset
// detector takes for speech in a room.
QByteArray pcmOf(int sampleCount, int loudUntil = 40000)
{
    QByteArray pcm(sampleCount * 2, Qt::Uninitialized);
    for (int i = 0; i < sampleCount; ++i) {
        const int loudness = i < loudUntil && i % 6400 >= 960 ? 10000 : 30;
        const auto value = static_cast<quint16>(static_cast<qint16>((i * 7919) % (2 * loudness) - loudness));
        pcm[2 * i] = char(value & 0xff);
        pcm[2 * i + 1] = char(value >> 8);
    }
    return pcm;
}

struct Run
{
    QByteArray text;
    QByteArray textBeforeEnd;
    int pieces = 0;
    bool lastMarked = false;
    int endpointAt = -1; // samples written when the end of speech was reported
    int error = 0;
};

// Writes `pcm` in blocks, fetching whenever a piece is ready, and closes with
// the last write when no end of speech came.
Run drive(RecognitionSession &session, const QByteArray &pcm, int block)
{
    Run run;
    int endpoint = 0;
    int recognition = 0;
    auto fetchAll = [&] {
        for (int guard = 0; guard < 100 && recognition == KMSC_REC_RESULT_READY; ++guard) {
            const char *piece = session.fetch(&recognition);
            if (!piece)
                break;
            ++run.pieces;
            run.text += piece;
            if (endpoint < KMSC_EP_AFTER_SPEECH && recognition != KMSC_REC_COMPLETE)
                run.textBeforeEnd += piece;
            run.lastMarked = recognition == KMSC_REC_COMPLETE;
        }
    };
    int written = 0;
    for (int offset = 0; offset < pcm.size() && endpoint < KMSC_EP_AFTER_SPEECH; offset += block) {
        const int n = qMin(block, pcm.size() - offset);
        run.error = session.write(pcm.constData() + offset, n, offset == 0 ? KMSC_AUDIO_FIRST : KMSC_AUDIO_CONTINUE,
                                  &endpoint, &recognition);
        if (run.error != KMSC_SUCCESS)
            return run;
        written += n;
        if (endpoint == KMSC_EP_AFTER_SPEECH)
            run.endpointAt = written / 2;
        fetchAll();
    }
    if (endpoint < KMSC_EP_AFTER_SPEECH) {
        run.error = session.write(nullptr, 0, KMSC_AUDIO_LAST, &endpoint, &recognition);
        fetchAll();
    }
    return run;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<ScriptedRecogniser::Partial>)

class tst_RecognitionSession : public QObject
{
    Q_OBJECT

private slots:
    void textIsTheFinalHypothesis_data();
    void textIsTheFinalHypothesis();
    void endOfSpeechCountsFromTheEndOfSpeech_data();
    void endOfSpeechCountsFromTheEndOfSpeech();
    void soundThatIsNoSpeechIsDropped();
    void louderRoomAfterTheAnswerEndsIt();
    void suppressorCleansTheAudioFirst_data();
    void suppressorCleansTheAudioFirst();
    void recogniserFailures_data();
    void recogniserFailures();
};

void tst_RecognitionSession::textIsTheFinalHypothesis_data()
{
    using P = ScriptedRecogniser::Partial;
    using Partials = std::vector<P>;
    QTest::addColumn<Partials>("partials");
    QTest::addColumn<QByteArray>("finalText");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("audioMs");

    // A word repeated and then replaced, as the partial hypotheses grow.
    const Partials amiable{{12000, "he might"}, {16000, "he might even have been"},
                           {24000, "he might even have been made amiable"},
                           {30000, "he might even have been made amiable amiable"}};
    QTest::newRow("word-replaced") << amiable << QByteArray("he might even have been made amiable himself") << 6400
                                   << 5000;
    // The word count shrinks: an early word was doubled.
    QTest::newRow("word-count-shrinks") << Partials{{12000, "to"}, {20000, "to to"}, {30000, "to to do"}}
                                        << QByteArray("to do") << 6400 << 5000;
    // Every word changes, including the first.
    QTest::newRow("first-word-changes")
        << Partials{{12000, "i"}, {20000, "i hundred"}, {30000, "i hundred ninety nine"}}
        << QByteArray("five hundred ninety nine") << 3333 << 5000;
    // The final pass drops what the partials held.
    QTest::newRow("final-empty") << Partials{{12000, "yes"}, {30000, "yes no"}} << QByteArray() << 640 << 5000;
    // No end of speech in the audio: the closing write ends the utterance.
    QTest::newRow("closing-write") << Partials{{12000, "the"}, {20000, "the answer is"}}
                                   << QByteArray("the answer is forty two") << 6400 << 2600;
}

void tst_RecognitionSession::textIsTheFinalHypothesis()
{
    using Partials = std::vector<ScriptedRecogniser::Partial>;
    QFETCH(Partials, partials);
    QFETCH(QByteArray, finalText);
    QFETCH(int, block);
    QFETCH(int, audioMs);
    ScriptedRecogniser recogniser;
    recogniser.partials = partials;
    recogniser.finalText = finalText.toStdString();
    RecognitionSession session(recogniser, 800);
    QCOMPARE(session.begin(), KMSC_SUCCESS);
    const QByteArray pcm = pcmOf(audioMs * kSamplesPerMs);

    const Run run = drive(session, pcm, block);
    QCOMPARE(run.error, KMSC_SUCCESS);
    QCOMPARE(run.text, finalText);
    QVERIFY(run.textBeforeEnd.isEmpty());
    QVERIFY(run.lastMarked);
    // Samples split between writes reach the recogniser whole and in order.
    const QByteArray heard(reinterpret_cast<const char *>(recogniser.samples.data()),
                           int(recogniser.samples.size() * 2));
    QVERIFY(pcm.startsWith(heard));
    QVERIFY(!recogniser.running);
    int recognition = -1;
    QVERIFY(!session.fetch(&recognition));
    QCOMPARE(recognition, KMSC_REC_COMPLETE);
}

void tst_RecognitionSession::endOfSpeechCountsFromTheEndOfSpeech_data()
{
    QTest::addColumn<int>("vadEosMs");
    QTest::addColumn<int>("reportDelayMs");
    QTest::addColumn<int>("block");
    QTest::newRow("800") << 800 << 300 << 640;
    QTest::newRow("2000") << 2000 << 300 << 640;
    QTest::newRow("2000-large-blocks") << 2000 << 300 << 6400;
    QTest::newRow("shorter-than-the-report") << 200 << 300 << 640;
    QTest::newRow("no-silence-asked") << 0 << 300 << 640;
}

void tst_RecognitionSession::endOfSpeechCountsFromTheEndOfSpeech()
{
    QFETCH(int, vadEosMs);
    QFETCH(int, reportDelayMs);
    QFETCH(int, block);
    ScriptedRecogniser recogniser;
    recogniser.reportDelay = reportDelayMs * kSamplesPerMs;
    recogniser.finalText = "yes";
    RecognitionSession session(recogniser, vadEosMs);
    QCOMPARE(session.begin(), KMSC_SUCCESS);

    const Run run = drive(session, pcmOf(6000 * kSamplesPerMs), block);
    QCOMPARE(run.error, KMSC_SUCCESS);
    QCOMPARE(run.text, QByteArray("yes"));
    // The end comes within a 20 ms step of where vad_eos of silence is
    // complete, or of where the detector first reports the silence if that is later; no
    // audio after that step is decoded.
    const long long due = qMax<long long>(recogniser.speechUntil + vadEosMs * kSamplesPerMs,
                                          recogniser.speechUntil + recogniser.reportDelay + 1);
    QVERIFY2(recogniser.heard >= due && recogniser.heard <= due + 20 * kSamplesPerMs,
             qPrintable(QString::number(recogniser.heard - due)));
    QVERIFY(run.endpointAt >= recogniser.heard && run.endpointAt < recogniser.heard + block / 2);
    // The final pass is told once, as the detector reports the silence.
    const long long reported = recogniser.speechUntil + recogniser.reportDelay + 1;
    QCOMPARE(recogniser.preparedAt.size(), std::size_t(1));
    QVERIFY2(recogniser.preparedAt.front() >= reported && recogniser.preparedAt.front() <= reported + 20 * kSamplesPerMs,
             qPrintable(QString::number(recogniser.preparedAt.front() - reported)));
}

void tst_RecognitionSession::soundThatIsNoSpeechIsDropped()
{
    // A knock (200 ms) in a quiet room opens the gate; the recogniser hears
    // no speech in it, so a second later it starts over and the session
    // goes on waiting, with no end of speech.
    ScriptedRecogniser recogniser;
    recogniser.speechFrom = 1LL << 40;
    RecognitionSession session(recogniser, 800);
    QCOMPARE(session.begin(), KMSC_SUCCESS);
    QByteArray pcm = pcmOf(4000 * kSamplesPerMs, 0);
    const QByteArray knock = pcmOf(200 * kSamplesPerMs, 200 * kSamplesPerMs).mid(2 * 960);
    pcm.replace(2 * 1000 * kSamplesPerMs, knock.size(), knock);
    const Run run = drive(session, pcm, 640);
    QCOMPARE(run.error, KMSC_SUCCESS);
    QCOMPARE(run.endpointAt, -1);
    QCOMPARE(recogniser.starts, 2);
    // Only the knock and the half second before it reached the recogniser,
    // plus the second of quiet after it.
    QVERIFY2(recogniser.heard < 2000 * kSamplesPerMs, qPrintable(QString::number(recogniser.heard)));
}

void tst_RecognitionSession::louderRoomAfterTheAnswerEndsIt()
{
    // Right after the answer the room gets steadily louder (a fan, a
    // vacuum cleaner next door): a level the gate takes for sound until it
    // has held long enough to be the new floor. The answer stands, and
    // that steady stretch is the silence after it.
    ScriptedRecogniser recogniser;
    recogniser.partials = {{16000, "yes"}};
    recogniser.finalText = "yes";
    RecognitionSession session(recogniser, 2000);
    QCOMPARE(session.begin(), KMSC_SUCCESS);
    // Half a second of the quiet room first, for the floor; the answer; then
    // the fan, quieter than speech and far above that floor.
    const int quiet = 500 * kSamplesPerMs;
    const int fanFrom = quiet + 44800;
    QByteArray pcm = pcmOf(quiet, 0) + pcmOf(8000 * kSamplesPerMs);
    for (int i = fanFrom; i < pcm.size() / 2; ++i) {
        const auto value = static_cast<quint16>(static_cast<qint16>((i * 7919) % 2000 - 1000));
        pcm[2 * i] = char(value & 0xff);
        pcm[2 * i + 1] = char(value >> 8);
    }
    recogniser.speechFrom += quiet;
    recogniser.speechUntil += quiet;
    const Run run = drive(session, pcm, 640);
    QCOMPARE(run.error, KMSC_SUCCESS);
    QCOMPARE(run.text, QByteArray("yes"));
    QCOMPARE(recogniser.starts, 1);
    // It ends once the level has held for vad_eos, not at the closing write.
    QVERIFY2(run.endpointAt >= fanFrom + 2000 * kSamplesPerMs && run.endpointAt <= fanFrom + 3000 * kSamplesPerMs,
             qPrintable(QString::number(run.endpointAt)));
}

void tst_RecognitionSession::suppressorCleansTheAudioFirst_data()
{
    QTest::addColumn<int>("block");
    QTest::newRow("odd-bytes") << 333;
    QTest::newRow("20ms") << 640;
    QTest::newRow("large") << 6402;
}

void tst_RecognitionSession::suppressorCleansTheAudioFirst()
{
    if (!kestrinmsc::NoiseSuppressor::available())
        QSKIP("built without WebRTC audio processing");
    QFETCH(int, block);
    // The audio ends within speech (and within a frame of the suppressor),
    // so the closing write must hand on what the suppressor still holds.
    const QByteArray pcm = pcmOf(2000 * kSamplesPerMs + 77);
    auto heardWith = [&](int size, Run *run) {
        kestrinmsc::NoiseSuppressor suppressor(kRate, kestrinmsc::NoiseSuppressor::Level::High, true);
        ScriptedRecogniser recogniser;
        recogniser.finalText = "yes";
        RecognitionSession session(recogniser, RecognitionSession::Settings{800, 0}, nullptr, &suppressor);
        if (session.begin() != KMSC_SUCCESS)
            return std::vector<short>();
        *run = drive(session, pcm, size);
        return recogniser.samples;
    };
    Run run;
    const std::vector<short> heard = heardWith(block, &run);
    QCOMPARE(run.error, KMSC_SUCCESS);
    QCOMPARE(run.text, QByteArray("yes"));
    QVERIFY(run.lastMarked);
    // Up to the last sample, the same audio however it was written ...
    Run whole;
    QVERIFY(heardWith(pcm.size(), &whole) == heard);
    const auto *in = reinterpret_cast<const short *>(pcm.constData());
    const long long inCount = pcm.size() / 2;
    QVERIFY(!heard.empty() && heard.back() != 0);
    // ... and cleaned: not the samples written.
    QVERIFY(!std::equal(heard.end() - 1600, heard.end(), in + inCount - 1600));
}

void tst_RecognitionSession::recogniserFailures_data()
{
    QTest::addColumn<QByteArray>("failing");
    QTest::newRow("start") << QByteArray("start");
    QTest::newRow("process") << QByteArray("process");
    QTest::newRow("final-pass") << QByteArray("end");
}

void tst_RecognitionSession::recogniserFailures()
{
    QFETCH(QByteArray, failing);
    ScriptedRecogniser recogniser;
    recogniser.failStart = failing == "start";
    recogniser.failProcess = failing == "process";
    recogniser.failEnd = failing == "end";
    recogniser.finalText = "yes";
    RecognitionSession session(recogniser, 500);
    if (failing == "start") {
        QCOMPARE(session.begin(), KMSC_ERROR_DECODER);
        return;
    }
    QCOMPARE(session.begin(), KMSC_SUCCESS);
    const Run run = drive(session, pcmOf(5000 * kSamplesPerMs), 6400);
    QCOMPARE(run.error, KMSC_ERROR_DECODER);
    // A failed recognition hands out no text as if it had succeeded.
    QVERIFY(run.text.isEmpty());
}

QTEST_GUILESS_MAIN(tst_RecognitionSession)
#include "tst_recognitionsession.moc"
