// The dumps the Windows crash handler wrote under Wine, opened here with our
// reader and with lldb. The Windows build's crash test leaves them, one per
// kind of fault, as <kind>.dmp beside <kind>.txt (what the program said:
// its threads, the faulting one, the dump's id). KESTRIN_WINDOWS_DUMPS names
// that folder and KESTRIN_WINDOWS_PROBE the program that faulted (for
// lldb's symbols); without them (no Windows build) the test is skipped.
#include "MinidumpFile.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <cstring>

namespace {

constexpr quint16 ArchitectureX86 = 0;
constexpr quint16 ArchitectureAmd64 = 9;
constexpr quint32 PlatformWin32Nt = 2;

// The stack pointer of a thread context of either architecture.
quint64 stackPointer(quint16 architecture, const QByteArray &context)
{
    if (architecture == ArchitectureAmd64)
        return MinidumpFile::rsp(context);
    quint32 esp = 0;
    if (context.size() >= 0xc8)
        std::memcpy(&esp, context.constData() + 0xc4, sizeof esp); // CONTEXT.Esp of x86
    return esp;
}

// The words of the line of facts that starts with key.
QStringList factsLine(const QString &facts, const QString &key)
{
    for (const QString &line : facts.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(key + QLatin1Char(' ')))
            return trimmed.mid(key.size() + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return {};
}

} // namespace

class tst_WindowsDumps : public QObject
{
    Q_OBJECT

private slots:
    void readerAndLldbSeeEveryThread_data();
    void readerAndLldbSeeEveryThread();
};

void tst_WindowsDumps::readerAndLldbSeeEveryThread_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("frame"); // a frame of the faulting thread, as lldb names it

    QTest::newRow("access") << "access" << 0xc0000005u << "fault at wincrash_probe.cpp";
    QTest::newRow("thread") << "thread" << 0xc0000005u << "faulter";
    QTest::newRow("stack") << "stack" << 0xc00000fdu << "wincrash_probe.exe";
    QTest::newRow("abort") << "abort" << 0x40000015u << "onAbort";
    QTest::newRow("passon") << "passon" << 0xc0000005u << "fault at wincrash_probe.cpp";
}

void tst_WindowsDumps::readerAndLldbSeeEveryThread()
{
    QFETCH(QString, kind);
    QFETCH(quint32, code);
    QFETCH(QString, frame);
    const QString folder = qEnvironmentVariable("KESTRIN_WINDOWS_DUMPS");
    const QString probe = qEnvironmentVariable("KESTRIN_WINDOWS_PROBE");
    if (folder.isEmpty() || probe.isEmpty())
        QSKIP("no Windows dumps (KESTRIN_WINDOWS_DUMPS and KESTRIN_WINDOWS_PROBE are unset)");
    const QString path = folder + QLatin1Char('/') + kind + QStringLiteral(".dmp");
    QFile factsFile(folder + QLatin1Char('/') + kind + QStringLiteral(".txt"));
    QVERIFY2(factsFile.open(QIODevice::ReadOnly), qPrintable(factsFile.fileName()));
    const QString facts = QString::fromUtf8(factsFile.readAll());
    const QStringList threads = factsLine(facts, QStringLiteral("threads"));
    const QStringList faulting = factsLine(facts, QStringLiteral("faulting"));
    QCOMPARE(threads.size(), 4);
    QCOMPARE(faulting.size(), 1);
    QList<quint32> expected;
    for (const QString &id : threads + faulting)
        expected.append(id.toUInt());

    MinidumpFile dump;
    dump.unterminatedStrings = true;
    QVERIFY2(dump.load(path), qPrintable(dump.error()));
    QVERIFY(dump.processorArchitecture == ArchitectureX86 || dump.processorArchitecture == ArchitectureAmd64);
    QCOMPARE(dump.platformId, PlatformWin32Nt);
    QVERIFY(dump.hasException);
    QCOMPARE(dump.exceptionThreadId, faulting.first().toUInt());
    QCOMPARE(dump.exceptionCode, code);
    QVERIFY(dump.moduleAt(dump.exceptionAddress));
    QSet<quint32> inDump;
    for (const MinidumpFile::Thread &thread : dump.threads) {
        inDump.insert(thread.id);
        QVERIFY(thread.stackSize > 0);
        // Each of the program's threads has its stack in the dump around its
        // stack pointer. (Wine gives the thread that writes the dump, the
        // handler's watchdog, the context of the fault instead of its own.)
        if (!expected.contains(thread.id))
            continue;
        const quint64 sp = stackPointer(dump.processorArchitecture, thread.context);
        QVERIFY2(sp >= thread.stackStart && sp <= thread.stackStart + thread.stackSize,
                 qPrintable(QStringLiteral("thread %1").arg(thread.id)));
    }
    for (quint32 id : expected)
        QVERIFY2(inDump.contains(id), qPrintable(QStringLiteral("thread %1 is missing").arg(id)));

    const QString lldb = runLldb(path, probe, {QStringLiteral("thread list"), QStringLiteral("bt")});
    QVERIFY2(lldb.contains(QStringLiteral("stop reason = Exception 0x%1").arg(code, 8, 16, QLatin1Char('0'))),
             qPrintable(lldb));
    for (quint32 id : expected) {
        const QRegularExpression thread(QStringLiteral("thread #\\d+: tid = 0x0*%1\\b").arg(id, 0, 16));
        QVERIFY2(thread.match(lldb).hasMatch(), qPrintable(QStringLiteral("tid %1 in\n").arg(id) + lldb));
    }
    const QString backtrace = lldb.section(QStringLiteral("(lldb) bt"), 1);
    QVERIFY2(backtrace.contains(frame), qPrintable(lldb));
}

QTEST_GUILESS_MAIN(tst_WindowsDumps)
#include "tst_windowsdumps.moc"
