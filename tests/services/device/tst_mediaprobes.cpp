/*
 * Checks how MediaProbes answers for cameras and microphones, both with working audio and without
 * it. The working case uses a sound server that TestAudio starts once for the whole class. The
 * missing case needs a process whose audio setup differs from the start, so the test runs its own
 * executable again with an environment variable set; main then prints the probe's answers instead
 * of running tests, and the parent compares that text.
 */
#include "TestAudio.h"
#include "services/device/MediaProbes.h"
#include "services/speech/CaptureDevices.h"
#include "services/speech/SimpleAudioRecorder.h"

#include <QCamera>
#include <QCameraInfo>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using device::MediaProbes;

namespace {

// Its presence turns the executable into the child, and its value selects the mode.
const char kNoMicrophone[] = "KESTRIN_TEST_NO_MICROPHONE";

// In a child process on a machine without a microphone: prints the probe's
// answers. "no-back-end": Qt finds no multimedia back end; otherwise the back
// end is there (and lists its pseudo-inputs) but there is no sound server.
int runWithoutMicrophone(const QString &mode)
{
    // Qt looks for its plugins in the library paths, so these are emptied before the probes first
    // ask for audio.
    if (mode == QLatin1String("no-back-end"))
        QCoreApplication::setLibraryPaths({});
    MediaProbes probes;
    // Tips are printed as they arrive, so the output also shows their order relative to the check
    // and the recorder count.
    QObject::connect(&probes, &MediaProbes::uiTip, [](const QString &tip) {
        std::printf("tip:%s\n", tip.toUtf8().constData());
    });
    std::printf("check:%d\n", probes.checkMicrophonePermission());
    probes.requestMicrophonePermission();
    // Past the 100 ms stop, which must not touch the released recorder.
    QTest::qWait(300);
    // Recorders are looked up as children of the probes; 0 means the one that could not be used is
    // gone.
    std::printf("recorders:%d\n", probes.findChildren<speech::SimpleAudioRecorder *>().size());
    return 0;
}

} // namespace

class tst_MediaProbes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cameraMissing();
    void microphoneWorks();
    void microphoneMissing_data();
    void microphoneMissing();

private:
    // Kept as a member so that the server lasts through all test functions.
    TestAudio m_audio;
    QTemporaryDir m_temp;
};

// Qt Test runs this before the other functions. The server has to be up and playing before the
// process is pointed at it.
void tst_MediaProbes::initTestCase()
{
    QVERIFY2(m_audio.startPulse(), qPrintable(m_audio.lastError()));
    QVERIFY2(m_audio.play(), qPrintable(m_audio.lastError()));
    m_audio.applyToProcess();
    // Moves the temporary folder of this process into m_temp, which is why the recording path can
    // be predicted in microphoneWorks.
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
}

void tst_MediaProbes::cameraMissing()
{
    if (!QCameraInfo::availableCameras().isEmpty())
        QSKIP("this machine has a camera");
    MediaProbes probes;
    QSignalSpy tips(&probes, &MediaProbes::uiTip);
    // The check answers 1 even without a camera; it is the request that reports the missing
    // device.
    QCOMPARE(probes.checkCameraPermission(), 1);
    probes.requestCameraPermission();
    QCOMPARE(tips.size(), 1);
    QCOMPARE(tips.at(0).at(0).toString(), QStringLiteral("未找到摄像头设备"));
    QVERIFY(probes.findChildren<QCamera *>().isEmpty());
}

// Follows the recorder's life: the check leaves none behind, the request leaves exactly one, and
// that one remains after its recording has stopped.
void tst_MediaProbes::microphoneWorks()
{
    MediaProbes probes;
    QSignalSpy tips(&probes, &MediaProbes::uiTip);
    QCOMPARE(probes.checkMicrophonePermission(), 1);
    QVERIFY(probes.findChildren<speech::SimpleAudioRecorder *>().isEmpty());

    const QString file = m_temp.filePath(QStringLiteral("temp_audio_test.wav"));
    QCOMPARE(MediaProbes::testRecordingPath(), file);
    probes.requestMicrophonePermission();
    const auto recorders = probes.findChildren<speech::SimpleAudioRecorder *>();
    QCOMPARE(recorders.size(), 1);
    QVERIFY(recorders.constFirst()->success());
    QTRY_VERIFY(QFileInfo::exists(file));
    // Long enough for the recorder's 100 ms stop to have happened, so a late error tip would be
    // caught by the next check.
    QTest::qWait(1000);
    QVERIFY(tips.isEmpty());
    // Stopped after its short test, and the file stays.
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(probes.findChildren<speech::SimpleAudioRecorder *>().size(), 1);
}

void tst_MediaProbes::microphoneMissing_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-multimedia-back-end") << "no-back-end";
    QTest::newRow("no-sound-card-or-server") << "no-server";
}

void tst_MediaProbes::microphoneMissing()
{
    QFETCH(QString, mode);
    // Lists the ALSA devices. A card that records could give the "no-server" child a working
    // microphone, so that row is skipped; without a back end the card makes no difference, and the
    // file is not even opened.
    QFile pcm(QStringLiteral("/proc/asound/pcm"));
    if (mode != QLatin1String("no-back-end") && pcm.open(QIODevice::ReadOnly)
        && speech::CaptureDevices::alsaCaptureCount(QString::fromLocal8Bit(pcm.readAll())) > 0)
        QSKIP("this machine has a sound card that records");

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A TestAudio that has not started its server points clients at none.
    const TestAudio noServer;
    // The inherited environment already carries what applyToProcess set for the running server, so
    // these entries must be put in after it to replace them.
    for (const auto &variable : noServer.environment())
        environment.insert(variable.first, variable.second);
    environment.insert(QString::fromLatin1(kNoMicrophone), mode);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // Comparing the whole output fixes the order and number of lines: the check gives 0 without a
    // tip, the request gives one tip, and no recorder is left.
    QCOMPARE(output, QStringLiteral("check:0\ntip:麦克风权限被拒绝或设备不可用: ")
                         + QString::fromLatin1(speech::SimpleAudioRecorder::kUnusableText)
                         + QStringLiteral("\nrecorders:0\n"));
}

// Written out instead of using a QTEST macro, because the child has to branch off before Qt Test
// starts; otherwise it would run the tests again and start further children.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kNoMicrophone))
        return runWithoutMicrophone(qEnvironmentVariable(kNoMicrophone));
    tst_MediaProbes test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mediaprobes.moc"
