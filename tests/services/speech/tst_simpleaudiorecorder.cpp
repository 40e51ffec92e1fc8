#include "TestAudio.h"
#include "services/speech/CaptureDevices.h"
#include "services/speech/MultimediaModule.h"
#include "services/speech/SimpleAudioRecorder.h"

#include <QAudioRecorder>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <QRegularExpression>
#include <QtEndian>

#include <cmath>
#include <cstdio>

using speech::SimpleAudioRecorder;

namespace {

const char kUnusableMode[] = "KESTRIN_TEST_UNUSABLE";
const char kRecordClip[] = "KESTRIN_TEST_RECORD_CLIP";
constexpr int kClipMs = 2000;

QString unusable()
{
    return QString::fromLatin1(SimpleAudioRecorder::kUnusableText);
}

// Run in a child process on a machine that cannot record: prints what the
// recorder reports, asked twice. "no-back-end": Qt finds no multimedia back
// end at all; otherwise the back end is there but the sound server given to
// the child is not; "no-module": the recorder module of ours that holds Qt
// Multimedia is not where it is looked for.
int runUnusable(const QString &mode, const QString &folder)
{
    if (mode == QLatin1String("no-back-end"))
        QCoreApplication::setLibraryPaths({});
    if (mode == QLatin1String("no-module"))
        speech::MultimediaModule::setFolder(folder + QStringLiteral("/no-such-folder"));
    SimpleAudioRecorder recorder;
    QObject::connect(&recorder, &SimpleAudioRecorder::recorderError, [](const QString &error) {
        std::printf("error:%s\n", error.toUtf8().constData());
    });
    std::printf("usable:%d\n", recorder.isCanUse() ? 1 : 0);
    std::printf("usable:%d\n", recorder.isCanUse() ? 1 : 0);
    recorder.record(folder + QStringLiteral("/clip.3gp"));
    std::printf("success:%d\n", recorder.success() ? 1 : 0);
    return 0;
}

// Run in a child process, whose GStreamer starts with the encoder ranks the
// parent gave it: records kClipMs into `path`, waits until the file is
// finished and prints the recorder's choice.
int runRecordClip(const QString &path)
{
    SimpleAudioRecorder recorder;
    int errors = 0;
    QObject::connect(&recorder, &SimpleAudioRecorder::recorderError, [&errors] { ++errors; });
    recorder.record(path);
    const bool recorded = QTest::qWaitFor([&] { return errors > 0 || recorder.duration() >= kClipMs; }, 30000);
    recorder.stop();
    auto *media = recorder.findChild<QAudioRecorder *>();
    const bool finished = media && QTest::qWaitFor([&] { return media->status() == QMediaRecorder::LoadedStatus; }, 30000);
    std::printf("recorded:%d\nfinished:%d\nerrors:%d\ncodec:%s\ncontainer:%s\nrate:%d\n", recorded ? 1 : 0,
                finished ? 1 : 0, errors, qPrintable(recorder.codec()), qPrintable(recorder.container()),
                recorder.sampleRate());
    return 0;
}

// "key:value" lines of a child's output.
QMap<QString, QString> outputLines(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            values.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1)));
    }
    return values;
}

// 16 kHz mono 16-bit little-endian samples of a sine at half scale.
QByteArray tone(double hertz, double seconds)
{
    const int count = int(seconds * 16000);
    QByteArray samples(count * 2, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        qToLittleEndian<qint16>(qint16(16000 * std::sin(2 * M_PI * hertz * i / 16000)), samples.data() + 2 * i);
    return samples;
}

// The caps gst-discoverer-1.0 -v prints for the container and the first
// audio stream of a file: lines "container #0: <caps>" and "audio #1: <caps>".
QPair<QString, QString> discoveredCaps(const QString &path)
{
    QProcess discoverer;
    discoverer.start(QStringLiteral("gst-discoverer-1.0"), {QStringLiteral("-v"), path});
    if (!discoverer.waitForFinished(60000))
        return {};
    static const QRegularExpression line(QStringLiteral(R"(^\s*(container|audio) #\d+: (.*)$)"),
                                         QRegularExpression::MultilineOption);
    QString container;
    QString audio;
    auto matches = line.globalMatch(QString::fromUtf8(discoverer.readAllStandardOutput()));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString &caps = match.captured(1) == QLatin1String("container") ? container : audio;
        if (caps.isEmpty())
            caps = match.captured(2).trimmed();
    }
    return {container, audio};
}

// The file decoded by GStreamer's own player elements (decodebin) into
// 16 kHz mono samples; empty when it does not play.
QByteArray decoded(const QString &path, const QString &rawPath)
{
    QProcess launch;
    launch.start(QStringLiteral("gst-launch-1.0"),
                 {QStringLiteral("-q"), QStringLiteral("filesrc"), QStringLiteral("location=") + path,
                  QStringLiteral("!"), QStringLiteral("decodebin"), QStringLiteral("!"), QStringLiteral("audioconvert"),
                  QStringLiteral("!"), QStringLiteral("audioresample"), QStringLiteral("!"),
                  QStringLiteral("audio/x-raw,format=S16LE,channels=1,rate=16000"), QStringLiteral("!"),
                  QStringLiteral("filesink"), QStringLiteral("location=") + rawPath});
    if (!launch.waitForFinished(60000) || launch.exitStatus() != QProcess::NormalExit || launch.exitCode() != 0)
        return {};
    QFile raw(rawPath);
    return raw.open(QIODevice::ReadOnly) ? raw.readAll() : QByteArray();
}

// A clip the back end has written out completely: a 3GP file ends with its
// "moov" box, which is written last.
bool isComplete(const QString &path)
{
    QFile clip(path);
    return clip.open(QIODevice::ReadOnly) && clip.readAll().contains("moov");
}

} // namespace

class tst_SimpleAudioRecorder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void emptyNameChangesNothing();
    void stopOrCancelBeforeRecordDoNothing();
    void folderThatCannotBeMade();
    void recordsIntoAMissingFolder();
    void recordWhileRecordingKeepsTheRecording();
    void cancelRemovesTheFile();
    void recordRightAfterStop();
    void stopDoesNotWaitForTheClip();
    void clipWaitingForTheOneBefore_data();
    void clipWaitingForTheOneBefore();
    void recorderErrorIsReported();
    void recordsTheChosenFormat_data();
    void recordsTheChosenFormat();
    void featureRanks_data();
    void featureRanks();
    void recorderWithoutInput_data();
    void recorderWithoutInput();

private:
    // Records for `ms` and stops; false when the recording never started.
    bool recordFor(SimpleAudioRecorder &recorder, const QString &path, int ms);

    TestAudio m_audio;
    QTemporaryDir m_clips;
};

void tst_SimpleAudioRecorder::initTestCase()
{
    // The default input is the monitor of a null sink that plays silence at
    // real-time pace: without a stream the monitor delivers nothing.
    QVERIFY2(m_audio.startPulse(), qPrintable(m_audio.lastError()));
    QVERIFY2(m_audio.play(), qPrintable(m_audio.lastError()));
    m_audio.applyToProcess();
}

bool tst_SimpleAudioRecorder::recordFor(SimpleAudioRecorder &recorder, const QString &path, int ms)
{
    QSignalSpy durations(&recorder, &SimpleAudioRecorder::durationChanged);
    recorder.record(path);
    if (!QTest::qWaitFor([&] { return recorder.duration() >= ms; }, 20000))
        return false;
    recorder.stop();
    return !durations.isEmpty();
}

void tst_SimpleAudioRecorder::emptyNameChangesNothing()
{
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    recorder.record(QString());
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("file name is empty"));
    QCOMPARE(recorder.file(), QString());
    QCOMPARE(recorder.duration(), 0);
    QVERIFY(!recorder.success());
}

void tst_SimpleAudioRecorder::stopOrCancelBeforeRecordDoNothing()
{
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    recorder.stop();
    recorder.cancelRecord();
    recorder.resetStatus();
    QVERIFY(errors.isEmpty());
    QVERIFY(!recorder.success());
    QVERIFY(recorder.findChildren<QAudioRecorder *>().isEmpty());
}

void tst_SimpleAudioRecorder::folderThatCannotBeMade()
{
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    recorder.record(QStringLiteral("/proc/kestrin-no-such/clip.ogg"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("file path create failed"));
    QVERIFY(!recorder.success());
}

void tst_SimpleAudioRecorder::recordsIntoAMissingFolder()
{
    SimpleAudioRecorder recorder;
    QVERIFY(recorder.isCanUse());
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    const QString path = m_clips.filePath(QStringLiteral("new/deeper/clip.ogg"));
    QVERIFY(recordFor(recorder, path, 300));
    QVERIFY(recorder.success());
    QCOMPARE(recorder.file(), path);
    QCOMPARE(recorder.getFilePath(), path);
    QVERIFY(recorder.getDuration() >= 300);

    // Written out once the recorder has finished: AAC in 3GP, whose file
    // starts with an "ftyp" box.
    auto *media = recorder.findChild<QAudioRecorder *>();
    QTRY_COMPARE_WITH_TIMEOUT(media->status(), QMediaRecorder::LoadedStatus, 10000);
    QCOMPARE(recorder.codec(), QStringLiteral("aac"));
    QCOMPARE(recorder.container(), QStringLiteral("3gp"));
    QFile clip(path);
    QVERIFY(clip.open(QIODevice::ReadOnly));
    QCOMPARE(clip.read(8).mid(4), QByteArray("ftyp"));
    // rw-r--r-- (the "user" flags describe whoever runs the test, the owner).
    QCOMPARE(QFile::permissions(path) & 0x7077,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    QVERIFY(errors.isEmpty());
}

void tst_SimpleAudioRecorder::recordWhileRecordingKeepsTheRecording()
{
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    const QString first = m_clips.filePath(QStringLiteral("first.ogg"));
    recorder.record(first);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() > 0, 20000);
    recorder.record(m_clips.filePath(QStringLiteral("second.ogg")));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), unusable());
    QCOMPARE(recorder.file(), first);
    const qlonglong before = recorder.duration();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() > before, 10000);
    recorder.stop();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(first).size() > 0, 10000);
    QVERIFY(!QFile::exists(m_clips.filePath(QStringLiteral("second.ogg"))));
}

void tst_SimpleAudioRecorder::cancelRemovesTheFile()
{
    SimpleAudioRecorder recorder;
    const QString path = m_clips.filePath(QStringLiteral("cancelled.ogg"));
    recorder.record(path);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() > 200, 20000);
    recorder.cancelRecord();
    QVERIFY(!QFile::exists(path));
    // Nor does the finishing recorder bring it back.
    QTest::qWait(500);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(recorder.file(), path);
    QVERIFY(recorder.success());
}

void tst_SimpleAudioRecorder::recordRightAfterStop()
{
    // A "next question" handler: stop() and record(next) in one script
    // turn, while the first clip is still being written out. Both clips
    // are recorded, each complete.
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    const QString first = m_clips.filePath(QStringLiteral("answer-1.3gp"));
    const QString second = m_clips.filePath(QStringLiteral("answer-2.3gp"));
    recorder.record(first);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 300, 20000);
    recorder.stop();
    recorder.record(second);
    QVERIFY(errors.isEmpty());
    QVERIFY(recorder.success());
    QCOMPARE(recorder.file(), second);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 300, 20000);
    QVERIFY(isComplete(first));
    recorder.stop();
    auto *media = recorder.findChild<QAudioRecorder *>();
    QTRY_COMPARE_WITH_TIMEOUT(media->status(), QMediaRecorder::LoadedStatus, 10000);
    QVERIFY(isComplete(second));
    QVERIFY(errors.isEmpty());
    QVERIFY(recorder.success());
}

void tst_SimpleAudioRecorder::stopDoesNotWaitForTheClip()
{
    SimpleAudioRecorder recorder;
    QSignalSpy finished(&recorder, &SimpleAudioRecorder::clipFinished);
    const QString path = m_clips.filePath(QStringLiteral("finished.3gp"));
    recorder.record(path);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 300, 20000);
    QElapsedTimer stopping;
    stopping.start();
    recorder.stop();
    const qint64 stopMs = stopping.elapsed();
    // The clip is written out afterwards, through the event loop; the
    // signal names it once it is complete.
    QCOMPARE(finished.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    qInfo("stop() returned after %lld ms, the clip was complete %lld ms after it", stopMs,
          stopping.elapsed() - stopMs);
    QCOMPARE(finished.at(0).at(0).toString(), path);
    QVERIFY(isComplete(path));
    // A cancelled clip is not announced.
    recorder.record(path);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 200, 20000);
    recorder.cancelRecord();
    auto *media = recorder.findChild<QAudioRecorder *>();
    QTRY_COMPARE_WITH_TIMEOUT(media->status(), QMediaRecorder::LoadedStatus, 10000);
    QCOMPARE(finished.size(), 1);
    QVERIFY(!QFile::exists(path));
}

void tst_SimpleAudioRecorder::clipWaitingForTheOneBefore_data()
{
    QTest::addColumn<QString>("then");
    // stop() before the waiting clip started: it is dropped, nothing recorded.
    QTest::newRow("stop-drops-it") << "stop";
    // A third record() while one waits: refused, the waiting one goes on.
    QTest::newRow("third-is-refused") << "record";
}

void tst_SimpleAudioRecorder::clipWaitingForTheOneBefore()
{
    QFETCH(QString, then);
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    QSignalSpy finished(&recorder, &SimpleAudioRecorder::clipFinished);
    const QString first = m_clips.filePath(QStringLiteral("wait-1-%1.3gp").arg(then));
    const QString second = m_clips.filePath(QStringLiteral("wait-2-%1.3gp").arg(then));
    const QString third = m_clips.filePath(QStringLiteral("wait-3-%1.3gp").arg(then));
    recorder.record(first);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 300, 20000);
    recorder.stop();
    recorder.record(second);
    auto *media = recorder.findChild<QAudioRecorder *>();
    if (then == QLatin1String("stop")) {
        recorder.stop();
        QVERIFY(!recorder.success());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(media->state(), QMediaRecorder::StoppedState);
        QVERIFY(!QFile::exists(second));
        QVERIFY(errors.isEmpty());
        return;
    }
    recorder.record(third);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), unusable());
    QCOMPARE(recorder.file(), second);
    QVERIFY(recorder.success());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.duration() >= 300, 20000);
    recorder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
    QCOMPARE(finished.at(1).at(0).toString(), second);
    QVERIFY(isComplete(second));
    QVERIFY(!QFile::exists(third));
}

void tst_SimpleAudioRecorder::recorderErrorIsReported()
{
    // A folder where the file should be: the recorder cannot write it.
    SimpleAudioRecorder recorder;
    QSignalSpy errors(&recorder, &SimpleAudioRecorder::recorderError);
    recorder.record(m_clips.path());
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 20000);
    QCOMPARE(errors.constLast().at(0).toString(), unusable());
    QVERIFY(!recorder.success());
}

void tst_SimpleAudioRecorder::recordsTheChosenFormat_data()
{
    // Ranks given to GStreamer's encoders take them out of the offer, one
    // after the other: the AAC encoder of -bad, then the one of -libav that
    // the recorder makes visible, then the AMR-WB encoder.
    QTest::addColumn<QString>("ranks");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("containerCaps");
    QTest::addColumn<QString>("audioCaps");
    QTest::addColumn<int>("channels");
    // The file's first bytes: an "ftyp" box naming a 3GP brand, or an Ogg page.
    QTest::addColumn<QByteArray>("magic");
    // Debian's AMR-WB decoder (avdec_amrwb) fails to negotiate its output,
    // so GStreamer cannot play such a file back.
    QTest::addColumn<bool>("playable");

    const QByteArray ftyp3gp = QByteArray::fromHex("0000001c") + "ftyp3gp";
    QTest::newRow("aac-in-3gp") << QString() << "aac"
                                << "3gp" << "application/x-3gp"
                                << "audio/mpeg, mpegversion=(int)4" << 2 << ftyp3gp << true;
    QTest::newRow("libav-aac-in-3gp") << "voaacenc:NONE" << "aac"
                                      << "3gp" << "application/x-3gp"
                                      << "audio/mpeg, mpegversion=(int)4" << 2 << ftyp3gp << true;
    QTest::newRow("amr-wb-in-3gp") << "voaacenc:NONE,avenc_aac:NONE" << "amr-wb"
                                   << "3gp" << QString() << QString() << 1 << ftyp3gp << false;
    QTest::newRow("no-aac-or-amr-wb") << "voaacenc:NONE,avenc_aac:NONE,voamrwbenc:NONE"
                                      << "audio/x-vorbis"
                                      << "audio/ogg" << "audio/ogg" << "audio/x-vorbis" << 2 << QByteArray("OggS")
                                      << true;
}

void tst_SimpleAudioRecorder::recordsTheChosenFormat()
{
    QFETCH(QString, ranks);
    QFETCH(QString, codec);
    QFETCH(QString, container);
    QFETCH(QString, containerCaps);
    QFETCH(QString, audioCaps);
    QFETCH(int, channels);
    QFETCH(QByteArray, magic);
    QFETCH(bool, playable);

    // A server of its own that plays only a 440 Hz tone.
    TestAudio audio;
    QVERIFY2(audio.startPulse(), qPrintable(audio.lastError()));
    QVERIFY2(audio.play(audio.writeFile(QStringLiteral("tone.raw"), tone(440, 60))), qPrintable(audio.lastError()));

    const QString path = m_clips.filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".clip"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &variable : audio.environment())
        environment.insert(variable.first, variable.second);
    environment.insert(QString::fromLatin1(kRecordClip), path);
    if (ranks.isEmpty())
        environment.remove(QStringLiteral("GST_PLUGIN_FEATURE_RANK"));
    else
        environment.insert(QStringLiteral("GST_PLUGIN_FEATURE_RANK"), ranks);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(90000));
    const QMap<QString, QString> chosen = outputLines(child.readAllStandardOutput());
    QCOMPARE(chosen.value(QStringLiteral("errors")), QStringLiteral("0"));
    QCOMPARE(chosen.value(QStringLiteral("recorded")), QStringLiteral("1"));
    QCOMPARE(chosen.value(QStringLiteral("finished")), QStringLiteral("1"));
    QCOMPARE(chosen.value(QStringLiteral("codec")), codec);
    QCOMPARE(chosen.value(QStringLiteral("container")), container);
    QCOMPARE(chosen.value(QStringLiteral("rate")), QStringLiteral("16000"));

    QFile clip(path);
    QVERIFY(clip.open(QIODevice::ReadOnly));
    QCOMPARE(clip.read(magic.size()), magic);
    if (!playable)
        return;

    const QPair<QString, QString> caps = discoveredCaps(path);
    QVERIFY2(caps.first.startsWith(containerCaps), qPrintable(caps.first));
    QVERIFY2(caps.second.startsWith(audioCaps), qPrintable(caps.second));
    QVERIFY2(caps.second.contains(QStringLiteral("rate=(int)16000")), qPrintable(caps.second));
    QVERIFY2(caps.second.contains(QStringLiteral("channels=(int)%1").arg(channels)), qPrintable(caps.second));

    // It plays back, as long as it was recorded, and what plays is the tone:
    // loud, and swinging from one side to the other 880 times a second
    // between its first and last swing (with a margin around zero, so that
    // coding noise does not count; the coder's silent lead-in does not either).
    const QByteArray samples = decoded(path, path + QStringLiteral(".raw"));
    const int count = samples.size() / 2;
    QVERIFY2(count >= 16000 * (kClipMs - 200) / 1000, qPrintable(QString::number(count)));
    double energy = 0;
    int swings = 0;
    int side = 0;
    int firstSwing = -1;
    int lastSwing = -1;
    for (int i = 0; i < count; ++i) {
        const qint16 sample = qFromLittleEndian<qint16>(samples.constData() + 2 * i);
        energy += double(sample) * sample;
        const int now = sample > 4000 ? 1 : sample < -4000 ? -1 : side;
        if (side != 0 && now != side) {
            ++swings;
            if (firstSwing < 0)
                firstSwing = i;
            lastSwing = i;
        }
        side = now;
    }
    const double rms = std::sqrt(energy / count);
    const double toneSeconds = (lastSwing - firstSwing) / 16000.0;
    const double hertz = toneSeconds > 0 ? (swings - 1) / 2.0 / toneSeconds : 0;
    qInfo("decoded %.2f s, rms %.0f, tone %.2f s at %.1f Hz", count / 16000.0, rms, toneSeconds, hertz);
    QVERIFY2(rms > 3000, qPrintable(QString::number(rms)));
    QVERIFY2(toneSeconds > (kClipMs - 500) / 1000.0, qPrintable(QString::number(toneSeconds)));
    QVERIFY2(hertz > 430 && hertz < 450, qPrintable(QString::number(hertz)));
}

void tst_SimpleAudioRecorder::featureRanks_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("unset") << QByteArray() << QByteArray("avenc_aac:MARGINAL");
    QTest::newRow("other-features-kept") << QByteArray("vah264dec:NONE")
                                         << QByteArray("vah264dec:NONE,avenc_aac:MARGINAL");
    QTest::newRow("user-ranks-the-encoder") << QByteArray("avenc_aac:NONE") << QByteArray("avenc_aac:NONE");
    QTest::newRow("user-ranks-it-later") << QByteArray("x:1, avenc_aac:PRIMARY")
                                         << QByteArray("x:1, avenc_aac:PRIMARY");
    QTest::newRow("similar-name-is-another") << QByteArray("avenc_aac_x:NONE")
                                             << QByteArray("avenc_aac_x:NONE,avenc_aac:MARGINAL");
}

void tst_SimpleAudioRecorder::featureRanks()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, result);
    QCOMPARE(SimpleAudioRecorder::featureRanks(user), result);
}

void tst_SimpleAudioRecorder::recorderWithoutInput_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-multimedia-back-end") << "no-back-end";
    // The back end still lists its pseudo-inputs ("default:", "alsa:null").
    QTest::newRow("no-sound-card-or-server") << "no-server";
    QTest::newRow("only-a-monitor-source") << "monitor-only";
    QTest::newRow("recorder-module-missing") << "no-module";
}

void tst_SimpleAudioRecorder::recorderWithoutInput()
{
    QFETCH(QString, mode);
    QFile pcm(QStringLiteral("/proc/asound/pcm"));
    if (mode != QLatin1String("no-back-end") && mode != QLatin1String("no-module") && pcm.open(QIODevice::ReadOnly)
        && speech::CaptureDevices::alsaCaptureCount(QString::fromLocal8Bit(pcm.readAll())) > 0)
        QSKIP("this machine has a sound card that records");

    TestAudio audio;
    if (mode == QLatin1String("monitor-only")) {
        QVERIFY2(audio.startPulse(), qPrintable(audio.lastError()));
        QProcess pactl;
        QProcessEnvironment pulse = QProcessEnvironment::systemEnvironment();
        for (const auto &variable : audio.environment())
            pulse.insert(variable.first, variable.second);
        pactl.setProcessEnvironment(pulse);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QStringLiteral("module-remap-source")});
        QVERIFY(pactl.waitForFinished(30000));
        QCOMPARE(pactl.exitCode(), 0);
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &variable : audio.environment())
        environment.insert(variable.first, variable.second);
    environment.insert(QString::fromLatin1(kUnusableMode), mode);
    environment.insert(QStringLiteral("KESTRIN_TEST_CLIPS"), m_clips.path());
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(output, "usable:0\nusable:0\nerror:" + unusable().toUtf8() + "\nsuccess:0\n");
    if (mode == QLatin1String("no-module"))
        QVERIFY2(child.readAllStandardError().contains("recorder module: cannot be loaded: "), "the cause is not logged");
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kUnusableMode))
        return runUnusable(qEnvironmentVariable(kUnusableMode), qEnvironmentVariable("KESTRIN_TEST_CLIPS"));
    if (qEnvironmentVariableIsSet(kRecordClip))
        return runRecordClip(qEnvironmentVariable(kRecordClip));
    tst_SimpleAudioRecorder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simpleaudiorecorder.moc"
