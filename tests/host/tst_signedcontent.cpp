/*
 * Runs the host on packages signed with a key pair made for this run, then judges it by its
 * reports, exit code and standard error. The helpers prepare the host before it starts: one puts
 * the public key into its settings, others place packages with a signature file beside each. Two
 * tests replace the UI package while the host is running. There the UI script polls for a file
 * named swap-now, which the test writes last, so that the restart finds the new package and its
 * signature complete.
 */
#include "HostRunner.h"

#include "platform/signing/ContentSignature.h"

#include <QFileInfo>
#include <QtTest>

using platform::ContentSignature;

// UI packages and installers under a signing key: what is signed runs, what
// is not is refused while the running UI carries on.
class tst_SignedContent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signedPackageLoadsAndReloads();
    void tamperedReloadKeepsRunningUi();
    void tamperedDataCopyFallsBack();
    void unsignedInstallerRefused();

private:
    // Copies a test UI package to target and signs it there (version).
    void placeSigned(const QString &variant, const QString &target, qint64 version);
    // Signed copies of the font and music packages in folder, so that a host
    // requiring signatures finds them.
    void signBundledInto(const QString &folder);
    // Gives the host the public key and tells it to insist on signatures. Each test calls it,
    // directly or through startsSigned, before starting the host.
    void requireSignatures(HostRunner &host);
    // Signatures required, and signed packages (the test UI at version 1) in
    // the data folder.
    void startsSigned(HostRunner &host);

    // Used for signing in this process; the host is given the public half alone.
    QByteArray m_privatePem;
    // Raw key bytes, turned into Base64 when they go into the settings, which hold text.
    QByteArray m_publicRaw;
};

// Qt Test calls this once before the other tests, so they all share one key pair.
void tst_SignedContent::initTestCase()
{
    QVERIFY(ContentSignature::generateKey(&m_privatePem, &m_publicRaw));
}

// A QVERIFY that fails in a helper leaves just the helper. The calling test is marked as failed
// but runs on, so later failures may be mere consequences.
void tst_SignedContent::placeSigned(const QString &variant, const QString &target, qint64 version)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy does not overwrite, so the package of an earlier call has to go first. On Unix a
    // host that still has the old file open keeps its data.
    QFile::remove(target);
    QVERIFY(QFile::copy(HostRunner::testUiPackage(variant), target));
    // The signature is made for the bare file name and the version as well as the content, so the
    // name passed here is that of the target, ui.rcc, and not that of the test variant.
    const platform::Result<QByteArray> signature =
        ContentSignature::signFile(target, QFileInfo(target).fileName(), version, m_privatePem);
    // The result holds a signature only if signing worked, so this must come before it is
    // dereferenced.
    QVERIFY2(signature.ok(), qPrintable(signature.errorText()));
    HostRunner::writeFile(ContentSignature::signaturePath(target), *signature);
}

void tst_SignedContent::signBundledInto(const QString &folder)
{
    // Without KESTRIN_BUILD_DIR the folder comes out as "/bin/", and the copy of font.rcc below
    // then fails the test.
    const QString bin = QString::fromLocal8Bit(qgetenv("KESTRIN_BUILD_DIR")) + QStringLiteral("/bin/");
    for (const QString &name : {QStringLiteral("font.rcc"), QStringLiteral("music.rcc")}) {
        const QString target = folder + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        QFile::remove(target);
        QVERIFY(QFile::copy(bin + name, target));
        HostRunner::writeFile(ContentSignature::signaturePath(target),
                              ContentSignature::signFile(target, name, 1, m_privatePem).value());
    }
}

void tst_SignedContent::requireSignatures(HostRunner &host)
{
    host.setSetting(QStringLiteral("content/publicKeys"), QString::fromLatin1(m_publicRaw.toBase64()));
    host.setSetting(QStringLiteral("content/requireSignatures"), QStringLiteral("true"));
}

void tst_SignedContent::startsSigned(HostRunner &host)
{
    requireSignatures(host);
    signBundledInto(host.dataFolder());
    // Version 1 leaves room for the swaps below, which offer version 2 as the newer package.
    placeSigned(QStringLiteral("testui"), host.dataFolder() + QStringLiteral("/ui.rcc"), 1);
}

void tst_SignedContent::signedPackageLoadsAndReloads()
{
    HostRunner host;
    startsSigned(host);
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Timer {
        interval: 50; repeat: true; running: root.packageName === "testui"
        onTriggered: {
            if (!ztutil.fileExists(ztutil.getHomePath() + "/swap-now"))
                return
            running = false
            ztutil.restart()
        }
    }
    Component.onCompleted: {
        if (root.packageName === "testui_alt")
            root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("loaded")), host.standardError().constData());
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui"));
    // The wait for "loaded" above makes sure the first package is in use before it is replaced.
    placeSigned(QStringLiteral("testui_alt"), host.dataFolder() + QStringLiteral("/ui.rcc"), 2);
    // Written last, because the script looks every 50 ms: any earlier and it could restart on a
    // package whose signature is not there yet.
    HostRunner::writeFile(host.home() + QStringLiteral("/swap-now"), "1");
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    // The last "loaded" report counts, as the first came from testui. The script ends the host
    // from testui_alt only, so a reload that did not happen would already fail the wait for the
    // exit.
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    // The version is kept, in the one record of every application name.
    QVERIFY(HostRunner::readFile(host.roamingRoot() + QStringLiteral("/Kestrin/content-versions.json"))
                .contains("\"ui.rcc\": 2"));
}

void tst_SignedContent::tamperedReloadKeepsRunningUi()
{
    HostRunner host;
    startsSigned(host);
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    property bool asked: false
    Timer {
        interval: 50; repeat: true; running: true
        onTriggered: {
            if (!asked) {
                if (!ztutil.fileExists(ztutil.getHomePath() + "/swap-now"))
                    return
                asked = true
                ztutil.restart()
                // Still this UI, still answering.
                root.report("afterRestart", root.packageName)
                root.done(0)
            }
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY(host.waitForEvent(QStringLiteral("loaded")));
    const QString target = host.dataFolder() + QStringLiteral("/ui.rcc");
    // Properly signed with the right key and a higher version, so the change made next is the one
    // reason left to refuse it.
    placeSigned(QStringLiteral("testui_alt"), target, 2);
    // Changed after signing.
    QByteArray bytes = HostRunner::readFile(target);
    // Flips one bit of the middle byte, for example 0x41 to 0x61. The file keeps its length, and
    // the signature beside it stays as it was, so only a check of the content can notice.
    bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x20);
    HostRunner::writeFile(target, bytes);
    HostRunner::writeFile(host.home() + QStringLiteral("/swap-now"), "1");
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    // Reported by the script right after its call to restart, so the UI that asked for the reload
    // is the one still answering.
    QCOMPARE(host.lastReport(QStringLiteral("afterRestart")).toString(), QStringLiteral("testui"));
    const QString error = host.lastReport(QStringLiteral("receiveZtError")).toString();
    QVERIFY2(error.startsWith(QLatin1String("reload refused: ")), qPrintable(error));
    // A second "loaded" would mean that the altered package had come up after all.
    QCOMPARE(host.events(QStringLiteral("loaded")).size(), 1);
}

void tst_SignedContent::tamperedDataCopyFallsBack()
{
    HostRunner host;
    requireSignatures(host);
    const QString appFolder = host.home() + QStringLiteral("/app");
    // The host looks for its fallback packages beside its own program, so it runs from a copy in a
    // folder the test can fill.
    host.useHostCopyIn(appFolder);
    signBundledInto(appFolder);
    // The two places hold different variants, testui_alt here and testui in the data folder, so
    // the name reported later tells which one was used.
    placeSigned(QStringLiteral("testui_alt"), appFolder + QStringLiteral("/ui.rcc"), 1);
    // An update in the data folder signed by someone else.
    QByteArray otherPem, otherRaw;
    QVERIFY(ContentSignature::generateKey(&otherPem, &otherRaw));
    const QString update = host.dataFolder() + QStringLiteral("/ui.rcc");
    QDir().mkpath(host.dataFolder());
    QVERIFY(QFile::copy(HostRunner::testUiPackage(QStringLiteral("testui")), update));
    // The signature matches the file and version 9 is above 1, so the key is all that is wrong.
    // placeSigned would not do here, since it signs with the configured key.
    HostRunner::writeFile(ContentSignature::signaturePath(update),
                          ContentSignature::signFile(update, QStringLiteral("ui.rcc"), 9, otherPem).value());
    host.setCase("import QtQuick 2.15\nItem { property var root; Component.onCompleted: root.done(0) }\n");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    const QByteArray output = host.standardError();
    // The fallback must not be silent: the log names the package, says it was refused and gives
    // the key as the reason.
    QVERIFY2(output.contains("package ui.rcc: used fallback") && output.contains("(refused: ")
                 && output.contains("not from a configured key"),
             output.constData());
}

void tst_SignedContent::unsignedInstallerRefused()
{
    HostRunner host;
    startsSigned(host);
    const QString installer = host.home() + QStringLiteral("/setup.sh");
    // If run, the script leaves a file setup.sh.ran beside itself, which is how the test would
    // notice. No signature is written for it.
    HostRunner::writeFile(installer, "#!/bin/sh\ntouch \"$0.ran\"\n");
    // Executable on purpose: otherwise the script could fail to run for want of permission, and
    // the missing marker would prove nothing.
    QFile::setPermissions(installer, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        ztutil.updateNewApp(ztutil.getHomePath() + "/setup.sh")
        // Not quitting: the host carries on with this UI.
        root.report("stillRunning", root.packageName)
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    // The report comes after the call to updateNewApp, so a refused installer neither ends the
    // host nor stops the script.
    QCOMPARE(host.lastReport(QStringLiteral("stillRunning")).toString(), QStringLiteral("testui"));
    QVERIFY2(host.standardError().contains("启动安装包失败-3"), host.standardError().constData());
    QVERIFY(host.standardError().contains("installer refused: "));
    // Checked after the host has exited, when it can no longer start the installer.
    QVERIFY(!QFileInfo::exists(installer + QStringLiteral(".ran")));
}

QTEST_GUILESS_MAIN(tst_SignedContent)
#include "tst_signedcontent.moc"
