/*
 * Checks how a speech session drives the speech library, with a scripted engine in the library's
 * place. A test first queues the answers to writes and fetches in script(), then sets up a session
 * with the engine's function table and the handlers of a Reports object. Audio comes either from
 * speechFeedAudio, where the outcome can be checked on return, or from an ALSA file through the
 * capture, where the session works on another thread and the test has to poll. The test then
 * compares what the handlers collected with the engine's call log. The engine is one shared
 * instance, so its script and log are cleared before each test.
 */
#include "ScriptedEngine.h"
#include "TestAudio.h"
#include "services/speech/SpeechSession.h"

#include <QtTest>

#include <mutex>

using namespace speech;

namespace {

// What the session reports through its handlers, from whichever thread.
struct Reports
{
    // One call of resultReady. The text is copied into the QByteArray, so the library's buffer
    // need not outlive the call.
    struct Piece
    {
        QByteArray text;
        bool isLast;
    };

    // Guards the lists and the counter, which the capture's thread may change while the test reads
    // them. It is mutable so that the const readers can take it.
    mutable std::mutex lock;
    QList<Piece> pieces;
    int started = 0;
    // Reasons passed to listeningEnded: 0 after a normal end of speech, otherwise the error code.
    // It stays empty when the owner ends the listening through speechEndListening.
    QList<int> ended;

    // The lambdas capture nothing and find their object through the context pointer. The session
    // therefore holds a raw pointer to this object, which must outlive it; the tests declare
    // Reports before SpeechSession, so the session is destroyed first.
    SpeechHandlers handlers()
    {
        SpeechHandlers h;
        h.context = this;
        h.resultReady = [](const char *text, bool isLast, void *context) {
            auto *self = static_cast<Reports *>(context);
            std::lock_guard<std::mutex> locker(self->lock);
            self->pieces.append({QByteArray(text), isLast});
        };
        h.listeningStarted = [](void *context) {
            auto *self = static_cast<Reports *>(context);
            std::lock_guard<std::mutex> locker(self->lock);
            ++self->started;
        };
        h.listeningEnded = [](int reason, void *context) {
            auto *self = static_cast<Reports *>(context);
            std::lock_guard<std::mutex> locker(self->lock);
            self->ended.append(reason);
        };
        return h;
    }

    // Joins everything into one line for comparing: pieces "ab" and "ef" (last), then reason 0,
    // give "ab ef/last ended(0)". The ends are listed after all the pieces, whatever order the
    // calls came in.
    QString summary() const
    {
        std::lock_guard<std::mutex> locker(lock);
        QStringList parts;
        for (const Piece &piece : pieces)
            parts << QString::fromLatin1(piece.text) + (piece.isLast ? QStringLiteral("/last") : QString());
        for (int reason : ended)
            parts << QStringLiteral("ended(%1)").arg(reason);
        return parts.join(QLatin1Char(' '));
    }

    // Returns a copy made under the lock, so a polling test can compare it while the capture's
    // thread goes on reporting.
    QList<int> endedReasons() const
    {
        std::lock_guard<std::mutex> locker(lock);
        return ended;
    }
};

// A source other than the microphone: set-up opens no capture, and the test hands over the audio
// itself with speechFeedAudio.
constexpr std::int32_t kFedByCaller = 1;

ScriptedEngine &script()
{
    return ScriptedEngine::instance();
}

// A fetch that succeeds. With recognition 2 the session goes on fetching; with 5 the result is
// complete, and the text that came with it is marked last.
ScriptedEngine::Fetch piece(const char *text, int recognition = 2)
{
    return ScriptedEngine::Fetch{QByteArray(text), recognition, 0};
}

} // namespace

// Test data columns need a metatype. Declaring it for Fetch makes QList<Fetch> usable as a column
// too; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ScriptedEngine::Fetch)

class tst_SpeechSession : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so no queued answer or logged
    // call carries over.
    void init();
    void readSampleRate_data();
    void readSampleRate();
    void setUpNeedsAMicrophoneOnlyForTheMicrophone();
    void setUpOpensTheCaptureAtTheParameterRate_data();
    void setUpOpensTheCaptureAtTheParameterRate();
    void beginTwiceIsRefused();
    void beginRefusedByTheLibrary();
    void endWhenNotListening();
    void endOfSpeechDeliversTheRest_data();
    void endOfSpeechDeliversTheRest();
    void fetchErrorWhileDrainingAborts();
    void completeWithoutEndOfSpeechKeepsListening();
    void endListeningDrainsAndCloses();
    void failedClosingWrite();
    void writeErrorAborts();
    void microphoneAudioReachesTheLibrary();
    void microphoneEndOfSpeechStopsTheCapture();
    void beginWhileTheEndOfSpeechDrains();

private:
    // Shared by all the tests. Each test that opens the microphone first applies its own ALSA
    // configuration to the process, because the capture is opened during set-up.
    TestAudio m_audio;
};

void tst_SpeechSession::init()
{
    script().reset();
}

void tst_SpeechSession::readSampleRate_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint32>("rate");

    QTest::newRow("blank-after-equals") << QByteArray("sub = iat, sample_rate = 8000, ptt = 0") << 8000u;
    QTest::newRow("no-blank-after-equals") << QByteArray("sub = iat, sample_rate=8000, ptt = 0") << 8000u;
    QTest::newRow("several-blanks") << QByteArray("sample_rate =   22050") << 22050u;
    // A value that is present but not a number sets the rate to 0. A missing key, equals sign or
    // value leaves the default of 16000 alone.
    QTest::newRow("not-a-number") << QByteArray("sample_rate = fast") << 0u;
    QTest::newRow("no-key") << QByteArray("sub = iat, ptt = 0") << 16000u;
    QTest::newRow("no-equals") << QByteArray("sample_rate 8000") << 16000u;
    QTest::newRow("nothing-after-equals") << QByteArray("sample_rate = ") << 16000u;
}

void tst_SpeechSession::readSampleRate()
{
    QFETCH(QByteArray, text);
    QFETCH(quint32, rate);
    platform::AudioFormat format = micDefaultFormat();
    speechReadSampleRate(text.constData(), &format);
    QCOMPARE(format.samplesPerSec, rate);
    // The byte rate has to follow the sample rate, at two bytes a sample: 8000 gives 16000.
    QCOMPARE(format.avgBytesPerSec, rate * 2);
}

void tst_SpeechSession::setUpNeedsAMicrophoneOnlyForTheMicrophone()
{
    m_audio.applyToProcess(m_audio.alsaWithoutDevices());
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kSpeechSourceMicrophone, kWaveMapper,
                         reports.handlers()),
             int(SpeechNoInputDevice));
    QVERIFY(!session.capture);
    // The failed set-up leaves the session reusable: the same object is set up again here with
    // another source, and then listens without any device.
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()),
             0);
    QVERIFY(!session.capture);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QCOMPARE(reports.started, 1);
    QCOMPARE(speechEndListening(&session), 0);
    speechTearDown(&session);
}

void tst_SpeechSession::setUpOpensTheCaptureAtTheParameterRate_data()
{
    QTest::addColumn<QByteArray>("parameters");
    QTest::addColumn<int>("result");
    QTest::addColumn<quint32>("bufferBytes");

    // A buffer holds a fifth of a second: 16000 samples of 2 bytes are 32000 bytes a second, so
    // 6400 a buffer; at 8000 it is 3200.
    QTest::newRow("default") << QByteArray() << 0 << 6400u;
    QTest::newRow("8000") << QByteArray("sub = iat, sample_rate = 8000") << 0 << 3200u;
    // A rate that reads as 0 is refused by the device.
    QTest::newRow("not-a-number") << QByteArray("sub = iat, sample_rate = x") << int(SpeechCaptureFailed) << 0u;
}

void tst_SpeechSession::setUpOpensTheCaptureAtTheParameterRate()
{
    QFETCH(QByteArray, parameters);
    QFETCH(int, result);
    QFETCH(quint32, bufferBytes);
    m_audio.applyToProcess(m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("s.raw"), TestAudio::silence(2))));

    Reports reports;
    SpeechSession session;
    // constData() of a null QByteArray points to an empty string, not to null, so the default row
    // has to pass nullptr explicitly.
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), parameters.isNull() ? nullptr : parameters.constData(),
                         kSpeechSourceMicrophone, kWaveMapper, reports.handlers()),
             result);
    // A failed set-up also clears the handlers, so the session keeps no pointer to the owner's
    // context.
    if (result != 0) {
        QVERIFY(!session.capture);
        QVERIFY(!session.handlers.resultReady);
        QVERIFY(!session.handlers.listeningEnded);
        return;
    }
    QVERIFY(session.capture);
    QCOMPARE(session.capture->buffers[0].bufferLength, bufferBytes);
    speechTearDown(&session);
    QVERIFY(!session.capture);
}

// The refused second start must leave the running session as it was: same handle, one begin in the
// library, one start reported, and audio still accepted.
void tst_SpeechSession::beginTwiceIsRefused()
{
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "vad_eos=1000"), 0);
    const char *handle = session.sessionHandle.load();
    QVERIFY(handle);
    QCOMPARE(speechBeginListening(&session, "vad_eos=1000"), int(SpeechAlreadyListening));
    QCOMPARE(session.sessionHandle.load(), handle);
    QCOMPARE(session.listening.load(), 1);
    QCOMPARE(reports.started, 1);
    QCOMPARE(script().count(QStringLiteral("begin:")), 1);
    QCOMPARE(speechFeedAudio(&session, "\1\2\3\4", 4), 0);
    QCOMPARE(script().audio(), QByteArray("\1\2\3\4"));
    QCOMPARE(speechEndListening(&session), 0);
}

// The library's own error code comes back unchanged, no start is reported, and ending afterwards
// is a harmless 0.
void tst_SpeechSession::beginRefusedByTheLibrary()
{
    script().beginError = 10132;
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 10132);
    QCOMPARE(session.listening.load(), 0);
    QCOMPARE(reports.started, 0);
    QCOMPARE(speechEndListening(&session), 0);
}

// Ending an idle session succeeds without calling the library or a handler. The empty log also
// shows that set-up alone makes no logged call.
void tst_SpeechSession::endWhenNotListening()
{
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechEndListening(&session), 0);
    QCOMPARE(reports.summary(), QString());
    QVERIFY(script().calls().isEmpty());
}

void tst_SpeechSession::endOfSpeechDeliversTheRest_data()
{
    QTest::addColumn<QList<ScriptedEngine::Fetch>>("drain");
    QTest::addColumn<QString>("expected");

    QTest::newRow("last-piece-with-complete")
        << QList<ScriptedEngine::Fetch>{piece("cd"), piece("ef", 5)} << QStringLiteral("ab cd ef/last ended(0)");
    // When the fetch that reports completion brings no text, no piece is last.
    QTest::newRow("complete-without-text")
        << QList<ScriptedEngine::Fetch>{piece("cd"), ScriptedEngine::Fetch{QByteArray(), 5, 0}}
        << QStringLiteral("ab cd ended(0)");
}

void tst_SpeechSession::endOfSpeechDeliversTheRest()
{
    QFETCH(QList<ScriptedEngine::Fetch>, drain);
    QFETCH(QString, expected);
    // A Write holds the error, the end-of-speech state and the recognition state. The second one
    // reports end of speech (3), which starts the drain although its recognition state is 0.
    script().writes = {ScriptedEngine::Write{0, 1, 0}, ScriptedEngine::Write{0, 3, 0}};
    script().fetches = QList<ScriptedEngine::Fetch>{piece("ab")} + drain;

    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QCOMPARE(speechFeedAudio(&session, "aa", 2), 0);
    QCOMPARE(speechFeedAudio(&session, "bb", 2), 0);

    // The drain runs inside the speechFeedAudio call that met the end of speech, so everything has
    // been reported by now and no polling is needed.
    QCOMPARE(reports.summary(), expected);
    QCOMPARE(session.listening.load(), 0);
    QVERIFY(!session.sessionHandle.load());
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:VAD Normal"));
    QCOMPARE(script().count(QStringLiteral("write:1:")), 1);
    QCOMPARE(script().count(QStringLiteral("write:2:")), 1);

    // The session has already closed itself. Ending it again must neither call the library nor
    // report a second end.
    const QStringList before = script().calls();
    QCOMPARE(speechEndListening(&session), 0);
    QCOMPARE(script().calls(), before);
    QCOMPARE(reports.endedReasons(), QList<int>{0});
}

void tst_SpeechSession::fetchErrorWhileDrainingAborts()
{
    script().writes = {ScriptedEngine::Write{0, 3, 0}};
    script().fetches = {piece("ab"), ScriptedEngine::Fetch{QByteArray(), 2, 10114}, piece("never")};

    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // Returns 0 because the write itself succeeded; the failure of the second fetch is reported
    // through listeningEnded. The third fetch is never made.
    QCOMPARE(speechFeedAudio(&session, "aa", 2), 0);

    QCOMPARE(reports.summary(), QStringLiteral("ab ended(10114)"));
    QCOMPARE(script().count(QStringLiteral("fetch")), 2);
    QCOMPARE(script().count(QStringLiteral("end:")), 1);
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:err"));
    QCOMPARE(session.listening.load(), 0);
}

void tst_SpeechSession::completeWithoutEndOfSpeechKeepsListening()
{
    // Recognition is complete (5) but the speech has not ended (state 1). Only the latter closes
    // the session, so the next block must still be accepted.
    script().writes = {ScriptedEngine::Write{0, 1, 5}};
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QCOMPARE(speechFeedAudio(&session, "aa", 2), 0);
    QCOMPARE(session.listening.load(), 1);
    QCOMPARE(speechFeedAudio(&session, "bb", 2), 0);
    QCOMPARE(script().audio(), QByteArray("aabb"));
    QCOMPARE(speechEndListening(&session), 0);
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:normal"));
    // The owner asked for this end, so listeningEnded is not called.
    QVERIFY(reports.endedReasons().isEmpty());
}

void tst_SpeechSession::endListeningDrainsAndCloses()
{
    script().closingWrite = ScriptedEngine::Write{0, 1, 2};
    script().fetches = {piece("one"), piece(" two", 2), piece(" three", 5)};
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QCOMPARE(speechFeedAudio(&session, "aa", 2), 0);

    // Three fetches have two waits between them, about 200 ms; the limit of 180 leaves room for
    // timer inaccuracy.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(speechEndListening(&session), 0);
    // The fetches are 100 ms apart.
    QVERIFY(timer.elapsed() >= 180);
    // The double blanks are right: " two" brings its own blank and summary() adds another between
    // pieces.
    QCOMPARE(reports.summary(), QStringLiteral("one  two  three/last"));
    // Entries read write:phase:bytes. The closing write has phase 4 and no audio, and must come
    // before the fetches, which in turn must finish before the session is ended.
    QCOMPARE(script().calls(), (QStringList{QStringLiteral("begin:sub = iat"), QStringLiteral("write:1:2"),
                                            QStringLiteral("write:4:0"), QStringLiteral("fetch"),
                                            QStringLiteral("fetch"), QStringLiteral("fetch"),
                                            QStringLiteral("end:normal")}));
    QCOMPARE(session.listening.load(), 0);
}

// A failed closing write is returned to the caller and not reported through listeningEnded. The
// library session is still closed and its handle cleared, which is what lets a new one begin.
void tst_SpeechSession::failedClosingWrite()
{
    script().closingWrite = ScriptedEngine::Write{10165, 1, 2};
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QCOMPARE(speechEndListening(&session), 10165);
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:write err"));
    QVERIFY(reports.endedReasons().isEmpty());
    QVERIFY(!session.sessionHandle.load());
    // Listening can begin again.
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
}

void tst_SpeechSession::writeErrorAborts()
{
    script().writes = {ScriptedEngine::Write{10200, 1, 2}};
    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kFedByCaller, kWaveMapper, reports.handlers()), 0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // Unlike a failed fetch in the drain, a failed write is both returned here and reported
    // through listeningEnded.
    QCOMPARE(speechFeedAudio(&session, "aa", 2), 10200);
    QCOMPARE(reports.endedReasons(), QList<int>{10200});
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:err"));
    QCOMPARE(session.listening.load(), 0);
}

void tst_SpeechSession::microphoneAudioReachesTheLibrary()
{
    QByteArray samples;
    // Three seconds of 16-bit samples at 16000 Hz, 96000 bytes. Steps of 13 modulo 256 make
    // neighbouring bytes differ (0, 13, 26), so a lost byte shows in the comparison.
    for (int i = 0; i < 16000 * 2 * 3; ++i)
        samples.append(static_cast<char>((i * 13) & 0xff));
    m_audio.applyToProcess(m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("mic.raw"), samples)));

    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kSpeechSourceMicrophone, kWaveMapper,
                         reports.handlers()),
             0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // The blocks arrive on the capture's thread, so the test polls until four of them, 25600
    // bytes, have been written.
    QTRY_VERIFY(script().audio().size() >= 4 * 6400);
    QCOMPARE(speechEndListening(&session), 0);
    // Checked without polling: speechEndListening has stopped the capture by the time it returns.
    QVERIFY(micCaptureIsIdle(session.capture));

    // Every block the capture delivered went to the library, in order, the
    // first with phase 1, then 2, then the closing write.
    const QByteArray written = script().audio();
    // Only the four awaited blocks are compared, since the capture may have delivered more before
    // it was stopped.
    QCOMPARE(written.left(4 * 6400), samples.left(4 * 6400));
    const QStringList calls = script().calls();
    QCOMPARE(calls.at(1), QStringLiteral("write:1:6400"));
    QCOMPARE(calls.at(2), QStringLiteral("write:2:6400"));
    QCOMPARE(calls.filter(QStringLiteral("write:1:")).size(), 1);
    QCOMPARE(calls.filter(QStringLiteral("write:4:")).size(), 1);
    QCOMPARE(calls.constLast(), QStringLiteral("end:normal"));

    // A second period starts afresh.
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // The log still holds the first period, so a second write with phase 1 shows that the phases
    // started over.
    QTRY_VERIFY(script().count(QStringLiteral("write:1:")) == 2);
    QCOMPARE(speechEndListening(&session), 0);
    speechTearDown(&session);
}

void tst_SpeechSession::microphoneEndOfSpeechStopsTheCapture()
{
    m_audio.applyToProcess(m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("eos.raw"), TestAudio::silence(20))));
    // The second write has a result ready (2), so "seven" is fetched while listening goes on; the
    // third ends the speech, and the drain fetches the rest.
    script().writes = {ScriptedEngine::Write{0, 1, 0}, ScriptedEngine::Write{0, 1, 2}, ScriptedEngine::Write{0, 3, 0}};
    script().fetches = {piece("seven"), piece(" plus five", 5)};

    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kSpeechSourceMicrophone, kWaveMapper,
                         reports.handlers()),
             0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // The end is reported from the capture's thread. The capture may become idle only after that
    // report, so the next line polls for it separately.
    QTRY_COMPARE(reports.endedReasons(), QList<int>{0});
    QTRY_VERIFY(micCaptureIsIdle(session.capture));
    QCOMPARE(reports.summary(), QStringLiteral("seven  plus five/last ended(0)"));
    // Nothing was written after the block that ended the speech.
    QCOMPARE(script().count(QStringLiteral("write:")), 3);
    QCOMPARE(script().calls().constLast(), QStringLiteral("end:VAD Normal"));
    QCOMPARE(speechEndListening(&session), 0);
    QCOMPARE(script().count(QStringLiteral("write:")), 3);
    speechTearDown(&session);
}

void tst_SpeechSession::beginWhileTheEndOfSpeechDrains()
{
    // The owner starts again as soon as a piece of the drain after end of
    // speech reaches it; the capture's thread is still finishing the
    // session, and the new start waits for it instead of being refused.
    m_audio.applyToProcess(m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("again.raw"), TestAudio::silence(30))));
    script().writes = {ScriptedEngine::Write{0, 3, 0}};
    // Two more pieces follow the one the test waits for, which keeps the drain running when the
    // second start is made.
    script().fetches = {piece("one"), piece(" two"), piece(" three"), piece(" four", 5)};

    Reports reports;
    SpeechSession session;
    QCOMPARE(speechSetUp(&session, ScriptedEngine::table(), nullptr, kSpeechSourceMicrophone, kWaveMapper,
                         reports.handlers()),
             0);
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    QTRY_VERIFY(reports.summary().startsWith(QStringLiteral("one  two")));
    // Makes sure the first session is still draining; otherwise the start below would not have to
    // wait for anything.
    QVERIFY(reports.endedReasons().isEmpty());
    QCOMPARE(speechBeginListening(&session, "sub = iat"), 0);
    // Checked without polling: the second start returned only after the first session had reported
    // its end.
    QCOMPARE(reports.endedReasons(), QList<int>{0});
    QCOMPARE(script().count(QStringLiteral("begin:")), 2);
    QCOMPARE(session.listening.load(), 1);
    QCOMPARE(speechEndListening(&session), 0);
    speechTearDown(&session);
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(tst_SpeechSession)
#include "tst_speechsession.moc"
