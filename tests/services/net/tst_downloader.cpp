/*
 * Drives the download queue against an HTTP server on the same thread, then compares the files on
 * disk and the signals raised with what is expected. A test of the queue starts with an empty
 * folder and a new server from init(), sets up its routes, attaches Notices to the queue and only
 * then calls append(), so that no signal is missed. The QTRY_ macros run the event loop that
 * server and queue need to make progress. Checks made right after a cancel call, without such a
 * wait, prove that its effect came within the call.
 */
#include "AsUnprivilegedUser.h"
#include "LocalHttpServer.h"

#include "base/Folders.h"
#include "services/net/Downloader.h"
#include "services/net/TransferSpeed.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>
#include <QtTest>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

using net::Downloader;
using Route = LocalHttpServer::Route;

// Lets the enum travel through QVariant, which addColumn and QFETCH use to hand rows to a test.
Q_DECLARE_METATYPE(Route::Mode)

QByteArray readFile(const QString &path)
{
    // The placeholder keeps a file that cannot be opened apart from an empty one, and shows up in
    // the failed comparison.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failing QVERIFY here marks the test as failed but returns only from this helper; the calling
// test runs on. The file is flushed and closed when it goes out of scope.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Records everything the queue tells the UI, in order.
struct Notices
{
    // The spies connect on construction, so this has to exist before the first append(). Slots run
    // in the order they were connected: a slot the test connects later finds the current signal
    // already recorded.
    explicit Notices(Downloader *queue)
        : progress(queue, &Downloader::progressChanged)
        , speed(queue, &Downloader::speedChanged)
        , transfer(queue, &Downloader::transferFinished)
        , failed(queue, &Downloader::failed)
        , network(queue, &Downloader::networkNotice)
        , errors(queue, &Downloader::errorNotice)
        , finished(queue, &Downloader::finished)
    {
    }
    // The first argument of a network notice is its type. Only for "download_finished" is the
    // second one a path; for a speed notice it is the speed text, so those are passed over.
    QStringList finishedPaths() const
    {
        QStringList paths;
        for (const QList<QVariant> &notice : network) {
            if (notice.at(0).toString() == QLatin1String("download_finished"))
                paths << notice.at(1).toString();
        }
        return paths;
    }
    QStringList errorTexts() const
    {
        QStringList texts;
        for (const QList<QVariant> &error : errors)
            texts << error.at(0).toString();
        return texts;
    }
    QSignalSpy progress, speed, transfer, failed, network, errors, finished;
};

// Collects the warnings the queue logs while it lives.
struct LogCapture
{
    // The list is static and outlives each capture, so it is emptied first, before new messages
    // can arrive.
    LogCapture() { s_lines.clear(); s_previous = qInstallMessageHandler(collect); }
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    QString text() const { return s_lines.join(QLatin1Char('\n')); }

    // Passes each message on to the handler that was installed before, so capturing does not hide
    // it from the test's normal output.
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }
    // Static because a Qt message handler is a plain function with no object attached. For the
    // same reason only one LogCapture may live at a time: a second one would clear the lines of
    // the first and take collect() itself as the previous handler.
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// QtTest runs the private slots in the order declared here. A slot ending in _data supplies the
// rows for the slot of the same name without that ending.
class tst_Downloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void streamsBodyToTarget();
    void failedTransferKeepsOldFile_data();
    void failedTransferKeepsOldFile();
    void entriesFailingBeforeTransfer_data();
    void entriesFailingBeforeTransfer();
    void sameTargetTwice();
    void oneTransferAtATime();
    void cancelQueuedRemovesFirstOccurrence();
    void cancelRunningTransfer();
    void cancelAll();
    void callsFromAnotherThread();
    void cancelFromInsideNotices_data();
    void cancelFromInsideNotices();
    void folderWithoutRoomForTemporaryFile();
    void compressedAnswerStoredAsSent();
    void speedText_data();
    void speedText();

private:
    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }
    QStringList leftovers() const;

    // Lives as long as the test object, unlike m_dir, which init() replaces.
    QTemporaryDir m_data;
    std::unique_ptr<QTemporaryDir> m_dir;
    LocalHttpServer *m_server = nullptr;
};

void tst_Downloader::initTestCase()
{
    // The data folder (used when an entry names no folder) lives in a
    // temporary place of this test's own.
    qputenv("XDG_DATA_HOME", m_data.path().toLocal8Bit());
    QCoreApplication::setApplicationName(QStringLiteral("tst_downloader"));
}

// QtTest calls this before each test function and again before each data row, so request counts,
// routes and folder contents never carry over.
void tst_Downloader::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The first time the pointer is null and this does nothing. Later it removes the previous
    // server before its parent would.
    delete m_server;
    m_server = new LocalHttpServer(this);
    QVERIFY(m_server->isListening());
}

// Hidden files are included so that a temporary file with a leading dot is noticed; subfolders are
// not listed. QDir sorts by name, so tests can compare with a fixed list in alphabetical order.
QStringList tst_Downloader::leftovers() const
{
    return QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

void tst_Downloader::streamsBodyToTarget()
{
    QByteArray body(3 * 1024 * 1024, Qt::Uninitialized);
    // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two
    // buffers. A lost or doubled 4096-byte block would shift it by 80 (4096 - 16 * 251) and the
    // comparison would fail. The largest product, about 22 million, fits an int.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 % 251);
    m_server->route("/pack.zip", 200, body);

    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url("/pack.zip"), QString(), m_dir->path());
    QTRY_COMPARE(notices.finished.count(), 1);

    QCOMPARE(readFile(path("pack.zip")), body);
    // Only the target is left: a temporary file used on the way must be gone.
    QCOMPARE(leftovers(), QStringList{"pack.zip"});
    QCOMPARE(notices.errors.count(), 0);
    QCOMPARE(notices.transfer.count(), 1);
    QCOMPARE(notices.finishedPaths(), QStringList{path("pack.zip")});
    QVERIFY(notices.progress.count() >= 1);
    // The last report has to give the full size twice, as bytes received and as total.
    QCOMPARE(notices.progress.constLast().at(0).toLongLong(), qint64(body.size()));
    QCOMPARE(notices.progress.constLast().at(1).toLongLong(), qint64(body.size()));
    // Every progress notice has its speed report and its UI notice.
    QCOMPARE(notices.speed.count(), notices.progress.count());
    // The one extra notice is the closing "download_finished": three progress reports make four
    // network notices.
    QCOMPARE(notices.network.count(), notices.progress.count() + 1);
    // The character class takes plain and exponent numbers as well as "inf" and "nan", since the
    // first report may come before any measurable time has passed.
    QVERIFY(notices.network.at(0).at(1).toString().contains(QRegularExpression("^[-0-9.e+infa]+(bytes/sec|kB/s|MB/s)$")));
}

// The rows differ in how the server misbehaves. "refused" closes it before the download,
// "reportsError" tells whether the user is to see an error notice, and "cause" is a piece of the
// log text expected with that error.
void tst_Downloader::failedTransferKeepsOldFile_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Route::Mode>("mode");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("reportsError");
    QTest::addColumn<QString>("cause");

    QTest::newRow("404") << 404 << Route::Mode::Answer << false << true << "(HTTP status 404)";
    // A redirect ends the entry without saving anything, yet raises no error notice; the empty
    // cause is not looked at.
    QTest::newRow("302-not-followed") << 302 << Route::Mode::Answer << false << false << "";
    QTest::newRow("closed-mid-body") << 200 << Route::Mode::CloseMidBody << false << true
                                     << "closed (HTTP status 200)";
    QTest::newRow("connection-refused") << 200 << Route::Mode::Answer << true << true
                                        << "refused (no HTTP status)";
    // The 0.5 s here and the 1 s in the next row are the values the test passes to setTimeouts().
    QTest::newRow("stalls-mid-body") << 200 << Route::Mode::StallMidBody << false << true
                                     << "no data for 0.5 s (stall timeout) (HTTP status 200)";
    QTest::newRow("never-answers") << 200 << Route::Mode::NeverAnswer << false << true
                                   << "no answer within 1 s (connect timeout) (no HTTP status)";
    // 206 lies in the success range, but no range was asked for, so accepting it would replace a
    // whole file with a piece.
    QTest::newRow("part-to-plain-get") << 206 << Route::Mode::Answer << false << true
                                       << "a part of the file (206) to a request for the whole file (HTTP status 206)";
    // A byte every 100 ms restarts the stall timeout each time, and never ends.
    QTest::newRow("drips-below-low-speed") << 200 << Route::Mode::Drip << false << true
                                           << "slower than 1000 bytes/s for 1 s (low-speed limit) (HTTP status 200)";
}

void tst_Downloader::failedTransferKeepsOldFile()
{
    QFETCH(int, status);
    QFETCH(Route::Mode, mode);
    QFETCH(bool, refused);
    QFETCH(bool, reportsError);
    QFETCH(QString, cause);

    Route route;
    route.status = status;
    route.reason = "Whatever";
    route.body = QByteArray(256 * 1024, 'x');
    route.mode = mode;
    route.dripMs = 100;
    // Nothing is registered at this address; a request counted for it would show that the redirect
    // was followed.
    if (status == 302)
        route.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
    m_server->route("/pack.zip", route);
    QUrl url = m_server->url("/pack.zip");
    if (refused) {
        // The port is read while the server still listens, then put back into the address, so that
        // the connection goes to a port nobody serves.
        const quint16 port = m_server->serverPort();
        m_server->close();
        url.setPort(port);
    }
    writeFile(path("pack.zip"), "good old content");
    m_server->route("/next.bin", 200, "next");

    // Declared before the queue and so destroyed after it: messages logged while the queue is torn
    // down are still captured.
    LogCapture log;
    Downloader queue;
    // Short limits keep the rows quick: 1000 ms to get an answer, then 500 ms without data.
    queue.setTimeouts(1000, 500);
    // At least 1000 bytes/s over a window of 1000 ms. One byte every 100 ms gives about 10
    // bytes/s, far below that, while its gaps stay well under the 500 ms stall limit.
    queue.setLowSpeedLimit(1000, 1000);
    Notices notices(&queue);
    queue.append(url, QString(), m_dir->path());
    // The queue goes on after the failure (a refused one has no server left).
    if (!refused)
        queue.append(m_server->url("/next.bin"), QString(), m_dir->path());
    QTRY_COMPARE_WITH_TIMEOUT(notices.finished.count(), 1, 10000);

    QCOMPARE(readFile(path("pack.zip")), QByteArray("good old content"));
    // The new download goes beside the old file, never over it, until it is complete; a leftover
    // of the broken transfer would appear in this list.
    QCOMPARE(leftovers(), refused ? QStringList{"pack.zip"} : QStringList({"next.bin", "pack.zip"}));
    QCOMPARE(notices.errorTexts(), reportsError ? QStringList{path("pack.zip") + " download failed"} : QStringList());
    // transferFinished counts transfers that ended, good or bad: the broken one and /next.bin make
    // two.
    QCOMPARE(notices.transfer.count(), refused ? 1 : 2);
    // This signal is kept for entries that break before a transfer starts, as
    // entriesFailingBeforeTransfer() checks.
    QCOMPARE(notices.failed.count(), 0);
    QCOMPARE(notices.finishedPaths(), refused ? QStringList{path("pack.zip")}
                                              : QStringList({path("pack.zip"), path("next.bin")}));
    // The cause is logged beside the failure, its address without the query.
    if (reportsError) {
        // The log line continues with a colon and the cause, where the notice to the user ends
        // after "failed".
        const QString line = path("pack.zip") + " download failed: ";
        QVERIFY2(log.text().contains(line), qPrintable(log.text()));
        QVERIFY2(log.text().contains(cause), qPrintable(log.text()));
    }
    // Exactly one request: a failed transfer is not tried again.
    if (!refused)
        QCOMPARE(m_server->requestCount("/pack.zip"), 1);
    QCOMPARE(m_server->requestCount("/elsewhere"), 0);
}

// QtTest fills the table before init() makes the folder for a row, so the folder's path is not
// known yet. The rows write "<dir>" and the test replaces it.
void tst_Downloader::entriesFailingBeforeTransfer_data()
{
    QTest::addColumn<QByteArray>("urlPath");
    QTest::addColumn<QString>("saveName");
    QTest::addColumn<QString>("savePath");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");

    // An address ending in "/" gives no file name, so the target is the folder itself, which
    // cannot be opened for writing.
    QTest::newRow("path-ends-in-slash") << QByteArray("/folder/") << QString() << "<dir>"
                                        << "<dir>/ open failed" << "<dir>/ download failed";
    // A folder cannot be made below a regular file. This is found before a full target exists, so
    // the texts carry just the file name.
    QTest::newRow("save-path-under-a-file") << QByteArray("/a.bin") << QString() << "<dir>/plain/sub"
                                            << "a.bin mkdir failed" << "a.bin mkdir failed";
    QTest::newRow("target-is-a-folder") << QByteArray("/a.bin") << "existing" << "<dir>"
                                        << "<dir>/existing open failed" << "<dir>/existing download failed";
    // Never opened: writing in place would block on it.
    QTest::newRow("target-is-a-fifo") << QByteArray("/a.bin") << "pipe" << "<dir>"
                                      << "<dir>/pipe open failed" << "<dir>/pipe download failed";
}

void tst_Downloader::entriesFailingBeforeTransfer()
{
    QFETCH(QByteArray, urlPath);
    QFETCH(QString, saveName);
    QFETCH(QString, savePath);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    // The obstacles for all rows are set up each time: a plain file, a folder and a named pipe
    // where a folder or a file is wanted.
    writeFile(path("plain"), "a file, not a folder");
    QDir(m_dir->path()).mkdir("existing");
    QCOMPARE(mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
    m_server->route("/next.bin", 200, "next");
    const auto expand = [this](QString text) { return text.replace("<dir>", m_dir->path()); };

    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url(urlPath), saveName, expand(savePath));
    queue.append(m_server->url("/next.bin"), QString(), m_dir->path());
    QTRY_COMPARE(notices.finished.count(), 1);

    QCOMPARE(notices.errorTexts(), QStringList{expand(error)});
    QCOMPARE(notices.failed.count(), 1);
    // One broken entry gives two texts: the error notice names the step that failed, this signal
    // the outcome.
    QCOMPARE(notices.failed.at(0).at(0).toString(), expand(reason));
    // The failed entry made no request and raised no transfer notices; the
    // queue went on with the next one.
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(notices.transfer.count(), 1);
    QCOMPARE(notices.finishedPaths(), QStringList{path("next.bin")});
    QCOMPARE(readFile(path("next.bin")), QByteArray("next"));
}

// Two addresses share one target. Entries run in the order they were appended, so the second body
// has to replace the first, and both are announced.
void tst_Downloader::sameTargetTwice()
{
    m_server->route("/one", 200, "first body");
    m_server->route("/two", 200, "second body");
    Downloader queue;
    Notices notices(&queue);
    // A trailing "/" on the folder gives "//" in the target, which opens fine.
    queue.append(m_server->url("/one"), "same.txt", m_dir->path() + "/");
    queue.append(m_server->url("/two"), "same.txt", m_dir->path() + "/");
    QTRY_COMPARE(notices.finished.count(), 1);
    QCOMPARE(readFile(path("same.txt")), QByteArray("second body"));
    QCOMPARE(notices.finishedPaths(), QStringList({m_dir->path() + "//same.txt", m_dir->path() + "//same.txt"}));
    QCOMPARE(leftovers(), QStringList{"same.txt"});
}

void tst_Downloader::oneTransferAtATime()
{
    Route slow;
    slow.body = "slow";
    // The delay leaves time to append /fast while /slow is still unanswered.
    slow.delayMs = 300;
    m_server->route("/slow", slow);
    m_server->route("/fast", 200, "fast");
    Downloader queue;
    Notices notices(&queue);
    // The second request may only reach the server once the first transfer
    // is over: count the requests at the moment each transfer ends.
    QList<int> requestsAtEnd;
    // The slot runs inside the emit, so it reads the count at that very moment. The next entry may
    // have been started by then, but its request cannot reach the server before the event loop
    // runs again.
    connect(&queue, &Downloader::transferFinished, this,
            [&] { requestsAtEnd << m_server->requests().size(); }, Qt::DirectConnection);
    queue.append(m_server->url("/slow"), QString(), m_dir->path());
    QTRY_COMPARE(m_server->requests().size(), 1);
    queue.append(m_server->url("/fast"), QString(), m_dir->path());
    QTRY_COMPARE(notices.finished.count(), 1);
    // One request at the end of /slow, two at the end of /fast. Parallel transfers would give 2
    // already for the first.
    QCOMPARE(requestsAtEnd, QList<int>({1, 2}));
    QCOMPARE(notices.finishedPaths(), QStringList({path("slow"), path("fast")}));
    // No entry uses the data folder here.
    QCOMPARE(readFile(path("fast")), QByteArray("fast"));
}

// The same address is queued twice under different names, so the file that appears tells which
// entry was removed.
void tst_Downloader::cancelQueuedRemovesFirstOccurrence()
{
    Route hold;
    hold.mode = Route::Mode::NeverAnswer;
    m_server->route("/hold", hold);
    m_server->route("/twice", 200, "twice");
    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url("/hold"), QString(), m_dir->path());
    queue.append(m_server->url("/twice"), "a", m_dir->path());
    queue.append(m_server->url("/twice"), "b", m_dir->path());
    // Both /twice entries must still be waiting when they are cancelled, so /hold has to be the
    // running one first.
    QTRY_COMPARE(m_server->requests().size(), 1);
    queue.cancel(m_server->url("/twice"));
    queue.cancel(m_server->url("/hold"));
    QTRY_COMPARE(notices.finished.count(), 1);
    // The running entry is announced when cancelled, while the removed "a", which never started,
    // is not mentioned at all.
    QCOMPARE(notices.finishedPaths(), QStringList({path("hold"), path("b")}));
    QVERIFY(!QFile::exists(path("a")));
    QCOMPARE(readFile(path("b")), QByteArray("twice"));
}

void tst_Downloader::cancelRunningTransfer()
{
    Route partial;
    partial.mode = Route::Mode::NeverAnswer;
    m_server->route("/running", partial);
    m_server->route("/after", 200, "after");
    writeFile(path("running"), "good old content");

    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url("/running"), QString(), m_dir->path());
    queue.append(m_server->url("/after"), QString(), m_dir->path());
    QTRY_COMPARE(m_server->requests().size(), 1);
    queue.cancel(m_server->url("/running"));
    // The transfer ends at once: the UI hears "download_finished", not
    // downloadFinished, and nothing is reported as an error.
    QCOMPARE(notices.finishedPaths(), QStringList{path("running")});
    // The count stays 0 for the cancelled transfer, so the 1 checked further down belongs to
    // /after alone.
    QCOMPARE(notices.transfer.count(), 0);
    QCOMPARE(notices.errors.count(), 0);
    QTRY_COMPARE(notices.finished.count(), 1);
    QCOMPARE(notices.transfer.count(), 1);
    QCOMPARE(readFile(path("running")), QByteArray("good old content"));
    QCOMPARE(readFile(path("after")), QByteArray("after"));
    QCOMPARE(leftovers(), QStringList({"after", "running"}));
}

void tst_Downloader::cancelAll()
{
    Route hold;
    hold.mode = Route::Mode::NeverAnswer;
    m_server->route("/hold", hold);
    m_server->route("/queued", 200, "queued");
    Downloader queue;
    Notices notices(&queue);

    // Idle: nothing happens beyond the counters.
    queue.cancelAll();
    QTest::qWait(20);
    QCOMPARE(notices.finished.count(), 0);

    queue.append(m_server->url("/hold"), QString(), m_dir->path());
    queue.append(m_server->url("/queued"), QString(), m_dir->path());
    QTRY_COMPARE(m_server->requests().size(), 1);
    // Unlike cancel(), this reports the running transfer as failed and raises transferFinished for
    // it. The queued entry is dropped without a notice.
    queue.cancelAll();
    // The aborted transfer completes within the call.
    QCOMPARE(notices.errorTexts(), QStringList{path("hold") + " download failed"});
    QCOMPARE(notices.finishedPaths(), QStringList{path("hold")});
    QCOMPARE(notices.transfer.count(), 1);
    QCOMPARE(notices.finished.count(), 1);
    // Gives the dropped entry time to reach the server if it had been started after all.
    QTest::qWait(50);
    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(leftovers().isEmpty());
}

void tst_Downloader::callsFromAnotherThread()
{
    m_server->route("/pool", 200, "from the pool");
    Downloader queue;
    Notices notices(&queue);
    QThread *handlerThread = nullptr;
    // A direct connection runs the slot in whichever thread emits, so the stored pointer shows
    // where the queue does its work.
    connect(&queue, &Downloader::networkNotice, this,
            [&handlerThread] { handlerThread = QThread::currentThread(); }, Qt::DirectConnection);
    const QUrl url = m_server->url("/pool");
    const QString folder = m_dir->path();
    // waitForFinished() blocks this thread without running its event loop, so append() must return
    // without waiting for the queue's thread. The address and folder are captured by value,
    // leaving the server and the test object to this thread.
    QtConcurrent::run([&queue, url, folder] { queue.append(url, QString(), folder); }).waitForFinished();
    QTRY_COMPARE(notices.finished.count(), 1);
    QCOMPARE(handlerThread, QThread::currentThread());
    QCOMPARE(readFile(path("pool")), QByteArray("from the pool"));

    QtConcurrent::run([&queue] { queue.cancelAll(); }).waitForFinished();
    // Lets this thread's event loop handle whatever the call posted, before the queue is
    // destroyed.
    QTest::qWait(20);
}

// No coding is asked for, and one sent anyway is stored as sent: a small
// compressed answer never becomes gigabytes in memory or on disk.
void tst_Downloader::compressedAnswerStoredAsSent()
{
    // qCompress puts a four-byte length before the zlib stream; mid(4) drops it and leaves what
    // the "deflate" coding expects. 64 MiB of zeros shrink roughly a thousandfold.
    const QByteArray deflated = qCompress(QByteArray(64 * 1024 * 1024, '\0'), 9).mid(4);
    Route bomb;
    bomb.body = deflated;
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
    m_server->route("/bomb.bin", bomb);
    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url("/bomb.bin"), QString(), m_dir->path());
    QTRY_COMPARE(notices.finished.count(), 1);
    QCOMPARE(m_server->requests().constLast().header("Accept-Encoding"), QByteArray("identity"));
    QCOMPARE(readFile(path("bomb.bin")), deflated);
}

// Units change at exact powers of 1024: 1023 is still bytes, 1024 is "1kB/s" and 1048576 is
// "1MB/s". MB is the largest unit, so a huge speed turns to exponent form, and infinity and NaN
// are shown in MB too.
void tst_Downloader::speedText_data()
{
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("text");

    QTest::newRow("bytes") << 512.5 << "512.5bytes/sec";
    QTest::newRow("just-below-kb") << 1023.0 << "1023bytes/sec";
    QTest::newRow("exactly-kb") << 1024.0 << "1kB/s";
    QTest::newRow("kb") << 512.5 * 1024 << "512.5kB/s";
    QTest::newRow("exactly-mb") << 1048576.0 << "1MB/s";
    QTest::newRow("large") << 1.5e6 * 1048576 << "1.5e+06MB/s";
    QTest::newRow("first-millisecond") << std::numeric_limits<double>::infinity() << "infMB/s";
    QTest::newRow("nothing-yet") << std::numeric_limits<double>::quiet_NaN() << "nanMB/s";
}

void tst_Downloader::speedText()
{
    QFETCH(double, bytesPerSecond);
    double speed = 0;
    QString unit;
    net::scaleSpeed(bytesPerSecond, &speed, &unit);
    QTEST(net::speedText(speed, unit), "text");
}

// A UI that cancels everything from inside a notice hears of each transfer
// once, and the queue neither completes a transfer twice nor recurses.
void tst_Downloader::cancelFromInsideNotices_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("finishedNames");
    QTest::addColumn<int>("errorCount");

    // Raised while "b" still waits, so cancelling drops "b" unseen: one finished path and one
    // error.
    QTest::newRow("error") << "error" << QStringList{"a"} << 1;
    QTest::newRow("speed") << "speed" << QStringList{"a"} << 1;
    // These two come after the next entry has started, so it is cancelled.
    QTest::newRow("download_finished") << "download_finished" << QStringList({"a", "b"}) << 2;
    QTest::newRow("transfer") << "transfer" << QStringList({"a", "b"}) << 2;
}

void tst_Downloader::cancelFromInsideNotices()
{
    QFETCH(QString, from);
    QFETCH(QStringList, finishedNames);
    // The 404 gives the error notice, and its body gives the progress needed for a speed notice.
    m_server->route("/a", 404, QByteArray(64 * 1024, 'x'));
    Route hold;
    hold.mode = Route::Mode::NeverAnswer;
    m_server->route("/b", hold);

    Downloader queue;
    Notices notices(&queue);
    int cancels = 0;
    const auto cancel = [&] {
        ++cancels;
        // A failing check leaves the lambda before cancelAll(), so endless recursion stops at the
        // tenth call. The "transfer" row needs two calls, one each for "a" and "b".
        QVERIFY(cancels < 10);
        queue.cancelAll();
    };
    if (from == "error")
        connect(&queue, &Downloader::errorNotice, this, cancel);
    else if (from == "transfer")
        connect(&queue, &Downloader::transferFinished, this, cancel);
    else
        connect(&queue, &Downloader::networkNotice, this, [&](const QString &type) {
            if (type == QLatin1String(from == "speed" ? "download_speed" : "download_finished"))
                cancel();
        });
    queue.append(m_server->url("/a"), QString(), m_dir->path());
    queue.append(m_server->url("/b"), QString(), m_dir->path());
    QTRY_COMPARE(notices.finished.count(), 1);

    QStringList expected;
    for (const QString &name : finishedNames)
        expected << path(name);
    QCOMPARE(notices.finishedPaths(), expected);
    QTEST(int(notices.errors.count()), "errorCount");
    QCOMPARE(notices.transfer.count(), finishedNames.size());
    // A late duplicate would arrive during this wait, so the counts are checked once more after
    // it.
    QTest::qWait(50);
    QCOMPARE(notices.finished.count(), 1);
    QCOMPARE(notices.finishedPaths(), expected);
}

// Where no temporary file can be created beside a writable target, the
// target is written in place instead of failing with "open failed".
void tst_Downloader::folderWithoutRoomForTemporaryFile()
{
    using P = QFileDevice;
    const QString folder = path("locked");
    QVERIFY(QDir().mkpath(folder));
    writeFile(folder + "/pack.zip", "old");
    // Copies the owner's bits to user, group and others, which Qt keeps in the next lower groups
    // of four bits. Read and execute for the owner, 0x5000, becomes 0x5555.
    const auto all = [](P::Permissions p) {
        return p | P::Permissions(int(p) >> 4) | P::Permissions(int(p) >> 8) | P::Permissions(int(p) >> 12);
    };
    QVERIFY(QDir().mkpath(base::Folders::writableDataFolder()));
    QVERIFY(QFile::setPermissions(m_data.path(), all(P::ReadOwner | P::WriteOwner | P::ExeOwner)));
    QVERIFY(QFile::setPermissions(m_dir->path(), all(P::ReadOwner | P::WriteOwner | P::ExeOwner)));
    QVERIFY(QFile::setPermissions(folder + "/pack.zip", all(P::ReadOwner | P::WriteOwner)));
    // Comes after pack.zip was created, since from here on the folder takes no new entries. The
    // existing file itself stays writable.
    QVERIFY(QFile::setPermissions(folder, all(P::ReadOwner | P::ExeOwner)));
    // Without write permission on the folder, the temporary directory could not delete its
    // content. Declared before the AsUnprivilegedUser object, so it runs after that one is gone.
    const auto unlock = qScopeGuard([&] {
        QFile::setPermissions(folder, P::ReadOwner | P::WriteOwner | P::ExeOwner);
    });
    AsUnprivilegedUser user;
    {
        // Permission bits do not hold back every user, root for one. If a new file can still be
        // made, the condition under test is absent and the test is skipped.
        QFile probe(folder + "/probe");
        if (probe.open(QIODevice::WriteOnly))
            QSKIP("the folder still takes new files");
    }
    m_server->route("/pack.zip", 200, "new content");
    Downloader queue;
    Notices notices(&queue);
    queue.append(m_server->url("/pack.zip"), QString(), folder);
    QTRY_COMPARE(notices.finished.count(), 1);
    QCOMPARE(notices.errors.count(), 0);
    QCOMPARE(notices.failed.count(), 0);
    QCOMPARE(readFile(folder + "/pack.zip"), QByteArray("new content"));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Downloader)
#include "tst_downloader.moc"
