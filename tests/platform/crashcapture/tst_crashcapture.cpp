#include "SmallVolume.h"

#include "CrashExpectations.h"
#include "MinidumpFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The crash capture in a process of its own (crashcapture_probe), for every
// fault signal and for what can go wrong around the dump.
class tst_CrashCapture : public QObject
{
    Q_OBJECT

private slots:
    void faultIsDumpedThenEndsProcess_data();
    void faultIsDumpedThenEndsProcess();
    void callbackDecidesWhatFollows_data();
    void callbackDecidesWhatFollows();
    void noDumpWithoutCapture_data();
    void noDumpWithoutCapture();
    void dumpGoesToMovedFolder();
    void cutDumpOnFullDiskIsRemoved();

private:
    struct Outcome
    {
        bool finished = false;
        bool bySignal = false;
        int code = -1; // exit status, or the signal
        qint64 elapsedMs = 0;
        QString output;
        qint64 pid = 0;
    };
    static Outcome runProbe(const QStringList &arguments);
};

namespace {

const QRegularExpression kDumpName(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.dmp$"));

QStringList dumpsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
}

// A fault the capture passes on: see endedAsSystemDoes().
constexpr int LeftToSystem = -1;

QString signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return QStringLiteral("SIGSEGV");
    case SIGBUS: return QStringLiteral("SIGBUS");
    case SIGFPE: return QStringLiteral("SIGFPE");
    case SIGILL: return QStringLiteral("SIGILL");
    case SIGABRT: return QStringLiteral("SIGABRT");
    case SIGTRAP: return QStringLiteral("SIGTRAP");
    default: return QString::number(signal);
    }
}

} // namespace

tst_CrashCapture::Outcome tst_CrashCapture::runProbe(const QStringList &arguments)
{
    Outcome outcome;
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    probe.start(QStringLiteral(KESTRIN_CRASH_PROBE), arguments);
    if (!probe.waitForStarted(10000))
        return outcome;
    outcome.pid = probe.processId();
    outcome.finished = probe.waitForFinished(60000);
    if (!outcome.finished)
        probe.kill();
    probe.waitForFinished(5000);
    outcome.elapsedMs = timer.elapsed();
    outcome.bySignal = probe.exitStatus() == QProcess::CrashExit;
    outcome.code = probe.exitCode();
    outcome.output = QString::fromLocal8Bit(probe.readAll());
    return outcome;
}

void tst_CrashCapture::faultIsDumpedThenEndsProcess_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("function"); // where the backtrace must start from
    QTest::addColumn<bool>("onWorker");
    // Threads dumped with only the two registers /proc tells (they block
    // the signal that stops the others).
    QTest::addColumn<int>("partialThreads");

    QTest::newRow("segv") << "segv" << SIGSEGV << "storeThroughNull" << false << 0;
    QTest::newRow("abort") << "abort" << SIGABRT << "abort" << false << 0;
    QTest::newRow("bus") << "bus" << SIGBUS << "busError" << false << 0;
    QTest::newRow("fpe") << "fpe" << SIGFPE << "divideByZero" << false << 0;
    QTest::newRow("ill") << "ill" << SIGILL << "main" << false << 0;
    QTest::newRow("trap") << "trap" << SIGTRAP << "main" << false << 0;
    QTest::newRow("sent-by-kill") << "sent" << SIGSEGV << "main" << false << 0;
    QTest::newRow("worker-stack-overflow") << "worker-overflow" << SIGSEGV << "recurseWithoutEnd" << true << 0;
    QTest::newRow("pool-stack-overflow") << "pool-overflow" << SIGSEGV << "recurseWithoutEnd" << true << 0;
    QTest::newRow("two-threads-at-once") << "two-threads" << SIGSEGV << "storeThroughNull" << true << 0;
    QTest::newRow("others-spinning") << "spinning" << SIGSEGV << "storeThroughNull" << true << 0;
    QTest::newRow("no-descriptors-left") << "no-descriptors" << SIGSEGV << "storeThroughNull" << false << 0;
    QTest::newRow("thread-blocking-signals") << "blocking-thread" << SIGSEGV << "storeThroughNull" << false << 1;
    QTest::newRow("thread-blocking-signals-spinning") << "blocking-spinner" << SIGSEGV << "storeThroughNull" << false << 1;
}

void tst_CrashCapture::faultIsDumpedThenEndsProcess()
{
    QFETCH(QString, fault);
    QFETCH(int, signal);
    QFETCH(QString, function);
    QFETCH(bool, onWorker);
    QFETCH(int, partialThreads);

    QTemporaryDir folder;
    const Outcome outcome = runProbe({folder.path(), fault});
    QVERIFY2(outcome.finished, qPrintable(outcome.output));
    QVERIFY2(outcome.bySignal, qPrintable(outcome.output));
    QCOMPARE(outcome.code, signal);
    QVERIFY(!outcome.output.contains(QLatin1String("survived")));

    // One dump, named by a UUID, reported to the callback as written.
    const QStringList dumps = dumpsIn(folder.path());
    QCOMPARE(dumps.size(), 1);
    QVERIFY2(kDumpName.match(dumps.first()).hasMatch(), qPrintable(dumps.first()));
    const QString id = dumps.first().chopped(4);
    QCOMPARE(outcome.output.count(QLatin1String("dumped ")), 1);
    QVERIFY2(outcome.output.contains(QStringLiteral("dumped %1 %2 1\n").arg(folder.path(), id)),
             qPrintable(outcome.output));

    const QString path = folder.filePath(dumps.first());
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    MinidumpFile dump;
    QVERIFY2(dump.load(path), qPrintable(dump.error()));
    QCOMPARE(dump.platformId, quint32(0x8201));
    QCOMPARE(dump.processorArchitecture, quint16(9));
    QVERIFY(dump.processorCount > 0);
    QVERIFY2(dump.csdVersion.startsWith(QLatin1String("Linux ")), qPrintable(dump.csdVersion));
    QCOMPARE(qint64(dump.processId), outcome.pid);
    QVERIFY(dump.hasException);
    QCOMPARE(int(dump.exceptionCode), signal);
    QCOMPARE(dump.exceptionThreadId == quint32(outcome.pid), !onWorker);
    if (fault == QLatin1String("segv"))
        QCOMPARE(dump.exceptionAddress, quint64(0));

    // The crashing thread: listed, with its full context and its stack.
    const auto crashing = std::find_if(dump.threads.cbegin(), dump.threads.cend(),
                                       [&](const MinidumpFile::Thread &t) { return t.id == dump.exceptionThreadId; });
    QVERIFY(crashing != dump.threads.cend());
    QCOMPARE(crashing->context, dump.exceptionContext);
    QCOMPARE(dump.exceptionContext.size(), 1232);
    QCOMPARE(MinidumpFile::contextFlags(dump.exceptionContext) & 0x0010000f, quint32(0x0010000f));
    const quint64 sp = MinidumpFile::rsp(dump.exceptionContext);
    QVERIFY(crashing->stackSize > 0);
    QVERIFY(dump.covers(crashing->stackStart));
    // An overflowed stack's pointer lies below the stack's mapping.
    if (!fault.endsWith(QLatin1String("-overflow")))
        QVERIFY(dump.covers(sp));
    QVERIFY(dump.covers(MinidumpFile::rip(dump.exceptionContext)));

    // Every thread of the process, the capture's own included, with its
    // stack; all but those that block signals with their full registers,
    // also the threads that were running on a processor.
    const QRegularExpressionMatch threads =
        QRegularExpression(QStringLiteral("\\nThreads:\\s+(\\d+)\\n")).match(QString::fromLatin1(dump.streams.value(0x47670004)));
    QVERIFY(threads.hasMatch());
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer has a thread of its own that blocks every signal,
    // and it runs a second fault through its own signal machinery, where
    // the thread may be neither stoppable nor waiting when the dump is taken.
    const bool sanitizerHoldsSecondFault = fault == QLatin1String("two-threads");
    partialThreads += 1;
#else
    const bool sanitizerHoldsSecondFault = false;
#endif
    // What each thread shows, for the messages below: its id and context flags.
    QStringList shown;
    for (const MinidumpFile::Thread &thread : qAsConst(dump.threads))
        shown << QStringLiteral("%1:%2").arg(thread.id).arg(MinidumpFile::contextFlags(thread.context), 0, 16);
    const QString listing = QStringLiteral("dump threads %1; process status %2; probe output: %3")
                                .arg(shown.join(QLatin1Char(' ')), threads.captured(1), outcome.output);
    if (sanitizerHoldsSecondFault)
        QVERIFY2(dump.threads.size() >= threads.captured(1).toInt() - 1, qPrintable(listing));
    else
        QVERIFY2(dump.threads.size() == threads.captured(1).toInt(), qPrintable(listing));
    // Partial: without the integer registers. A thread that could not be
    // stopped shows the two registers /proc tells, and its stack; one that
    // stayed runnable all the while shows no registers at all.
    int partial = 0;
    for (const MinidumpFile::Thread &thread : qAsConst(dump.threads)) {
        const quint32 flags = MinidumpFile::contextFlags(thread.context);
        QVERIFY2((flags & 0x00100000) == 0x00100000, qPrintable(listing));
        if ((flags & 0x00100002) != 0x00100002)
            ++partial;
        if ((flags & 0x00100001) == 0x00100001)
            QVERIFY2(thread.stackSize > 0, qPrintable(listing));
        else
            QVERIFY2(thread.id != dump.exceptionThreadId && flags == 0x00100000, qPrintable(listing));
    }
    if (sanitizerHoldsSecondFault)
        QVERIFY2(partial >= partialThreads && partial <= partialThreads + 1, qPrintable(listing));
    else
        QVERIFY2(partial == partialThreads, qPrintable(listing));

    // Modules with their build ids; the probe's matches the file's.
    const MinidumpFile::Module *probe = dump.moduleNamed(QStringLiteral(KESTRIN_CRASH_PROBE));
    QVERIFY(probe);
    QCOMPARE(probe->cvSignature, quint32(0x4270454c));
    QCOMPARE(probe->buildId.toHex(), buildIdOfFile(QStringLiteral(KESTRIN_CRASH_PROBE)));
    QVERIFY(dump.moduleNamed(QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6")));
    QVERIFY(dump.streams.value(0x47670009).contains("crashcapture_probe"));
    QVERIFY(dump.streams.value(0x47670004).contains("Pid:"));

    // An independent reader agrees.
    const QString lldb = runLldb(path, QStringLiteral(KESTRIN_CRASH_PROBE),
                                 {QStringLiteral("bt"), QStringLiteral("thread backtrace all")});
    QVERIFY2(lldb.contains(QStringLiteral("stop reason = signal ") + signalName(signal)), qPrintable(lldb));
    const QRegularExpression frame(QStringLiteral("frame #\\d+: .*[`:_]%1\\b").arg(function));
    QVERIFY2(frame.match(lldb).hasMatch(), qPrintable(lldb));
    if (fault == QLatin1String("spinning")) {
        const QString all = lldb.section(QStringLiteral("(lldb) thread backtrace all"), 1);
        QCOMPARE(threadsWithFrameIn(all, QStringLiteral("probe::spinOnCpu")), 3);
    }
}

void tst_CrashCapture::callbackDecidesWhatFollows_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("bySignal");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("previousRan");

    // A fault the callback did not handle goes on to the handler from before.
    QTest::newRow("not-handled") << QStringList{"callback-false", "previous-handler"} << false << 42 << true;
    QTest::newRow("handled") << QStringList{"previous-handler"} << true << SIGSEGV << false;
    // A second fault, in the callback itself, must not hang the process.
    QTest::newRow("callback-faults") << QStringList{"callback-faults"} << true << SIGSEGV << false;
    // Nor a callback that never returns.
    QTest::newRow("callback-hangs") << QStringList{"callback-hangs", "timeout-ms=1000"} << true << LeftToSystem
                                    << false;
}

void tst_CrashCapture::callbackDecidesWhatFollows()
{
    QFETCH(QStringList, options);
    QFETCH(bool, bySignal);
    QFETCH(int, code);
    QFETCH(bool, previousRan);

    QTemporaryDir folder;
    const Outcome outcome = runProbe(QStringList{folder.path(), QStringLiteral("segv")} + options);
    QVERIFY2(outcome.finished, qPrintable(outcome.output));
    if (code == LeftToSystem) {
        QVERIFY2(endedAsSystemDoes(outcome.bySignal, outcome.code), qPrintable(outcome.output));
    } else {
        QCOMPARE(outcome.bySignal, bySignal);
        QCOMPARE(outcome.code, code);
    }
    QVERIFY(outcome.elapsedMs < 15000);
    QCOMPARE(outcome.output.contains(QLatin1String("previous handler")), previousRan);
    QCOMPARE(dumpsIn(folder.path()).size(), 1);
    QCOMPARE(outcome.output.count(QLatin1String("dumped ")), 1);
}

void tst_CrashCapture::noDumpWithoutCapture_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("bySignal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");

    QTest::newRow("uninstalled") << "segv" << QStringList{"uninstall"} << true << LeftToSystem << QString();
    // A forked child has no handler thread: it ends by the signal at once.
    QTest::newRow("forked-child") << "fork-child" << QStringList() << false << 0 << "child ended by SIGSEGV";
}

void tst_CrashCapture::noDumpWithoutCapture()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, options);
    QFETCH(bool, bySignal);
    QFETCH(int, code);
    QFETCH(QString, output);

    QTemporaryDir folder;
    const Outcome outcome = runProbe(QStringList{folder.path(), fault} + options);
    QVERIFY2(outcome.finished, qPrintable(outcome.output));
    if (code == LeftToSystem) {
        QVERIFY2(endedAsSystemDoes(outcome.bySignal, outcome.code), qPrintable(outcome.output));
    } else {
        QCOMPARE(outcome.bySignal, bySignal);
        QCOMPARE(outcome.code, code);
    }
    QVERIFY(outcome.output.contains(output));
    QVERIFY(!outcome.output.contains(QLatin1String("dumped ")));
    QVERIFY(dumpsIn(folder.path()).isEmpty());
}

// A dump the disk had no room for is not left under a good dump's name.
void tst_CrashCapture::cutDumpOnFullDiskIsRemoved()
{
    SmallVolume volume(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    QVERIFY(volume.fill(8 * 1024));
    const Outcome outcome = runProbe({volume.path(), QStringLiteral("segv")});
    QVERIFY2(outcome.finished, qPrintable(outcome.output));
    QVERIFY2(outcome.output.contains(QLatin1String("dumped ")) && outcome.output.contains(QLatin1String(" 0\n")),
             qPrintable(outcome.output));
    QCOMPARE(dumpsIn(volume.path()), QStringList());
}

void tst_CrashCapture::dumpGoesToMovedFolder()
{
    QTemporaryDir first;
    QTemporaryDir second;
    const Outcome outcome = runProbe({first.path(), QStringLiteral("segv"), QStringLiteral("move-to=") + second.path()});
    QCOMPARE(outcome.code, SIGSEGV);
    QVERIFY(dumpsIn(first.path()).isEmpty());
    QCOMPARE(dumpsIn(second.path()).size(), 1);
}

QTEST_GUILESS_MAIN(tst_CrashCapture)
#include "tst_crashcapture.moc"
