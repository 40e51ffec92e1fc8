#include "HostRunner.h"

#include <QtTest>

// Swapping the UI package while the host runs, and relaunching it.
class tst_Reload : public QObject
{
    Q_OBJECT

private slots:
    void restartTakesFreshPackage();
    void restartFollowsDebugFlag();
    void restartTwoRelaunches();
};

void tst_Reload::restartTakesFreshPackage()
{
    HostRunner host;
    const QString appFolder = host.home() + "/app";
    host.useHostCopyIn(appFolder);
    QVERIFY(QFile::copy(HostRunner::testUiPackage("testui"), appFolder + "/ui.rcc"));
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Timer {
        interval: 50; repeat: true; running: root.packageName === "testui"
        onTriggered: {
            if (!ztutil.fileExists(ztutil.getWritablePath() + "/ui.rcc"))
                return
            running = false
            root.report("packageCalls", {
                "registerNotAPackage": ztutil.registerRcc(ztutil.getHomePath() + "/e2e-case.qml"),
                "unregisterUnknown": ztutil.unregisterRcc(ztutil.getHomePath() + "/never.rcc") })
            ztutil.restart()
        }
    }
    Component.onCompleted: {
        if (root.packageName === "testui_alt") {
            root.report("reloaded", { "hasZtutil": typeof ztutil, "isDebug": $.isDebug })
            root.done(0)
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY(host.waitForEvent("loaded"));
    QCOMPARE(host.lastReport("loaded").toString(), QStringLiteral("testui"));
    QVERIFY(QFile::copy(HostRunner::testUiPackage("testui_alt"), host.dataFolder() + "/ui.rcc"));
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);

    const QJsonObject calls = host.lastReport("packageCalls").toObject();
    QCOMPARE(calls.value("registerNotAPackage"), QJsonValue(false));
    QCOMPARE(calls.value("unregisterUnknown"), QJsonValue(false));

    QStringList kinds;
    for (const QJsonObject &event : host.events())
        kinds << event.value("kind").toString() + ":" + event.value("data").toVariant().toString();
    const int closed = kinds.indexOf("closeWindow:");
    QVERIFY2(closed > 0, qPrintable(kinds.join(' ')));
    QCOMPARE(kinds.indexOf("loaded:testui"), 0);
    QVERIFY(kinds.indexOf("loaded:testui_alt") > closed);
    const QJsonObject reloaded = host.lastReport("reloaded").toObject();
    QCOMPARE(reloaded.value("hasZtutil"), QJsonValue("object"));

    const QByteArray err = host.standardError();
    // The old package is taken off Qt's list, but Qt reports success (and so
    // "unload:") only once nothing uses its data any more, which the engine
    // still does here: the reload itself shows the swap.
    QVERIFY(err.contains("\"Warning: reload:" + host.dataFolder().toUtf8() + "/ui.rcc success!\""));
    QVERIFY(err.contains("\"Warning: reload script:qrc:///common/Main.qml\""));
}

void tst_Reload::restartFollowsDebugFlag()
{
    HostRunner host;
    host.installTestUi("Rero", "testui");
    host.installTestUi("VuviZiri", "testui_alt");
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        if (Qt.application.name === "Rero") {
            ztutil.writeString('{"isDebug":true}', ztutil.getWritablePath() + "/../urls.txt")
            Qt.callLater(ztutil.restart)
        } else {
            root.report("renamed", { "name": Qt.application.name, "display": Qt.application.displayName,
                                     "writable": ztutil.getWritablePath(), "package": root.packageName })
            root.done(0)
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject renamed = host.lastReport("renamed").toObject();
    QCOMPARE(renamed.value("name"), QJsonValue("VuviZiri"));
    QCOMPARE(renamed.value("display"), QJsonValue("VuviZiri"));
    QCOMPARE(renamed.value("writable"), QJsonValue(host.dataFolder("VuviZiri")));
    // The UI now comes from the VuviZiri package: the Rero one registered at
    // start-up lies in none of the new name's folders, and would otherwise
    // keep answering for the entry point.
    QCOMPARE(renamed.value("package"), QJsonValue("testui_alt"));
    const QByteArray err = host.standardError();
    QVERIFY(err.contains("reload:" + host.dataFolder("VuviZiri").toUtf8() + "/ui.rcc success!"));
    QVERIFY2(err.contains("replaced package:" + host.dataFolder("Rero").toUtf8() + "/ui.rcc"), err.constData());
}

void tst_Reload::restartTwoRelaunches()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var marker = ztutil.getWritablePath() + "/relaunched.txt"
        if (!ztutil.fileExists(marker)) {
            ztutil.writeString("first", marker)
            ztutil.restart2()
        } else {
            ztutil.writeString("second: " + Qt.application.arguments.length, ztutil.getWritablePath() + "/second.txt")
            root.done(0)
        }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY(host.waitForExit());
    QCOMPARE(host.exitCode(), 0);
    // The relaunched process found no running instance, loaded the UI and
    // wrote its marker (program plus the one empty argument, plus the
    // software-rendering flag).
    const QString second = host.dataFolder() + "/second.txt";
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(second); }, 60000));
    QCOMPARE(HostRunner::readFile(second), QByteArray("second: 3"));
}

QTEST_GUILESS_MAIN(tst_Reload)
#include "tst_reload.moc"
