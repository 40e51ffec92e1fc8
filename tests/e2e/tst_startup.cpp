#include "HostRunner.h"

#include <QJsonArray>
#include <QtTest>

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void globalsBeforeEntryPoint();
};

void tst_Startup::globalsBeforeEntryPoint()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        root.report("globals", { "isDebug": $.isDebug, "isEditor": $.isEditor,
            "isSoftwareMode": $.isSoftwareMode, "canSwitchSoftwareMode": $.canSwitchSoftwareMode,
            "isSupportQtAV": $.isSupportQtAV, "buildInfo": $.buildInfo, "buildVersion": $.buildVersion,
            "supportNewGet": $.supportNewGet, "supportHostName": $.supportHostName,
            "ztutil": typeof ztutil, "recorder": typeof MyAudioRecorder })
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject globals = host.lastEvent(QStringLiteral("globals")).value(QStringLiteral("data")).toObject();
    QVERIFY2(!globals.isEmpty(), host.standardError().constData());
    QCOMPARE(globals.value("buildInfo").toString(), QStringLiteral("202107161528"));
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
