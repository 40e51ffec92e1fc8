#include "HostRunner.h"

#include <QJsonArray>
#include <QtTest>

#include <unistd.h>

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


} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void firstStartWritesDefaults();
    void flagsSelectApplication_data();
    void flagsSelectApplication();
    void forcedSoftwareMode();
    void environmentFileOverridesBackEnd();
    void secondInstanceExits();
    void staleClaimAfterKill();
    void qmlErrorsReachUiAndLog();
    void missingEntryPointEndsWithMinusOne();
    void embeddedBrowserRendersOffscreen();
};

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
    const QList<QByteArray> log = HostRunner::readFile(host.dataFolder() + "/log.txt").split('\n');
    QVERIFY(log.size() >= 3);
    QVERIFY2(QDateTime::fromString(QString::fromUtf8(log.at(0)), Qt::TextDate).isValid(), log.at(0).constData());
    QCOMPARE(log.at(1), QByteArray("app started"));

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
    host.installTestUi(appName);
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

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
    QVERIFY(host.standardError().contains("graphics: software mode on, QT_OPENGL=software,"));
    // Forced mode does not probe the graphics library at all.
    QVERIFY(!host.standardError().contains("d3d9"));
}

void tst_Startup::environmentFileOverridesBackEnd()
{
    HostRunner host;
    HostRunner::writeFile(host.dataFolder() + "/env_vars.txt", "QT_OPENGL:desktop\nQT_ANGLE_PLATFORM:C:/x\n");
    HostRunner::writeFile(host.roamingRoot() + "/Kestrin/urls.txt", "{\"isForceSoftwareMode\":true}");
    host.installTestUi();
    host.setCase(kReportAndQuit);
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);
    // The line wins over the forced choice; the line with two colons is ignored.
    QVERIFY2(host.standardError().contains("QT_OPENGL=desktop, QT_ANGLE_PLATFORM=,"), host.standardError());
    QCOMPARE(HostRunner::readFile(host.dataFolder() + "/env_vars.txt"), QByteArray("QT_OPENGL:desktop\nQT_ANGLE_PLATFORM:C:/x\n"));
}

void tst_Startup::secondInstanceExits()
{
    HostRunner first;
    first.installTestUi();
    first.setCase(kStayUp);
    QVERIFY(first.start());
    QVERIFY(first.waitForEvent("loaded"));

    HostRunner second;
    second.sameUserAs(first);
    second.setCase(kReportAndQuit);
    QVERIFY(second.start());
    QVERIFY(second.waitForExit(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.events().isEmpty()); // no UI was loaded
    QVERIFY(first.isRunning());
    first.kill();
}

void tst_Startup::staleClaimAfterKill()
{
    HostRunner first;
    first.installTestUi();
    first.setCase(kStayUp);
    QVERIFY(first.start());
    QVERIFY(first.waitForEvent("loaded"));
    first.kill(); // SIGKILL: no teardown, the segment stays behind
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    HostRunner restarted;
    restarted.sameUserAs(first);
    restarted.setCase(kStayUp);
    QVERIFY(restarted.start());
    QVERIFY2(restarted.waitForEvent("loaded"), restarted.standardError().constData());

    // ... and the new instance's claim is a real one.
    HostRunner third;
    third.sameUserAs(first);
    QVERIFY(third.start());
    QVERIFY(third.waitForExit(20000));
    QCOMPARE(third.exitCode(), 0);
    QVERIFY(third.events().isEmpty());
    QVERIFY(restarted.isRunning());
    restarted.kill();
}

void tst_Startup::qmlErrorsReachUiAndLog()
{
    HostRunner host;
    host.installTestUi();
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
    QVERIFY(HostRunner::readFile(host.dataFolder() + "/log.txt").contains(error.toUtf8() + '\n'));
}

void tst_Startup::missingEntryPointEndsWithMinusOne()
{
    HostRunner host;
    host.useHostCopyIn(host.home() + "/app"); // a folder without our packages
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 255); // -1
    QVERIFY(host.standardError().contains("qml exception:"));
    QVERIFY(HostRunner::readFile(host.dataFolder() + "/log.txt").contains("qml exception:"));
}

void tst_Startup::embeddedBrowserRendersOffscreen()
{
    // Nothing but the offscreen platform is set: software mode must make the
    // browser work on its own.
    HostRunner host;
    host.installTestUi();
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

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
