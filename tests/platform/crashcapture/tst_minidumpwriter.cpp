/*
 * Checks how the minidump writer reads text and how it reports threads other than the crashing
 * one, calling it directly in the test process without any real crash. The first three tests are
 * pure input and output: a maps line goes to the parser, a whole maps text to the module grouping,
 * and sixteen bytes to the name formatter. The last one builds a crash snapshot by hand from live
 * threads, has the writer put it in a temporary file and loads that file back with MinidumpFile.
 * It depends on order: the two helper threads must be blocked before the dump is written and
 * released only afterwards.
 */
#include "platform/crashcapture/MapsCursor.h"
#include "platform/crashcapture/MinidumpWriter.h"

#include "MinidumpFile.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>

// The text handling of the minidump writer: /proc/<pid>/maps lines, the
// grouping of mappings into modules, and dump names; and how it shows the
// other threads it is given.
class tst_MinidumpWriter : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // the two must be renamed together.
    void parsesMapsLine_data();
    void parsesMapsLine();
    void groupsMappingsIntoModules_data();
    void groupsMappingsIntoModules();
    void formatsUuid();
    void showsOtherThreadsAsGiven();
};

void tst_MinidumpWriter::parsesMapsLine_data()
{
    // Rows are filled by position and fetched by name: a new column needs a value at the same
    // place in the rows below, including the rejected lines, where the values are mere fillers.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint64>("end");
    QTest::addColumn<QByteArray>("perms");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<quint64>("inode");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("file") << QByteArray("7f1c2a000000-7f1c2a028000 r--p 00000000 fe:00 332380                     /usr/lib/x86_64-linux-gnu/libc.so.6")
                          << true << quint64(0x7f1c2a000000) << quint64(0x7f1c2a028000) << QByteArray("r--p")
                          << quint64(0) << quint64(332380) << QByteArray("/usr/lib/x86_64-linux-gnu/libc.so.6");
    QTest::newRow("anonymous") << QByteArray("7ffd1000-7ffd3000 rw-p 00000000 00:00 0 ")
                               << true << quint64(0x7ffd1000) << quint64(0x7ffd3000) << QByteArray("rw-p")
                               << quint64(0) << quint64(0) << QByteArray();
    QTest::newRow("pseudo-path") << QByteArray("7fff94a05000-7fff94a26000 rw-p 00000000 00:00 0                          [stack]")
                                 << true << quint64(0x7fff94a05000) << quint64(0x7fff94a26000) << QByteArray("rw-p")
                                 << quint64(0) << quint64(0) << QByteArray("[stack]");
    // Offset and inode use different bases: 0001a000 is read as hexadecimal 0x1a000, but 12 as
    // decimal twelve. The path runs to the end of the line, blanks included, and the kernel's
    // deleted mark stays part of it.
    QTest::newRow("blank-and-deleted") << QByteArray("400000-401000 r-xp 0001a000 08:01 12 /tmp/my app (deleted)")
                                       << true << quint64(0x400000) << quint64(0x401000) << QByteArray("r-xp")
                                       << quint64(0x1a000) << quint64(12) << QByteArray("/tmp/my app (deleted)");
    // These addresses have the top bit set, so a parser using signed 64-bit numbers would overflow
    // or take them for negative.
    QTest::newRow("vsyscall-top") << QByteArray("ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]")
                                  << true << quint64(0xffffffffff600000) << quint64(0xffffffffff601000)
                                  << QByteArray("--xp") << quint64(0) << quint64(0) << QByteArray("[vsyscall]");
    QTest::newRow("empty") << QByteArray() << false << quint64(0) << quint64(0) << QByteArray() << quint64(0)
                           << quint64(0) << QByteArray();
    QTest::newRow("no-inode") << QByteArray("400000-401000 r-xp 00000000 08:01") << false << quint64(0)
                              << quint64(0) << QByteArray() << quint64(0) << quint64(0) << QByteArray();
    // The fields are well formed here; the line is refused only because 0x401000 lies below
    // 0x402000.
    QTest::newRow("end-before-start") << QByteArray("402000-401000 r-xp 00000000 08:01 1 /a") << false
                                      << quint64(0) << quint64(0) << QByteArray() << quint64(0) << quint64(0)
                                      << QByteArray();
    QTest::newRow("short-perms") << QByteArray("400000-401000 r-") << false << quint64(0) << quint64(0)
                                 << QByteArray() << quint64(0) << quint64(0) << QByteArray();
}

void tst_MinidumpWriter::parsesMapsLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    platform::MapsEntry entry;
    QCOMPARE(platform::MapsCursor::parseLine(line.constData(), size_t(line.size()), entry), valid);
    // What entry holds after a refused line is left open, so nothing may rely on it.
    if (!valid)
        return;
    QTEST(quint64(entry.start), "start");
    QTEST(quint64(entry.end), "end");
    QTEST(QByteArray(entry.perms, 4), "perms");
    QTEST(quint64(entry.offset), "offset");
    QTEST(quint64(entry.inode), "inode");
    // Trimming leaves open whether the parser keeps the padding around the path; blanks inside it
    // still count.
    QTEST(QByteArray(entry.path, int(entry.pathLength)).trimmed(), "path");
}

namespace {

// A mapping starts a module when it is readable (as the writer checks for
// the ELF header in memory); "data" files count as no image.
bool readableNonData(const platform::MapsEntry &entry, void *)
{
    // The path is bounded by pathLength rather than a terminator, so it is copied with its length
    // before the suffix is compared.
    return entry.perms[0] == 'r' && !QByteArray(entry.path, int(entry.pathLength)).endsWith(".data");
}

} // namespace

void tst_MinidumpWriter::groupsMappingsIntoModules_data()
{
    QTest::addColumn<QByteArray>("maps");
    QTest::addColumn<QStringList>("modules"); // "start-end path"

    // The anonymous mapping at 5000 has no path and inode 0, yet must not end the module: the
    // range runs on to the last mapping of the same file, giving 1000-7000 with the gap inside.
    QTest::newRow("library-with-bss-between")
        << QByteArray("1000-2000 r--p 00000000 08:01 7 /lib/a.so\n"
                      "2000-5000 r-xp 00001000 08:01 7 /lib/a.so\n"
                      "5000-6000 rw-p 00000000 00:00 0 \n"
                      "6000-7000 rw-p 00004000 08:01 7 /lib/a.so\n")
        << QStringList{"1000-7000 /lib/a.so"};
    // The bracketed entries are readable and have offset 0, so they pass the callback; they must
    // be kept out by other means. Nor may [heap] stretch a.so, which ends at 2000.
    QTest::newRow("two-libraries-and-pseudo-paths")
        << QByteArray("1000-2000 r-xp 00000000 08:01 7 /lib/a.so\n"
                      "2000-3000 rw-p 00000000 00:00 0 [heap]\n"
                      "8000-9000 r--p 00000000 08:01 9 /lib/b.so\n"
                      "9000-a000 r-xp 00001000 08:01 9 /lib/b.so\n"
                      "a000-b000 rw-p 00000000 00:00 0 [stack]\n"
                      "b000-c000 r-xp 00000000 00:00 0 [vdso]\n")
        << QStringList{"1000-2000 /lib/a.so", "8000-a000 /lib/b.so"};
    // A file mapped a second time from its start is listed again (the reader
    // picks the one that executes); a tail without its head is no module.
    QTest::newRow("mapped-twice-and-tail")
        << QByteArray("1000-2000 r--p 00000000 08:01 7 /lib/a.so\n"
                      "2000-3000 r-xp 00001000 08:01 7 /lib/a.so\n"
                      "4000-6000 r--p 00000000 08:01 7 /lib/a.so\n"
                      "7000-8000 r-xp 00003000 08:01 9 /lib/tail.so\n")
        << QStringList{"1000-3000 /lib/a.so", "4000-6000 /lib/a.so"};
    // The path alone does not identify a file. Inode 8 differs from 7, so the second mapping does
    // not extend the module, and its offset 0x1000 keeps it from starting another.
    QTest::newRow("same-path-other-inode")
        << QByteArray("1000-2000 r--p 00000000 08:01 7 /lib/a.so\n"
                      "2000-3000 r-xp 00001000 08:01 8 /lib/a.so\n")
        << QStringList{"1000-2000 /lib/a.so"};
    // The callback refuses both heads, one for its suffix and one for its missing read permission.
    // The readable mapping of c.so at offset 0x1000 is no substitute for the head.
    QTest::newRow("data-file-and-unreadable-head")
        << QByteArray("1000-2000 r--p 00000000 08:01 3 /var/cache/x.data\n"
                      "3000-4000 ---p 00000000 08:01 4 /lib/c.so\n"
                      "4000-5000 r-xp 00001000 08:01 4 /lib/c.so\n")
        << QStringList();
    QTest::newRow("no-trailing-newline")
        << QByteArray("1000-2000 r--p 00000000 08:01 7 /lib/a.so") << QStringList{"1000-2000 /lib/a.so"};
}

void tst_MinidumpWriter::groupsMappingsIntoModules()
{
    QFETCH(QByteArray, maps);
    QFETCH(QStringList, modules);
    platform::ModuleRange ranges[8];
    const size_t count = platform::collectModules(maps.constData(), size_t(maps.size()), ranges, 8,
                                                  &readableNonData, nullptr);
    QStringList found;
    // The second bound keeps the loop inside ranges whatever count is returned.
    for (size_t i = 0; i < count && i < 8; ++i) {
        found << QStringLiteral("%1-%2 %3")
                     .arg(ranges[i].start, 0, 16)
                     .arg(ranges[i].end, 0, 16)
                     .arg(QString::fromLocal8Bit(ranges[i].path, int(ranges[i].pathLength)));
    }
    QCOMPARE(found, modules);
}

// Two bytes are altered to mark a random (version 4) UUID. The high half of byte 6 becomes 4, so
// 0xff gives 4f and 0x66 gives 46. The top two bits of byte 8 become 10, so 0xff gives bf while
// 0x88 already fits and stays. The bytes 0x00 and 0x0f show that leading zeros are kept.
void tst_MinidumpWriter::formatsUuid()
{
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const unsigned char ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const unsigned char counting[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
    // 32 digits, 4 hyphens and the terminator.
    char text[37];
    platform::formatUuid(ones, text);
    QCOMPARE(QByteArray(text), QByteArray("ffffffff-ffff-4fff-bfff-ffffffffffff"));
    platform::formatUuid(counting, text);
    QCOMPARE(QByteArray(text), QByteArray("00112233-4455-4677-8899-aabbccddee0f"));
    QVERIFY(form.match(QString::fromLatin1(text)).hasMatch());
}

void tst_MinidumpWriter::showsOtherThreadsAsGiven()
{
    // Two threads waiting in read(): one has saved its own registers (as a
    // stopped thread does), the other is left to what /proc tells.
    int wakeUp[2];
    QVERIFY(pipe(wakeUp) == 0);
    platform::ThreadState saved;
    // The ids double as ready signals, with 0 meaning not started yet. savedId is stored after
    // saved is filled, so once the main thread sees it non-zero it can copy saved without a data
    // race.
    std::atomic<pid_t> savedId{0};
    std::atomic<pid_t> waitingId{0};
    auto wait = [&] {
        char byte;
        // A read interrupted by a signal returns -1 and is tried again; one byte releases one
        // thread.
        while (read(wakeUp[0], &byte, 1) < 0) {
        }
    };
    std::thread savedThread([&] {
        ucontext_t context;
        getcontext(&context);
        // The registers are copied in the order of gregs, which is why REG_RSP and REG_RIP can
        // index them below. They date from before read(), so the instruction pointer differs from
        // the one /proc shows later, and the test can tell which source was used.
        std::memcpy(saved.registers, context.uc_mcontext.gregs, sizeof saved.registers);
        saved.threadId = gettid();
        saved.hasContext = true;
        savedId = saved.threadId;
        wait();
    });
    std::thread waitingThread([&] {
        waitingId = gettid();
        wait();
    });
    // The kernel shows a thread's registers once it waits in a system call.
    const auto waitsInRead = [](pid_t tid) {
        // The file begins with the number of the system call the thread is blocked in, and 0 is
        // read on x86-64. A thread that is running shows the word "running" instead.
        QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
        return tid != 0 && file.open(QIODevice::ReadOnly) && file.readAll().startsWith("0 ");
    };
    QTRY_VERIFY(waitsInRead(savedId) && waitsInRead(waitingId));

    platform::ThreadState others[3];
    others[0] = saved;
    others[1].threadId = waitingId;
    // The number is far above 4194304, the highest limit Linux allows for thread ids, so it cannot
    // match a real thread by chance.
    others[2].threadId = 0x7ffffff0; // no such thread: left out
    static platform::CrashSnapshot snapshot;
    snapshot.processId = getpid();
    // The test's own thread plays the crashed one. Its context is taken in this still active
    // frame, so the stack pointer refers to a live stack.
    snapshot.threadId = gettid();
    snapshot.info.si_signo = SIGSEGV;
    getcontext(&snapshot.context);
    snapshot.others = others;
    snapshot.otherCount = 3;
    QTemporaryFile file;
    QVERIFY(file.open());
    // The result is checked only after the joins: a failing QVERIFY returns at once, and
    // destroying a std::thread that is still joinable terminates the program.
    const bool written = platform::MinidumpWriter::write(file.handle(), snapshot);

    const char bytes[2] = {1, 1};
    QCOMPARE(write(wakeUp[1], bytes, 2), ssize_t(2));
    savedThread.join();
    waitingThread.join();
    close(wakeUp[0]);
    close(wakeUp[1]);
    QVERIFY(written);

    MinidumpFile dump;
    QVERIFY2(dump.load(file.fileName()), qPrintable(dump.error()));
    // Four threads went in, the crashed one and three others; the unknown id is dropped without
    // making the write fail. The crashed thread comes first, then the others in the order given.
    QCOMPARE(dump.threads.size(), 3);
    QCOMPARE(dump.threads.at(0).id, quint32(snapshot.threadId));
    QCOMPARE(dump.threads.at(1).id, quint32(savedId));
    QCOMPARE(dump.threads.at(2).id, quint32(waitingId));
    // Full registers where the thread saved them, exactly those.
    QCOMPARE(MinidumpFile::contextFlags(dump.threads.at(1).context) & 0x00100007u, 0x00100007u);
    QCOMPARE(MinidumpFile::rsp(dump.threads.at(1).context), quint64(saved.registers[REG_RSP]));
    QCOMPARE(MinidumpFile::rip(dump.threads.at(1).context), quint64(saved.registers[REG_RIP]));
    // The stack and instruction pointers alone where /proc told them.
    QCOMPARE(MinidumpFile::contextFlags(dump.threads.at(2).context), 0x00100001u);
    for (const MinidumpFile::Thread &thread : qAsConst(dump.threads)) {
        QVERIFY(thread.stackSize > 0);
        QVERIFY(dump.covers(MinidumpFile::rsp(thread.context)));
    }
}

QTEST_GUILESS_MAIN(tst_MinidumpWriter)
#include "tst_minidumpwriter.moc"
