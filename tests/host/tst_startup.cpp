/*
 * Runs the host as a separate process and judges its start from outside: by exit code, the reports
 * its UI sends back, standard error, the files it leaves and the libraries mapped into it. A test
 * builds its own HostRunner, puts files, settings and a QML case in place, starts the host, waits
 * for an exit or an event, and only then compares. The preparation must come before start(),
 * because what the start finds on disk is what is being tested. Functions ending in _data supply
 * the rows that their namesakes fetch. Checks of a live process read /proc before the process is
 * killed.
 */
#include "HostRunner.h"
#include "TestAudio.h"

#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>

namespace {

// A case that reports what start-up prepared and quits.
const QByteArray kReportAndQuit = R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        root.report("globals", { "isDebug": $.isDebug, "isEditor": $.isEditor,
            "isSoftwareMode": $.isSoftwareMode, "canSwitchSoftwareMode": $.canSwitchSoftwareMode,
            "isSupportQtAV": $.isSupportQtAV, "buildInfo": $.buildInfo, "buildVersion": $.buildVersion,
            "supportNewGet": $.supportNewGet, "supportHostName": $.supportHostName,
            "ztutil": typeof ztutil, "recorder": typeof MyAudioRecorder })
        root.report("app", { "name": Qt.application.name, "displayName": Qt.application.displayName,
            "version": Qt.application.version, "organization": Qt.application.organization,
            "arguments": Qt.application.arguments, "writable": ztutil.getWritablePath() })
        root.done(0)
    }
}
)";

// A case that stays up until the test ends it.
const QByteArray kStayUp = R"(
import QtQuick 2.15
Item { property var root }
)";


// A folder made read-only for everyone, root included, while it lives: a
// read-only bind mount of the folder onto itself.
class ReadOnlyFolder
{
public:
    // Never fails a test by itself: every path that does not end read-only leaves a reason
    // instead, so the caller has to ask isReadOnly() and skip with skipReason().
    explicit ReadOnlyFolder(const QString &folder) : m_folder(QFile::encodeName(folder))
    {
        // Permission bits do not stop root from writing, so taking them away would prove nothing
        // here; a read-only mount binds root too, but making one needs the privilege checked for.
        if (::geteuid() != 0) {
            m_skipReason = QStringLiteral("a read-only bind mount needs root; this test needs a folder root cannot write");
            return;
        }
        if (::mount(m_folder.constData(), m_folder.constData(), nullptr, MS_BIND, nullptr) != 0) {
            m_skipReason = QStringLiteral("cannot bind-mount %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // Recorded before the remount is tried, so that the destructor also removes a bind mount
        // that could not be turned read-only.
        m_mounted = true;
        // A second call is needed because Linux ignores MS_RDONLY while it creates a bind mount;
        // the flag takes effect only when the existing mount is remounted.
        if (::mount(nullptr, m_folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            m_skipReason = QStringLiteral("cannot make %1 read-only: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        else
            m_readOnly = true;
    }
    // The lazy detach takes the mount out of the tree at once even if some process still has a
    // file open under it, where a plain unmount would fail as busy.
    ~ReadOnlyFolder()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    bool isReadOnly() const { return m_readOnly; }
    QString skipReason() const { return m_skipReason; }

private:
    // Kept in the file system's encoding because the destructor must unmount exactly the path that
    // the constructor mounted.
    QByteArray m_folder;
    // Empty exactly when m_readOnly is true.
    QString m_skipReason;
    // Can be true while m_readOnly is false: the bind succeeded but the remount did not, and there
    // is still something to unmount.
    bool m_mounted = false;
    bool m_readOnly = false;
};

} // namespace

// Qt Test finds the tests by their being private slots and pairs a test with its rows by name
// alone. Renaming one of a pair without the other leaves QFETCH with no data to fetch. A test with
// rows runs once for each of them, with fresh local runners.
class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void firstStartWritesDefaults();
    void flagsSelectApplication_data();
    void flagsSelectApplication();
    void forcedSoftwareMode();
    void environmentFileOverridesBackEnd();
    void secondInstanceExits_data();
    void secondInstanceExits();
    void staleClaimAfterKill();
    void transferLibraryNotLoadedAtStart();
    void multimediaLoadsAtFirstRecording_data();
    void multimediaLoadsAtFirstRecording();
    void qmlErrorsReachUiAndLog();
    void unwritableFoldersAreReportedOnce();
    void missingEntryPointEndsWithMinusOne();
    void packageReport_data();
    void packageReport();
    void errorWindowUnderX_data();
    void errorWindowUnderX();
    void embeddedBrowserRendersOffscreen();
    void browserStartsOnlyForAUiThatUsesIt_data();
    void browserStartsOnlyForAUiThatUsesIt();
    void hostFontsLoadFromItsResources();
    void startupTrace_data();
    void startupTrace();
};

// Prepares neither the flags file nor the environment file, so both have to come from the host.
// The comparisons are byte for byte, which means that a changed default, or even an added newline,
// fails here.
void tst_Startup::firstStartWritesDefaults()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

    QCOMPARE(HostRunner::readFile(host.roamingRoot() + "/Kestrin/urls.txt"), QByteArray("{\"isDebug\":false}"));
    // The browser's sandbox is switched off only for a host running as root.
    QCOMPARE(HostRunner::readFile(host.dataFolder() + "/env_vars.txt"),
             QByteArray("QTWEBENGINE_CHROMIUM_FLAGS:--ignore-gpu-blacklist "
                        "--autoplay-policy=no-user-gesture-required --disable-web-security --enable-quic")
                 + QByteArray(::geteuid() == 0 ? " --no-sandbox" : ""));
    // Splitting gives one element more than there are newlines, so five finished lines yield at
    // least six elements. The size check also guards the at() calls below, which must not go past
    // the end.
    const QList<QByteArray> log = HostRunner::readFile(host.dataFolder() + "/log.txt").split('\n');
    QVERIFY(log.size() >= 6);
    QVERIFY2(QDateTime::fromString(QString::fromUtf8(log.at(0)), Qt::TextDate).isValid(), log.at(0).constData());
    // Then the start-up report, one line per package, in order.
    QVERIFY2(log.at(1).startsWith("package font.rcc: used fallback "), log.at(1).constData());
    QVERIFY2(log.at(2).startsWith("package music.rcc: used fallback "), log.at(2).constData());
    // The whole line is compared, not just its start: the package in the data folder is usable, so
    // the search ends there and no other location may be listed.
    QCOMPARE(log.at(3), "package ui.rcc: used " + host.dataFolder().toUtf8() + "/ui.rcc; tried " + host.dataFolder().toUtf8()
                            + "/ui.rcc (used)");
    QCOMPARE(log.at(4), QByteArray("app started"));

    const QJsonObject globals = host.lastReport("globals").toObject();
    QCOMPARE(globals.value("isDebug"), QJsonValue(false));
    QCOMPARE(globals.value("isEditor"), QJsonValue(false));
    // No GPU on the test machines: the host must have chosen software mode.
    QCOMPARE(globals.value("isSoftwareMode"), QJsonValue(true));
    QCOMPARE(globals.value("canSwitchSoftwareMode"), QJsonValue(true));
    QCOMPARE(globals.value("isSupportQtAV"), QJsonValue(true));
    QCOMPARE(globals.value("buildInfo"), QJsonValue("202107161528"));
    QCOMPARE(globals.value("buildVersion"), QJsonValue(2));
    QCOMPARE(globals.value("supportNewGet"), QJsonValue(false));
    QCOMPARE(globals.value("supportHostName"), QJsonValue(false));
    QCOMPARE(globals.value("ztutil"), QJsonValue("object"));
    QCOMPARE(globals.value("recorder"), QJsonValue("object"));

    const QJsonObject app = host.lastReport("app").toObject();
    // With isDebug false the host runs under this name, and the data folder used throughout this
    // test belongs to it; the debug row of flagsSelectApplication covers the other name.
    QCOMPARE(app.value("name"), QJsonValue("Rero"));
    QCOMPARE(app.value("version"), QJsonValue("3.2.2"));
    QCOMPARE(app.value("organization"), QJsonValue("Kestrin"));
    QCOMPARE(app.value("writable"), QJsonValue(host.dataFolder()));
    QVERIFY(app.value("arguments").toArray().contains(QJsonValue("--enable-webgl-software-rendering")));

    const QByteArray err = host.standardError();
    QVERIFY(err.contains("\"Warning: registerResource:" + host.dataFolder().toUtf8() + "/ui.rcc success!\""));
    QVERIFY(err.contains("\"Warning: resourcesPath in app:"));
    QVERIFY(err.contains("\"Warning: start time:"));
}

// Only a JSON true switches the application. The number 1, the string "true" and text that is no
// JSON at all count as false, so those rows expect the same name as a default start.
void tst_Startup::flagsSelectApplication_data()
{
    QTest::addColumn<QByteArray>("flags");
    QTest::addColumn<QString>("appName");
    QTest::newRow("debug") << QByteArray("{\"isDebug\":true}") << QStringLiteral("VuviZiri");
    QTest::newRow("number-is-false") << QByteArray("{\"isDebug\":1}") << QStringLiteral("Rero");
    QTest::newRow("string-is-false") << QByteArray("{\"isDebug\":\"true\"}") << QStringLiteral("Rero");
    QTest::newRow("not-json") << QByteArray("isDebug") << QStringLiteral("Rero");
}

void tst_Startup::flagsSelectApplication()
{
    QFETCH(QByteArray, flags);
    QFETCH(QString, appName);
    HostRunner host;
    HostRunner::writeFile(host.roamingRoot() + "/Kestrin/urls.txt", flags);
    // The UI is installed under the expected name because the data folder depends on it; a host
    // that chose the other application would look for its package elsewhere.
    host.installTestUi(appName);
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

    // The expected flag is derived from the row's application name, so it is true for the debug
    // row alone.
    QCOMPARE(host.lastReport("globals").toObject().value("isDebug"), QJsonValue(appName == "VuviZiri"));
    const QJsonObject app = host.lastReport("app").toObject();
    QCOMPARE(app.value("name"), QJsonValue(appName));
    QCOMPARE(app.value("displayName"), QJsonValue(appName));
    QCOMPARE(app.value("writable"), QJsonValue(host.dataFolder(appName)));
    QVERIFY(QFileInfo::exists(host.dataFolder(appName) + "/log.txt"));
    QVERIFY(QFileInfo::exists(host.dataFolder(appName) + "/env_vars.txt"));
    // A flags file that is there is never rewritten, valid or not.
    QCOMPARE(HostRunner::readFile(host.roamingRoot() + "/Kestrin/urls.txt"), flags);
}

// Forces software mode through the flags file. A machine without a GPU would end up in software
// mode anyway, so the reported flag alone would not show that the setting was obeyed; the missing
// d3d9 probe does.
void tst_Startup::forcedSoftwareMode()
{
    HostRunner host;
    HostRunner::writeFile(host.roamingRoot() + "/Kestrin/urls.txt", "{\"isForceSoftwareMode\":true}");
    host.installTestUi();
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.lastReport("globals").toObject().value("isSoftwareMode"), QJsonValue(true));
    const QJsonArray arguments = host.lastReport("app").toObject().value("arguments").toArray();
    QCOMPARE(arguments.count() , 3); // program, the software-rendering flag, the case
    QVERIFY(arguments.contains(QJsonValue("--enable-webgl-software-rendering")));
    // The comma at the end belongs to the check: it makes sure that the value is exactly software
    // and not something that merely begins with it.
    QVERIFY(host.standardError().contains("graphics: software mode on, QT_OPENGL=software,"));
    // Forced mode does not probe the graphics library at all.
    QVERIFY(!host.standardError().contains("d3d9"));
}

void tst_Startup::environmentFileOverridesBackEnd()
{
    HostRunner host;
    // The second line holds two colons, one after the variable's name and one after the drive
    // letter, while the first has the single colon of a proper entry. Both go into one file to
    // show that a bad line does not spoil a good one.
    HostRunner::writeFile(host.dataFolder() + "/env_vars.txt", "QT_OPENGL:desktop\nQT_ANGLE_PLATFORM:C:/x\n");
    HostRunner::writeFile(host.roamingRoot() + "/Kestrin/urls.txt", "{\"isForceSoftwareMode\":true}");
    host.installTestUi();
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);
    // The line wins over the forced choice; the line with two colons is ignored.
    QVERIFY2(host.standardError().contains("QT_OPENGL=desktop, QT_ANGLE_PLATFORM=,"), host.standardError());
    // An environment file that is already there stays as it was, including the line that was
    // ignored.
    QCOMPARE(HostRunner::readFile(host.dataFolder() + "/env_vars.txt"), QByteArray("QT_OPENGL:desktop\nQT_ANGLE_PLATFORM:C:/x\n"));
}

void tst_Startup::secondInstanceExits_data()
{
    QTest::addColumn<bool>("ownTempFolder");
    QTest::newRow("same-tmpdir") << false;
    // The claim lives with the data, so another TMPDIR is no way around it.
    QTest::newRow("other-tmpdir") << true;
}

// Runs two copies for the same user, the second only once the first is up. The second must end in
// an orderly way with code 0, load no UI, name the first copy's process and leave that copy's
// files alone.
void tst_Startup::secondInstanceExits()
{
    QFETCH(bool, ownTempFolder);
    HostRunner first;
    first.installTestUi();
    first.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: ztutil.writeLog("first copy's line")
}
)");
    QVERIFY(first.start());
    QVERIFY(first.waitForEvent("loaded"));
    const QString log = first.dataFolder() + "/log.txt";
    // Both lines are appended by pool tasks, in either order: the log is
    // complete once both are there.
    QVERIFY(QTest::qWaitFor([&] {
        // The file is read again on each poll, and both texts must be in the same reading. If the
        // snapshot below were taken earlier, a late line from the first copy would look like a
        // write by the second.
        const QByteArray text = HostRunner::readFile(log);
        return text.contains("first copy's line") && text.contains("app started");
    }, 20000));
    const QByteArray logBefore = HostRunner::readFile(log);
    const QByteArray environmentBefore = HostRunner::readFile(first.dataFolder() + "/env_vars.txt");

    HostRunner second;
    // Shares the first runner's user, so that both processes compete for one claim; with separate
    // folders each would start normally.
    second.sameUserAs(first);
    if (ownTempFolder)
        second.setEnvironment("TMPDIR", second.tempFolder());
    second.setCase(kReportAndQuit);
    QVERIFY(second.start());
    QVERIFY(second.waitForExit(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.events().isEmpty()); // no UI was loaded
    // The process id ties the message to this very first copy, so a claim left by some other
    // process cannot satisfy the check.
    const QByteArray said = "already running (pid " + QByteArray::number(first.processId()) + ")";
    QVERIFY2(second.standardError().contains(said), second.standardError().constData());
    // Turning the second copy away must not disturb the first, so it has to be alive still when
    // the files are compared.
    QVERIFY(first.isRunning());
    // The running copy's files are as they were: no new start stamp.
    QCOMPARE(HostRunner::readFile(log), logBefore);
    QVERIFY(logBefore.contains("app started"));
    QCOMPARE(HostRunner::readFile(first.dataFolder() + "/env_vars.txt"), environmentBefore);
    first.kill();
}

// Uses three processes in a row: one is killed while it holds the claim, the next must start in
// spite of what was left behind, and the last must be turned away by the second.
void tst_Startup::staleClaimAfterKill()
{
    HostRunner first;
    first.installTestUi();
    first.setCase(kStayUp);
    QVERIFY(first.start());
    QVERIFY(first.waitForEvent("loaded"));
    first.kill(); // SIGKILL: no teardown, the segment stays behind
    // Confirms that the process died by the signal. Had it quit normally it could have given up
    // its claim itself, and the restart would prove nothing.
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    HostRunner restarted;
    restarted.sameUserAs(first);
    restarted.setCase(kStayUp);
    QVERIFY(restarted.start());
    QVERIFY2(restarted.waitForEvent("loaded"), restarted.standardError().constData());

    // ... and the new instance's claim is a real one.
    HostRunner third;
    // No case is set for this copy, since it has to exit before any UI is loaded; the empty event
    // list below checks that.
    third.sameUserAs(first);
    QVERIFY(third.start());
    QVERIFY(third.waitForExit(20000));
    QCOMPARE(third.exitCode(), 0);
    QVERIFY(third.events().isEmpty());
    QVERIFY(restarted.isRunning());
    restarted.kill();
}

void tst_Startup::transferLibraryNotLoadedAtStart()
{
    // libcurl and the libraries it brings are loaded by the first upload or
    // analytics delivery, not by the start.
    HostRunner host;
    host.installTestUi();
    host.setCase(kStayUp);
    QVERIFY(host.start());
    QVERIFY(host.waitForEvent("loaded"));
    // On Linux this file lists everything mapped into the process, so a library shows up whether
    // it was linked in or loaded later.
    const QByteArray maps = HostRunner::readFile(QStringLiteral("/proc/%1/maps").arg(host.processId()));
    // Checked first to show that the map was really read. An empty result would pass the test for
    // a missing libcurl without meaning anything.
    QVERIFY(maps.contains("libQt5Core"));
    QVERIFY2(!maps.contains("libcurl"), "libcurl is mapped once the UI has loaded");
    host.kill();
}

// The outcome column names the event to wait for. The case reports "recorder" in every row before
// it tries to record, so for the row that does not record that event is already the whole outcome.
void tst_Startup::multimediaLoadsAtFirstRecording_data()
{
    QTest::addColumn<bool>("record");
    QTest::addColumn<bool>("soundServer");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("bare-ui") << false << true << QStringLiteral("recorder");
    QTest::newRow("records") << true << true << QStringLiteral("recorded");
    // No sound card here and no server: the recorder says it cannot be used.
    QTest::newRow("no-sound-device") << true << false << QStringLiteral("recorderError");
}

void tst_Startup::multimediaLoadsAtFirstRecording()
{
    // MyAudioRecorder exists from the start; Qt Multimedia (and the sound
    // server's client it brings) is mapped once it is first used.
    QFETCH(bool, record);
    QFETCH(bool, soundServer);
    QFETCH(QString, outcome);

    // Without the sound server a card that can capture might still let the recording succeed, and
    // the error this row waits for would never come.
    if (!soundServer && HostRunner::readFile(QStringLiteral("/proc/asound/pcm")).contains("capture"))
        QSKIP("this machine has a sound card that records");
    TestAudio audio;
    if (soundServer) {
        QVERIFY2(audio.startPulse(), qPrintable(audio.lastError()));
        QVERIFY2(audio.play(), qPrintable(audio.lastError()));
    }
    HostRunner host;
    host.installTestUi();
    // Set in every row, so that the sound devices the host sees come from the test and not from
    // the machine's own configuration.
    for (const auto &variable : audio.environment(soundServer ? audio.alsaPulseConfig() : audio.alsaWithoutDevices()))
        host.setEnvironment(variable.first, variable.second);
    const QString clip = host.home() + QStringLiteral("/clips/answer.3gp");
    // The placeholders are filled in as plain bytes: %1 is the clip's path and %2 becomes the
    // literal true or false in the if. Recording is stopped only after at least 300 units of
    // duration and once success() holds, so "recorded" stands for a recording that was really
    // running.
    host.setCase(QByteArray(R"(
import QtQuick 2.15
Item {
    property var root
    Connections {
        target: MyAudioRecorder
        function onRecorderError(strErr) { root.report("recorderError", strErr) }
        function onDurationChanged(duration) {
            if (duration >= 300 && MyAudioRecorder.success()) {
                MyAudioRecorder.stop()
                root.report("recorded", MyAudioRecorder.file)
            }
        }
    }
    Component.onCompleted: {
        root.report("recorder", typeof MyAudioRecorder.record)
        if (%2)
            MyAudioRecorder.record("%1")
    }
}
)").replace("%1", clip.toUtf8()).replace("%2", record ? "true" : "false"));
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(outcome), host.standardError().constData());
    QVERIFY2(host.waitForEvent(QStringLiteral("recorder")), host.standardError().constData());
    // Has to be read before the kill, because the entry under /proc goes away with the process.
    const QByteArray maps = HostRunner::readFile(QStringLiteral("/proc/%1/maps").arg(host.processId()));
    host.kill();
    QCOMPARE(host.lastReport(QStringLiteral("recorder")).toString(), QStringLiteral("function"));
    QVERIFY(maps.contains("libQt5Core"));
    // Compared with record and not with the outcome: the row without a sound device must map the
    // library too, since trying to record is already its first use.
    QCOMPARE(maps.contains("libQt5Multimedia"), record);
    if (outcome == QLatin1String("recorded"))
        QCOMPARE(host.lastReport(outcome).toString(), clip);
    if (outcome == QLatin1String("recorderError"))
        QCOMPARE(host.lastReport(outcome).toString(), QStringLiteral("system audio recorder can not be used! please check it "));
}

void tst_Startup::qmlErrorsReachUiAndLog()
{
    HostRunner host;
    host.installTestUi();
    // Both calls are deferred and kept in separate functions. The exception is thrown after the
    // component has completed, and it ends only its own function, so done() still runs and the
    // host can exit.
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        Qt.callLater(function() { noSuchFunction() })
        Qt.callLater(function() { root.done(0) })
    }
}
)");
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    const QString error = host.lastReport("receiveZtError").toString();
    QVERIFY2(error.startsWith("qml exception:") && error.contains("ReferenceError: noSuchFunction is not defined"),
             qPrintable(error));
    // The newline makes sure that the log line ends where the text sent to the UI ends, with
    // nothing added or cut off.
    QVERIFY(HostRunner::readFile(host.dataFolder() + "/log.txt").contains(error.toUtf8() + '\n'));
}

// With the user's folders read-only the host still starts, and says once,
// in its report and to the UI, that the lock, the log and the data folder
// cannot be written, with the system's cause.
void tst_Startup::unwritableFoldersAreReportedOnce()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(kReportAndQuit);
    // Made as a first start would, so only the writes fail.
    QVERIFY(QDir().mkpath(host.roamingRoot() + "/Kestrin"));
    HostRunner::writeFile(host.roamingRoot() + "/Kestrin/urls.txt", "{\"isDebug\":false}");
    HostRunner::writeFile(host.dataFolder() + "/log.txt", "old log\n");
    // Declared after the runner on purpose: locals are destroyed in reverse order, so the folder
    // is writable again before the runner goes away. Everything the test writes itself must be in
    // place above this line.
    ReadOnlyFolder readOnly(host.roamingRoot());
    if (!readOnly.isReadOnly())
        QSKIP(qPrintable(readOnly.skipReason()));
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

    // Each text stops just before the system's cause, which is checked separately, so one string
    // serves both for counting and for finding the message.
    const QStringList expected{"storage: the single-instance lock cannot be written: ",
                               "storage: the log cannot be written: ",
                               "storage: the data folder " + host.dataFolder() + " takes no files: "};
    QStringList errors;
    for (const QJsonObject &event : host.events("receiveZtError"))
        errors << event.value("data").toString();
    const QString standardError = QString::fromLocal8Bit(host.standardError());
    for (const QString &start : expected) {
        const QStringList matching = errors.filter(start);
        // Exactly one: none would mean that the failure went unreported, and two that each failed
        // write reports again. Standard error is held to the same count below.
        QCOMPARE(matching.size(), 1);
        QVERIFY2(matching.at(0).contains("Read-only file system"), qPrintable(matching.at(0)));
        QCOMPARE(standardError.count(start), 1);
    }
    QVERIFY(!standardError.contains("single instance:"));
    // Also shows that the mount did its work: had the log been writable, the start would have
    // added to it.
    QCOMPARE(HostRunner::readFile(host.dataFolder() + "/log.txt"), QByteArray("old log\n"));
}

void tst_Startup::missingEntryPointEndsWithMinusOne()
{
    HostRunner host;
    host.useHostCopyIn(host.home() + "/app"); // a folder without our packages
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    // A process passes on only the low eight bits of its exit code, so -1 arrives as 255.
    QCOMPARE(host.exitCode(), 255); // -1
    QVERIFY(host.standardError().contains("qml exception:"));
    QVERIFY(HostRunner::readFile(host.dataFolder() + "/log.txt").contains("qml exception:"));
}

// The rows cover what can be wrong with the data folder's copy. With a syntax error the outcome is
// still "used", because the package itself is sound and only loading its QML fails; hence the code
// 255. Only the row with a fallback ends with 0.
void tst_Startup::packageReport_data()
{
    QTest::addColumn<QString>("dataCopy");  // test package put into the data folder ("" none, "random": junk)
    QTest::addColumn<bool>("withFallback"); // our bundled packages beside the executable
    QTest::addColumn<QByteArray>("dataOutcome");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("missing") << "" << false << QByteArray("(missing)") << 255;
    QTest::newRow("corrupt") << "random" << false << QByteArray("(not a resource package)") << 255;
    QTest::newRow("wrong-path") << "testui_wrongpath" << false
                                << QByteArray("(registered but lacks common/Main.qml: its top level holds Main.qml, "
                                              "marker.js)")
                                << 255;
    QTest::newRow("syntax-error") << "testui_syntax" << false << QByteArray("(used)") << 255;
    QTest::newRow("corrupt-with-fallback") << "random" << true << QByteArray("(not a resource package)") << 0;
}

// Every start names each location tried for each package and what it found,
// on standard error and in the log; a start that loads no UI exits with -1
// (here offscreen, so at once and without the error window).
void tst_Startup::packageReport()
{
    QFETCH(QString, dataCopy);
    QFETCH(bool, withFallback);
    QFETCH(QByteArray, dataOutcome);
    QFETCH(int, exitCode);
    HostRunner host;
    // Running a copy of the host from an empty folder keeps it away from the packages that lie
    // beside the original.
    if (!withFallback)
        host.useHostCopyIn(host.home() + "/app");
    const QString dataPackage = host.dataFolder() + "/ui.rcc";
    if (dataCopy == "random") {
        QByteArray junk;
        // Junk that is the same on every run, so a failure can be repeated. The first bytes are
        // 13, 151 and 38: for i = 1, 7932 % 251 is 151. It therefore does not begin with the
        // "qres" signature of a binary Qt resource file.
        for (int i = 0; i < 4096; ++i)
            junk.append(char((i * 7919 + 13) % 251));
        HostRunner::writeFile(dataPackage, junk);
    } else if (!dataCopy.isEmpty()) {
        // No flags file is written here, so the host runs under this name and looks in this
        // application's data folder.
        host.installTestUi("Rero", dataCopy);
    }
    // The option is there for the row that does load a UI; without it that host would stay up and
    // waitForExit() would time out.
    QVERIFY(host.start({"--quit-after-load"}));
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), exitCode);

    const QByteArray err = host.standardError();
    const QByteArray log = HostRunner::readFile(host.dataFolder() + "/log.txt");
    const QList<QByteArray> lines = err.split('\n');
    QByteArray uiLine;
    for (const QByteArray &line : lines) {
        if (line.contains("package ui.rcc:"))
            uiLine = line;
    }
    QVERIFY2(!uiLine.isEmpty(), err.constData());
    // Path and outcome are joined by one space, so the outcome is tied to the data folder's copy
    // and cannot be met by that of another location.
    QVERIFY2(uiLine.contains(dataPackage.toUtf8() + " " + dataOutcome), uiLine.constData());
    if (withFallback) {
        QVERIFY2(uiLine.contains("used fallback "), uiLine.constData());
        // A fallback must not hide the problem: the line also has to say why the preferred copy
        // was passed over.
        QVERIFY(uiLine.contains("the data folder's copy was rejected: not a resource package"));
    } else if (!uiLine.contains("(used)")) {
        // Every location is named, the last one too.
        QVERIFY2(uiLine.contains(host.home().toUtf8() + "/vizedidid-qml/rcc/dist_cocos/ui.rcc (missing)"),
                 uiLine.constData());
        QVERIFY(err.contains("package font.rcc: no usable package"));
    }
    if (dataCopy == "testui_syntax")
        QVERIFY2(err.contains("qml exception:") && err.contains("Main.qml:4"), err.constData());
    // The same line, unquoted, in the log.
    const int from = uiLine.indexOf("package ui.rcc:");
    // Cuts the message out of its quotes. In a line such as "Warning: package ui.rcc: x" the text
    // begins at 10 and the closing quote is at 27, so 17 characters are taken. The last quote is
    // the one sought, in case the message holds others.
    QVERIFY2(log.contains(uiLine.mid(from, uiLine.lastIndexOf('"') - from)), log.constData());
}

void tst_Startup::errorWindowUnderX_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("windowShown");
    QTest::newRow("window") << QStringList{} << true;
    QTest::newRow("no-error-window") << QStringList{"--no-error-window"} << false;
}

// With a screen, a start that loads no UI shows what it tried in a window
// and waits for the user; --no-error-window exits at once.
void tst_Startup::errorWindowUnderX()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, windowShown);
    const QString xvfbProgram = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString importProgram = QStandardPaths::findExecutable(QStringLiteral("import"));
    if (xvfbProgram.isEmpty() || importProgram.isEmpty())
        QSKIP("Xvfb or ImageMagick's import is not installed");
    QProcess xvfb;
    // With -displayfd the server picks a free display itself and writes its number to descriptor
    // 1, here its standard output, so no number has to be fixed that another server might already
    // hold.
    xvfb.start(xvfbProgram, {"-displayfd", "1", "-screen", "0", "1024x600x24", "-nolisten", "tcp"});
    QVERIFY(xvfb.waitForStarted());
    QByteArray display;
    // Output may arrive in pieces, so it is collected until the newline; otherwise a display 12
    // could be read as 1. The text "12\n" then becomes ":12".
    QVERIFY(QTest::qWaitFor([&] {
        display += xvfb.readAllStandardOutput();
        return display.endsWith('\n');
    }, 20000));
    const QString displayName = ":" + QString::fromLatin1(display.trimmed());

    HostRunner host;
    host.useHostCopyIn(host.home() + "/app"); // no packages anywhere
    // The offscreen platform would keep the host from showing a window, so the variable is removed
    // and the display set below is used.
    host.unsetEnvironment("QT_QPA_PLATFORM");
    host.setEnvironment("DISPLAY", displayName);
    QVERIFY(host.start(arguments));
    if (!windowShown) {
        QVERIFY(host.waitForExit());
        QCOMPARE(host.exitCode(), 255);
    } else {
        QVERIFY2(host.waitForStandardError("the error window stays until it is closed"), host.standardError().constData());
        // The window is drawn (light on the black root window) and the host waits.
        const QString shot = host.home() + "/screen.png";
        // The message can come before the window has been painted, so a new screenshot is taken on
        // every poll. The null check has to come first, because a failed or unfinished capture has
        // no pixel to read.
        QVERIFY(QTest::qWaitFor([&] {
            QProcess::execute(importProgram, {"-display", displayName, "-window", "root", shot});
            const QImage image(shot);
            return !image.isNull() && qGray(image.pixel(300, 200)) > 200;
        }, 20000));
        QVERIFY(host.isRunning());
        // Nobody is there to close the window, so the host has to be killed before the X server it
        // draws on is stopped.
        host.kill();
    }
    xvfb.terminate();
    QVERIFY(xvfb.waitForFinished(10000));
}

void tst_Startup::embeddedBrowserRendersOffscreen()
{
    // Nothing but the offscreen platform is set: software mode must make the
    // browser work on its own.
    HostRunner host;
    host.installTestUi();
    // The page is a data URL and needs no network. Its title is read back by a script run inside
    // the page, which works only if the browser's renderer came up. done() is called in the
    // script's callback, since quitting earlier would lose the answer.
    host.setCase(R"(
import QtQuick 2.15
import QtWebEngine 1.10
Item {
    property var root
    width: 320; height: 200
    WebEngineView {
        anchors.fill: parent
        url: "data:text/html,<title>kestrin</title><h1>hi</h1>"
        onLoadingChanged: {
            if (loadRequest.status === WebEngineView.LoadSucceededStatus)
                runJavaScript("document.title", function(title) { root.report("page", title); root.done(0) })
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.lastReport("page").toString(), QStringLiteral("kestrin"));
}

// The first two rows show the default, where the import decides. In the last two the setting goes
// against the import and must win both ways.
void tst_Startup::browserStartsOnlyForAUiThatUsesIt_data()
{
    QTest::addColumn<bool>("uiImportsBrowser");
    QTest::addColumn<QString>("preload");
    QTest::addColumn<bool>("started");

    QTest::newRow("no-web-view") << false << QString() << false;
    QTest::newRow("web-view-in-the-ui") << true << QString() << true;
    QTest::newRow("preload-on") << false << QStringLiteral("true") << true;
    QTest::newRow("preload-off") << true << QStringLiteral("false") << false;
}

void tst_Startup::browserStartsOnlyForAUiThatUsesIt()
{
    QFETCH(bool, uiImportsBrowser);
    QFETCH(QString, preload);
    QFETCH(bool, started);

    HostRunner host;
    QStringList arguments;
    if (uiImportsBrowser) {
        // The test UI unpacked, with one more file that imports the browser
        // (never instantiated: importing is what counts).
        const QString folder = host.home() + QStringLiteral("/ui-with-browser");
        QDirIterator files(QStringLiteral(KESTRIN_TEST_UI_SOURCE), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString source = files.next();
            // Keeps the path below the source folder: with a source of /s, the file
            // /s/common/Main.qml goes to common/Main.qml in the new folder. Its parent is made
            // first because QFile::copy() creates no folders.
            const QString target = folder + source.mid(int(strlen(KESTRIN_TEST_UI_SOURCE)));
            QDir().mkpath(QFileInfo(target).absolutePath());
            QVERIFY(QFile::copy(source, target));
        }
        QFile part(folder + QStringLiteral("/common/WebPart.qml"));
        QVERIFY(part.open(QIODevice::WriteOnly));
        part.write("import QtQuick 2.15\nimport QtWebEngine 1.10\nWebEngineView {}\n");
        // Closing flushes the text to disk before the host starts and looks through the folder.
        part.close();
        arguments << QStringLiteral("--qml-dir=") + folder;
    } else {
        host.installTestUi();
    }
    // An empty value leaves the setting unset, which is a case of its own and not the same as
    // "false".
    if (!preload.isEmpty())
        host.setSetting(QStringLiteral("browser/preload"), preload);
    QVERIFY(host.start(arguments));
    QVERIFY2(host.waitForEvent(QStringLiteral("loaded")), host.standardError().constData());
    QFile maps(QStringLiteral("/proc/%1/maps").arg(host.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const bool mapped = maps.readAll().contains("libQt5WebEngineCore");
    host.kill();
    QCOMPARE(mapped, started);
    // The host's own message has to agree with what is really mapped, so a wrong report fails even
    // when the browser was handled as expected.
    const QByteArray line = started ? "embedded browser: started with the host" : "embedded browser: not started";
    QVERIFY2(host.standardError().contains(line), host.standardError().constData());
}

void tst_Startup::hostFontsLoadFromItsResources()
{
    // The host registers no font: a UI loads the two it carries itself. Our
    // font package's helper names a family for each, whichever copy it uses.
    HostRunner host;
    host.installTestUi();
    // The status is read as soon as the component completes, without waiting, so both fonts have
    // to be ready by then.
    host.setCase(R"(
import QtQuick 2.15
import "qrc:/fonts" as Fonts
Item {
    property var root
    FontLoader { id: round; source: "qrc:/font/fzzy.ttf" }
    FontLoader { id: bold; source: "qrc:/font/fzcyjt.ttf" }
    property var helper: Fonts.AppFonts {}
    Component.onCompleted: {
        root.report("fonts", [round.status === FontLoader.Ready, round.name,
                              bold.status === FontLoader.Ready, bold.name, helper.round, helper.bold])
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    const QJsonArray fonts = host.lastReport("fonts").toArray();
    // The order follows the case's list: ready and name of the round font, ready and name of the
    // bold one, then the helper's two names. That is why 4 is compared with 1 and 5 with 3.
    QCOMPARE(fonts.size(), 6);
    QVERIFY(fonts.at(0).toBool());
    QVERIFY(fonts.at(2).toBool());
    // The helper's families are the fonts' own, installed or loaded.
    QCOMPARE(fonts.at(4).toString(), fonts.at(1).toString());
    QCOMPARE(fonts.at(5).toString(), fonts.at(3).toString());
    // Two empty names would compare equal above, so the names themselves must not be empty.
    QVERIFY(!fonts.at(1).toString().isEmpty());
    QVERIFY(!fonts.at(3).toString().isEmpty());
}

// The off row shows that the variable's value counts and not just its presence; the null string of
// the last row stands for no variable at all.
void tst_Startup::startupTrace_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("traced");
    QTest::newRow("on") << QStringLiteral("1") << true;
    QTest::newRow("off") << QStringLiteral("0") << false;
    QTest::newRow("unset") << QString() << false;
}

void tst_Startup::startupTrace()
{
    QFETCH(QString, value);
    QFETCH(bool, traced);
    HostRunner host;
    host.installTestUi();
    host.setCase(kReportAndQuit);
    // Removed explicitly, so that a value set in the shell running the tests cannot reach the
    // host.
    if (value.isNull())
        host.unsetEnvironment(QStringLiteral("KESTRIN_TRACE_STARTUP"));
    else
        host.setEnvironment(QStringLiteral("KESTRIN_TRACE_STARTUP"), value);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

    // Each step on a line of its own, in start-up order, from main to the
    // end of teardown; never in the log file.
    QStringList steps;
    const QList<QByteArray> lines = host.standardError().split('\n');
    // Takes the step's name from a line such as "startup:   12.3 ms (+ 4.5) engine created", which
    // gives "engine created". Other output on standard error does not match and is passed over.
    const QRegularExpression mark(QStringLiteral("^startup: +\\d+\\.\\d ms \\(\\+ *\\d+\\.\\d\\) (.+)$"));
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = mark.match(QString::fromUtf8(line));
        if (match.hasMatch())
            steps << match.captured(1);
    }
    if (!traced) {
        QVERIFY2(steps.isEmpty(), qPrintable(steps.join(QLatin1Char(','))));
        return;
    }
    const QStringList expected{QStringLiteral("main"), QStringLiteral("graphics back end chosen"),
                               QStringLiteral("application object created"), QStringLiteral("engine created"),
                               QStringLiteral("entry point loaded"), QStringLiteral("event loop ended"),
                               QStringLiteral("teardown done")};
    int at = -1;
    for (const QString &step : expected) {
        // Each search begins just after the previous match, so the steps must come in this order
        // while others may stand between them. A missing step gives -1, which is never greater
        // than at, even on the first pass.
        const int found = steps.indexOf(step, at + 1);
        QVERIFY2(found > at, qPrintable(step + QStringLiteral(" in ") + steps.join(QLatin1Char(','))));
        at = found;
    }
    QVERIFY(!HostRunner::readFile(host.dataFolder() + "/log.txt").contains("startup:"));
}

// Runs the tests under a QCoreApplication, so the test program itself needs no display; only the
// hosts it starts use a platform plugin. The moc output is included below because the class with
// Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
