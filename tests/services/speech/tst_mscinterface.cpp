/*
 * Tests the speech service from the caller's side, with ScriptedEngine in place of the speech
 * library. The service does its login and listening on a worker thread and reports by signals, so
 * a typical test writes the script, starts the service, lets QTRY_ macros run the event loop until
 * something arrives, and then checks the signals against the engine's record of calls. A plain
 * QCOMPARE right after a call marks what must already be true when that call returns. The sound
 * comes from a silent file, except in the tests that need a live PulseAudio server.
 */
#include "ScriptedEngine.h"
#include "TestAudio.h"
#include "services/speech/MscInterface.h"

#include <QDir>
#include <QtTest>

#include <ctime>

using namespace speech;

// Needed for the lists to serve as columns of the data-driven test.
Q_DECLARE_METATYPE(QList<ScriptedEngine::Write>)
Q_DECLARE_METATYPE(QList<ScriptedEngine::Fetch>)

namespace {

ScriptedEngine &script()
{
    return ScriptedEngine::instance();
}

ScriptedEngine::Fetch piece(const QByteArray &text, int recognition = 2)
{
    return ScriptedEngine::Fetch{text, recognition, 0};
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Receives the service's signals on the test's thread, as the bridge does.
class Collector : public QObject
{
public:
    // The collector lives on the test's thread and is the context of each connection, so signals
    // emitted by the worker are queued until the event loop runs. Its lists therefore need no
    // lock, and nothing from the worker shows up between two plain statements.
    explicit Collector(MscInterface *service)
    {
        connect(service, &MscInterface::sendResult, this,
                [this](const QString &text, int isLast) { results << qMakePair(text, isLast); });
        connect(service, &MscInterface::sendError, this, [this](const QString &error) { errors << error; });
        connect(service, &MscInterface::initFailed, this, [this] { ++initFailures; });
    }

    QList<QPair<QString, int>> results;
    QStringList errors;
    int initFailures = 0;
};

MscInterface::Config scriptedConfig()
{
    MscInterface::Config config;
    // The table makes the service call the script instead of a loaded library. The login text is
    // passed through unchanged and turns up in the record after "login:".
    config.engine = ScriptedEngine::table();
    config.loginParameters = "appid = 0a1b2c3d, work_dir = .";
    return config;
}

} // namespace

class tst_MscInterface : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void loginFailureArrivesQueued();
    void startDuringLoginWaitsForIt();
    void releaseDuringLoginDoesNotWait();
    void setUpFailureArrivesQueued();
    void startCarriesTheEndOfSpeechSilence();
    void resultsAccumulateWithinAPeriod();
    void resultBufferGrowsPastItsFirstBlock();
    void secondStartIsReportedAndTheWorkerGoesOn();
    void failedStartIsReportedAndTheWorkerGoesOn();
    void errorWhileListeningIsReported();
    void releaseEndsTheWorker();
    void everyPeriodEndsWithOneLastResult_data();
    void everyPeriodEndsWithOneLastResult();
    void microphoneRecordsOnlyWhileListening();
    void lostMicrophoneEndsThePeriod();
    void settingsBuildTheLoginText();

private:
    TestAudio m_audio;
    QString m_endless;
};

void tst_MscInterface::initTestCase()
{
    // The capture reads this file unpaced: far more audio than a test needs.
    m_endless = m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("silence.raw"), TestAudio::silence(120)));
}

void tst_MscInterface::init()
{
    // The script is cleared before a test creates its service, so no worker of that test can read
    // it half reset.
    script().reset();
    m_audio.applyToProcess(m_endless);
}

void tst_MscInterface::loginFailureArrivesQueued()
{
    script().loginResult = 10407;
    const int threads = threadCount();
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    // Registered before the login runs, since the worker prints the message by itself. QtTest
    // fails the test if it never comes. The inner quotes are those that qDebug puts round a
    // QString.
    QTest::ignoreMessage(QtDebugMsg, "\"MSPLogin failed , Error code:10407\"");
    // A start before initService() must be harmless: the record checked below holds the login and
    // no "begin:".
    service.setStartEvent(1000);
    QVERIFY(service.initService());
    // The login runs on the worker: its failure comes through the event
    // loop, and the worker ends without a session.
    QCOMPARE(collector.initFailures, 0);
    QTRY_COMPARE(collector.initFailures, 1);
    QCOMPARE(service.failureReason(), QStringLiteral("login failed, engine code 10407"));
    QTRY_VERIFY(threadCount() <= threads);
    service.setStartEvent(1000);
    service.setStopEvent();
    // The whole record is compared, so it also shows that a failed login is followed by no logout,
    // and that the start and stop after it reach no engine function.
    QCOMPARE(script().calls(), QStringList{QStringLiteral("login:appid = 0a1b2c3d, work_dir = .")});

    // A further call tries the login again.
    script().loginResult = 0;
    // Assigning loginResult is fine here because the first worker has ended. The new call logs in
    // again, which makes two "login:" entries.
    QVERIFY(service.initService());
    service.setStartEvent(1000);
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 1);
    service.releaseService();
    QCOMPARE(script().count(QStringLiteral("login:")), 2);
    // Retried, because the logout may come after releaseService() has returned.
    QTRY_COMPARE(script().calls().constLast(), QStringLiteral("logout"));
    QCOMPARE(collector.initFailures, 1);
}

void tst_MscInterface::startDuringLoginWaitsForIt()
{
    // Held before initService(), otherwise the worker could be past the login before the test
    // looks.
    script().holdLogin();
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    QTRY_COMPARE(script().count(QStringLiteral("login:")), 1);
    // The caller is not held up by the login; its start waits on the worker.
    service.setStartEvent(1500);
    // Certain rather than lucky: the login is still held, so the worker can't have reached a
    // session yet.
    QCOMPARE(script().count(QStringLiteral("begin:")), 0);
    script().releaseLogin();
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 1);
    QVERIFY(script().calls().filter(QStringLiteral("begin:")).constFirst().endsWith(QStringLiteral("vad_eos=1500")));
    service.setStopEvent();
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 1);
    QVERIFY(collector.errors.isEmpty());
    QCOMPARE(collector.initFailures, 0);
}

void tst_MscInterface::releaseDuringLoginDoesNotWait()
{
    script().holdLogin();
    {
        MscInterface service(scriptedConfig());
        QVERIFY(service.initService());
        QTRY_COMPARE(script().count(QStringLiteral("login:")), 1);
        service.setStartEvent(2000);
        // Returns while the login still runs; the worker logs out by itself
        // once the login returns, without opening a session.
        service.releaseService();
        // Still 0 although the release has returned, which shows that it didn't wait for the held
        // login.
        QCOMPARE(script().count(QStringLiteral("logout")), 0);
        script().releaseLogin();
        QTRY_COMPARE(script().count(QStringLiteral("logout")), 1);
        QCOMPARE(script().count(QStringLiteral("begin:")), 0);
    }
    // The destructor has run by now and must not log out a second time.
    QCOMPARE(script().count(QStringLiteral("logout")), 1);

    // Destroyed while the login runs: the destructor waits for the worker.
    script().reset();
    script().holdLogin();
    {
        MscInterface service(scriptedConfig());
        QVERIFY(service.initService());
        QTRY_COMPARE(script().count(QStringLiteral("login:")), 1);
        service.releaseService();
        // The login has to be let go inside this block. The destructor at its end waits for the
        // worker, which would otherwise wait for a release that never comes.
        script().releaseLogin();
    }
    // No retry is needed: once the destructor has returned, the worker has finished and the record
    // is complete.
    QCOMPARE(script().calls(),
             (QStringList{QStringLiteral("login:appid = 0a1b2c3d, work_dir = ."), QStringLiteral("logout")}));
}

void tst_MscInterface::setUpFailureArrivesQueued()
{
    // With no sound device the login succeeds but the set-up after it fails, so the reason names
    // the set-up and carries -1 instead of a login code.
    m_audio.applyToProcess(m_audio.alsaWithoutDevices());
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QTest::ignoreMessage(QtDebugMsg, "\"speech session set-up failed, code: -1\"");
    QVERIFY(service.initService());
    QCOMPARE(collector.initFailures, 0);
    QTRY_COMPARE(collector.initFailures, 1);
    QCOMPARE(service.failureReason(), QStringLiteral("speech session set-up failed, engine code -1"));
    // The worker stays without a session: asking for the service again says
    // so again instead of leaving the caller waiting.
    QVERIFY(service.initService());
    // Compared without running the event loop, so the second initFailed has to come from within
    // the call itself, unlike the first, which was queued by the worker.
    QCOMPARE(collector.initFailures, 2);
    service.setStartEvent(1000);
    service.releaseService();
    QTRY_COMPARE(script().calls().constLast(), QStringLiteral("logout"));
    QCOMPARE(script().count(QStringLiteral("begin:")), 0);
    // One login in all: after a failed set-up a new initService() only repeats the failure,
    // whereas after a failed login it logs in again.
    QCOMPARE(script().count(QStringLiteral("login:")), 1);
}

void tst_MscInterface::startCarriesTheEndOfSpeechSilence()
{
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(1500);
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 1);
    // The silence given to setStartEvent() is added to the fixed session text as its last entry,
    // so 1500 becomes "vad_eos=1500".
    QCOMPARE(script().calls().filter(QStringLiteral("begin:")).constFirst(),
             QStringLiteral("begin:sub = iat, domain = iat, language = zh_cn, accent = mandarin, sample_rate = 16000, "
                            "result_type = plain, ptt = 0, result_encoding = UNICODE,vad_eos=1500"));
    QCOMPARE(service.vadEosTime(), 1500);
    service.setStopEvent();
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 1);
    QVERIFY(collector.errors.isEmpty());
}

void tst_MscInterface::resultsAccumulateWithinAPeriod()
{
    // Recognition 0 on a write tells the service that a piece can be fetched, so two such writes
    // lead to two fetches. Later writes use laterWrites with recognition 2, and nothing more is
    // fetched until the stop.
    script().writes = {ScriptedEngine::Write{0, 1, 0}, ScriptedEngine::Write{0, 1, 0}};
    script().fetches = {piece("ab"), piece("cd")};
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    QTRY_COMPARE(collector.results.size(), 2);
    QCOMPARE(collector.results.at(0), qMakePair(QStringLiteral("ab"), 0));
    // Each signal carries the whole text so far, not the new piece: "ab", then "ab" + "cd".
    QCOMPARE(collector.results.at(1), qMakePair(QStringLiteral("abcd"), 0));
    service.setStopEvent();
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 1);
    // The library marked no piece last: the period still closes with one.
    QTRY_COMPARE(collector.results.size(), 3);
    QCOMPARE(collector.results.at(2), qMakePair(QStringLiteral("abcd"), 1));

    // A new listening period starts from empty text.
    script().writes = {ScriptedEngine::Write{0, 1, 0}};
    // The lists are replaced only after the first session has ended, when the worker no longer
    // reads them. Recognition 5 marks this piece as the last, so "ef" arrives once, with the flag
    // 1, and without the "abcd" of the period before.
    script().fetches = {piece("ef", 5)};
    service.setStartEvent(2000);
    QTRY_COMPARE(collector.results.size(), 4);
    QCOMPARE(collector.results.at(3), qMakePair(QStringLiteral("ef"), 1));
    service.releaseService();
}

void tst_MscInterface::resultBufferGrowsPastItsFirstBlock()
{
    // Together the pieces make 9000 characters. The second signal has to hold all of them, so
    // growing the buffer must keep the 5000 already stored.
    const QByteArray first(5000, 'x');
    const QByteArray second(4000, 'y');
    script().writes = {ScriptedEngine::Write{0, 1, 0}, ScriptedEngine::Write{0, 1, 0}};
    script().fetches = {piece(first), piece(second)};
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    QTRY_COMPARE(collector.results.size(), 2);
    QCOMPARE(collector.results.at(0).first, QString::fromLatin1(first));
    QCOMPARE(collector.results.at(1).first, QString::fromLatin1(first + second));
    service.releaseService();
}

void tst_MscInterface::secondStartIsReportedAndTheWorkerGoesOn()
{
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 1);
    service.setStartEvent(2000);
    // beginError is 0 here, so the -5 is the service's own refusal of a start while it listens,
    // not an answer from the engine.
    QTRY_COMPARE(collector.errors, QStringList{QStringLiteral("start listen failed,errorcode :-5")});

    // The worker still answers: the first session ends normally and a new
    // one begins.
    service.setStopEvent();
    // Counts run on within a test: the first session brings "end:normal" to 1 and the second to 2.
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 1);
    service.setStartEvent(2000);
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 2);
    service.setStopEvent();
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 2);
    QCOMPARE(collector.errors.size(), 1);
}

void tst_MscInterface::failedStartIsReportedAndTheWorkerGoesOn()
{
    script().beginError = 10132;
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    // The engine's code is passed on unchanged in the error text.
    QTRY_COMPARE(collector.errors, QStringList{QStringLiteral("start listen failed,errorcode :10132")});
    script().beginError = 0;
    service.setStartEvent(2000);
    // Phase 1 marks the first write of a session, so exactly one is expected; the writes that
    // follow it have phase 2.
    QTRY_VERIFY(script().count(QStringLiteral("write:1:")) == 1);
    service.setStopEvent();
    QTRY_COMPARE(script().count(QStringLiteral("end:normal")), 1);
}

void tst_MscInterface::errorWhileListeningIsReported()
{
    // The first write succeeds with nothing to fetch and the second fails with 10200, so the error
    // strikes in the middle of a session that was working.
    script().writes = {ScriptedEngine::Write{0, 1, 2}, ScriptedEngine::Write{10200, 1, 2}};
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    QTRY_COMPARE(collector.errors, QStringList{QStringLiteral("Recognizer error,reason :10200")});
    // A session that fails is ended with the hint "err", one that is stopped with "normal". Both
    // close it in the engine, so the next begin starts clean.
    QTRY_COMPARE(script().count(QStringLiteral("end:err")), 1);
    // A stop now finds nothing to end; the next start begins afresh.
    service.setStopEvent();
    service.setStartEvent(2000);
    QTRY_COMPARE(script().count(QStringLiteral("begin:")), 2);
    // Still the one error, so the stop without a session was not reported as a fault.
    QCOMPARE(collector.errors.size(), 1);
}

void tst_MscInterface::releaseEndsTheWorker()
{
    const int threads = threadCount();
    {
        MscInterface service(scriptedConfig());
        QVERIFY(service.initService());
        service.setStartEvent(2000);
        // Waits for more than two phase-2 writes, so that the release meets a session in full flow
        // and not one that is just starting.
        QTRY_VERIFY(script().count(QStringLiteral("write:2:")) > 2);
        service.releaseService();
        // The worker ended its session and closed the capture before the
        // release returned; then it logs out and ends.
        QCOMPARE(script().count(QStringLiteral("end:normal")), 1);
        QTRY_COMPARE(script().calls().constLast(), QStringLiteral("logout"));
        const QStringList calls = script().calls();
        // The engine must see the session end before the logout, with no call between the two.
        QCOMPARE(calls.at(calls.size() - 2), QStringLiteral("end:normal"));
        QTRY_VERIFY(threadCount() <= threads);
        // After a release, further calls must do nothing. The counts below would show a second
        // logout or a new session.
        service.setStartEvent(2000);
        service.setStopEvent();
        service.releaseService();
        QCOMPARE(script().count(QStringLiteral("logout")), 1);
        QCOMPARE(script().count(QStringLiteral("begin:")), 1);
    }
    // The destructor of a service that was released already adds no logout.
    QCOMPARE(script().count(QStringLiteral("logout")), 1);
}

void tst_MscInterface::everyPeriodEndsWithOneLastResult_data()
{
    using Writes = QList<ScriptedEngine::Write>;
    using Fetches = QList<ScriptedEngine::Fetch>;
    // Each write lists result, endpoint and recognition. {0, 3, 0} succeeds, reports the end of
    // speech and has a piece ready, so the service closes the period by itself and the row needs
    // no stop. {0, 1, 0} has a piece but no end, so its row sets stop.
    QTest::addColumn<Writes>("writes");
    QTest::addColumn<Fetches>("fetches");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QStringList>("errors");
    // End of speech with the library's last piece.
    QTest::newRow("end-of-speech") << Writes{{0, 3, 0}} << Fetches{piece("seven", 5)} << 0 << false
                                   << QStringLiteral("seven") << QStringList();
    // Stopped, and the library marked nothing last.
    QTest::newRow("stop-unmarked") << Writes{{0, 1, 0}} << Fetches{piece("six")} << 0 << true << QStringLiteral("six")
                                   << QStringList();
    // The library failed while listening: the error, then the period closes.
    QTest::newRow("library-error") << Writes{{0, 1, 2}, {10200, 1, 2}} << Fetches{} << 0 << false << QString()
                                   << QStringList{QStringLiteral("Recognizer error,reason :10200")};
    // An empty end, and why.
    QTest::newRow("nothing-heard") << Writes{{0, 3, 0}} << Fetches{piece("", 5)} << 1 << false << QString()
                                   << QStringList{QLatin1String(MscInterface::kNothingHeard)};
    // Differs from the row above only in the outcome, 2 instead of 1. With an empty final text it
    // is this value that selects the reason reported.
    QTest::newRow("not-an-answer") << Writes{{0, 3, 0}} << Fetches{piece("", 5)} << 2 << false << QString()
                                   << QStringList{QLatin1String(MscInterface::kNotAnAnswer)};
}

void tst_MscInterface::everyPeriodEndsWithOneLastResult()
{
    using Writes = QList<ScriptedEngine::Write>;
    using Fetches = QList<ScriptedEngine::Fetch>;
    // QFETCH uses its type as a single macro argument and names the variable after the column,
    // hence the aliases.
    QFETCH(Writes, writes);
    QFETCH(Fetches, fetches);
    QFETCH(int, outcome);
    QFETCH(bool, stop);
    QFETCH(QString, last);
    QFETCH(QStringList, errors);
    script().writes = writes;
    script().fetches = fetches;
    // Set before the service starts, because the worker asks for it when the period ends.
    script().outcome = outcome;
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(800);
    if (stop) {
        // The stop waits for the first partial result. Sent earlier, it could end the session
        // before "six" was fetched.
        QTRY_VERIFY(!collector.results.isEmpty());
        service.setStopEvent();
    }
    // Partial results carry 0, so this waits for the closing one. In the "stop-unmarked" row the
    // text "six" comes twice, first with 0 and then with 1.
    QTRY_VERIFY(!collector.results.isEmpty() && collector.results.constLast().second == 1);
    QCOMPARE(collector.results.constLast().first, last);
    // The reason (or the error) comes first, then the one closing result;
    // a later stop adds nothing.
    service.setStopEvent();
    // The prefix has no hint, so it covers "end:normal" and "end:err" alike: whichever way the
    // period closed, the engine session ended once.
    QTRY_COMPARE(script().count(QStringLiteral("end:")), 1);
    service.releaseService();
    // Delivers signals that are queued but not yet received, so that a second closing result would
    // be in the list before it is counted.
    QCoreApplication::sendPostedEvents();
    int lastCount = 0;
    for (const auto &result : collector.results)
        lastCount += result.second == 1 ? 1 : 0;
    QCOMPARE(lastCount, 1);
    // Compares the whole list, so a row without errors also proves that none was reported.
    QCOMPARE(collector.errors, errors);
}

// Streams of clients recording from the test's sound server, as pactl
// lists them (the server's own remapping of its monitor is one without a
// client).
int recordingStreams(const TestAudio &pulse)
{
    QProcess pactl;
    // Starts from the process's own environment, so that pactl is still found, and adds the
    // variables that lead it to the test's server.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &variable : pulse.environment())
        environment.insert(variable.first, variable.second);
    pactl.setProcessEnvironment(environment);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    // -1 equals neither the 0 nor the 1 that the callers expect, so a pactl that fails can't pass
    // for "nobody is recording".
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0)
        return -1;
    int streams = 0;
    for (const QString &line : QString::fromLocal8Bit(pactl.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList columns = line.split(QLatin1Char('\t'));
        // The third column names the client, and "-" means there is none. Asking for more than two
        // columns also drops the empty string that split() leaves after the last newline.
        if (columns.size() > 2 && columns.at(2) != QLatin1String("-"))
            ++streams;
    }
    return streams;
}

void tst_MscInterface::microphoneRecordsOnlyWhileListening()
{
    TestAudio pulse;
    if (!pulse.startPulse() || !pulse.play())
        QSKIP(qPrintable(QStringLiteral("no PulseAudio server for the test: %1").arg(pulse.lastError())));
    // Applied before the service is created, so that the worker opens its capture on this server
    // and not on the silent file.
    pulse.applyToProcess(pulse.alsaPulseConfig());
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    // Two periods, to show that the stream is opened again after it has been given up.
    for (int period = 0; period < 2; ++period) {
        service.setStartEvent(2000);
        // The script is not reset between the periods, so the number of writes to wait for goes
        // from 2 to 4.
        QTRY_VERIFY_WITH_TIMEOUT(script().count(QStringLiteral("write:2:")) >= 2 * (period + 1), 15000);
        // Checked while the session is still listening: the service must hold one recording
        // stream, neither none nor two.
        QCOMPARE(recordingStreams(pulse), 1);
        service.setStopEvent();
        QTRY_COMPARE(script().count(QStringLiteral("end:normal")), period + 1);
        // The stream is gone, not only paused.
        QTRY_COMPARE(recordingStreams(pulse), 0);
    }
    QVERIFY(collector.errors.isEmpty());
    service.releaseService();
    m_audio.applyToProcess(m_endless);
}

void tst_MscInterface::lostMicrophoneEndsThePeriod()
{
    // The sound server dies while listening: the capture backs off instead
    // of spinning, and after a few failures the period ends with the cause
    // and its one closing result.
    TestAudio pulse;
    if (!pulse.startPulse() || !pulse.play())
        QSKIP(qPrintable(QStringLiteral("no PulseAudio server for the test: %1").arg(pulse.lastError())));
    pulse.applyToProcess(pulse.alsaPulseConfig());
    MscInterface service(scriptedConfig());
    Collector collector(&service);
    QVERIFY(service.initService());
    service.setStartEvent(2000);
    // Sound must be flowing before the server is stopped, otherwise the test would meet a failed
    // open and not a lost device.
    QTRY_VERIFY_WITH_TIMEOUT(script().count(QStringLiteral("write:2:")) >= 2, 15000);
    timespec before{};
    // This clock adds up the processor time of all threads in the process, so a capture thread
    // that retries without pause shows up even while the test's thread waits.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    pulse.stopPulse();
    QTRY_VERIFY_WITH_TIMEOUT(!collector.errors.isEmpty(), 20000);
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // The service reports -7 for a lost microphone and adds the cause after "microphone: ". Only
    // the fixed part is compared, as the cause depends on the sound system.
    QVERIFY2(collector.errors.constFirst().startsWith(QStringLiteral("Recognizer error,reason :-7,microphone: ")),
             qPrintable(collector.errors.constFirst()));
    QTRY_VERIFY(!collector.results.isEmpty() && collector.results.constLast().second == 1);
    // The nanosecond difference may be negative and still comes out right: from 1.9 s to 2.1 s it
    // is 1 + (-0.8) = 0.2 s.
    const double cpuSeconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    QVERIFY2(cpuSeconds < 1.0, qPrintable(QString::number(cpuSeconds)));
    service.releaseService();
    m_audio.applyToProcess(m_endless);
}

void tst_MscInterface::settingsBuildTheLoginText()
{
    // Points the settings at a file that this test doesn't create, so the values come from the
    // variables below and the built-in defaults.
    qputenv("KESTRIN_SETTINGS", QFile::encodeName(m_audio.folder() + QStringLiteral("/none.ini")));
    qputenv("KESTRIN_SPEECH_APPID", "0a1b2c3d");
    qputenv("KESTRIN_SPEECH_GRAMMAR", "/opt/g,rammar.gram");
    MscInterface::Config config = MscInterface::configFromSettings();
    // Without a setting, the library is expected next to the program.
    QCOMPARE(config.libraryPath, QCoreApplication::applicationDirPath() + QStringLiteral("/libkestrinmsc.so"));
    // A value with a comma would split the list; it is left out.
    QCOMPARE(config.loginParameters,
             QByteArray("appid = 0a1b2c3d, work_dir = ., model = /usr/share/pocketsphinx/model/en-us/en-us, "
                        "dictionary = /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"));

    // Choosing "lm" adds a language_model entry to the login text. The noise and mean entries
    // appear only when they are set, which is why the first text had neither.
    qputenv("KESTRIN_SPEECH_LANGUAGESOURCE", "lm");
    qputenv("KESTRIN_SPEECH_LIBRARY", "/opt/speech/libother.so");
    qputenv("KESTRIN_SPEECH_NOISESUPPRESSION", "high");
    qputenv("KESTRIN_SPEECH_CARRYMEAN", "off");
    config = MscInterface::configFromSettings();
    QCOMPARE(config.libraryPath, QStringLiteral("/opt/speech/libother.so"));
    // Only the end is compared, which also fixes the order in which the optional entries are
    // added.
    QVERIFY(config.loginParameters.endsWith(", language_model = /usr/share/pocketsphinx/model/en-us/en-us.lm.bin"
                                            ", noise_suppression = high, carry_mean = off"));
    // The environment belongs to the whole process, so the variables are removed again to keep
    // them from reaching code that runs later.
    for (const char *name : {"KESTRIN_SETTINGS", "KESTRIN_SPEECH_APPID", "KESTRIN_SPEECH_GRAMMAR",
                             "KESTRIN_SPEECH_LANGUAGESOURCE", "KESTRIN_SPEECH_LIBRARY",
                             "KESTRIN_SPEECH_NOISESUPPRESSION", "KESTRIN_SPEECH_CARRYMEAN"})
        qunsetenv(name);
}

QTEST_GUILESS_MAIN(tst_MscInterface)
#include "tst_mscinterface.moc"
