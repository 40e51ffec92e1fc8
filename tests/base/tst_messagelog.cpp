/*
 * Checks how a message is worded, which messages reach the log file, the UI and standard error,
 * and what happens when a write fails. To check file content, a test starts a log with initLog,
 * adds lines directly, through the bridge or through the installed handler, and reads the file
 * back; lines that did not come from a direct append need waitForPendingWrites first. To check
 * standard error, a test installs the handler, redirects the descriptor with CapturedStderr and
 * compares the bytes caught. Handler and descriptor belong to the whole process, so they have to
 * be put back before the next test runs.
 */
#include "base/LogLevels.h"
#include "base/MessageLog.h"
#include "bridge/ZTUtil.h"

#include "SmallVolume.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard error goes to a file while it lives, so the handler's output can
// be read back as written.
class CapturedStderr
{
public:
    CapturedStderr()
    {
        // The duplicate keeps the real standard error reachable after dup2 replaces the
        // descriptor, and the destructor needs it to undo the redirection.
        m_saved = ::dup(STDERR_FILENO);
        m_path = m_dir.filePath(QStringLiteral("stderr"));
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr()
    {
        // Flushing has to come before the descriptor is restored, otherwise lines still buffered
        // would go to the real standard error instead of the file.
        base::MessageLog::flush();
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    // Reads what has reached the file so far and flushes nothing itself, so a caller must flush or
    // poll first. A file that cannot be opened reads as empty.
    QByteArray text() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    // Declared first, so the folder exists before the constructor body builds a path in it, and is
    // removed only after the destructor body has restored the descriptor.
    QTemporaryDir m_dir;
    QString m_path;
    int m_saved = -1;
};

} // namespace

// Qt Test runs the private slots in the order declared, and runs a slot once per row when a slot
// of the same name ending in _data exists.
class tst_MessageLog : public QObject
{
    Q_OBJECT

private slots:
    void formatMessage_data();
    void formatMessage();
    void initLogReplacesContent();
    void initLogFailsWhenFolderCannotBeMade();
    void writeLogToMissingFolderCreatesNothing();
    void fullDiskCutsNoLineAndIsReportedOnce();
    void concurrentAppendsKeepEveryLine();
    void criticalReachesUiAndLog();
    void levelSwitch_data();
    void levelSwitch();
    void stderrBatchesKeepOrder();
    void stderrFlushedWithoutWaiting_data();
    void stderrFlushedWithoutWaiting();
    void stderrLineIsQuotedForm_data();
    void stderrLineIsQuotedForm();
};

void tst_MessageLog::formatMessage_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("expected");
    // Debug messages share the "Warning: " prefix but carry no source position, while info
    // messages are passed through bare.
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("Warning: x");
    QTest::newRow("warning") << int(QtWarningMsg) << QStringLiteral("Warning: x from ,,0");
    QTest::newRow("critical") << int(QtCriticalMsg) << QStringLiteral("Critical: x from ,,0");
    QTest::newRow("fatal") << int(QtFatalMsg) << QStringLiteral("Fatal: x from ,,0");
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("x");
}

void tst_MessageLog::formatMessage()
{
    QFETCH(int, type);
    QFETCH(QString, expected);
    const QMessageLogContext noContext;
    QCOMPARE(base::MessageLog::formatMessage(QtMsgType(type), noContext, QStringLiteral("x")), expected);

    // A place marker inside the text is not substituted again.
    if (type == QtWarningMsg) {
        const QMessageLogContext context("f.cpp", 12, "void g()", "default");
        QCOMPARE(base::MessageLog::formatMessage(QtWarningMsg, context, QStringLiteral("%1 %2")),
                 QStringLiteral("Warning: %1 %2 from f.cpp,void g(),12"));
    }
}

void tst_MessageLog::initLogReplacesContent()
{
    QTemporaryDir dir;
    // Neither "a" nor "b" exists yet, so the first initLog has to create both levels.
    const QString path = dir.filePath(QStringLiteral("a/b/log.txt"));
    QVERIFY(base::MessageLog::initLog(path));
    QVERIFY(base::MessageLog::appendLine(path, QStringLiteral("old line")));
    QVERIFY(base::MessageLog::initLog(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(content.endsWith('\n'));
    // A single line break means that only the new start stamp is left and "old line" is gone.
    QCOMPARE(content.count('\n'), 1);
    const QDateTime stamp = QDateTime::fromString(QString::fromUtf8(content.trimmed()), Qt::TextDate);
    QVERIFY2(stamp.isValid(), content.constData());
    // The text date holds whole seconds and the test takes time to run, so the stamp is compared
    // with a tolerance of a minute.
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60);
}

void tst_MessageLog::initLogFailsWhenFolderCannotBeMade()
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A regular file stands where a folder is needed, so creating the path fails whatever the
    // user's permissions are.
    QVERIFY(!base::MessageLog::initLog(blocker + QStringLiteral("/sub/log.txt")));
    // A folder that exists but a log that cannot be opened is a failure too.
    QVERIFY(!base::MessageLog::initLog(dir.path()));
}

void tst_MessageLog::writeLogToMissingFolderCreatesNothing()
{
    QTemporaryDir dir;
    bridge::ZTUtil bridge;
    const QString path = dir.filePath(QStringLiteral("missing/log.txt"));
    // The result is true although the folder is missing, so it does not tell whether the line
    // reached the disk. The check below is meaningful only after the pending writes are done.
    QVERIFY(bridge.writeLog(QStringLiteral("x"), path));
    base::MessageLog::waitForPendingWrites();
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

namespace {

// A Qt message handler is a plain function without captures, so the collected warnings and the
// handler to forward to are kept in globals.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    // Passing each message on keeps the previously installed handler working while warnings are
    // being collected.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

// A line the full disk takes only part of is cut off again, so the next line
// does not continue it; the failure is reported once, not per line.
void tst_MessageLog::fullDiskCutsNoLineAndIsReportedOnce()
{
    SmallVolume volume(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString path = volume.filePath(QStringLiteral("log.txt"));
    QVERIFY(base::MessageLog::initLog(path));
    // Taken while the volume still has room, as the exact content the log must have in front of
    // the later line.
    const QByteArray stamp = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(volume.fill(0));

    g_warnings.clear();
    g_previousHandler = qInstallMessageHandler(collectWarnings);
    // QVERIFY and QCOMPARE return from the function on failure, so a scope guard is needed to
    // restore the handler on every way out.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    // Longer than what is left of the log's last page.
    const QString longLine(20000, QLatin1Char('x'));
    QVERIFY(!base::MessageLog::appendLine(path, longLine));
    QVERIFY(!base::MessageLog::appendLine(path, longLine));
    QCOMPARE(g_warnings.size(), 1);
    QVERIFY2(g_warnings.at(0).contains(QStringLiteral("No space left on device")), qPrintable(g_warnings.at(0)));
    QVERIFY2(g_warnings.at(0).contains(path), qPrintable(g_warnings.at(0)));

    volume.release();
    QVERIFY(base::MessageLog::appendLine(path, QStringLiteral("b")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // No "x" may remain between the stamp and "b", which shows that both failed appends left
    // nothing behind.
    QCOMPARE(file.readAll(), stamp + "b\n");
    QCOMPARE(g_warnings.size(), 2); // and once that lines are taken again
}

void tst_MessageLog::concurrentAppendsKeepEveryLine()
{
    QTemporaryDir dir;
    bridge::ZTUtil bridge;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    QVERIFY(base::MessageLog::initLog(path));
    // Long lines make a torn or interleaved write visible.
    const QString filler(3000, QLatin1Char('x'));
    constexpr int threads = 8;
    constexpr int perThread = 250;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied because the loop variable changes and ends while the threads
        // run. The other captures may be references, since the threads are joined before those go
        // out of scope.
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                bridge.writeLog(QStringLiteral("%1-%2-").arg(t).arg(i) + filler, path);
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    // Joining ends the callers only; lines they handed over may still be waiting to be written.
    base::MessageLog::waitForPendingWrites();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Content such as "stamp\nline\n" splits into stamp, line and an empty piece, so both ends are
    // taken off before the 8 * 250 = 2000 lines are counted.
    QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.takeLast(), QByteArray()); // the file ends with a line break
    lines.removeFirst();                       // the start stamp
    QCOMPARE(lines.size(), threads * perThread);
    QSet<QByteArray> seen;
    for (const QByteArray &line : qAsConst(lines)) {
        QVERIFY2(line.endsWith(filler.toUtf8()), line.left(40).constData());
        // The part before the first "x" is the line's key, such as "3-17-", because the prefix
        // holds only digits and hyphens. A repeated line would make the set smaller than the line
        // count.
        seen.insert(line.left(line.indexOf('x')));
    }
    QCOMPARE(seen.size(), threads * perThread);
}

void tst_MessageLog::criticalReachesUiAndLog()
{
    QTemporaryDir dir;
    // Set before the bridge is asked for its writable path, so the log goes under the temporary
    // folder and not into the user's own data.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrin"));
    QCoreApplication::setApplicationName(QStringLiteral("Rero"));
    bridge::ZTUtil bridge;
    const QString logPath = bridge.getWritablePath() + QStringLiteral("/log.txt");
    QVERIFY(base::MessageLog::initLog(logPath));

    QQmlApplicationEngine engine;
    // The root object records each error it is given, so the test can see both the text and the
    // number of calls.
    engine.loadData(R"(
import QtQml 2.15
QtObject {
    property var errors: []
    function receiveZtError(e) { errors.push(e); return true }
})");
    QCOMPARE(engine.rootObjects().size(), 1);
    bridge.setEngine(&engine);

    base::MessageLog::install();
    qCritical("boom");
    qDebug("quiet");
    // A thread of its own: a pool task waited for may run on the waiting thread.
    std::unique_ptr<QThread> worker(QThread::create([] { qCritical("from a worker"); }));
    worker->start();
    QVERIFY(worker->wait(10000));
    // Passing null brings back Qt's default handler, so messages from here on no longer go to the
    // log under test.
    qInstallMessageHandler(nullptr);
    base::MessageLog::waitForPendingWrites();

    const QVariantList errors = engine.rootObjects().first()->property("errors").toList();
    // Only the message raised on the GUI thread is in the list. The worker's message is expected
    // in the log file alone.
    QCOMPARE(errors, QVariantList{QStringLiteral("Critical: boom from ,,0")});
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray content = log.readAll();
    // The line breaks on both sides make this match a whole line, not a part of a longer one.
    QVERIFY(content.contains("\nCritical: boom from ,,0\n"));
    QVERIFY(content.contains("\nCritical: from a worker from ,,0\n"));
    QVERIFY(!content.contains("quiet"));
}

void tst_MessageLog::levelSwitch_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("tagging");
    QTest::addColumn<QString>("printed"); // one letter per type printed: d i w c f
    // A null setting prints every type and turns tagging off. In the other rows tagging is on,
    // even if no name in the setting is known.
    QTest::newRow("unset") << QString() << false << "diwcf";
    QTest::newRow("no-debug") << "info,warning,critical" << true << "iwcf";
    QTest::newRow("spaces-and-case") << " Warning , CRITICAL" << true << "wcf";
    QTest::newRow("all") << "all" << true << "diwcf";
    // No name matches, yet "f" is still printed: fatal messages cannot be switched off by the
    // setting.
    QTest::newRow("unknown-names-only") << "verbose" << true << "f";
}

void tst_MessageLog::levelSwitch()
{
    QFETCH(QString, setting);
    QFETCH(bool, tagging);
    QFETCH(QString, printed);
    const base::LogLevels levels = base::LogLevels::parse(setting);
    QCOMPARE(levels.isTagging(), tagging);
    QString shown;
    const QList<QPair<QtMsgType, QChar>> types{{QtDebugMsg, 'd'}, {QtInfoMsg, 'i'}, {QtWarningMsg, 'w'},
                                               {QtCriticalMsg, 'c'}, {QtFatalMsg, 'f'}};
    for (const auto &type : types) {
        if (levels.prints(type.first))
            shown += type.second;
    }
    QCOMPARE(shown, printed);
    QCOMPARE(base::LogLevels::tag(QtDebugMsg, "qml"), QStringLiteral("[debug qml]"));
    // The category "default" is left out of the tag, whereas "qml" above is shown after the type.
    QCOMPARE(base::LogLevels::tag(QtWarningMsg, "default"), QStringLiteral("[warning]"));
}

// Lines from several threads all arrive, each thread's in its own order, in
// the quoted form Qt gives a nested debug message.
void tst_MessageLog::stderrBatchesKeepOrder()
{
    base::MessageLog::install();
    const auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    // Created after the guard and so destroyed before it, which means the last flush and the
    // return of standard error happen while the handler is still installed.
    CapturedStderr captured;
    constexpr int Threads = 4;
    constexpr int Lines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < Lines; ++i)
                qDebug("t%d line %d \"q\"", t, i);
        });
    for (std::thread &thread : threads)
        thread.join();
    // The writer thread writes within 20 ms; wait for the last line.
    QTRY_VERIFY(captured.text().count('\n') >= Threads * Lines);
    const QList<QByteArray> lines = captured.text().split('\n');
    // Holds the line number expected next from each thread. Threads may interleave freely, but a
    // lost, repeated or swapped line within one thread breaks the comparison with its counter.
    QVector<int> next(Threads, 0);
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        int t = -1;
        int i = -1;
        QVERIFY2(std::sscanf(line.constData(), "\"Warning: t%d line %d", &t, &i) == 2, line.constData());
        // The message ends in "q" with its quotes; the quoted form puts a backslash before each of
        // them and adds a closing quote of its own.
        QVERIFY2(line.endsWith(" \\\"q\\\"\""), line.constData());
        QCOMPARE(i, next[t]);
        ++next[t];
    }
    QCOMPARE(next, QVector<int>(Threads, Lines));
}

// Critical messages, an explicit flush and the crash path write what is
// buffered at once, without the writer thread's delay.
void tst_MessageLog::stderrFlushedWithoutWaiting_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("critical") << "critical";
    QTest::newRow("flush") << "flush";
    QTest::newRow("crash") << "crash";
}

void tst_MessageLog::stderrFlushedWithoutWaiting()
{
    QFETCH(QString, how);
    base::MessageLog::install();
    const auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    CapturedStderr captured;
    for (int i = 0; i < 100; ++i)
        qDebug("before %d", i);
    if (how == "critical")
        qCritical("stop");
    else if (how == "flush")
        base::MessageLog::flush();
    else
        base::MessageLog::flushForCrash();
    // Read once, without polling, because a retry would give the writer thread time to deliver the
    // lines and hide a missing flush.
    const QByteArray text = captured.text();
    QVERIFY2(text.contains("\"Warning: before 99\"\n"), text.right(200).constData());
    // The critical line must come last, so the flush keeps it behind the debug lines buffered
    // before it.
    if (how == "critical")
        QVERIFY(text.endsWith("\"Critical: stop from ,,0\"\n"));
}

// Each line on standard error is exactly the quoted form Qt's debug stream
// gives the formatted text, whichever characters it holds.
void tst_MessageLog::stderrLineIsQuotedForm_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    const QList<QPair<const char *, QString>> messages = {
        {"plain", QStringLiteral("Method: GET")},
        {"quotes-backslash", QStringLiteral("QMap((\"a\\b\", \"\\\"\"))")},
        {"tab", QStringLiteral("a\tb")},
        {"non-ascii", QStringLiteral("caf\u00e9 \"x\"")},
        {"control", QStringLiteral("a\x01b")},
        {"empty", QString()},
    };
    for (const auto &message : messages) {
        // Each message gives two rows, such as "debug-tab" and "warning-tab", to cover the wording
        // both without and with a source position.
        QTest::addRow("debug-%s", message.first) << int(QtDebugMsg) << message.second;
        QTest::addRow("warning-%s", message.first) << int(QtWarningMsg) << message.second;
    }
}

void tst_MessageLog::stderrLineIsQuotedForm()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    base::MessageLog::install();
    const auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    QString quoted;
    // The temporary stream ends with the statement, so the text is complete in the string
    // afterwards. Without nospace a separating space would be added after the value.
    QDebug(&quoted).nospace() << base::MessageLog::formatMessage(QtMsgType(type), context, message);
    const QByteArray expected = quoted.toLocal8Bit() + '\n';
    CapturedStderr captured;
    // Called directly so that type and context are exactly those used for the expected text.
    base::MessageLog::handler(QtMsgType(type), context, message);
    base::MessageLog::flush();
    QCOMPARE(captured.text(), expected);
}

int main(int argc, char **argv)
{
    // The platform is chosen when the application object is constructed, so this must be set
    // before it. It lets the test run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    tst_MessageLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messagelog.moc"
