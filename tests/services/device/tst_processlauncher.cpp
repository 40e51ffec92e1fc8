/*
 * Checks how ProcessLauncher starts programs, which arguments they receive, and when an update
 * makes the application quit. The programs are small shell scripts that write their arguments to a
 * file next to themselves; since they run on their own, the tests poll for that file. Update calls
 * run inside a short event loop whose exit code tells a quit from a loop that went on. The
 * signature tests add a key and a signing rule to the launcher and expect damaged installers to be
 * refused.
 */
#include "services/device/ProcessLauncher.h"

#include "platform/signing/ContentSignature.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using device::ProcessLauncher;

namespace {

// A program that writes its argument count and arguments, one a line, to
// <folder>/<name>.out once it runs.
QString argumentRecorder(const QTemporaryDir &folder, const QString &name)
{
    // All tests share one folder, so each needs its own name: an .out file left by an earlier
    // script would look like a fresh run.
    const QString program = folder.filePath(name);
    QFile file(program);
    file.open(QIODevice::WriteOnly);
    // Writing to .tmp and renaming keeps a poll from reading a half-written .out file.
    file.write("#!/bin/sh\n{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return program;
}

QStringList recordedArguments(const QString &program)
{
    QFile out(program + QStringLiteral(".out"));
    // This text stands for "no output yet" and cannot match a real recording, which begins with
    // the argument count.
    if (!out.open(QIODevice::ReadOnly))
        return {QStringLiteral("(did not run)")};
    // The last newline yields a closing empty entry: "0\n" becomes {"0", ""}, and one empty
    // argument, "1\n\n", becomes {"1", "", ""}.
    return QString::fromUtf8(out.readAll()).split(QLatin1Char('\n'));
}

// Runs work inside an event loop: 0 when it made the application quit, 1
// when the loop was still running 300 ms later.
template<typename Work>
int exitCodeAround(Work work)
{
    QEventLoop loop;
    // The zero timer delays the work until exec() is running; a quit requested earlier would have
    // no loop to end.
    QTimer::singleShot(0, &loop, [&] {
        work();
        // Quitting ends the loop with 0 before this timer fires. The loop is its context object,
        // so a pending timer is dropped when the loop is destroyed.
        QTimer::singleShot(300, &loop, [&] { loop.exit(1); });
    });
    return loop.exec();
}

} // namespace

class tst_ProcessLauncher : public QObject
{
    Q_OBJECT

private slots:
    void openApp_data();
    void openApp();
    void openAppFailure();
    void startProcessArguments();
    void updateNewAppMissingPathKeepsRunning();
    void updateNewAppRefusesUnsignedInstaller_data();
    void updateNewAppRefusesUnsignedInstaller();
    // Last: once the application was asked to quit, no event loop runs again.
    void updateNewAppStartsInstallerAndQuits();

private:
    QTemporaryDir m_dir;
};

void tst_ProcessLauncher::openApp_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("recorded");
    QTest::newRow("empty-command-no-arguments") << "" << QStringList{"0", ""};
    // The command is passed on whole: spaces and quotes in it neither split it nor get removed.
    QTest::newRow("command-is-one-argument") << "--lesson 3 \"x\"" << QStringList{"1", "--lesson 3 \"x\"", ""};
}

void tst_ProcessLauncher::openApp()
{
    QFETCH(QString, command);
    QFETCH(QStringList, recorded);
    // The row's tag becomes the script's file name, so tags must be unique and valid as file
    // names.
    const QString program = argumentRecorder(m_dir, QString::fromLatin1(QTest::currentDataTag()));
    ProcessLauncher launcher;
    QSignalSpy tips(&launcher, &ProcessLauncher::uiTip);
    QVERIFY(launcher.openApp(program, command));
    QTRY_COMPARE(recordedArguments(program), recorded);
    QCOMPARE(tips.count(), 0);
}

void tst_ProcessLauncher::openAppFailure()
{
    ProcessLauncher launcher;
    QSignalSpy tips(&launcher, &ProcessLauncher::uiTip);
    const QString missing = m_dir.filePath(QStringLiteral("no-such-program"));
    QVERIFY(!launcher.openApp(missing, QString()));
    QCOMPARE(tips.count(), 1);
    QCOMPARE(tips.at(0).at(0).toString(), QStringLiteral("打开程序失败：") + missing);
}

void tst_ProcessLauncher::startProcessArguments()
{
    const QString program = argumentRecorder(m_dir, QStringLiteral("started"));
    // A space, an empty string and a dollar sign would each change if a shell handled the
    // arguments. The script must record "a b", "" and "$HOME" as they were given.
    ProcessLauncher::startProcess(program, {QStringLiteral("a b"), QString(), QStringLiteral("$HOME")});
    QTRY_COMPARE(recordedArguments(program), (QStringList{"3", "a b", "", "$HOME", ""}));
}

void tst_ProcessLauncher::updateNewAppStartsInstallerAndQuits()
{
    const QString installer = argumentRecorder(m_dir, QStringLiteral("installer"));
    ProcessLauncher launcher;
    // Expected messages have to be registered before the call; Qt Test fails the function if one
    // of them never appears.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("ZTUtil::updateNewApp-------") + installer));
    QTest::ignoreMessage(QtDebugMsg, "启动安装包成功-1");
    // Starts with the opposite of the expected result, so the check below also fails if the work
    // never ran.
    bool started = false;
    QCOMPARE(exitCodeAround([&] { started = launcher.updateNewApp(installer); }), 0);
    QVERIFY(started);
    // The installer gets one empty argument.
    QTRY_COMPARE(recordedArguments(installer), (QStringList{"1", "", ""}));
}

void tst_ProcessLauncher::updateNewAppMissingPathKeepsRunning()
{
    const QString missing = m_dir.filePath(QStringLiteral("no-such-installer.run"));
    ProcessLauncher launcher;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("ZTUtil::updateNewApp-------") + missing));
    QTest::ignoreMessage(QtDebugMsg, "启动安装包失败-1");
    // A missing installer logs failures 1 and 2, whereas a refused one logs failure 3, so the
    // messages tell the two cases apart.
    QTest::ignoreMessage(QtDebugMsg, "启动安装包失败-2");
    bool started = true;
    QCOMPARE(exitCodeAround([&] { started = launcher.updateNewApp(missing); }), 1);
    QVERIFY(!started);
}

void tst_ProcessLauncher::updateNewAppRefusesUnsignedInstaller_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("no-signature") << "no-signature";
    QTest::newRow("changed-after-signing") << "changed";
    QTest::newRow("signed-by-another-key") << "other-key";
}

// Each row breaks one condition: no signature file, content changed after signing, or a signature
// made with a key the launcher does not know. In all three the script itself could run, so a
// refusal must come from the signature check.
void tst_ProcessLauncher::updateNewAppRefusesUnsignedInstaller()
{
    QFETCH(QString, damage);
    QByteArray privatePem, publicRaw, otherPem, otherRaw;
    // The launcher is given the public half of the first pair; the second pair exists to produce a
    // signature that does not match it.
    QVERIFY(platform::ContentSignature::generateKey(&privatePem, &publicRaw));
    QVERIFY(platform::ContentSignature::generateKey(&otherPem, &otherRaw));
    const QString installer = argumentRecorder(m_dir, QStringLiteral("refused-") + damage);
    if (damage != QLatin1String("no-signature")) {
        QFile signature(platform::ContentSignature::signaturePath(installer));
        QVERIFY(signature.open(QIODevice::WriteOnly));
        signature.write(platform::ContentSignature::signFile(installer, QFileInfo(installer).fileName(), 1,
                                                             damage == QLatin1String("other-key") ? otherPem
                                                                                                  : privatePem)
                            .value());
    }
    // Has to follow the signing, so that the signature belongs to the shorter content.
    if (damage == QLatin1String("changed")) {
        QFile file(installer);
        QVERIFY(file.open(QIODevice::Append));
        file.write("echo changed\n");
    }
    QTemporaryDir data;
    // Points the user data folder at a temporary one, so that this test neither reads nor changes
    // the user's own data there.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    ProcessLauncher launcher;
    base::ContentPolicy::Settings settings;
    settings.publicKeys = {publicRaw};
    settings.requireSignatures = true;
    launcher.setContentSettings(settings);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("ZTUtil::updateNewApp-------") + installer));
    QTest::ignoreMessage(QtDebugMsg, "启动安装包失败-3");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^installer refused: ")));
    bool started = true;
    QCOMPARE(exitCodeAround([&] { started = launcher.updateNewApp(installer); }), 1);
    qunsetenv("XDG_DATA_HOME");
    QVERIFY(!started);
    // The loop above ran on for 300 ms after the call, which gave a wrongly started script time to
    // leave its file.
    QCOMPARE(recordedArguments(installer), QStringList{QStringLiteral("(did not run)")});
}

QTEST_MAIN(tst_ProcessLauncher)
#include "tst_processlauncher.moc"
