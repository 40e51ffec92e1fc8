/*
 * Drives ztutil from QML cases that run in a separate host process, then checks the traces they
 * leave: reports, exit code, standard error and files. Each test installs the test UI, sets a
 * case, starts the host and waits for it to exit before it reads the reports. Started programs are
 * shell scripts that record their arguments in the host's home folder, so their output is polled
 * for, as they may finish after the host.
 */
#include "HostRunner.h"

#include <QFile>
#include <QJsonArray>
#include <QtTest>

namespace {

// A program that writes its argument count and arguments, one a line, to
// <path>.out once it runs.
void writeArgumentRecorder(const QString &path)
{
    // The output goes to a .tmp file first and is then renamed, so a polling reader sees either no
    // .out file or a complete one. Without arguments the file holds "0\n"; one empty argument
    // gives "1\n\n".
    HostRunner::writeFile(path, "#!/bin/sh\n{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    // The script is started directly by its path, so it needs the execute bit, and the shell must
    // be able to read it.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}


} // namespace

// System facts and program starts as a course UI uses them through ztutil.
class tst_DeviceBridge : public QObject
{
    Q_OBJECT

private slots:
    void systemFacts();
    void openAppAndFailedUpdateKeepRunning();
    void updateStartsInstallerAndQuits();
};

// Host and test run on the same machine, so QSysInfo called here gives the values to expect from
// the host.
void tst_DeviceBridge::systemFacts()
{
    HostRunner host;
    host.installTestUi();
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Component.onCompleted: {
        var facts = {}
        var names = ["machineUniqueId", "prettyProductName", "productType", "productVersion", "kernelVersion",
                     "kernelType", "currentCpuArchitecture", "buildCpuArchitecture", "buildAbi", "bootUniqueId",
                     "cpuName", "osBit", "displayCard"]
        for (var i = 0; i < names.length; ++i)
            facts[names[i]] = ztutil[names[i]]()
        facts.disks = ztutil.getDiskNames()
        facts.free = ztutil.getFreeSpace(ztutil.getHomePath())
        facts.total = ztutil.getTotalSpace(ztutil.getHomePath())
        facts.missingFree = ztutil.getFreeSpace(ztutil.getHomePath() + "/no/such/folder")
        ztutil.setWindowBorder(root)
        root.report("facts", facts)
        root.done(0)
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject facts = host.lastReport(QStringLiteral("facts")).toObject();
    // A script error before the report leaves this object empty; the host's standard error then
    // serves as the failure message.
    QVERIFY2(!facts.isEmpty(), host.standardError().constData());
    QCOMPARE(facts.value("kernelType").toString(), QSysInfo::kernelType());
    QCOMPARE(facts.value("kernelVersion").toString(), QSysInfo::kernelVersion());
    QCOMPARE(facts.value("bootUniqueId").toString(), QString::fromUtf8(QSysInfo::bootUniqueId()));
    QCOMPARE(facts.value("prettyProductName").toString(), QSysInfo::prettyProductName());
    // Holds on 64-bit machines; the expected value is fixed here, not derived from the running
    // system.
    QCOMPARE(facts.value("osBit").toString(), QStringLiteral("64"));
    QVERIFY(!facts.value("cpuName").toString().isEmpty());
    QCOMPARE(facts.value("disks").toArray(), QJsonArray{QStringLiteral("/")});
    QVERIFY(facts.value("total").toDouble() >= facts.value("free").toDouble());
    QVERIFY(facts.value("free").toDouble() > 0);
    // A path that does not exist is answered with -1, which keeps it apart from a full disk's 0.
    QCOMPARE(facts.value("missingFree").toDouble(), -1.0);
    QVERIFY2(!host.standardError().contains("setWindowBorder"), host.standardError().constData());
}

// The case starts a 500 ms timer after its calls. Its "alive" report arrives only if neither the
// failed start nor the failed update ended the host's event loop.
void tst_DeviceBridge::openAppAndFailedUpdateKeepRunning()
{
    HostRunner host;
    host.installTestUi();
    // The case builds the same path from ztutil.getHomePath(), so the script has to lie in the
    // host's home folder before the host starts.
    const QString program = host.home() + QStringLiteral("/tool.sh");
    writeArgumentRecorder(program);
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    property var tips: []
    Connections {
        target: ztutil
        function onUiTip(str) { tips.push(str) }
    }
    Timer {
        id: later
        interval: 500
        onTriggered: { root.report("alive", tips); root.done(0) }
    }
    Component.onCompleted: {
        var home = ztutil.getHomePath()
        root.report("opened", ztutil.openApp(home + "/tool.sh", ""))
        root.report("missing", ztutil.openApp(home + "/no-such-tool", ""))
        ztutil.updateNewApp(home + "/no-such-installer.run")
        later.start()
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(host.lastReport(QStringLiteral("opened")).toBool(), true);
    QCOMPARE(host.lastReport(QStringLiteral("missing")).toBool(), false);
    // Started without arguments; a failure is told, a success is not.
    QTRY_COMPARE(HostRunner::readFile(program + QStringLiteral(".out")), QByteArray("0\n"));
    // One entry is expected although two calls fail: openApp tells the user through uiTip, while
    // the failed updateNewApp shows up in the log checked below.
    QCOMPARE(host.lastReport(QStringLiteral("alive")).toArray(),
             QJsonArray{QStringLiteral("打开程序失败：") + host.home() + QStringLiteral("/no-such-tool")});
    const QByteArray log = host.standardError();
    QVERIFY2(log.contains("ZTUtil::updateNewApp-------" + host.home().toUtf8() + "/no-such-installer.run"), log.constData());
    QVERIFY2(log.contains("启动安装包失败-1"), log.constData());
    QVERIFY2(log.contains("启动安装包失败-2"), log.constData());
}

// Here the quit itself is under test, so a 3000 ms timer is started just before the update as a
// fallback that reveals a host still running.
void tst_DeviceBridge::updateStartsInstallerAndQuits()
{
    HostRunner host;
    host.installTestUi();
    const QString installer = host.home() + QStringLiteral("/installer.run");
    writeArgumentRecorder(installer);
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Timer {
        id: later
        interval: 3000
        onTriggered: { root.report("alive", true); root.done(3) }
    }
    // A click, once the event loop runs: quitting means ending that loop.
    Timer {
        interval: 100
        running: true
        onTriggered: { later.start(); ztutil.updateNewApp(ztutil.getHomePath() + "/installer.run") }
    }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    // A host that did not quit would be ended by the fallback timer with code 3 and an "alive"
    // event, so exit code 0 and no such event together show that the update ended it.
    QCOMPARE(host.exitCode(), 0);
    QVERIFY(host.events(QStringLiteral("alive")).isEmpty());
    QVERIFY2(host.standardError().contains("启动安装包成功-1"), host.standardError().constData());
    // The installer outlives the host and got one empty argument.
    QTRY_COMPARE(HostRunner::readFile(installer + QStringLiteral(".out")), QByteArray("1\n\n"));
}

// The QML lives in the host process, so the test process itself needs no GUI application.
QTEST_GUILESS_MAIN(tst_DeviceBridge)
#include "tst_devicebridge.moc"
