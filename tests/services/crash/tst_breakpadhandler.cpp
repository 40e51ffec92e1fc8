/*
 * Exercises the crash handler and its alert text inside one living process. Pure steps such as
 * path resolving, option reading and alert composing are fed from data tables, while folder, dump
 * list and sending tests run a real handler against temporary folders and a local HTTP server. Two
 * kinds of state outlive a test function: the process-wide handler from instance(), whose capture
 * stays installed, and the KESTRIN_CRASH_ environment variables. Tests that use the shared handler
 * therefore set their own dump folder first, and tests that set variables unset them before
 * checking results. Tests about a handler that is not installed or not enabled build a local one
 * instead.
 */
#include "base/Folders.h"
#include "services/files/FileServices.h"
#include "services/crash/BreakpadHandler.h"
#include "services/crash/CrashAlert.h"

#include "LocalHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

// The crash handler's parts that need no crash: the crash folder, the dump
// list and its clean-up, the dump callback and the crash alert.
class tst_BreakpadHandler : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the others, and calls a slot ending in _data to fill the
    // table for the test of the same name.
    void initTestCase();
    void resolvesDumpPath_data();
    void resolvesDumpPath();
    void captureOptionsFromSettings_data();
    void captureOptionsFromSettings();
    void relativeFolderIsCreatedInApplicationFolder();
    void uncreatableFolderInstallsNothing();
    void listsAndRemovesOnlyDumps();
    void callbackLogsAndAlertsEitherWay_data();
    void callbackLogsAndAlertsEitherWay();
    void composesAlert_data();
    void composesAlert();
    void alertNotEnabledIsNotSent();
    void alertIsPostedFromPlainThread();
    void userIdWithheldWhenSwitchedOff();
};

void tst_BreakpadHandler::initTestCase()
{
    // Sends the writable QStandardPaths locations to separate test folders, so it has to come
    // before a test asks for one.
    QStandardPaths::setTestModeEnabled(true);
    // alertIsPostedFromPlainThread() expects this same version in its alert, so the two change
    // together.
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.2"));
}

// Expected values assume the base folder /opt/kestrin that resolvesDumpPath() passes in. For
// instance "./tmp/../crashs/" loses its dot segments and its trailing slash and becomes
// /opt/kestrin/crashs, while an absolute path ignores the base but is still tidied.
void tst_BreakpadHandler::resolvesDumpPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("relative-name") << "crashs" << "/opt/kestrin/crashs";
    QTest::newRow("via-sibling-and-back") << "../kestrin/crashs" << "/opt/kestrin/crashs";
    QTest::newRow("dot-segments") << "./tmp/../crashs/" << "/opt/kestrin/crashs";
    QTest::newRow("absolute") << "/var/tmp//user/./crashs" << "/var/tmp/user/crashs";
}

void tst_BreakpadHandler::captureOptionsFromSettings_data()
{
    QTest::addColumn<QByteArray>("descriptors"); // null: not set
    QTest::addColumn<QByteArray>("stopMs");
    QTest::addColumn<int>("expectedDescriptors");
    QTest::addColumn<int>("expectedStopMs");

    // Fallback values are read from a default-built Options rather than written out, so the rows
    // stay right when the defaults change.
    const platform::CrashCapture::Options defaults;
    const int d = defaults.reservedDescriptors;
    const int t = defaults.threadStopTimeoutMs;
    QTest::newRow("unset") << QByteArray() << QByteArray() << d << t;
    // Blanks around the number are accepted: " 250 " gives 250.
    QTest::newRow("set") << QByteArray("4") << QByteArray(" 250 ") << 4 << 250;
    // Zero is a valid setting and must not be mistaken for "not set".
    QTest::newRow("zero") << QByteArray("0") << QByteArray("0") << 0 << 0;
    QTest::newRow("negative") << QByteArray("-3") << QByteArray("-1") << d << t;
    // The whole text has to be a number: "10ms" gives the default, not 10.
    QTest::newRow("not-a-number") << QByteArray("many") << QByteArray("10ms") << d << t;
}

void tst_BreakpadHandler::captureOptionsFromSettings()
{
    QFETCH(QByteArray, descriptors);
    QFETCH(QByteArray, stopMs);
    QFETCH(int, expectedDescriptors);
    QFETCH(int, expectedStopMs);

    const auto set = [](const char *name, const QByteArray &value) {
        // Tests for null, not for empty: a null value means the variable must be absent, whatever
        // the environment held before.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("KESTRIN_CRASH_RESERVEDDESCRIPTORS", descriptors);
    set("KESTRIN_CRASH_THREADSTOPTIMEOUTMS", stopMs);
    const platform::CrashCapture::Options options = crash::BreakpadHandler::captureOptions();
    // Unset before the comparisons, because a failing QCOMPARE returns from the function at once
    // and would leave the values to later rows and tests.
    qunsetenv("KESTRIN_CRASH_RESERVEDDESCRIPTORS");
    qunsetenv("KESTRIN_CRASH_THREADSTOPTIMEOUTMS");
    QCOMPARE(options.reservedDescriptors, expectedDescriptors);
    QCOMPARE(options.threadStopTimeoutMs, expectedStopMs);
}

void tst_BreakpadHandler::resolvesDumpPath()
{
    QFETCH(QString, path);
    // QTEST compares the result with the current row's "expected" column.
    QTEST(crash::BreakpadHandler::resolveDumpPath(path, QStringLiteral("/opt/kestrin")), "expected");
}

void tst_BreakpadHandler::relativeFolderIsCreatedInApplicationFolder()
{
    // The process-wide handler: once installed, the capture stays.
    crash::BreakpadHandler *handler = crash::BreakpadHandler::instance();
    QCOMPARE(crash::BreakpadHandler::instance(), handler);
    // The process id keeps test runs that share an application folder out of each other's way.
    const QString name = QStringLiteral("tst_breakpadhandler-%1").arg(QCoreApplication::applicationPid());
    const QString expected = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name + QStringLiteral("/crashs");
    // Into a sibling folder and back up again: the same folder.
    const QString folderName = QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    handler->setDumpPath(QStringLiteral("../") + folderName + QLatin1Char('/') + name + QStringLiteral("/crashs"));
    // Existence is noted first and checked after the clean-up, since a failing QVERIFY returns
    // early and would leave the folder beside the test binary.
    const bool created = QDir(expected).exists();
    QDir(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name).removeRecursively();
    QVERIFY(created);
    QCOMPARE(handler->dumpPath(), expected);
    QVERIFY(handler->isInstalled());

    // A later call moves the installed capture.
    QTemporaryDir other;
    // The temporary folder goes away when this function ends, but the shared handler keeps
    // pointing at it. A later test that uses instance() must set a folder of its own first.
    handler->setDumpPath(other.path());
    QCOMPARE(handler->dumpPath(), other.path());
    QVERIFY(handler->isInstalled());
}

void tst_BreakpadHandler::uncreatableFolderInstallsNothing()
{
    QTemporaryDir root;
    // Below a plain file no folder can be made, not even by root.
    QFile blocker(root.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = root.filePath(QStringLiteral("blocker/crashs"));

    // A local handler, because the shared one may already be installed from an earlier test and
    // would then not show the uninstalled state.
    crash::BreakpadHandler handler;
    // ignoreMessage() also demands the message: the test fails if this exact text is not logged.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Failed to set dump path which not exists: ") + path));
    handler.setDumpPath(path);
    QVERIFY(!handler.isInstalled());
    QVERIFY(handler.dumpPath().isEmpty());
    QVERIFY(handler.dumpFileList().isEmpty());
    QVERIFY(!handler.hasDumps());
}

void tst_BreakpadHandler::listsAndRemovesOnlyDumps()
{
    QTemporaryDir folder;
    // Covers the suffix in both cases, plus two names that contain "dmp" without ending in ".dmp".
    // Opening for writing creates an empty file, which the temporary QFile closes straight away.
    for (const char *name : {"b.dmp", "a.dmp", "C.DMP", "notes.txt", "a.dmp.txt", "dmp"})
        QVERIFY(QFile(folder.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly));

    crash::BreakpadHandler *handler = crash::BreakpadHandler::instance();
    handler->setDumpPath(folder.path());
    // The order ignores case; a case-sensitive sort would put C.DMP first.
    QCOMPARE(handler->dumpFileList(), (QStringList{"a.dmp", "b.dmp", "C.DMP"}));
    QVERIFY(handler->hasDumps());
    handler->removeDumps();
    QVERIFY(!handler->hasDumps());
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files, QDir::Name), (QStringList{"a.dmp.txt", "dmp", "notes.txt"}));
}

void tst_BreakpadHandler::callbackLogsAndAlertsEitherWay_data()
{
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QString>("message");
    // The logged path is folder, slash and dump id, without the .dmp suffix, and the line feed is
    // part of the message.
    QTest::newRow("written") << true << "Succeed to write minidump, dump path: /data/crashs/0f1e\n";
    QTest::newRow("not-written") << false << "Failed to write minidump, dump path: /data/crashs/0f1e\n";
}

void tst_BreakpadHandler::callbackLogsAndAlertsEitherWay()
{
    QFETCH(bool, succeeded);
    QFETCH(QString, message);
    // The newest handler is the one dumps report to; its alerts are not
    // enabled, so the alert it attempts says so.
    crash::BreakpadHandler handler;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QTest::ignoreMessage(QtDebugMsg, "BreakpadHandler: ztutil is null, cannot send crash report");
    // The callback hands back the success flag it was given, also when the alert could not be
    // sent.
    QCOMPARE(crash::BreakpadHandler::onMinidumpWritten("/data/crashs", "0f1e", nullptr, succeeded), succeeded);
}

void tst_BreakpadHandler::composesAlert_data()
{
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("uiVersion");
    QTest::addColumn<QString>("diskLine");
    QTest::addColumn<QString>("userLine");
    QTest::addColumn<QString>("uiLine");

    // Sizes are divided by 1024³ although the unit reads GB: 53687091200 / 1073741824 = 50.00.
    QTest::newRow("fifty-gib") << qint64(53687091200) << "u-1001" << "2.3.1"
                               << "【磁盘剩余空间：50.00GB】" << "【用户ID：u-1001】" << "【UI版本：2.3.1】";
    // The sum is just under 1.505 × 1024³ bytes (1.4999… would need less), so two decimals give
    // 1.50 and not 1.51.
    QTest::newRow("fraction-rounds") << qint64(1610612736 + 5368709) << "u" << "2"
                                     << "【磁盘剩余空间：1.50GB】" << "【用户ID：u】" << "【UI版本：2】";
    // A null diskLine tells composesAlert() to expect no disk line; zero and negative figures both
    // count as unknown.
    QTest::newRow("no-free-space-figure") << qint64(0) << "u" << "2" << QString() << "【用户ID：u】" << "【UI版本：2】";
    QTest::newRow("free-space-unknown") << qint64(-1) << "u" << "2" << QString() << "【用户ID：u】" << "【UI版本：2】";
    // An empty user id keeps its line with nothing after the colon, whereas an empty UI version is
    // replaced by "builtin".
    QTest::newRow("no-user-no-ui-file") << qint64(1073741824) << "" << ""
                                        << "【磁盘剩余空间：1.00GB】" << "【用户ID：】" << "【UI版本：builtin】";
    QTest::newRow("blank-ui-file") << qint64(0) << "u" << " \r\n\t" << QString() << "【用户ID：u】"
                                   << "【UI版本：builtin】";
    QTest::newRow("ui-version-trimmed") << qint64(0) << "u" << "  3.0.1\r\n" << QString() << "【用户ID：u】"
                                        << "【UI版本：3.0.1】";
}

void tst_BreakpadHandler::composesAlert()
{
    QFETCH(qint64, freeBytes);
    QFETCH(QString, userId);
    QFETCH(QString, uiVersion);
    QFETCH(QString, diskLine);
    QFETCH(QString, userLine);
    QFETCH(QString, uiLine);

    crash::CrashAlertFacts facts;
    facts.platform = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    facts.systemVersion = QStringLiteral("12");
    facts.kernelType = QStringLiteral("linux");
    facts.kernelVersion = QStringLiteral("6.1.0-18-amd64");
    facts.cpuArchitecture = QStringLiteral("x86_64");
    facts.appVersion = QStringLiteral("3.2.2");
    facts.freeBytes = freeBytes;
    facts.userId = userId;
    facts.uiVersion = uiVersion;
    facts.time = QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0));

    QStringList lines{QStringLiteral("🚨 PC 客户端崩溃告警 🚨"),
                      QStringLiteral("【平台：Debian GNU/Linux 12 (bookworm)】"),
                      QStringLiteral("【系统版本：12】"),
                      QStringLiteral("【内核类型：linux】"),
                      QStringLiteral("【内核版本：6.1.0-18-amd64】"),
                      QStringLiteral("【CPU架构：x86_64】"),
                      QStringLiteral("【版本号：3.2.2】")};
    // The disk line is left out altogether rather than left blank, so the alert has ten lines
    // without it and eleven with it.
    if (!diskLine.isEmpty())
        lines << diskLine;
    lines << userLine << uiLine << QStringLiteral("【时间：2024-05-01T09:30:00】");
    const QString alert = crash::CrashAlert::compose(facts);
    QCOMPARE(alert, lines.join(QLatin1Char('\n')));
    QVERIFY(!alert.endsWith(QLatin1Char('\n')));
}

void tst_BreakpadHandler::alertNotEnabledIsNotSent()
{
    crash::BreakpadHandler handler;
    // This expectation is the test's check: without the message the test fails, although no
    // QVERIFY follows.
    QTest::ignoreMessage(QtDebugMsg, "BreakpadHandler: ztutil is null, cannot send crash report");
    handler.sendCrashAlert();
}

namespace {

// Filled while collectMessage() is installed, and read after the sending thread has been joined
// and the previous handler is back.
QStringList g_messages;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

} // namespace

void tst_BreakpadHandler::alertIsPostedFromPlainThread()
{
    const QByteArray hookPath = "/open-apis/bot/v2/hook/6f1c0c5e-9d3b-4b8e-a2f1-3c5d7e9f1a2b";
    LocalHttpServer chat;
    chat.route(hookPath, 200, R"({"code":0,"msg":"success"})");
    qputenv("KESTRIN_CRASH_WEBHOOK", chat.url(hookPath).toString().toUtf8());

    // The blank and the line feed around the version must be gone from the alert, which is
    // expected to say 4.5.6.
    QVERIFY(files::FileServices::writeString(QStringLiteral(" 4.5.6\n"),
                                              base::Folders::writableDataFolder() + QStringLiteral("/ui_version.txt")));
    crash::BreakpadHandler handler;
    handler.setAlertsEnabled(true);
    handler.setUserId(QStringLiteral("first"));
    // Setting the id again replaces the first one; the alert must carry child-7.
    handler.setUserId(QStringLiteral("child-7"));

    // As on the crash handler's thread: no event loop of its own, and the
    // GUI thread (here the test's) is busy with something else.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    std::atomic<bool> done{false};
    std::thread crashThread([&] {
        handler.sendCrashAlert();
        done = true;
    });
    // Polls the flag while still processing this thread's events, which a bare join() would not
    // do.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 15000);
    crashThread.join();
    // Restored before the checks, so that a failing one cannot leave the collector installed for
    // later tests.
    qInstallMessageHandler(previous);
    qunsetenv("KESTRIN_CRASH_WEBHOOK");
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    QCOMPARE(chat.requestCount(hookPath), 1);
    const QJsonObject body = QJsonDocument::fromJson(chat.requests().constFirst().body).object();
    QCOMPARE(body.value(QStringLiteral("msg_type")).toString(), QStringLiteral("text"));
    const QStringList lines = body.value(QStringLiteral("content")).toObject().value(QStringLiteral("text"))
                                  .toString().split(QLatin1Char('\n'));
    // Eleven lines include the disk line, so the free space must have been found.
    QCOMPARE(lines.size(), 11);
    QCOMPARE(lines.at(0), crash::CrashAlert::title());
    QCOMPARE(lines.at(1), QStringLiteral("【平台：") + QSysInfo::prettyProductName() + QStringLiteral("】"));
    QCOMPARE(lines.at(2), QStringLiteral("【系统版本：") + QSysInfo::productVersion() + QStringLiteral("】"));
    QCOMPARE(lines.at(3), QStringLiteral("【内核类型：") + QSysInfo::kernelType() + QStringLiteral("】"));
    QCOMPARE(lines.at(4), QStringLiteral("【内核版本：") + QSysInfo::kernelVersion() + QStringLiteral("】"));
    QCOMPARE(lines.at(5), QStringLiteral("【CPU架构：") + QSysInfo::currentCpuArchitecture() + QStringLiteral("】"));
    QCOMPARE(lines.at(6), QStringLiteral("【版本号：3.2.2】"));
    // Free space varies by machine and moment, so the form is checked rather than the figure.
    QVERIFY2(QRegularExpression(QStringLiteral("^【磁盘剩余空间：\\d+\\.\\d\\dGB】$")).match(lines.at(7)).hasMatch(),
             qPrintable(lines.at(7)));
    QCOMPARE(lines.at(8), QStringLiteral("【用户ID：child-7】"));
    QCOMPARE(lines.at(9), QStringLiteral("【UI版本：4.5.6】"));
    const QRegularExpressionMatch time = QRegularExpression(QStringLiteral("^【时间：(.+)】$")).match(lines.at(10));
    QVERIFY(time.hasMatch());
    const QDateTime sent = QDateTime::fromString(time.captured(1), Qt::ISODate);
    QVERIFY2(sent >= before && sent <= after, qPrintable(time.captured(1)));

    // The webhook carries the bot's token: it is never logged.
    for (const QString &message : qAsConst(g_messages))
        QVERIFY2(!message.contains(QLatin1String("6f1c0c5e")), qPrintable(message));
}

// crash/sendUserId=false: the alert goes out, without the child's id.
void tst_BreakpadHandler::userIdWithheldWhenSwitchedOff()
{
    const QByteArray hookPath = "/open-apis/bot/v2/hook/withheld";
    LocalHttpServer chat;
    chat.route(hookPath, 200, R"({"code":0,"msg":"success"})");
    qputenv("KESTRIN_CRASH_WEBHOOK", chat.url(hookPath).toString().toUtf8());
    qputenv("KESTRIN_CRASH_SENDUSERID", "false");
    crash::BreakpadHandler handler;
    handler.setAlertsEnabled(true);
    handler.setUserId(QStringLiteral("child-7"));
    std::atomic<bool> done{false};
    std::thread crashThread([&] {
        handler.sendCrashAlert();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 15000);
    crashThread.join();
    qunsetenv("KESTRIN_CRASH_WEBHOOK");
    qunsetenv("KESTRIN_CRASH_SENDUSERID");
    QCOMPARE(chat.requestCount(hookPath), 1);
    const QByteArray body = chat.requests().constFirst().body;
    // Searches the raw body, so the id would be noticed in any field and not just in its own line.
    QVERIFY2(!body.contains("child-7"), body.constData());
    const QStringList lines = QJsonDocument::fromJson(body).object().value(QStringLiteral("content")).toObject()
                                  .value(QStringLiteral("text")).toString().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 11);
    // The line stays in place with a dash, which keeps the count at eleven and differs from the
    // empty value composed for a user without an id.
    QCOMPARE(lines.at(8), QStringLiteral("【用户ID：-】"));
}

// Creates a QCoreApplication without a GUI, which the tests need for the application folder and
// for event processing.
QTEST_GUILESS_MAIN(tst_BreakpadHandler)
#include "tst_breakpadhandler.moc"
