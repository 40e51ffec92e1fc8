// Speech and audio in the running host: real speech from espeak-ng through
// ALSA, the capture, our speech library and the service, back to the scripts
// through sendMscResult; and the voice recorder and the probes as the scripts
// use them.

#include "HostRunner.h"
#include "TestAudio.h"

#include <QFile>
#include <QtTest>

namespace {

QStringList words(const QString &text)
{
    return text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Word error rate: word-level edit distance over the reference length.
double wordErrorRate(const QString &reference, const QString &hypothesis)
{
    const QStringList ref = words(reference);
    const QStringList hyp = words(hypothesis);
    QVector<int> previous(hyp.size() + 1);
    for (int j = 0; j <= hyp.size(); ++j)
        previous[j] = j;
    for (int i = 1; i <= ref.size(); ++i) {
        QVector<int> current(hyp.size() + 1);
        current[0] = i;
        for (int j = 1; j <= hyp.size(); ++j) {
            const int substitution = previous[j - 1] + (ref.at(i - 1) == hyp.at(j - 1) ? 0 : 1);
            current[j] = qMin(substitution, qMin(previous[j] + 1, current[j - 1] + 1));
        }
        previous = current;
    }
    return ref.isEmpty() ? 0.0 : double(previous[hyp.size()]) / ref.size();
}

void useAudio(HostRunner &host, const TestAudio &audio, const QString &alsaConfig)
{
    for (const auto &variable : audio.environment(alsaConfig))
        host.setEnvironment(variable.first, variable.second);
}

// Reports every speech signal of the bridge; leaves after the final result.
const char kSpeechCase[] = R"(
import QtQuick 2.15
Item {
    property var root
    // The script stops listening once this file exists ("" for never).
    property string stopFlag: "%1"
    Timer {
        interval: 50; repeat: true; running: stopFlag !== ""
        onTriggered: if (ztutil.fileExists(stopFlag)) { stop(); ztutil.stopMsc() }
    }
    Connections {
        target: ztutil
        function onSendMscResult(result, is_last) {
            root.report("result", { "text": result, "last": is_last })
            if (is_last === 1)
                leave.start()
        }
        function onSendMscError(error) { root.report("error", error) }
        function onSendMscInitFailed() { root.report("initFailed", null) }
    }
    Timer { id: leave; interval: 600; onTriggered: root.done(0) }
    Component.onCompleted: ztutil.startMsc(%2)
}
)";

} // namespace

class tst_SpeechHost : public QObject
{
    Q_OBJECT

private slots:
    void spokenSentenceEndsBySilence();
    void stopMscFinishesTheSentence();
    void lateAnswerOverRoomNoise_data();
    void lateAnswerOverRoomNoise();
    void missingSpeechLibrary();
    void recorderAndProbes();
};

void tst_SpeechHost::spokenSentenceEndsBySilence()
{
    const QString sentence = QStringLiteral("seven plus five equals twelve");
    TestAudio audio;
    // The file plugin hands out the file at once; past its end the samples
    // are undefined, so the silence that ends the speech is in the file.
    const QByteArray pcm = audio.speech(sentence, 0.5, 12.0);
    QVERIFY2(!pcm.isEmpty(), qPrintable(audio.lastError()));

    HostRunner host;
    host.installTestUi();
    useAudio(host, audio, audio.alsaFileConfig(audio.writeFile(QStringLiteral("sentence.raw"), pcm)));
    host.setCase(QByteArray(kSpeechCase).replace("%1", "").replace("%2", "800"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(90000), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);

    const QList<QJsonObject> results = host.events(QStringLiteral("result"));
    QVERIFY2(!results.isEmpty(), host.standardError().constData());
    QVERIFY(host.events(QStringLiteral("error")).isEmpty());
    QVERIFY(host.events(QStringLiteral("initFailed")).isEmpty());
    const QJsonObject last = results.constLast().value(QStringLiteral("data")).toObject();
    QCOMPARE(last.value(QStringLiteral("last")).toInt(), 1);
    const QString text = last.value(QStringLiteral("text")).toString();
    // Each result carries everything recognised so far.
    for (int i = 1; i < results.size(); ++i) {
        const QString earlier = results.at(i - 1).value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString();
        QVERIFY(results.at(i).value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString().startsWith(earlier));
    }
    const double wer = wordErrorRate(sentence, text);
    qInfo("spoken \"%s\", recognised \"%s\": word error rate %.2f over %d results", qPrintable(sentence),
          qPrintable(text), wer, int(results.size()));
    QVERIFY2(wer <= 0.2, qPrintable(text));

    // The session ended by itself after the silence, once, and the log has
    // the relays' lines.
    const QByteArray log = host.standardError();
    QCOMPARE(log.count("Speaking done"), 1);
    QVERIFY(log.contains("startMscRecogenizer--sendResult:" + text.toUtf8()));
    QVERIFY(log.contains("Start Listening..."));
}

void tst_SpeechHost::stopMscFinishesTheSentence()
{
    // Audio at the pace of real time through PulseAudio: the script stops
    // listening once the sentence has been played, long before the silence
    // would end it, and still receives what was said, marked last.
    TestAudio audio;
    const QByteArray pcm = audio.speech(QStringLiteral("three hundred and sixty five"), 0.3, 0.5);
    QVERIFY2(!pcm.isEmpty(), qPrintable(audio.lastError()));
    QVERIFY2(audio.startPulse(), qPrintable(audio.lastError()));
    QVERIFY2(audio.play(), qPrintable(audio.lastError()));

    HostRunner host;
    host.installTestUi();
    useAudio(host, audio, audio.alsaPulseConfig());
    const QString stopFlag = audio.folder() + QStringLiteral("/stop");
    host.setCase(QByteArray(kSpeechCase).replace("%1", QFile::encodeName(stopFlag)).replace("%2", "10000"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("loaded")), host.standardError().constData());
    QVERIFY(host.waitForStandardError("Start Listening..."));
    QVERIFY2(audio.play(audio.writeFile(QStringLiteral("hundreds.raw"), pcm)), qPrintable(audio.lastError()));
    QVERIFY2(audio.waitForPlayback(30000), qPrintable(audio.lastError()));
    HostRunner::writeFile(stopFlag, QByteArray());
    QVERIFY2(host.waitForExit(60000), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);

    const QList<QJsonObject> results = host.events(QStringLiteral("result"));
    QVERIFY2(!results.isEmpty(), host.standardError().constData());
    const QJsonObject last = results.constLast().value(QStringLiteral("data")).toObject();
    QCOMPARE(last.value(QStringLiteral("last")).toInt(), 1);
    QVERIFY(last.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("three")));
    QVERIFY(host.events(QStringLiteral("error")).isEmpty());
    // Ended by the script, not by silence.
    QVERIFY(!host.standardError().contains("Speaking done"));
}

void tst_SpeechHost::lateAnswerOverRoomNoise_data()
{
    QTest::addColumn<int>("vadEos");
    QTest::newRow("800") << 800;
    QTest::newRow("2000") << 2000;
}

void tst_SpeechHost::lateAnswerOverRoomNoise()
{
    // A room's noise floor (-60 dBFS) through a sound-server source that is
    // no monitor, from the moment listening starts, and the answer 3 s
    // later: the session waits for it and ends after it with the answer.
    QFETCH(int, vadEos);
    TestAudio audio;
    const QByteArray answer = audio.speech(QStringLiteral("the answer is forty two"), 0.0, 0.0);
    QVERIFY2(!answer.isEmpty(), qPrintable(audio.lastError()));
    const QByteArray pcm = TestAudio::mixed(TestAudio::roomNoise(9.0, -60), answer, 3.0);
    if (!audio.startPulse() || !audio.play())
        QSKIP(qPrintable(QStringLiteral("no PulseAudio server for the test: %1").arg(audio.lastError())));

    HostRunner host;
    host.installTestUi();
    useAudio(host, audio, audio.alsaPulseConfig());
    host.setCase(QByteArray(kSpeechCase).replace("%1", "").replace("%2", QByteArray::number(vadEos)));
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("loaded")), host.standardError().constData());
    QVERIFY(host.waitForStandardError("Start Listening..."));
    QVERIFY2(audio.play(audio.writeFile(QStringLiteral("late.raw"), pcm)), qPrintable(audio.lastError()));
    QVERIFY2(host.waitForExit(60000), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);

    const QList<QJsonObject> results = host.events(QStringLiteral("result"));
    QVERIFY2(!results.isEmpty(), host.standardError().constData());
    int last = 0;
    for (const QJsonObject &result : results)
        last += result.value(QStringLiteral("data")).toObject().value(QStringLiteral("last")).toInt();
    QCOMPARE(last, 1);
    QCOMPARE(results.constLast().value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("the answer is forty two"));
    QVERIFY(host.events(QStringLiteral("error")).isEmpty());
    QCOMPARE(host.standardError().count("Speaking done"), 1);
}

void tst_SpeechHost::missingSpeechLibrary()
{
    TestAudio audio;
    HostRunner host;
    host.installTestUi();
    useAudio(host, audio, audio.alsaWithoutDevices());
    host.setSetting(QStringLiteral("speech/library"), audio.folder() + QStringLiteral("/libmissing.so"));
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Connections {
        target: ztutil
        function onSendMscError(error) { root.report("error", error) }
        function onSendMscInitFailed() { root.report("initFailed", null); Qt.callLater(root.done, 0) }
    }
    Component.onCompleted: { ztutil.startMsc(800); ztutil.stopMsc(); }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    // The login runs while the UI loads, so its failure reaches the loaded
    // UI, once, as well as the log; the requests made before it do nothing.
    QVERIFY(host.standardError().contains("speech library not loaded"));
    QVERIFY(host.standardError().contains("startMscRecogenizer--initFailed:"));
    QCOMPARE(host.events(QStringLiteral("initFailed")).size(), 1);
    QVERIFY(host.events(QStringLiteral("error")).isEmpty());
}

void tst_SpeechHost::recorderAndProbes()
{
    TestAudio audio;
    QVERIFY2(audio.startPulse(), qPrintable(audio.lastError()));
    QVERIFY2(audio.play(), qPrintable(audio.lastError()));
    HostRunner host;
    host.installTestUi();
    useAudio(host, audio, audio.alsaPulseConfig());
    const QString clip = host.home() + QStringLiteral("/clips/answer.3gp");
    host.setCase(QByteArray(R"(
import QtQuick 2.15
Item {
    property var root
    Connections {
        target: ztutil
        function onUiTip(str) { root.report("uiTip", str) }
    }
    Connections {
        target: MyAudioRecorder
        function onRecorderError(strErr) { root.report("recorderError", strErr) }
        function onDurationChanged(duration) {
            if (duration >= 400 && MyAudioRecorder.success()) {
                MyAudioRecorder.stop()
                root.report("recorded", { "file": MyAudioRecorder.file, "duration": MyAudioRecorder.duration })
                leave.start()
            }
        }
    }
    Timer { id: leave; interval: 1000; onTriggered: root.done(0) }
    Component.onCompleted: {
        root.report("checks", { "camera": ztutil.checkCameraPermission(),
                                "microphone": ztutil.checkMicrophonePermission() })
        ztutil.requestCameraPermission()
        ztutil.requestMicrophonePermission()
        MyAudioRecorder.record("")
        MyAudioRecorder.record("%1")
    }
}
)").replace("%1", clip.toUtf8()));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(60000), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);

    const QJsonObject checks = host.lastEvent(QStringLiteral("checks")).value(QStringLiteral("data")).toObject();
    QCOMPARE(checks.value(QStringLiteral("camera")).toInt(), 1);
    QCOMPARE(checks.value(QStringLiteral("microphone")).toInt(), 1);
    // No camera on this machine; the microphone works, so it says nothing.
    const QList<QJsonObject> tips = host.events(QStringLiteral("uiTip"));
    QCOMPARE(tips.size(), 1);
    QCOMPARE(tips.at(0).value(QStringLiteral("data")).toString(), QStringLiteral("未找到摄像头设备"));
    QVERIFY(QFile::exists(host.tempFolder() + QStringLiteral("/temp_audio_test.wav")));

    const QList<QJsonObject> errors = host.events(QStringLiteral("recorderError"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).value(QStringLiteral("data")).toString(), QStringLiteral("file name is empty"));
    const QJsonObject recorded = host.lastEvent(QStringLiteral("recorded")).value(QStringLiteral("data")).toObject();
    QCOMPARE(recorded.value(QStringLiteral("file")).toString(), clip);
    QVERIFY(recorded.value(QStringLiteral("duration")).toInt() >= 400);
    QFile file(clip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // AAC in 3GP: an "ftyp" box with a 3GP brand.
    QCOMPARE(file.read(11).mid(4), QByteArray("ftyp3gp"));
}

QTEST_GUILESS_MAIN(tst_SpeechHost)
#include "tst_speechhost.moc"
