// The speech library itself, loaded the way the host loads it, on real speech
// from espeak-ng.

#include "TestAudio.h"
#include "platform/speechengine/SpeechEngine.h"
#include "platform/speechengine/kestrinmsc/kestrinmsc.h"

#include <QtTest>

#include <cstdlib>
#include <memory>

namespace {

const char kModel[] = "/usr/share/pocketsphinx/model/en-us/en-us";
const char kDictionary[] = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
const char kLanguageModel[] = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
// Recorded human speech from PocketSphinx's test data: "go forward ten meters".
const char kGoForward[] = "/usr/share/pocketsphinx/test/data/goforward.raw";
// 16000 samples a second of 2 bytes each. A write of 6400 bytes is therefore 200 ms of sound and
// one of 640 bytes 20 ms.
constexpr int kBytesPerSecond = 32000;

// The library and the grammar file are looked up beside the test executable.
QString binFolder()
{
    return QCoreApplication::applicationDirPath();
}

// Builds the comma-separated list that the engine's login takes. The language source comes last,
// so a test can add options by appending ", key = value"; an empty source leaves a list with a
// model and a dictionary but neither a grammar nor a language model.
QByteArray login(const QByteArray &source)
{
    return "appid = 0a1b2c3d, work_dir = ., model = " + QByteArray(kModel) + ", dictionary = " + QByteArray(kDictionary)
        + ", " + source;
}

QByteArray grammarLogin()
{
    // encodeName gives the path in the bytes the file system uses, which a plain C interface
    // needs.
    return login("grammar = " + QFile::encodeName(binFolder()) + "/kestrin-maths.gram");
}

// Position, in bytes, just after the last sample louder than the background.
int endOfSound(const QByteArray &pcm)
{
    // Reads the bytes as signed 16-bit samples and walks back from the end. If the last sample
    // above 300 has index 99, the result is (99 + 1) * 2 = 200. Audio that is empty or quieter
    // throughout gives 0.
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    for (int i = pcm.size() / 2 - 1; i >= 0; --i) {
        if (std::abs(samples[i]) > 300)
            return (i + 1) * 2;
    }
    return 0;
}

// What one session gave back, filled in by recognise(). The positions count bytes written so far,
// so they are only as fine as the block size, and -1 means that the event did not happen.
struct Outcome
{
    QByteArray text;
    // A piece of empty text is kept here, which tells a final empty answer from no answer at all;
    // text is the pieces joined.
    QList<QByteArray> pieces;
    int endpointAt = -1;   // bytes written when the endpoint state became 3
    int firstPieceAt = -1; // bytes written when the first piece came
    // Taken anew with each piece, so at the end it speaks of the last one.
    bool lastPieceMarked = false;
    int error = 0;
    // Stays pending if the library offers no sessionOutcome function.
    int outcome = KMSC_OUTCOME_PENDING; // the library's, after the final piece
};

} // namespace

// Runs the built speech library through the function table that SpeechEngineLibrary loads. All
// tests share one engine, and with it the login, the noise floor and the cepstral mean that pass
// from session to session. Tests such as steadyNoiseWaitsForTheAnswer, whose result depends on
// these, log out before their login; others, such as sessionRules, log in on top of whatever login
// there is and expect 0. Qt Test runs the slots in the order declared here, so moving one changes
// the state it starts from.
class tst_KestrinMsc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // First, so that its first session is the first of the process.
    void firstSessionIsLikeLaterOnes_data();
    void firstSessionIsLikeLaterOnes();
    void loadFailures_data();
    void loadFailures();
    void loginRejects_data();
    void loginRejects();
    void sessionRules();
    void recognisesSpokenAnswers_data();
    void recognisesSpokenAnswers();
    void endOfSpeechAfterTheSilence_data();
    void endOfSpeechAfterTheSilence();
    void speechAfterAPauseIsKept();
    void pauseInsideAnIncompleteAnswer_data();
    void pauseInsideAnIncompleteAnswer();
    void refusesWhatIsNoAnswer_data();
    void refusesWhatIsNoAnswer();
    void silenceHasNoEndOfSpeech();
    void steadyNoiseWaitsForTheAnswer_data();
    void steadyNoiseWaitsForTheAnswer();
    void noiseFloorCarriesOverToTheNextSession_data();
    void noiseFloorCarriesOverToTheNextSession();
    void speechStartTimeout_data();
    void speechStartTimeout();
    void languageModelSource();
    void cleanupTestCase();

private:
    Outcome recognise(const QByteArray &pcm, int vadEos, int block, const QByteArray &more = QByteArray());

    TestAudio m_audio;
    std::unique_ptr<platform::SpeechEngineLibrary> m_library;
    // Points into m_library and is valid only while that is held. Null until the load has
    // succeeded.
    const platform::SpeechEngine *m_engine = nullptr;
};

void tst_KestrinMsc::initTestCase()
{
    auto loaded = platform::SpeechEngineLibrary::load(binFolder() + QStringLiteral("/libkestrinmsc.so"));
    QVERIFY2(loaded.ok(), qPrintable(loaded.errorText()));
    m_library = std::move(loaded).value();
    m_engine = &m_library->engine();
}

void tst_KestrinMsc::firstSessionIsLikeLaterOnes_data()
{
    QTest::addColumn<QByteArray>("carried");
    QTest::newRow("defaults") << QByteArray();
    QTest::newRow("nothing-carried") << QByteArray(", carry_mean = off, noise_suppression = off");
}

void tst_KestrinMsc::firstSessionIsLikeLaterOnes()
{
    QFile file(QString::fromLatin1(kGoForward));
    QVERIFY2(file.open(QIODevice::ReadOnly), kGoForward);
    const QByteArray pcm = file.readAll() + TestAudio::silence(1.5);
    // Loud speech in between pulls an adapting normalisation far away.
    QByteArray other = m_audio.speech(QStringLiteral("seven plus five equals twelve"), 0.5, 1.5);
    QVERIFY2(!other.isEmpty(), qPrintable(m_audio.lastError()));
    auto *samples = reinterpret_cast<qint16 *>(other.data());
    // The product is an int, so 32767 * 16 cannot overflow before the clamp: a sample of 3000
    // becomes 48000 and is cut to 32767.
    for (int i = 0; i < other.size() / 2; ++i)
        samples[i] = qint16(qBound(-32768, samples[i] * 16, 32767));
    QFETCH(QByteArray, carried);
    QCOMPARE(m_engine->login(nullptr, nullptr, login("language_model = " + QByteArray(kLanguageModel) + carried).constData()),
             0);

    // In the first row this is the first session of the process, in the second the first one after
    // a new login.
    const Outcome first = recognise(pcm, 800, 6400);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(recognise(other, 800, 6400).error, 0);
    const Outcome later = recognise(pcm, 800, 6400);
    const Outcome again = recognise(pcm, 800, 6400);
    // Before the checks: a failing QCOMPARE returns at once and would leave this login to the next
    // test.
    m_engine->logout();

    QCOMPARE(first.error, 0);
    QCOMPARE(first.text, QByteArray("go forward ten meters"));
    // Each session starts from the same state: the same audio gives the same
    // text and the same end of speech, whatever came before. By default the
    // cepstral mean and the noise suppressor's picture of the room carry
    // over: the session right after the loud ones starts from their mean and
    // may hear otherwise, but it brings the mean back, so the next one gives
    // the first one's text, its end of speech within a write of the first's.
    if (carried.isEmpty()) {
        QCOMPARE(again.text, first.text);
        // Ends are seen only at write boundaries, so a shift of a few milliseconds can show up as
        // a whole write of 6400 bytes, 200 ms.
        QVERIFY2(qAbs(again.endpointAt - first.endpointAt) <= 6400,
                 qPrintable(QString::number(again.endpointAt - first.endpointAt)));
        // The stricter comparison below holds only when nothing is carried over; by default, later
        // may differ from first.
        return;
    }
    QCOMPARE(later.text, first.text);
    QCOMPARE(later.endpointAt, first.endpointAt);
}

void tst_KestrinMsc::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase failed, and then m_engine is still null.
    if (m_engine)
        m_engine->logout();
}

void tst_KestrinMsc::loadFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing-file") << binFolder() + QStringLiteral("/libnothing-here.so") << QStringLiteral("libnothing-here");
    // ALSA's library opens as a shared library but has no kmsc functions, so the load gets past
    // opening and must fail at the function lookup.
    QTest::newRow("not-a-speech-library") << QStringLiteral("libasound.so.2") << QStringLiteral("lacks kmsc_login");
}

void tst_KestrinMsc::loadFailures()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const auto loaded = platform::SpeechEngineLibrary::load(path);
    QVERIFY(!loaded.ok());
    QVERIFY2(loaded.errorText().contains(reason), qPrintable(loaded.errorText()));
}

// Two kinds of refusal: a list that is malformed, incomplete or out of range gives
// KMSC_ERROR_INVALID_PARAMETER, while a well-formed list naming a model or grammar that does not
// exist gives KMSC_ERROR_ENGINE_START.
void tst_KestrinMsc::loginRejects_data()
{
    QTest::addColumn<QByteArray>("parameters");
    QTest::addColumn<int>("expected");
    QTest::newRow("no-model") << QByteArray("appid = 0a1b2c3d, dictionary = x, grammar = y") << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("no-language-source") << login("") << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("malformed-appid") << QByteArray(grammarLogin()).replace("0a1b2c3d", "XYZ")
                                     << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("not-a-list") << QByteArray("appid") << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("missing-model") << QByteArray(grammarLogin()).replace(kModel, "/nonexistent/model")
                                   << KMSC_ERROR_ENGINE_START;
    QTest::newRow("missing-grammar") << login("grammar = /nonexistent.gram") << KMSC_ERROR_ENGINE_START;
    QTest::newRow("vad-threshold-not-a-number") << grammarLogin() + ", vad_threshold = high"
                                                << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-negative") << grammarLogin() + ", warp = -1" << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("teen-rule-maybe") << grammarLogin() + ", teen_rule = maybe" << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("noise-suppression-unknown") << grammarLogin() + ", noise_suppression = max"
                                               << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("carry-mean-maybe") << grammarLogin() + ", carry_mean = maybe" << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-search-maybe") << grammarLogin() + ", warp_search = maybe" << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-factors-bad") << grammarLogin() + ", warp_search = on, warp_factors = 1.0 x"
                                      << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-factors-none") << grammarLogin() + ", warp_search = on, warp_factors = "
                                       << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-too-many") << grammarLogin() + ", warp_search = on, warp_factors = 1 1 1 1 1 1 1 1 1"
                                   << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-refuse-unknown") << grammarLogin() + ", warp_search = on, warp_refuse = all"
                                         << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("warp-choosing-zero") << grammarLogin() + ", warp_search = on, warp_choosing = 0"
                                        << KMSC_ERROR_INVALID_PARAMETER;
    QTest::newRow("filler-probability-text") << grammarLogin() + ", filler_probability = some"
                                             << KMSC_ERROR_INVALID_PARAMETER;
    // Scores are 0 or less: a positive threshold would refuse every answer.
    QTest::newRow("answer-threshold-positive") << grammarLogin() + ", answer_threshold = 5"
                                               << KMSC_ERROR_INVALID_PARAMETER;
    // A word is no threshold, apart from "off", which refusesWhatIsNoAnswer uses to disable the
    // check.
    QTest::newRow("answer-threshold-text") << grammarLogin() + ", answer_threshold = low"
                                           << KMSC_ERROR_INVALID_PARAMETER;
    // 0 is allowed and switches the longer wait off, as the "off" row of
    // pauseInsideAnIncompleteAnswer shows; -1 is refused.
    QTest::newRow("incomplete-answer-eos-negative") << grammarLogin() + ", incomplete_answer_eos = -1"
                                                    << KMSC_ERROR_INVALID_PARAMETER;
}

void tst_KestrinMsc::loginRejects()
{
    QFETCH(QByteArray, parameters);
    QFETCH(int, expected);
    QCOMPARE(m_engine->login(nullptr, nullptr, parameters.constData()), expected);
    int error = 0;
    // A refused login must not leave the engine half logged in. The sample rate is a valid one, so
    // the missing login is the only thing left to fail on.
    QVERIFY(!m_engine->sessionBegin(nullptr, "sample_rate = 16000", &error));
    QCOMPARE(error, KMSC_ERROR_NOT_LOGGED_IN);
}

// Walks one session from begin to end and tries wrong calls at each stage. The right calls that
// follow also show that the refused ones did not disturb the session.
void tst_KestrinMsc::sessionRules()
{
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    int error = -1;
    QVERIFY(!m_engine->sessionBegin(nullptr, "sample_rate = 8000", &error));
    QCOMPARE(error, KMSC_ERROR_INVALID_PARAMETER);
    QVERIFY(!m_engine->sessionBegin(nullptr, "sample_rate = 16000,vad_eos=soon", &error));
    QCOMPARE(error, KMSC_ERROR_INVALID_PARAMETER);

    const char *session = m_engine->sessionBegin(
        nullptr,
        "sub = iat, domain = iat, language = zh_cn, accent = mandarin, sample_rate = 16000, result_type = plain, "
        "ptt = 0, result_encoding = UNICODE,vad_eos=2000",
        &error);
    // error still held the code of the refusal before, so 0 shows that a successful begin writes
    // it.
    QCOMPARE(error, 0);
    QVERIFY(session);
    QVERIFY(!m_engine->sessionBegin(nullptr, "sample_rate = 16000", &error));
    QCOMPARE(error, KMSC_ERROR_BUSY);

    int endpoint = -1;
    int recognition = -1;
    const QByteArray quiet = TestAudio::silence(0.2);
    QCOMPARE(m_engine->audioWrite("other", quiet.constData(), quiet.size(), 1, &endpoint, &recognition),
             KMSC_ERROR_INVALID_HANDLE);
    // The status argument is 1 for the first block, 2 for a following one and 4 for the closing
    // write, as recognise() uses them; 3 is not accepted.
    QCOMPARE(m_engine->audioWrite(session, quiet.constData(), quiet.size(), 3, &endpoint, &recognition),
             KMSC_ERROR_INVALID_PARAMETER);
    QCOMPARE(m_engine->audioWrite(session, quiet.constData(), quiet.size(), 1, &endpoint, &recognition), 0);
    QCOMPARE(endpoint, KMSC_EP_LOOKING_FOR_SPEECH);
    QCOMPARE(recognition, KMSC_REC_NO_RESULT);
    QVERIFY(!m_engine->resultGet("other", &recognition, 0, &error));
    QCOMPARE(error, KMSC_ERROR_INVALID_HANDLE);
    QCOMPARE(m_engine->sessionEnd("other", "normal"), KMSC_ERROR_INVALID_HANDLE);

    // The closing write makes the final piece ready: empty, as nothing was said.
    QCOMPARE(m_engine->audioWrite(session, nullptr, 0, 4, &endpoint, &recognition), 0);
    QCOMPARE(recognition, KMSC_REC_RESULT_READY);
    // An empty string, not null: QCOMPARE on C strings tells the two apart. Null means that there
    // is no piece, as in the next call, where the state stays complete.
    QCOMPARE(m_engine->resultGet(session, &recognition, 0, &error), "");
    QCOMPARE(recognition, KMSC_REC_COMPLETE);
    QCOMPARE(error, 0);
    QVERIFY(!m_engine->resultGet(session, &recognition, 0, &error));
    QCOMPARE(recognition, KMSC_REC_COMPLETE);
    QCOMPARE(m_engine->sessionEnd(session, "normal"), 0);
    // The handle dies with the session, so a second end is an error and not a silent success.
    QCOMPARE(m_engine->sessionEnd(session, "normal"), KMSC_ERROR_INVALID_HANDLE);
}

// Plays the host: writes pcm block by block, collects the pieces the library offers and stops
// writing once it reports the end of speech. If the audio runs out first, a closing write asks for
// the final piece. The text in more is appended to the session parameters and so must begin with a
// comma.
Outcome tst_KestrinMsc::recognise(const QByteArray &pcm, int vadEos, int block, const QByteArray &more)
{
    Outcome outcome;
    const QByteArray parameters = "sample_rate = 16000, result_type = plain,vad_eos=" + QByteArray::number(vadEos) + more;
    const char *session = m_engine->sessionBegin(nullptr, parameters.constData(), &outcome.error);
    if (outcome.error != 0)
        return outcome;
    int endpoint = 0;
    int recognition = 0;
    // Fetches one piece, if there is one, and refreshes recognition through the capture; the
    // draining loop depends on that to see KMSC_REC_COMPLETE. A null text adds no piece and moves
    // no position.
    auto take = [&](int at) {
        int error = 0;
        const char *text = m_engine->resultGet(session, &recognition, 0, &error);
        if (error != 0)
            outcome.error = error;
        if (text) {
            outcome.pieces << QByteArray(text);
            outcome.text += text;
            outcome.lastPieceMarked = recognition == KMSC_REC_COMPLETE;
            if (outcome.firstPieceAt < 0)
                outcome.firstPieceAt = at;
        }
    };
    int written = 0;
    for (int offset = 0; offset < pcm.size() && endpoint < KMSC_EP_AFTER_SPEECH; offset += block) {
        const int n = qMin(block, pcm.size() - offset);
        outcome.error = m_engine->audioWrite(session, pcm.constData() + offset, n, offset == 0 ? 1 : 2, &endpoint,
                                             &recognition);
        if (outcome.error != 0)
            return outcome;
        // Counted before take(), so that a piece is placed after the block that brought it.
        written += n;
        if (recognition == KMSC_REC_RESULT_READY)
            take(written);
        if (endpoint == KMSC_EP_AFTER_SPEECH)
            outcome.endpointAt = written;
    }
    // The audio ended without an end of speech. endpointAt stays -1, which is how a test tells
    // this from an end the library found itself.
    if (endpoint < KMSC_EP_AFTER_SPEECH)
        m_engine->audioWrite(session, nullptr, 0, 4, &endpoint, &recognition);
    // Drains until the library marks the result complete. The limit of 100 tries turns a library
    // that never does so into a failed lastPieceMarked check instead of a hang.
    for (int guard = 0; recognition != KMSC_REC_COMPLETE && guard < 100 && outcome.error == 0; ++guard)
        take(written);
    // Asked before sessionEnd, after which the handle is no longer valid. The function is optional
    // in the table.
    if (m_engine->sessionOutcome)
        outcome.outcome = m_engine->sessionOutcome(session);
    m_engine->sessionEnd(session, "normal");
    return outcome;
}

void tst_KestrinMsc::recognisesSpokenAnswers_data()
{
    // Also the expected text, word for word, so it has to be spelled as the recogniser writes it.
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<int>("block");

    QTest::newRow("sum") << QStringLiteral("seven plus five equals twelve") << 6400;
    QTest::newRow("answer") << QStringLiteral("the answer is forty two") << 6400;
    QTest::newRow("hundreds") << QStringLiteral("three hundred and sixty five") << 6400;
    QTest::newRow("yes") << QStringLiteral("yes") << 6400;
    QTest::newRow("no") << QStringLiteral("no") << 6400;
    QTest::newRow("dont-know") << QStringLiteral("i don't know") << 6400;
    // Blocks of odd sizes split samples between writes.
    QTest::newRow("odd-blocks") << QStringLiteral("the answer is forty two") << 3333;
}

void tst_KestrinMsc::recognisesSpokenAnswers()
{
    QFETCH(QString, spoken);
    QFETCH(int, block);
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    const QByteArray pcm = m_audio.speech(spoken, 0.5, 3.0);
    QVERIFY2(!pcm.isEmpty(), qPrintable(m_audio.lastError()));

    const Outcome outcome = recognise(pcm, 1000, block);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(QString::fromUtf8(outcome.text), spoken);
    QVERIFY(outcome.endpointAt > 0);
    QVERIFY(outcome.lastPieceMarked);
    // The whole text comes in one piece, the recogniser's final answer.
    QCOMPARE(outcome.pieces.size(), 1);
    // recognise() stops writing at the end of speech, so a later piece could not show up at
    // another position; what this rules out is a piece before the end.
    QCOMPARE(outcome.firstPieceAt, outcome.endpointAt);
}

void tst_KestrinMsc::endOfSpeechAfterTheSilence_data()
{
    QTest::addColumn<int>("vadEos");
    QTest::newRow("500") << 500;
    QTest::newRow("1500") << 1500;
}

void tst_KestrinMsc::endOfSpeechAfterTheSilence()
{
    QFETCH(int, vadEos);
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    const QByteArray pcm = m_audio.speech(QStringLiteral("the answer is forty two"), 0.5, 4.0);
    QVERIFY2(!pcm.isEmpty(), qPrintable(m_audio.lastError()));
    // Found in the samples, as the length of the spoken part is not known beforehand.
    const int spokenUntil = endOfSound(pcm);

    // 20 ms blocks: the endpoint can be placed to the block.
    const Outcome outcome = recognise(pcm, vadEos, 640);
    QCOMPARE(outcome.error, 0);
    // Bytes to milliseconds: 48000 bytes after the last sound are 48000 * 1000 / 32000 = 1500 ms.
    // The check allows 150 ms either way, so the row for 500 passes from 350 to 650.
    const int silenceMs = (outcome.endpointAt - spokenUntil) * 1000 / kBytesPerSecond;
    QVERIFY2(silenceMs >= vadEos - 150 && silenceMs <= vadEos + 150, qPrintable(QString::number(silenceMs)));
    QCOMPARE(QString::fromUtf8(outcome.text), QStringLiteral("the answer is forty two"));
}

void tst_KestrinMsc::speechAfterAPauseIsKept()
{
    // The pause is long enough for the detector to report silence, when the
    // final pass starts its work, and shorter than vad_eos: the words after
    // it belong to the answer.
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    // The 1 s after "forty" is the pause, as the second part starts without silence of its own.
    const QByteArray first = m_audio.speech(QStringLiteral("the answer is forty"), 0.5, 1.0);
    const QByteArray second = m_audio.speech(QStringLiteral("two"), 0.0, 3.0);
    QVERIFY2(!first.isEmpty() && !second.isEmpty(), qPrintable(m_audio.lastError()));
    const Outcome outcome = recognise(first + second, 2000, 6400);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(QString::fromUtf8(outcome.text), QStringLiteral("the answer is forty two"));
    // The work started during the pause must not come out as a piece of its own.
    QCOMPARE(outcome.pieces.size(), 1);
    QVERIFY(outcome.lastPieceMarked);
}

void tst_KestrinMsc::pauseInsideAnIncompleteAnswer_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QByteArray>("loginMore");
    // Empty means that the exact text is left open and only the loss of the second part is
    // checked.
    QTest::addColumn<QString>("expected");

    // 1.5 s of silence after words the grammar cannot end on, at vad_eos
    // 800: the default waits for the rest of the answer.
    QTest::newRow("answer-is") << QStringLiteral("the answer is") << QStringLiteral("forty two") << QByteArray()
                               << QStringLiteral("the answer is forty two");
    QTest::newRow("hundreds-and") << QStringLiteral("three hundred and") << QStringLiteral("sixty five")
                                  << QByteArray() << QStringLiteral("three hundred and sixty five");
    // Switched off, vad_eos alone ends it: the second part is lost.
    QTest::newRow("off") << QStringLiteral("the answer is") << QStringLiteral("forty two")
                         << QByteArray(", incomplete_answer_eos = 0") << QString();
    // Words that can end an answer end it after vad_eos, as always.
    QTest::newRow("complete-first-part") << QStringLiteral("seven plus five") << QStringLiteral("equals twelve")
                                         << QByteArray() << QStringLiteral("seven plus five");
}

void tst_KestrinMsc::pauseInsideAnIncompleteAnswer()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QByteArray, loginMore);
    QFETCH(QString, expected);
    // incomplete_answer_eos is a login option, so each row needs a login of its own.
    m_engine->logout();
    QCOMPARE(m_engine->login(nullptr, nullptr, (grammarLogin() + loginMore).constData()), 0);
    const QByteArray head = m_audio.speech(first, 0.5, 1.5);
    const QByteArray tail = m_audio.speech(second, 0.0, 4.0);
    QVERIFY2(!head.isEmpty() && !tail.isEmpty(), qPrintable(m_audio.lastError()));
    const Outcome outcome = recognise(head + tail, 800, 640);
    m_engine->logout();
    QCOMPARE(outcome.error, 0);
    QVERIFY(outcome.lastPieceMarked);
    QCOMPARE(outcome.pieces.size(), 1);
    if (expected.isEmpty())
        QVERIFY2(!QString::fromUtf8(outcome.text).endsWith(second), outcome.text.constData());
    else
        QCOMPARE(QString::fromUtf8(outcome.text), expected);
    // The session ends at the end of speech, not at the end of the audio.
    QVERIFY(outcome.endpointAt > 0 && outcome.endpointAt < head.size() + tail.size());
}

void tst_KestrinMsc::refusesWhatIsNoAnswer_data()
{
    QTest::addColumn<QByteArray>("threshold");
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<bool>("refused");

    QTest::newRow("answer-kept") << QByteArray("-75") << QStringLiteral("the answer is forty two") << false;
    QTest::newRow("sum-kept") << QByteArray("-75") << QStringLiteral("seven plus five equals twelve") << false;
    // The grammar alone hears a sum in it ("nine hundred times eight is ...").
    QTest::newRow("sentence-refused") << QByteArray("-75") << QStringLiteral("i want a biscuit") << true;
    // With the check off the same sentence comes back as some text, which shows that it is the
    // threshold that refuses it in the row above.
    QTest::newRow("sentence-when-off") << QByteArray("off") << QStringLiteral("i want a biscuit") << false;
}

// A refused utterance ends like any other period: one final piece, empty,
// and the outcome tells it from silence.
void tst_KestrinMsc::refusesWhatIsNoAnswer()
{
    QFETCH(QByteArray, threshold);
    QFETCH(QString, spoken);
    QFETCH(bool, refused);
    m_engine->logout();
    // The threshold's scale is the acoustic score of the audio as the
    // recogniser gets it: the fixture's clean speech, not cleaned again.
    QCOMPARE(m_engine->login(nullptr, nullptr,
                             (grammarLogin() + ", noise_suppression = off, carry_mean = off, answer_threshold = "
                              + threshold).constData()),
             0);
    const QByteArray pcm = m_audio.speech(spoken, 0.5, 3.0);
    QVERIFY2(!pcm.isEmpty(), qPrintable(m_audio.lastError()));

    const Outcome outcome = recognise(pcm, 1000, 640);
    m_engine->logout();
    QCOMPARE(outcome.error, 0);
    QVERIFY(outcome.lastPieceMarked);
    QCOMPARE(outcome.pieces.size(), 1);
    if (refused) {
        QCOMPARE(outcome.text, QByteArray());
        QCOMPARE(outcome.outcome, KMSC_OUTCOME_NOT_AN_ANSWER);
    } else {
        QVERIFY(!outcome.text.isEmpty());
        QCOMPARE(outcome.outcome, KMSC_OUTCOME_ANSWER);
        // What the grammar makes of the sentence is left open; only real answers must come back
        // word for word.
        if (!spoken.startsWith(QLatin1String("i want")))
            QCOMPARE(QString::fromUtf8(outcome.text), spoken);
    }
}

void tst_KestrinMsc::silenceHasNoEndOfSpeech()
{
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    // The silence is eight times vad_eos, yet it may not end the session: vad_eos counts from
    // speech, and there was none.
    const Outcome outcome = recognise(TestAudio::silence(4), 500, 6400);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(outcome.endpointAt, -1);
    QVERIFY(outcome.text.isEmpty());
    QCOMPARE(outcome.pieces, QList<QByteArray>{QByteArray()});
    QVERIFY(outcome.lastPieceMarked);
}

void tst_KestrinMsc::steadyNoiseWaitsForTheAnswer_data()
{
    QTest::addColumn<double>("noiseDb");
    QTest::addColumn<double>("answerAt");
    QTest::addColumn<int>("vadEos");
    // Second at which the noise starts; before it the audio is digital silence.
    QTest::addColumn<double>("noiseFrom");
    // A microphone's floor from the first sample, and the answer seconds
    // later: the session waits for it and ends vad_eos after it.
    QTest::newRow("-60dB-3s-800") << -60.0 << 3.0 << 800 << 0.0;
    QTest::newRow("-60dB-3s-2000") << -60.0 << 3.0 << 2000 << 0.0;
    QTest::newRow("-50dB-2s-800") << -50.0 << 2.0 << 800 << 0.0;
    QTest::newRow("-70dB-5s-800") << -70.0 << 5.0 << 800 << 0.0;
    // The room gets louder after the start (a fan switched on).
    QTest::newRow("-50dB-from-1s") << -50.0 << 4.0 << 800 << 1.0;
}

void tst_KestrinMsc::steadyNoiseWaitsForTheAnswer()
{
    QFETCH(double, noiseDb);
    QFETCH(double, answerAt);
    QFETCH(int, vadEos);
    QFETCH(double, noiseFrom);
    // A fresh login: no floor known from before.
    m_engine->logout();
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    const QByteArray answer = m_audio.speech(QStringLiteral("the answer is forty two"), 0.0, 0.0);
    QVERIFY2(!answer.isEmpty(), qPrintable(m_audio.lastError()));
    const double answerSeconds = double(answer.size()) / kBytesPerSecond;
    // 4 s of noise after the answer leave room for the longest vad_eos of the rows, 2000 ms.
    QByteArray noise = TestAudio::roomNoise(answerAt + answerSeconds + 4.0, noiseDb);
    // Overwrites the start with as many zero bytes, so the length stays: 1.0 s is 16000 samples or
    // 32000 bytes. Rounding to whole samples before doubling keeps the rest aligned. For 0.0
    // nothing is replaced.
    noise.replace(0, int(noiseFrom * 16000) * 2, QByteArray(int(noiseFrom * 16000) * 2, '\0'));
    const QByteArray pcm = TestAudio::mixed(noise, answer, answerAt);

    const Outcome outcome = recognise(pcm, vadEos, 640);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(QString::fromUtf8(outcome.text), QStringLiteral("the answer is forty two"));
    QCOMPARE(outcome.outcome, KMSC_OUTCOME_ANSWER);
    const double endedAt = double(outcome.endpointAt) / kBytesPerSecond;
    // Measured on the answer before mixing, where no noise can pass for speech.
    const double spokenUntil = answerAt + double(endOfSound(answer)) / kBytesPerSecond;
    // With speech until 4.5 s and vad_eos 800, the end may fall between 5.0 and 5.7 s.
    QVERIFY2(endedAt >= spokenUntil + vadEos / 1000.0 - 0.3 && endedAt <= spokenUntil + vadEos / 1000.0 + 0.4,
             qPrintable(QStringLiteral("ended at %1 s, speech until %2 s").arg(endedAt).arg(spokenUntil)));
}

void tst_KestrinMsc::noiseFloorCarriesOverToTheNextSession_data()
{
    QTest::addColumn<double>("firstRoomDb");
    QTest::addColumn<double>("nextRoomDb");
    QTest::addColumn<double>("answerAt");
    // The first session learns the room; in the next one the child answers
    // at once, over the same noise, and is judged against that floor.
    QTest::newRow("same-room-answer-at-once") << -50.0 << -50.0 << 0.05;
    // The next session's room is much louder from its first sample (another
    // room, the gain turned up): that level is the new floor, not speech,
    // and the answer after it is heard.
    QTest::newRow("louder-room") << -65.0 << -42.0 << 1.0;
}

void tst_KestrinMsc::noiseFloorCarriesOverToTheNextSession()
{
    QFETCH(double, firstRoomDb);
    QFETCH(double, nextRoomDb);
    QFETCH(double, answerAt);
    // Clears what earlier tests taught the engine. There is no logout between the two sessions
    // below, as that would drop the floor the second one is to start from.
    m_engine->logout();
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    const Outcome quiet = recognise(TestAudio::roomNoise(2.0, firstRoomDb), 800, 6400);
    QCOMPARE(quiet.error, 0);
    // Noise alone must not count as speech, or the first session would have ended on it.
    QCOMPARE(quiet.endpointAt, -1);
    QCOMPARE(quiet.outcome, KMSC_OUTCOME_NOTHING_HEARD);
    const QByteArray answer = m_audio.speech(QStringLiteral("seventy"), 0.0, 0.0);
    QVERIFY2(!answer.isEmpty(), qPrintable(m_audio.lastError()));
    const Outcome outcome
        = recognise(TestAudio::mixed(TestAudio::roomNoise(answerAt + 3.0, nextRoomDb, 11), answer, answerAt), 800, 640);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(QString::fromUtf8(outcome.text), QStringLiteral("seventy"));
    QVERIFY(outcome.endpointAt > 0);
}

void tst_KestrinMsc::speechStartTimeout_data()
{
    QTest::addColumn<double>("answerAt"); // < 0: no answer
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing-said") << -1.0 << 1500 << QString();
    QTest::newRow("answer-in-time") << 1.0 << 1500 << QStringLiteral("yes");
    // The limit ends the session at 1.5 s, and recognise() stops writing there, so the word at 2.5
    // s never reaches the library.
    QTest::newRow("answer-too-late") << 2.5 << 1500 << QString();
}

void tst_KestrinMsc::speechStartTimeout()
{
    QFETCH(double, answerAt);
    QFETCH(int, timeoutMs);
    QFETCH(QString, expected);
    QCOMPARE(m_engine->login(nullptr, nullptr, grammarLogin().constData()), 0);
    QByteArray pcm = TestAudio::roomNoise(6.0, -55);
    if (answerAt >= 0) {
        const QByteArray answer = m_audio.speech(QStringLiteral("yes"), 0.0, 0.0);
        QVERIFY2(!answer.isEmpty(), qPrintable(m_audio.lastError()));
        pcm = TestAudio::mixed(pcm, answer, answerAt);
    }
    const Outcome outcome = recognise(pcm, 800, 640, ",speech_start_timeout=" + QByteArray::number(timeoutMs));
    QCOMPARE(outcome.error, 0);
    QCOMPARE(QString::fromUtf8(outcome.text), expected);
    QVERIFY(outcome.lastPieceMarked);
    // Holds in every row: with the limit, even a session in which nothing was said ends by itself,
    // unlike in silenceHasNoEndOfSpeech.
    QVERIFY(outcome.endpointAt > 0);
    if (expected.isEmpty()) {
        // Ended at the limit, as nothing had been heard.
        QCOMPARE(outcome.outcome, KMSC_OUTCOME_NOTHING_HEARD);
        // 1500 ms are 48000 bytes; the 40 ms of leeway are two writes of 640 bytes.
        QVERIFY2(qAbs(outcome.endpointAt * 1000 / kBytesPerSecond - timeoutMs) <= 40,
                 qPrintable(QString::number(outcome.endpointAt * 1000 / kBytesPerSecond)));
    }
}

void tst_KestrinMsc::languageModelSource()
{
    // The general model loads and decodes; it is no match for the grammar
    // on synthetic speech, so only the shape of the outcome is checked.
    m_engine->logout();
    QCOMPARE(m_engine->login(nullptr, nullptr, login("language_model = " + QByteArray(kLanguageModel)).constData()), 0);
    const QByteArray pcm = m_audio.speech(QStringLiteral("yes"), 0.5, 2.0);
    const Outcome outcome = recognise(pcm, 800, 6400);
    QCOMPARE(outcome.error, 0);
    QVERIFY(outcome.endpointAt > 0);
    QVERIFY(!outcome.text.isEmpty());
    m_engine->logout();
}

// binFolder() needs the QCoreApplication that this macro creates; no display is required.
QTEST_GUILESS_MAIN(tst_KestrinMsc)
#include "tst_kestrinmsc.moc"
