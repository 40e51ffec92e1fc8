#include "TestAudio.h"
#include "speech/SimpleAudioRecorder.h"

#include <QAudioRecorder>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using speech::SimpleAudioRecorder;

namespace {

const char kNoMediaPlugins[] = "KESTRIN_TEST_NO_MEDIA_PLUGINS";

QString unusable()
{
    return QString::fromLatin1(SimpleAudioRecorder::kUnusableText);
}

// Run in a child process whose Qt finds no multimedia back end at all, as on
// a machine without audio inputs: prints what the recorder reports.
int runWithoutMediaBackEnd(const QString &folder)
{
    QCoreApplication::setLibraryPaths({});
    SimpleAudioRecorder recorder;
    QObject::connect(&recorder, &SimpleAudioRecorder::recorderError, [](const QString &error) {
        std::printf("error:%s\n", error.toUtf8().constData());
    });
    std::printf("usable:%d\n", recorder.isCanUse() ? 1 : 0);
    recorder.record(folder + QStringLiteral("/clip.ogg"));
    std::printf("success:%d\n", recorder.success() ? 1 : 0);
    return 0;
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
    void recorderErrorIsReported();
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

    // Written out once the recorder has finished; Vorbis in Ogg on GStreamer.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 10000);
    QTest::qWait(200);
    QFile clip(path);
    QVERIFY(clip.open(QIODevice::ReadOnly));
    QCOMPARE(clip.read(4), QByteArray("OggS"));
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

void tst_SimpleAudioRecorder::recorderWithoutInput()
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kNoMediaPlugins), m_clips.path());
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(output, "usable:0\nerror:" + unusable().toUtf8() + "\nsuccess:0\n");
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kNoMediaPlugins))
        return runWithoutMediaBackEnd(qEnvironmentVariable(kNoMediaPlugins));
    tst_SimpleAudioRecorder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_simpleaudiorecorder.moc"
