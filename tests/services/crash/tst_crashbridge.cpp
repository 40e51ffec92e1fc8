#include "CrashExpectations.h"
#include "HostRunner.h"
#include "LocalHttpServer.h"
#include "MinidumpFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QtTest>

#include <csignal>

// The whole crash path on the real host: a fault of every crash type the UI
// can ask for, and one on a worker thread, each ending the process by its
// signal with one dump, its log line and the crash alert at a local webhook.
class tst_CrashBridge : public QObject
{
    Q_OBJECT

private slots:
    void faultEndsHostWithDumpAndAlert_data();
    void faultEndsHostWithDumpAndAlert();
    void nextStartRemovesDumpsOnly();
    void uncreatableFolderLeavesFaultToSystem();
};

namespace {

const QByteArray kHookPath = "/open-apis/bot/v2/hook/2b7e1516-28ae-4d2a-a6f7-15884f3c9b1e";
const QRegularExpression kUuidName(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

QString crashFolder(const HostRunner &host)
{
    // The local data folder is the data folder on Linux.
    return host.dataFolder() + QStringLiteral("/crashs");
}

QByteArray crashCase(const QString &beforeFault, const QString &fault)
{
    // The case is created while the UI loads, before the crash handler is
    // armed; the timer fires once the event loop runs.
    return QStringLiteral(R"(
import QtQuick 2.15
Item {
    property var root
    Timer {
        interval: 50
        running: true
        onTriggered: {
            %1
            root.report("faulting", 0)
            %2
            root.report("survived", 0)
        }
    }
}
)").arg(beforeFault, fault).toUtf8();
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGFPE: return QStringLiteral("SIGFPE");
    case SIGABRT: return QStringLiteral("SIGABRT");
    case SIGTRAP: return QStringLiteral("SIGTRAP");
    default: return QStringLiteral("SIGSEGV");
    }
}

// The "Threads:" figure of the process status the dump carries.
int threadsInStatus(const MinidumpFile &dump)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\nThreads:\\s+(\\d+)\\n")).match(QString::fromLatin1(dump.streams.value(0x47670004)));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

void tst_CrashBridge::faultEndsHostWithDumpAndAlert_data()
{
    QTest::addColumn<QString>("fault");       // what the case calls
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("function");    // the faulting function in the backtrace
    QTest::addColumn<QString>("userId");      // null: never set
    QTest::addColumn<QByteArray>("uiVersionFile"); // null: no file
    QTest::addColumn<QString>("uiVersion");   // as the alert reports it

    const QString unset;
    QTest::newRow("no-argument") << "ztutil.triggerCrashTest()" << SIGSEGV << "writeNullPointer" << "u-1001"
                                 << QByteArray() << "builtin";
    QTest::newRow("type-1") << "ztutil.triggerCrashTest(1)" << SIGSEGV << "writeNullPointer" << unset
                            << QByteArray("2.4.0") << "2.4.0";
    QTest::newRow("type-2") << "ztutil.triggerCrashTest(2)" << SIGSEGV << "writeFarPastLocalArray" << ""
                            << QByteArray(" \n") << "builtin";
    QTest::newRow("type-3") << "ztutil.triggerCrashTest(3)" << SIGFPE << "divideByZero" << "u-3"
                            << QByteArray("  3.1.4\r\n") << "3.1.4";
    QTest::newRow("type-4") << "ztutil.triggerCrashTest(4)" << SIGSEGV << "writeBadAddress" << "u-4"
                            << QByteArray() << "builtin";
    QTest::newRow("type-5") << "ztutil.triggerCrashTest(5)" << SIGSEGV << "overflowStack" << "u-5"
                            << QByteArray() << "builtin";
    QTest::newRow("type-0") << "ztutil.triggerCrashTest(0)" << SIGSEGV << "writeNullPointer" << "u-0"
                            << QByteArray() << "builtin";
    QTest::newRow("type-6") << "ztutil.triggerCrashTest(6)" << SIGSEGV << "writeNullPointer" << "u-6"
                            << QByteArray() << "builtin";
    QTest::newRow("type-minus-1") << "ztutil.triggerCrashTest(-1)" << SIGSEGV << "writeNullPointer" << "u-m1"
                                  << QByteArray() << "builtin";
    // A worker thread started by a library the host loaded faults once the
    // case writes its trigger file; the file's text says how.
    QTest::newRow("worker-thread") << "ztutil.writeString(\"go\", \"%TRIGGER%\")" << SIGSEGV
                                   << "faultOnWorkerThread" << "u-w" << QByteArray() << "builtin";
    QTest::newRow("std-thread-overflow") << "ztutil.writeString(\"thread-overflow\", \"%TRIGGER%\")" << SIGSEGV
                                         << "overflowOnWorker" << "u-t" << QByteArray() << "builtin";
    QTest::newRow("pool-thread-overflow") << "ztutil.writeString(\"pool-overflow\", \"%TRIGGER%\")" << SIGSEGV
                                          << "overflowOnWorker" << "u-p" << QByteArray() << "builtin";
    QTest::newRow("null-while-three-spin") << "ztutil.writeString(\"spinning\", \"%TRIGGER%\")" << SIGSEGV
                                           << "faultOnWorkerThread" << "u-s" << QByteArray() << "builtin";
    QTest::newRow("no-descriptors-left") << "ztutil.writeString(\"no-descriptors\", \"%TRIGGER%\")" << SIGSEGV
                                         << "faultOnWorkerThread" << "u-d" << QByteArray() << "builtin";
    QTest::newRow("fatal-message") << "ztutil.writeString(\"fatal\", \"%TRIGGER%\")" << SIGABRT
                                   << "sayFatalOnWorker" << "u-f" << QByteArray() << "builtin";
    // GLib ends an error message with a breakpoint trap.
    QTest::newRow("glib-error-message") << "ztutil.writeString(\"glib-error\", \"%TRIGGER%\")" << SIGTRAP
                                        << "sayGlibErrorOnWorker" << "u-g" << QByteArray() << "builtin";
}

void tst_CrashBridge::faultEndsHostWithDumpAndAlert()
{
    QFETCH(QString, fault);
    QFETCH(int, signal);
    QFETCH(QString, function);
    QFETCH(QString, userId);
    QFETCH(QByteArray, uiVersionFile);
    QFETCH(QString, uiVersion);

    LocalHttpServer chat;
    chat.route(kHookPath, 200, R"({"code":0,"msg":"success"})");
    HostRunner host;
    host.installTestUi();
    host.setSetting(QStringLiteral("crash/webhook"), chat.url(kHookPath).toString());
    // Spinning threads must be seen stopped even on a loaded machine.
    host.setSetting(QStringLiteral("crash/threadStopTimeoutMs"), QStringLiteral("10000"));
    if (!uiVersionFile.isNull())
        HostRunner::writeFile(host.dataFolder() + QStringLiteral("/ui_version.txt"), uiVersionFile);
    const bool onWorker = fault.contains(QLatin1String("%TRIGGER%"));
    if (onWorker) {
        const QString trigger = host.tempFolder() + QStringLiteral("/fault-now");
        fault.replace(QLatin1String("%TRIGGER%"), trigger);
        host.setEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTRIN_FAULT_WORKER));
        host.setEnvironment(QStringLiteral("KESTRIN_TEST_FAULT_TRIGGER"), trigger);
        // In a sanitizer build the preloaded library comes before the
        // sanitizer's runtime, which it would otherwise refuse.
        host.setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                            qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
    }
    const QString setUser = userId.isNull() ? QString()
                                            : QStringLiteral("ztutil.setBreakpadUserId(\"%1\")").arg(userId);
    host.setCase(crashCase(setUser, fault));

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(host.start());
    const qint64 pid = host.processId();
    QVERIFY2(host.waitForEvent(QStringLiteral("faulting")), host.standardError().constData());
    QElapsedTimer sinceFault;
    sinceFault.start();
    QVERIFY2(host.waitForExit(30000), host.standardError().constData());
    const qint64 endedAfterMs = sinceFault.elapsed();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    // Ended by the signal, within a few seconds.
    QCOMPARE(host.exitStatus(), QProcess::CrashExit);
    QCOMPARE(host.exitCode(), signal);
    QVERIFY2(endedAfterMs < 10000, qPrintable(QString::number(endedAfterMs)));
    // The GUI thread's faults do not return; the worker's trigger does.
    QCOMPARE(host.events(QStringLiteral("survived")).isEmpty(), !onWorker);

    // Exactly one dump with a UUID name, and its log line.
    const QStringList dumps = QDir(crashFolder(host)).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    const QString id = dumps.first().chopped(4);
    QVERIFY2(kUuidName.match(id).hasMatch(), qPrintable(id));
    const QByteArray logLine = "Succeed to write minidump, dump path: " + (crashFolder(host) + QLatin1Char('/') + id).toUtf8();
    QVERIFY2(host.standardError().contains(logLine), host.standardError().constData());

    // The alert: every line, in order, and no line feed after the last.
    QCOMPARE(chat.requestCount(kHookPath), 1);
    const QJsonObject body = QJsonDocument::fromJson(chat.requests().constFirst().body).object();
    QCOMPARE(body.value(QStringLiteral("msg_type")).toString(), QStringLiteral("text"));
    const QString text = body.value(QStringLiteral("content")).toObject().value(QStringLiteral("text")).toString();
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 11);
    QCOMPARE(lines.at(0), QStringLiteral("🚨 PC 客户端崩溃告警 🚨"));
    QCOMPARE(lines.at(1), QStringLiteral("【平台：%1】").arg(QSysInfo::prettyProductName()));
    QCOMPARE(lines.at(2), QStringLiteral("【系统版本：%1】").arg(QSysInfo::productVersion()));
    QCOMPARE(lines.at(3), QStringLiteral("【内核类型：%1】").arg(QSysInfo::kernelType()));
    QCOMPARE(lines.at(4), QStringLiteral("【内核版本：%1】").arg(QSysInfo::kernelVersion()));
    QCOMPARE(lines.at(5), QStringLiteral("【CPU架构：%1】").arg(QSysInfo::currentCpuArchitecture()));
    QCOMPARE(lines.at(6), QStringLiteral("【版本号：3.2.2】"));
    QVERIFY2(QRegularExpression(QStringLiteral("^【磁盘剩余空间：\\d+\\.\\d\\dGB】$")).match(lines.at(7)).hasMatch(),
             qPrintable(lines.at(7)));
    QCOMPARE(lines.at(8), QStringLiteral("【用户ID：%1】").arg(userId));
    QCOMPARE(lines.at(9), QStringLiteral("【UI版本：%1】").arg(uiVersion));
    const QRegularExpressionMatch time =
        QRegularExpression(QStringLiteral("^【时间：(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)】$")).match(lines.at(10));
    QVERIFY2(time.hasMatch(), qPrintable(lines.at(10)));
    const QDateTime sent = QDateTime::fromString(time.captured(1), Qt::ISODate);
    QVERIFY(sent >= before && sent <= after);
    QVERIFY(!host.standardError().contains("2b7e1516"));

    // The dump itself.
    const QString path = crashFolder(host) + QLatin1Char('/') + dumps.first();
    MinidumpFile dump;
    QVERIFY2(dump.load(path), qPrintable(dump.error()));
    QCOMPARE(qint64(dump.processId), pid);
    QCOMPARE(int(dump.exceptionCode), signal);
    QCOMPARE(dump.exceptionThreadId == quint32(pid), !onWorker);
    const MinidumpFile::Module *executable = dump.moduleNamed(QStringLiteral(KESTRIN_HOST_BINARY));
    QVERIFY(executable);
    QCOMPARE(executable->buildId.toHex(), buildIdOfFile(QStringLiteral(KESTRIN_HOST_BINARY)));
    if (!onWorker) {
        QCOMPARE(dump.moduleAt(MinidumpFile::rip(dump.exceptionContext)), executable);
    }

    // Every thread of the process, each with its registers: the others were
    // stopped for the dump, also those running on a processor.
    QCOMPARE(dump.threads.size(), threadsInStatus(dump));

    // lldb from Debian reads it: the signal, the faulting function in the
    // crashing thread's backtrace, every thread with the faulting one
    // selected, and the spinning threads where they spin.
    const QString lldb = runLldb(path, QStringLiteral(KESTRIN_HOST_BINARY),
                                 {QStringLiteral("thread list"), QStringLiteral("bt 40"), QStringLiteral("thread backtrace -c 40 all")});
    QVERIFY2(lldb.contains(QStringLiteral("stop reason = signal ") + signalName(signal)), qPrintable(lldb));
    const QRegularExpression frame(QStringLiteral("frame #\\d+: .*[`:]%1\\b").arg(function));
    QVERIFY2(frame.match(lldb).hasMatch(), qPrintable(lldb));
    const QString threadList = lldb.section(QStringLiteral("(lldb) thread list"), 1).section(QStringLiteral("(lldb) bt"), 0, 0);
    QCOMPARE(threadList.count(QRegularExpression(QStringLiteral("\\bthread #\\d+: tid = "))), dump.threads.size());
    const QRegularExpression selected(QStringLiteral("\\* thread #\\d+: tid = %1,").arg(dump.exceptionThreadId));
    QVERIFY2(selected.match(threadList).hasMatch(), qPrintable(threadList));
    if (onWorker)
        QVERIFY2(threadList.contains(QStringLiteral("tid = %1,").arg(pid)), qPrintable(lldb));
    if (fault.contains(QLatin1String("spinning"))) {
        const QString all = lldb.section(QStringLiteral("(lldb) thread backtrace -c 40 all"), 1);
        QCOMPARE(threadsWithFrameIn(all, QStringLiteral("faultworker::spinOnCpu")), 3);
    }
}

void tst_CrashBridge::nextStartRemovesDumpsOnly()
{
    HostRunner host;
    host.installTestUi();
    const QString folder = crashFolder(host);
    for (const char *name : {"0b1c2d3e-0000-4000-8000-000000000001.dmp", "older.dmp", "notes.txt", "older.dmp.txt"})
        HostRunner::writeFile(folder + QLatin1Char('/') + QString::fromLatin1(name), "x");
    host.setCase(R"(
import QtQuick 2.15
Item {
    property var root
    Timer { interval: 50; running: true; onTriggered: root.done(0) }
}
)");
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(), host.standardError().constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), (QStringList{"notes.txt", "older.dmp.txt"}));
}

void tst_CrashBridge::uncreatableFolderLeavesFaultToSystem()
{
    LocalHttpServer chat;
    chat.route(kHookPath, 200, R"({"code":0})");
    HostRunner host;
    host.installTestUi();
    host.setSetting(QStringLiteral("crash/webhook"), chat.url(kHookPath).toString());
    // A plain file where the crash folder would go.
    HostRunner::writeFile(crashFolder(host), "not a folder");
    host.setCase(crashCase(QString(), QStringLiteral("ztutil.triggerCrashTest(1)")));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(30000), host.standardError().constData());

    QVERIFY2(host.standardError().contains("Failed to set dump path which not exists: " + crashFolder(host).toUtf8()),
             host.standardError().constData());
    QVERIFY(endedAsSystemDoes(host.exitStatus() == QProcess::CrashExit, host.exitCode()));
    QVERIFY(!host.standardError().contains("write minidump"));
    QCOMPARE(chat.requestCount(kHookPath), 0);
}

QTEST_GUILESS_MAIN(tst_CrashBridge)
#include "tst_crashbridge.moc"
