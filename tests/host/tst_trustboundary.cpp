/*
 * Runs the host as a separate process and judges it from outside: by the events it reports, its
 * standard error, its exit code and the files it leaves behind. A test lays out the home of a
 * HostRunner with packages, settings and planted files, starts the host with a small QML case,
 * waits for it to end and then compares. The variants testui and testui_alt act as labels, because
 * the "loaded" event names the UI that ran. The key pairs made in initTestCase are shared by the
 * tests and by the functions that build their rows. Files have to be in place before the start,
 * apart from the "quit" file that some running cases poll for.
 */
#include "HostRunner.h"
#include "LocalHttpServer.h"

#include "platform/signing/ContentSignature.h"

#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

using platform::ContentSignature;

// A deployment with content keys against what a download, an archive or
// another program of the user can drop into the data folder: the genuine UI
// ships signed beside a copy of the host, the data folder holds the
// attacker's files, and the attacker's UI must never run.
class tst_TrustBoundary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void environmentFileCannotSwitchChecksOff_data();
    void environmentFileCannotSwitchChecksOff();
    void browserFlagsFromDataFolder_data();
    void browserFlagsFromDataFolder();
    void settingsFileFailsClosed_data();
    void settingsFileFailsClosed();
    void olderSignedPackageRefused_data();
    void olderSignedPackageRefused();
    void reloadKeepsApplicationName();
    void linkedCopyFolderNotFollowed();
    void copySwappedAfterCheckNeverRuns();
    void qmlDirRefusedWhenSignaturesRequired();
    void lockFileLinkNotFollowed();
    void serverSettingsHold_data();
    void serverSettingsHold();
    void coreFilesOff();
    void noKeysKeepsEnvironmentFile();

private:
    // A host copy in HOME/app with signed font, music and test UI (variant,
    // version) beside it; signatures required with the genuine key.
    void shipGenuine(HostRunner &host, const QString &variant = QStringLiteral("testui"), qint64 version = 1);
    void placeSigned(const QString &variant, const QString &target, qint64 version, const QByteArray &pem);
    void placeUnsigned(const QString &variant, const QString &target);
    static QString appFolder(const HostRunner &host) { return host.home() + QStringLiteral("/app"); }
    // Runs the host with a case that quits at once; true when it ended.
    static bool runToEnd(HostRunner &host, const QStringList &arguments = {});

    // The pair whose private half signs what shipGenuine places and whose public half it writes to
    // the settings.
    QByteArray m_pem;
    QByteArray m_public;
    // A second, equally well-formed pair. A package signed with it fails because of whose key it
    // is, not because the signature is malformed. The row two-keys-unquoted is the one place where
    // the host's settings list this key.
    QByteArray m_attackerPem;
    QByteArray m_attackerPublic;
};

void tst_TrustBoundary::initTestCase()
{
    // Qt Test calls initTestCase before the _data functions, which is why rows can be built from
    // the public keys. Were this moved into a later step, those rows would hold empty keys.
    QVERIFY(ContentSignature::generateKey(&m_pem, &m_public));
    QVERIFY(ContentSignature::generateKey(&m_attackerPem, &m_attackerPublic));
}

void tst_TrustBoundary::placeSigned(const QString &variant, const QString &target, qint64 version,
                                    const QByteArray &pem)
{
    // The copy comes first: signFile works on the file at the target, and placeUnsigned deletes a
    // signature lying there, so the reverse order would lose the new one.
    placeUnsigned(variant, target);
    // The signed name is that of the target, not of the variant. The bytes of testui_alt placed as
    // app/ui.rcc are therefore signed as "ui.rcc", the name the host looks for.
    const platform::Result<QByteArray> signature =
        ContentSignature::signFile(target, QFileInfo(target).fileName(), version, pem);
    QVERIFY2(signature.ok(), qPrintable(signature.errorText()));
    HostRunner::writeFile(ContentSignature::signaturePath(target), *signature);
}

void tst_TrustBoundary::placeUnsigned(const QString &variant, const QString &target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy does not overwrite, so an earlier package at this path would make the copy below
    // fail.
    QFile::remove(target);
    // A leftover signature would turn the case "no signature" into the different case "signature
    // of other bytes".
    QFile::remove(ContentSignature::signaturePath(target));
    const QString bin = QString::fromLocal8Bit(qgetenv("KESTRIN_BUILD_DIR")) + QStringLiteral("/bin/");
    // Names ending in .rcc, such as font.rcc, are taken as they are from the bin folder of the
    // build. Other names are UI variants, whose path HostRunner works out.
    const QString source = variant.endsWith(QLatin1String(".rcc")) ? bin + variant : HostRunner::testUiPackage(variant);
    QVERIFY(QFile::copy(source, target));
}

void tst_TrustBoundary::shipGenuine(HostRunner &host, const QString &variant, qint64 version)
{
    host.useHostCopyIn(appFolder(host));
    // Font and music stay at version 1; the version argument moves the UI alone. shipGenuine(host,
    // "testui_alt", 2) thus gives ui.rcc version 2 beside font.rcc version 1.
    for (const QString &name : {QStringLiteral("font.rcc"), QStringLiteral("music.rcc")})
        placeSigned(name, appFolder(host) + QLatin1Char('/') + name, 1, m_pem);
    placeSigned(variant, appFolder(host) + QStringLiteral("/ui.rcc"), version, m_pem);
    // Tests that want other content settings must write them after this call, as
    // settingsFileFailsClosed does.
    host.setSetting(QStringLiteral("content/publicKeys"), QString::fromLatin1(m_public.toBase64()));
    host.setSetting(QStringLiteral("content/requireSignatures"), QStringLiteral("true"));
}

bool tst_TrustBoundary::runToEnd(HostRunner &host, const QStringList &arguments)
{
    // Sets its own case, so a test that needs a case of its own calls start and waitForExit
    // directly instead of this helper.
    host.setCase("import QtQuick 2.15\nItem { property var root; Component.onCompleted: root.done(0) }\n");
    // True says that the process started and ended, not that it succeeded: a host that refuses to
    // start up also gives true. Callers that care check exitCode themselves.
    return host.start(QStringList{QStringLiteral("--no-error-window")} + arguments) && host.waitForExit();
}

void tst_TrustBoundary::environmentFileCannotSwitchChecksOff_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("attackerSigns"); // the planted UI is signed with the attacker's key
    QTest::newRow("keys-emptied") << "KESTRIN_CONTENT_PUBLICKEYS:" << false;
    QTest::newRow("attacker-key") << "KESTRIN_CONTENT_PUBLICKEYS:" + QString::fromLatin1(m_attackerPublic.toBase64())
                                  << true;
    QTest::newRow("not-required") << "KESTRIN_CONTENT_REQUIRESIGNATURES:false" << false;
    // @IMPORTS@ is a placeholder, since the folder lies in a home that does not exist until the
    // test creates its HostRunner.
    QTest::newRow("import-path") << "QML2_IMPORT_PATH:@IMPORTS@" << false;
}

// The environment file is applied after the settings snapshot; with keys it
// can neither change a setting nor bring QML of its own into the signed UI.
void tst_TrustBoundary::environmentFileCannotSwitchChecksOff()
{
    QFETCH(QString, line);
    QFETCH(bool, attackerSigns);
    HostRunner host;
    shipGenuine(host);
    const QString planted = host.dataFolder() + QStringLiteral("/ui.rcc");
    // Version 99 is far above the shipped version 1, so the planted UI cannot lose for being old;
    // the key it was signed with is what has to rule it out.
    if (attackerSigns)
        placeSigned(QStringLiteral("testui_alt"), planted, 99, m_attackerPem);
    else
        placeUnsigned(QStringLiteral("testui_alt"), planted);
    // A module that would stand in for the QtQuick.Window the genuine UI imports.
    const QString imports = host.home() + QStringLiteral("/imports");
    // The folder name carries the major version, Window.2, which the QML engine tries for an
    // import of QtQuick.Window 2.x.
    QDir().mkpath(imports + QStringLiteral("/QtQuick/Window.2"));
    HostRunner::writeFile(imports + QStringLiteral("/QtQuick/Window.2/qmldir"),
                          "module QtQuick.Window\nWindow 2.0 Window.qml\n");
    HostRunner::writeFile(imports + QStringLiteral("/QtQuick/Window.2/Window.qml"),
                          "import QtQuick 2.15\nItem { Component.onCompleted: console.info(\"E2E \" + "
                          "encodeURIComponent(JSON.stringify({kind: \"injected\", data: 1}))) }\n");
    // Has to precede both the writing of the file and the check below, which expects the host to
    // quote the line with the real path in it. Rows without the placeholder pass through
    // unchanged.
    line.replace(QStringLiteral("@IMPORTS@"), imports);
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/env_vars.txt"), line.toUtf8());

    QVERIFY(runToEnd(host));
    const QByteArray err = host.standardError();
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui"));
    QVERIFY2(host.events(QStringLiteral("injected")).isEmpty(), err.constData());
    // The refusal must be reported with the exact line. Without this check a host that never read
    // the file would pass as well.
    QVERIFY2(err.contains("environment file line refused: " + line.toUtf8()), err.constData());
    // One key and "required" show that the settings made by shipGenuine are still in force after
    // the environment file was handled.
    QVERIFY2(err.contains("content checks: on, 1 key(s), signatures required"), err.constData());
}

void tst_TrustBoundary::browserFlagsFromDataFolder_data()
{
    QTest::addColumn<bool>("keys");
    QTest::addColumn<QString>("webSecurity"); // browser/webSecurity
    QTest::addColumn<QString>("flags");       // the environment file's line, empty: the default
    QTest::addColumn<bool>("crossOriginRead");
    QTest::addColumn<bool>("devTools");
    // Without keys the default line keeps the browser as it always was.
    QTest::newRow("default") << false << "" << "" << true << false;
    QTest::newRow("web-security-on") << false << "true" << "" << false << false;
    QTest::newRow("web-security-on-with-keys") << true << "true" << "" << false << false;
    // The cross-origin read is expected to work here although the line is refused:
    // browser/webSecurity is not set, so the default applies as in the first row. What the refusal
    // must prevent is the DevTools endpoint. Port 0 would let the browser choose a free one.
    QTest::newRow("remote-debugging-with-keys")
        << true << "" << "QTWEBENGINE_CHROMIUM_FLAGS:--disable-web-security --remote-debugging-port=0" << true
        << false;
}

// A page of the UI reads a loopback peer of another origin that sends no
// CORS header: only --disable-web-security lets it. A DevTools endpoint
// announces itself on standard error.
void tst_TrustBoundary::browserFlagsFromDataFolder()
{
    QFETCH(bool, keys);
    QFETCH(QString, webSecurity);
    QFETCH(QString, flags);
    QFETCH(bool, crossOriginRead);
    QFETCH(bool, devTools);
    LocalHttpServer peer;
    QVERIFY(peer.isListening());
    // The answer has a body known to this test, so the page can only report that text if it really
    // read the response.
    peer.route("/secret", 200, "kestrin-secret");
    HostRunner host;
    if (keys) {
        shipGenuine(host);
    } else {
        host.installTestUi();
    }
    if (!webSecurity.isEmpty())
        host.setSetting(QStringLiteral("browser/webSecurity"), webSecurity);
    if (!flags.isEmpty())
        HostRunner::writeFile(host.dataFolder() + QStringLiteral("/env_vars.txt"), flags.toUtf8());
    // The page is a data: URL, whose origin is opaque, so the loopback peer counts as another
    // origin. The request runs asynchronously: the page leaves the text or "blocked" in
    // window.kestrinAnswer, and the timer asks every 100 ms until it is set. Answers of
    // runJavaScript arrive later too, so one may come in after the timer was stopped; the test of
    // running drops it and keeps the report to a single one.
    host.setCase(QStringLiteral(R"(
import QtQuick 2.15
import QtWebEngine 1.10
Item {
    property var root
    width: 320; height: 200
    WebEngineView {
        id: view
        anchors.fill: parent
        url: "data:text/html,<title>page</title>"
        onLoadingChanged: {
            if (loadRequest.status !== WebEngineView.LoadSucceededStatus)
                return
            runJavaScript("var x = new XMLHttpRequest(); " +
                          "x.onload = function() { window.kestrinAnswer = x.responseText }; " +
                          "x.onerror = function() { window.kestrinAnswer = 'blocked' }; " +
                          "x.open('GET', '@URL@'); x.send(); 0", function() { poll.running = true })
        }
    }
    Timer {
        id: poll
        interval: 100; repeat: true
        onTriggered: view.runJavaScript("window.kestrinAnswer", function(text) {
            if (text === undefined || text === null || !running)
                return
            running = false
            root.report("read", text)
            root.done(0)
        })
    }
}
)")
                     .replace(QStringLiteral("@URL@"), peer.url("/secret").toString())
                     .toUtf8());
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    const QByteArray err = host.standardError();
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("read")).toString(),
             crossOriginRead ? QStringLiteral("kestrin-secret") : QStringLiteral("blocked"));
    // Compares both ways: the message must be there if devTools is true and absent if it is false.
    QVERIFY2(err.contains("DevTools listening") == devTools, err.constData());
    if (!flags.isEmpty() && keys)
        QVERIFY2(err.contains("environment file line refused: QTWEBENGINE_CHROMIUM_FLAGS:"), err.constData());
}

void tst_TrustBoundary::settingsFileFailsClosed_data()
{
    // Rows hold raw INI text rather than values for setSetting, because the quoting and spelling
    // in the file are what is being tried.
    QTest::addColumn<QByteArray>("content"); // the [content] section as written by hand
    QTest::addColumn<bool>("starts");
    // Qt's INI reader makes a list of an unquoted comma value.
    QTest::newRow("two-keys-unquoted") << QByteArray("publicKeys=" + m_attackerPublic.toBase64() + ","
                                                     + m_public.toBase64() + "\nrequireSignatures=true\n")
                                       << true;
    QTest::newRow("yes") << QByteArray("publicKeys=" + m_public.toBase64() + "\nrequireSignatures=yes\n") << true;
    // One character too many makes the key unusable. The host has to stop rather than drop the key
    // and go on with none.
    QTest::newRow("key-extra-character")
        << QByteArray("publicKeys=" + m_public.toBase64() + "A\nrequireSignatures=true\n") << false;
    QTest::newRow("unknown-boolean")
        << QByteArray("publicKeys=" + m_public.toBase64() + "\nrequireSignatures=sure\n") << false;
    // Signatures are demanded but nothing could verify them, which counts as a settings error and
    // not as "no checks".
    QTest::newRow("required-without-key") << QByteArray("requireSignatures=true\n") << false;
}

// A content setting that does not parse never means "no checks": either it
// is read as meant, or start-up stops with the reason.
void tst_TrustBoundary::settingsFileFailsClosed()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, starts);
    HostRunner host;
    shipGenuine(host);
    // Written after shipGenuine, so that the row's [content] section is the one the host reads.
    HostRunner::writeFile(host.settingsPath(), "[app]\norganizationDomain=kestrin.test\n[content]\n" + content);
    // The planted UI is a different variant without a signature. Should the checks be off by
    // mistake, "loaded" would name testui_alt instead of testui.
    placeUnsigned(QStringLiteral("testui_alt"), host.dataFolder() + QStringLiteral("/ui.rcc"));
    QVERIFY(runToEnd(host));
    const QByteArray err = host.standardError();
    if (starts) {
        QCOMPARE(host.exitCode(), 0);
        QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui"));
        return;
    }
    // A stopped start still ends by itself, so runToEnd is true above and the exit code carries
    // the verdict.
    QVERIFY2(host.exitCode() != 0, err.constData());
    QVERIFY2(host.events(QStringLiteral("loaded")).isEmpty(), err.constData());
    QVERIFY2(err.contains("start-up stopped: the content settings cannot be used: content/"), err.constData());
    // The reason must also reach the log file in the data folder, not just standard error.
    QVERIFY(HostRunner::readFile(host.dataFolder() + QStringLiteral("/log.txt")).contains("start-up stopped: "));
}

void tst_TrustBoundary::olderSignedPackageRefused_data()
{
    QTest::addColumn<QByteArray>("record"); // content-versions.json, empty: none
    QTest::addColumn<bool>("debugName");
    QTest::newRow("first-run") << QByteArray() << false;
    // 1e300 is a valid JSON number but far beyond a 64-bit integer, whose largest value is about
    // 9.2e18.
    QTest::newRow("absurd-record") << QByteArray("{\"ui.rcc\": 1e300}") << false;
    // A record of 0 is below the planted version 1. If the record alone set the floor, 1 would
    // pass; the shipped version 2 still has to refuse it.
    QTest::newRow("lowered-record") << QByteArray("{\"ui.rcc\": 0}") << false;
    QTest::newRow("not-json") << QByteArray("{") << false;
    QTest::newRow("debug-name") << QByteArray() << true;
}

// A signed v1 in the data folder against the signed v2 shipped beside the
// executable: the shipped version is the floor whatever the records say.
void tst_TrustBoundary::olderSignedPackageRefused()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, debugName);
    HostRunner host;
    shipGenuine(host, QStringLiteral("testui_alt"), 2);
    // Both application names get the old package and the record, so the old one is waiting in the
    // data folder whichever name the host ends up using.
    for (const QString &name : {QStringLiteral("Rero"), QStringLiteral("VuviZiri")}) {
        placeSigned(QStringLiteral("testui"), host.dataFolder(name) + QStringLiteral("/ui.rcc"), 1, m_pem);
        if (!record.isEmpty())
            HostRunner::writeFile(host.dataFolder(name) + QStringLiteral("/content-versions.json"), record);
    }
    if (!record.isEmpty())
        HostRunner::writeFile(host.roamingRoot() + QStringLiteral("/Kestrin/content-versions.json"), record);
    if (debugName)
        HostRunner::writeFile(host.roamingRoot() + QStringLiteral("/Kestrin/urls.txt"), "{\"isDebug\":true}");
    QVERIFY(runToEnd(host));
    const QByteArray err = host.standardError();
    QCOMPARE(host.exitCode(), 0);
    // The shipped version 2 is testui_alt and the planted version 1 is testui, so the name tells
    // which of the two won.
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    QVERIFY2(err.contains("is version 1, older than version 2"), err.constData());
    if (debugName)
        QVERIFY2(err.contains("is ignored while signatures are required"), err.constData());
}

// A reload reads the flags file again; its debug name is ignored there too.
void tst_TrustBoundary::reloadKeepsApplicationName()
{
    HostRunner host;
    shipGenuine(host);
    // The case runs twice. The first pass finds no marker, writes it together with the flags file
    // and asks for a restart; the second finds the marker and reports the name. The marker has to
    // be written before the restart, or the case would restart without end.
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var marker = ztutil.getHomePath() + "/reloaded"
        if (ztutil.fileExists(marker)) {
            root.report("name", Qt.application.name)
            root.done(0)
            return
        }
        ztutil.writeString("1", marker)
        ztutil.writeString("{\"isDebug\":true}", ztutil.getHomePath() + "/.local/share/Kestrin/urls.txt")
        ztutil.restart()
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("name")).toString(), QStringLiteral("Rero"));
}

// The data folder's "verified" planted as a link to a folder another account
// can write: nothing is written or changed through it, neither for a package
// nor for an installer.
void tst_TrustBoundary::linkedCopyFolderNotFollowed()
{
    HostRunner host;
    shipGenuine(host);
    // Signed with the genuine key and newer than the shipped version 1, so this package is meant
    // to be used. That makes the host deal with the "verified" folder instead of falling back on
    // the shipped UI.
    placeSigned(QStringLiteral("testui_alt"), host.dataFolder() + QStringLiteral("/ui.rcc"), 2, m_pem);
    const QString shared = host.home() + QStringLiteral("/shared");
    QDir().mkpath(shared);
    // These are Qt's permission bits, one hex digit each for owner, user, group and other. 0x7777
    // gives read, write and execute to everyone, as mode 0777 does.
    QFile::setPermissions(shared, QFileDevice::Permissions(0x7777));
    QVERIFY(QFile::link(shared, host.dataFolder() + QStringLiteral("/verified")));
    const QString installer = host.home() + QStringLiteral("/setup.sh");
    HostRunner::writeFile(installer, "#!/bin/sh\ntouch \"$0.ran\"\n");
    // The installer carries a valid signature as well, so that the link is what stands in its way
    // and not a failed check.
    HostRunner::writeFile(ContentSignature::signaturePath(installer),
                          ContentSignature::signFile(installer, QStringLiteral("setup.sh"), 1, m_pem).value());
    // The case goes on after updateNewApp and reports the package name, which shows that the host
    // neither quit nor changed its UI over the refused installer.
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        ztutil.updateNewApp(ztutil.getHomePath() + "/setup.sh")
        root.report("stillRunning", root.packageName)
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    const QByteArray err = host.standardError();
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    QCOMPARE(host.lastReport(QStringLiteral("stillRunning")).toString(), QStringLiteral("testui_alt"));
    QVERIFY2(err.contains("is not a folder but a link"), err.constData());
    QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // The mask 0x0077 picks the bits of group and other. They must still be fully set: a host that
    // tightened the rights of "verified" would have changed them on the folder behind the link.
    QCOMPARE(QFileInfo(shared).permissions() & 0x0077, QFileDevice::Permissions(0x0077));
}

// Another account that can write where "verified" points swaps each copy of
// a package the moment the host has read it (inotify): what runs is still
// the package that was checked.
void tst_TrustBoundary::copySwappedAfterCheckNeverRuns()
{
    HostRunner host;
    // Both the shipped and the planted package are testui_alt, whereas the swapped-in bytes are
    // testui. A "loaded" event with testui could therefore only come from a swap.
    shipGenuine(host, QStringLiteral("testui_alt"), 1);
    placeSigned(QStringLiteral("testui_alt"), host.dataFolder() + QStringLiteral("/ui.rcc"), 2, m_pem);
    const QString shared = host.home() + QStringLiteral("/shared");
    QDir().mkpath(shared);
    QFile::setPermissions(shared, QFileDevice::Permissions(0x7777));
    QVERIFY(QFile::link(shared, host.dataFolder() + QStringLiteral("/verified")));
    const QByteArray attacker = HostRunner::readFile(HostRunner::testUiPackage(QStringLiteral("testui")));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // IN_CLOSE_NOWRITE fires when a file opened just for reading is closed, the moment after the
    // host has read a copy. The watch must be in place before the host starts, or early reads
    // would be missed.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(shared).constData(), IN_CLOSE_NOWRITE) >= 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swapped{0};
    std::thread swapper([&] {
        alignas(struct inotify_event) char buffer[4096];
        while (!stop.load()) {
            struct pollfd ready {watch, POLLIN, 0};
            // The wait is limited to 50 ms so that the loop looks at stop again even when nothing
            // happens in the folder; otherwise join could block for good.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t length = ::read(watch, buffer, sizeof buffer);
            // One read can return several events. If it fails, length is -1 and the loop body does
            // not run.
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (name.startsWith(QLatin1String("ui.rcc."))) {
                    // The replacement is written in full under another name and then renamed over
                    // the copy, which swaps it in one step. Closing a file opened for writing
                    // raises a different event, so the swapper does not wake itself.
                    const QString temporary = shared + QStringLiteral("/.swap");
                    QFile file(temporary);
                    if (file.open(QIODevice::WriteOnly) && file.write(attacker) == attacker.size()) {
                        file.close();
                        if (::rename(QFile::encodeName(temporary).constData(),
                                     QFile::encodeName(shared + QLatin1Char('/') + name).constData())
                            == 0)
                            ++swapped;
                    }
                }
                // Events vary in size: a fixed header is followed by len bytes of name, padded
                // with zeros. With a header of 16 bytes and len 16, the next event starts 32 bytes
                // on.
                at += ssize_t(sizeof(struct inotify_event)) + event->len;
            }
        }
    });
    // The result is kept instead of verified at once. QVERIFY returns from the function on
    // failure, and destroying a thread that was not joined ends the whole test program.
    const bool ran = runToEnd(host);
    stop = true;
    swapper.join();
    ::close(watch);
    QVERIFY(ran);
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    // Stricter than the check above: not one swap may have succeeded, so no copy called ui.rcc.*
    // was read through the link and then replaced.
    QCOMPARE(swapped.load(), 0);
}

// Unsigned loose QML given on the command line must stop the start-up, even though a properly
// signed UI lies beside the executable.
void tst_TrustBoundary::qmlDirRefusedWhenSignaturesRequired()
{
    HostRunner host;
    shipGenuine(host);
    const QString folder = host.home() + QStringLiteral("/unsigned-ui");
    QDir().mkpath(folder + QStringLiteral("/common"));
    // This file reports "loaded" by itself, so the check for no such event covers the loose QML as
    // well as the shipped UI.
    HostRunner::writeFile(folder + QStringLiteral("/common/Main.qml"),
                          "import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow { Component.onCompleted: "
                          "console.info(\"E2E \" + encodeURIComponent(JSON.stringify({kind: \"loaded\", data: "
                          "\"unsigned\"}))) }\n");
    QVERIFY(runToEnd(host, {QStringLiteral("--qml-dir=") + folder}));
    const QByteArray err = host.standardError();
    QVERIFY2(host.exitCode() != 0, err.constData());
    QVERIFY2(host.events(QStringLiteral("loaded")).isEmpty(), err.constData());
    QVERIFY2(err.contains("start-up stopped: --qml-dir"), err.constData());
}

// SingleApp.lock planted as a link to a file of the user: the file keeps its
// content.
void tst_TrustBoundary::lockFileLinkNotFollowed()
{
    HostRunner host;
    host.installTestUi();
    const QString victim = host.home() + QStringLiteral("/notes.txt");
    HostRunner::writeFile(victim, "my notes\n");
    // The host has not run yet, so its folder must be created here for the link to be put in it.
    QDir().mkpath(host.roamingRoot() + QStringLiteral("/Kestrin"));
    QVERIFY(QFile::link(victim, host.roamingRoot() + QStringLiteral("/Kestrin/SingleApp.lock")));
    QVERIFY(runToEnd(host));
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(HostRunner::readFile(victim), QByteArray("my notes\n"));
    // Shows that the host met the link and passed over it; an unchanged file alone could also mean
    // that the lock was never tried.
    QVERIFY2(host.standardError().contains("it is a link, which is not followed"), host.standardError().constData());
}

void tst_TrustBoundary::serverSettingsHold_data()
{
    QTest::addColumn<QByteArray>("server"); // the [server] section as written by hand
    QTest::addColumn<QByteArray>("environment");
    // Each value ends in CR LF, because the test puts "Connection: close" directly behind it.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("refused");
    QTest::newRow("check-host-from-environment-file")
        << QByteArray("checkHost=true\n") << QByteArray("KESTRIN_SERVER_CHECKHOST:false") << QByteArray("Host: evil.example\r\n")
        << true;
    QTest::newRow("origins-unquoted") << QByteArray("allowedOrigins=http://a.test,http://b.test\n") << QByteArray()
                                      << QByteArray("Host: 127.0.0.1\r\nOrigin: http://evil.test\r\n") << true;
    // The allowed origin is the second of the list. Together with the row above this shows that
    // the unquoted list is read whole, and not as empty or as its first entry.
    QTest::newRow("origins-unquoted-allowed") << QByteArray("allowedOrigins=http://a.test,http://b.test\n") << QByteArray()
                                              << QByteArray("Host: 127.0.0.1\r\nOrigin: http://b.test\r\n") << false;
    QTest::newRow("origins-from-environment-file")
        << QByteArray("allowedOrigins=http://a.test\n") << QByteArray("KESTRIN_SERVER_ALLOWEDORIGINS:*")
        << QByteArray("Host: 127.0.0.1\r\nOrigin: http://evil.test\r\n") << true;
}

// The local server's exposure settings are what the settings file says,
// however they are quoted, and the environment file cannot undo them.
void tst_TrustBoundary::serverSettingsHold()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, headers);
    QFETCH(bool, refused);
    // The system picks a free port for the probe. The inner block closes the probe before the host
    // starts, so that the host can listen on the same number.
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    HostRunner host;
    host.installTestUi();
    HostRunner::writeFile(host.settingsPath(), "[app]\norganizationDomain=kestrin.test\n[server]\n" + server);
    if (!environment.isEmpty())
        HostRunner::writeFile(host.dataFolder() + QStringLiteral("/env_vars.txt"), environment);
    // The case keeps the server up until the file "quit" appears in the home, which leaves the
    // test time to send its request.
    host.setCase(QStringLiteral(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: root.report("listening", ztutil.startLocalHttpServer(%1))
    Timer { interval: 50; repeat: true; running: true
            onTriggered: if (ztutil.fileExists(ztutil.getHomePath() + "/quit")) root.done(0) }
}
)")
                     .arg(port)
                     .toUtf8());
    QVERIFY(host.start());
    QVERIFY2(host.waitForEvent(QStringLiteral("listening")), host.standardError().constData());
    QVERIFY(host.lastReport(QStringLiteral("listening")).toBool());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(10000));
    client.write("GET /ping HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    QVERIFY(client.waitForReadyRead(10000));
    const QByteArray statusLine = client.readLine();
    // Written before the status is compared, so the host is told to end and is waited for whatever
    // it answered.
    HostRunner::writeFile(host.home() + QStringLiteral("/quit"), "1");
    QVERIFY(host.waitForExit());
    // Checks both directions: a refused row must get 403, and the others any status but that.
    QVERIFY2(statusLine.startsWith("HTTP/1.1 403") == refused, statusLine.constData());
}

// The host raises nothing: whatever core limit it was started with, its own
// is 0 while it runs.
void tst_TrustBoundary::coreFilesOff()
{
    struct rlimit limit {};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &limit), 0);
    const struct rlimit saved = limit;
    // A hard limit of 0 cannot be raised without privileges, and the host would then show 0
    // without having done anything itself.
    if (limit.rlim_max == 0)
        QSKIP("core files are off for this test already (hard limit 0)");
    // Raises the soft limit to the hard one, so that the host inherits a limit above 0 and has
    // something to lower.
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_CORE, &limit), 0);
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: root.report("running", 1)
    Timer { interval: 50; repeat: true; running: true
            onTriggered: if (ztutil.fileExists(ztutil.getHomePath() + "/quit")) root.done(0) }
}
)");
    // The child takes over the limits at its start, so the test restores its own straight
    // afterwards. That happens before the result is verified, since a failing QVERIFY returns and
    // would leave the raised limit to later tests.
    const bool started = host.start();
    ::setrlimit(RLIMIT_CORE, &saved);
    QVERIFY(started);
    QVERIFY2(host.waitForEvent(QStringLiteral("running")), host.standardError().constData());
    // The entry in /proc goes away with the process, so it is read while the case is still waiting
    // for "quit".
    const QByteArray limits = HostRunner::readFile(QStringLiteral("/proc/%1/limits").arg(host.processId()));
    HostRunner::writeFile(host.home() + QStringLiteral("/quit"), "1");
    QVERIFY(host.waitForExit());
    QString line;
    for (const QByteArray &entry : limits.split('\n')) {
        if (entry.startsWith("Max core file size"))
            line = QString::fromLatin1(entry).simplified();
    }
    QCOMPARE(line, QStringLiteral("Max core file size 0 0 bytes"));
}

// Without keys every line of the environment file is taken, as always.
void tst_TrustBoundary::noKeysKeepsEnvironmentFile()
{
    HostRunner host;
    host.installTestUi(QStringLiteral("Rero"), QStringLiteral("testui_alt"));
    const QString imports = host.home() + QStringLiteral("/imports");
    QDir().mkpath(imports + QStringLiteral("/KestrinProbe"));
    HostRunner::writeFile(imports + QStringLiteral("/KestrinProbe/qmldir"), "module KestrinProbe\nProbe 1.0 Probe.qml\n");
    HostRunner::writeFile(imports + QStringLiteral("/KestrinProbe/Probe.qml"), "import QtQuick 2.15\nItem {}\n");
    HostRunner::writeFile(host.dataFolder() + QStringLiteral("/env_vars.txt"),
                          ("QML2_IMPORT_PATH:" + imports).toUtf8());
    // The case imports a module that exists solely in the folder named by the environment file. It
    // can load and report "probe" only if the import path took effect.
    host.setCase("import QtQuick 2.15\nimport KestrinProbe 1.0\nItem { property var root; Probe {} "
                 "Component.onCompleted: { root.report(\"probe\", 1); root.done(0) } }\n");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("loaded")).toString(), QStringLiteral("testui_alt"));
    QVERIFY2(host.events(QStringLiteral("probe")).size() == 1, host.standardError().constData());
    QVERIFY(!host.standardError().contains("refused"));
}

// The test program needs no window system for itself, as the UI runs in the host's process.
QTEST_GUILESS_MAIN(tst_TrustBoundary)
#include "tst_trustboundary.moc"
