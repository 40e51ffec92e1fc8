/*
 * Checks uploads through ObjectStorage against a test store that knows one key, one secret and one
 * bucket. The store is started once and shared by the tests, while each test builds its own
 * ObjectStorage from settings(), sometimes with a wrong secret or bucket. Outcomes are read from
 * the returned status, from the two signals and from the printed text. That text takes two routes,
 * Qt's debug messages and direct writes to a descriptor, so some tests expect messages and others
 * capture the descriptor.
 */
#include "HostRunner.h"
#include "OssTestServer.h"
#include "services/net/ObjectStorage.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using net::ObjectStorage;

namespace {

// The test store is started with kKeyId, kSecret and kBucket. Signing with kWrongSecret makes it
// answer SignatureDoesNotMatch.
const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");
const QString kWrongSecret = QStringLiteral("WrongSecretWrongSecretWrongSec");
const QString kBucket = QStringLiteral("number-wise");

// Everything written to a file descriptor (standard output or error) while
// the object lives, at the level of the descriptor, so that output of any
// kind and from any thread is caught.
class CapturedOutput
{
public:
    explicit CapturedOutput(int fd)
        : m_fd(fd)
        , m_file(std::tmpfile())
    {
        // Text still buffered from before belongs to the real output, so it is flushed before the
        // descriptor is redirected.
        std::fflush(nullptr);
        // The duplicate keeps the original target open, so that finish() can put it back.
        m_saved = ::dup(fd);
        ::dup2(::fileno(m_file), fd);
    }
    // Restores the descriptor even when a failed check leaves the test early.
    ~CapturedOutput() { finish(); }

    // Ends the capture and returns its text. Later calls, including the one from the destructor,
    // find m_saved at -1 and return the same text again.
    QByteArray finish()
    {
        if (m_saved >= 0) {
            // Pushes buffered output into the file while the descriptor still points there;
            // otherwise it would appear on the real output after the restore.
            std::fflush(nullptr);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            // The duplicated descriptor shares its position with the file, which stands at the end
            // after the writes.
            std::rewind(m_file);
            char buffer[4096];
            std::size_t read;
            while ((read = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
                m_text.append(buffer, int(read));
            // Closing a file made by tmpfile also deletes it.
            std::fclose(m_file);
        }
        return m_text;
    }

private:
    int m_fd;
    // The duplicate of the original descriptor, or -1 once it has been restored.
    int m_saved = -1;
    FILE *m_file;
    QByteArray m_text;
};

} // namespace

// The storage upload and the bridge's upload methods on top of it.
class tst_ObjectStorage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls a _data slot before the test of the same name and then runs that test once for
    // each row.
    void setCredentials_data();
    void setCredentials();
    void speedText_data();
    void speedText();
    void pushToOSS_data();
    void pushToOSS();
    void failedPushPrintsTheStoresError();
    void screenshotFailureGoesToTheLog();
    void workerThreadUploadReportsOnGuiThread();
    void secretIsNeverPrinted();

private:
    ObjectStorage::Settings settings(const QString &secret = kSecret, const QString &bucket = kBucket) const;
    QString writeFile(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_dir;
    std::unique_ptr<OssTestServer> m_server;
};

void tst_ObjectStorage::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, which all depend on the store.
    m_server = std::make_unique<OssTestServer>(kKeyId, kSecret, QStringList{kBucket});
    QVERIFY(m_server->start());
}

ObjectStorage::Settings tst_ObjectStorage::settings(const QString &secret, const QString &bucket) const
{
    // The order is key id, secret, endpoint, bucket. All four are strings, so the compiler would
    // not notice a swap. The endpoint comes from the running server, so this may be called only
    // after initTestCase.
    return {kKeyId, secret, m_server->endpoint(), bucket};
}

QString tst_ObjectStorage::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    HostRunner::writeFile(path, bytes);
    return path;
}

void tst_ObjectStorage::setCredentials_data()
{
    QTest::addColumn<QString>("startSecret");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("expectedId");
    QTest::addColumn<QString>("code"); // of the upload afterwards; empty: it succeeds

    // An empty argument leaves that part as it was. Here both are empty, so the wrong starting
    // secret stays and the upload must still be refused.
    QTest::newRow("both-empty-change-nothing") << kWrongSecret << "" << "" << kKeyId << "SignatureDoesNotMatch";
    // Starting from the wrong secret means that a successful upload proves the new one is in use.
    QTest::newRow("secret-only") << kWrongSecret << "" << kSecret << kKeyId << "";
    // The secret is right, but the store does not know the new key id and says so with a different
    // code.
    QTest::newRow("id-only") << kSecret << "LTLP8oXcdggDnbNe" << "" << "LTLP8oXcdggDnbNe" << "InvalidAccessKeyId";
    QTest::newRow("both") << kWrongSecret << kKeyId << kSecret << kKeyId << "";
}

void tst_ObjectStorage::setCredentials()
{
    QFETCH(QString, startSecret);
    QFETCH(QString, id);
    QFETCH(QString, secret);
    QFETCH(QString, expectedId);
    QFETCH(QString, code);

    ObjectStorage storage(settings(startSecret));
    storage.setCredentials(id, secret);
    QCOMPARE(storage.accessKeyId(), expectedId);
    // The key id can be read back directly, while the secret shows its effect only in whether an
    // upload is accepted.
    const ObjectStorage::UploadResult upload = storage.upload(writeFile(QStringLiteral("c.bin"), "c"),
                                                              QStringLiteral("credentials.bin"));
    QCOMPARE(upload.ok(), code.isEmpty());
    // Checked for successful rows too, where the failure's code must be empty.
    QCOMPARE(upload.failure().code, code);
}

void tst_ObjectStorage::speedText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");

    // 1048576 / 1024 = 1024 kB in one second.
    QTest::newRow("one-mebibyte-per-second") << qint64(1048576) << qint64(1000) << "1024.00kB/s";
    // 1000 / 1024 = 0.9766 kB in 0.003 s gives 325.5208, shown as 325.52.
    QTest::newRow("rounded-to-two-decimals") << qint64(1000) << qint64(3) << "325.52kB/s";
    // No measurable time divides by zero in floating point, which gives infinity and prints as
    // "inf".
    QTest::newRow("below-a-millisecond") << qint64(5000) << qint64(0) << "infkB/s";
}

void tst_ObjectStorage::speedText()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);
    QCOMPARE(ObjectStorage::speedText(bytes, elapsedMs), text);
}

void tst_ObjectStorage::pushToOSS_data()
{
    QTest::addColumn<bool>("isSave");
    QTest::newRow("save-emits-address") << true;
    QTest::newRow("check-reports-speed") << false;
}

void tst_ObjectStorage::pushToOSS()
{
    QFETCH(bool, isSave);

    const QByteArray bytes(200 * 1024, 'p');
    const QString path = writeFile(QStringLiteral("avatar.png"), bytes);
    ObjectStorage storage(settings());
    QSignalSpy addresses(&storage, &ObjectStorage::saveOSSAvatarUrl);
    QSignalSpy speeds(&storage, &ObjectStorage::pushSpeed);
    // Qt Test fails a test when an announced message does not come, so the speed line is announced
    // only for the check, which is the case that logs it.
    if (!isSave)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^push speed = \\d+\\.\\d\\dkB/s$")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^url = http://")));

    QVERIFY(storage.pushToOSS(path, QStringLiteral("avatar/0123456789abcdef.png"), isSave));
    // The flag selects the signal: a save reports the address, a check reports the speed, and
    // neither reports both.
    QCOMPARE(addresses.count(), isSave ? 1 : 0);
    QCOMPARE(speeds.count(), isSave ? 0 : 1);
    if (isSave) {
        int status = 0;
        // Reading the object back through the emitted address shows that the address works and
        // that the stored bytes are unchanged.
        QVERIFY(OssTestServer::get(addresses.at(0).at(0).toString(), &status) == bytes);
        QCOMPARE(status, 200);
    } else {
        QVERIFY(speeds.at(0).at(0).toString().endsWith(QLatin1String("kB/s")));
    }
}

void tst_ObjectStorage::failedPushPrintsTheStoresError()
{
    ObjectStorage storage(settings(kWrongSecret));
    QSignalSpy addresses(&storage, &ObjectStorage::saveOSSAvatarUrl);
    QSignalSpy speeds(&storage, &ObjectStorage::pushSpeed);
    const QString path = writeFile(QStringLiteral("f.png"), "f");

    // The capture covers only the two pushes. Qt Test writes its own results to standard output by
    // default, so it must end before the checks or their messages would be swallowed.
    CapturedOutput stdoutCapture(STDOUT_FILENO);
    const platform::Status saved = storage.pushToOSS(path, QStringLiteral("avatar/f.png"), true);
    const platform::Status checked = storage.pushToOSS(path, QStringLiteral("avatar/f.png"), false);
    const QByteArray printed = stdoutCapture.finish();

    QVERIFY(!saved);
    QVERIFY(!checked);
    // A failed push emits neither signal, whichever way the flag is set.
    QCOMPARE(addresses.count(), 0);
    QCOMPARE(speeds.count(), 0);
    const QRegularExpression line(QStringLiteral(
        "^PutObject fail,code:SignatureDoesNotMatch,message:The request signature we calculated does not match "
        "the signature you provided\\.,requestId:[0-9A-F]{24}$"));
    const QStringList lines = QString::fromUtf8(printed).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line for each push, so both the save and the check print the error.
    QCOMPARE(lines.size(), 2);
    for (const QString &text : lines)
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
}

void tst_ObjectStorage::screenshotFailureGoesToTheLog()
{
    const QString path = writeFile(QStringLiteral("shot.png"), "shot");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^send cocos screenshot speed = .*kB/s$")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^url = http://")));
    QVERIFY(ObjectStorage(settings()).sendCocosScreenshot(path, QStringLiteral("cocos/shot.png")));

    // The key and secret are valid here, so the store gets as far as looking for the bucket.
    ObjectStorage missingBucket(settings(kSecret, QStringLiteral("no-such-bucket")));
    // This path logs the error through Qt, with spacing that differs from the line pushToOSS
    // prints.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^PutObject fail ,code: NoSuchBucket ,message: The specified "
                                                           "bucket does not exist\\. ,requestId: [0-9A-F]{24}$")));
    // An expected Qt message is consumed and not printed, so "PutObject" in the captured text
    // could only come from a direct write.
    CapturedOutput stdoutCapture(STDOUT_FILENO);
    const platform::Status sent = missingBucket.sendCocosScreenshot(path, QStringLiteral("cocos/shot.png"));
    const QByteArray printed = stdoutCapture.finish();
    QVERIFY(!sent);
    QVERIFY2(!printed.contains("PutObject"), printed.constData());
}

void tst_ObjectStorage::workerThreadUploadReportsOnGuiThread()
{
    const QString pngPath = writeFile(QStringLiteral("netcheck.png"), QByteArray(512 * 1024, 'n'));
    const QString avatarPath = writeFile(QStringLiteral("avatar2.png"), QByteArray(512 * 1024, 'a'));
    ObjectStorage storage(settings());
    QThread *speedThread = nullptr;
    QString speed;
    // Gives the connection a thread. The object is created here, so a signal raised on the worker
    // is queued to this thread instead of running the lambda on the worker.
    QObject receiver;
    connect(&storage, &ObjectStorage::pushSpeed, &receiver, [&](const QString &text) {
        speedThread = QThread::currentThread();
        speed = text;
    });
    QSignalSpy addresses(&storage, &ObjectStorage::saveOSSAvatarUrl);

    // The upload-speed check runs on a worker thread while the UI uploads an
    // avatar. A plain thread and an atomic flag, not a QFuture: the sanitizer
    // sees the hand-over only where it goes through code it instruments.
    bool checked = false;
    // The release store pairs with the acquire load below, so the worker's write to checked is
    // visible once the flag reads true.
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        checked = storage.pushToOSS(pngPath, QStringLiteral("netcheck/42_1700000000000"), false).ok();
        finished.store(true, std::memory_order_release);
    });
    // Runs on this thread while the worker may still be uploading through the same storage object.
    const bool saved = storage.pushToOSS(avatarPath, QStringLiteral("avatar/a2.png"), true).ok();
    // Waiting this way keeps events flowing and limits the wait to 30 seconds, whereas join()
    // alone would block this thread without a limit.
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(std::memory_order_acquire), 30000);
    worker.join();
    QVERIFY(saved);
    QVERIFY(checked);
    // Two uploads succeeded, but only the one that saves emits an address.
    QCOMPARE(addresses.count(), 1);
    // The report crosses to this thread as a queued call.
    QTRY_VERIFY(speedThread != nullptr);
    QCOMPARE(speedThread, QThread::currentThread());
    QVERIFY(speed.endsWith(QLatin1String("kB/s")));
}

void tst_ObjectStorage::secretIsNeverPrinted()
{
    const QString path = writeFile(QStringLiteral("s.png"), "s");
    // Both descriptors are captured, since messages may go to either one.
    CapturedOutput stdoutCapture(STDOUT_FILENO);
    CapturedOutput stderrCapture(STDERR_FILENO);
    {
        // The inner scope destroys the storage objects while the capture is still active, so
        // anything printed during their destruction is included.
        ObjectStorage storage(settings());
        storage.pushToOSS(path, QStringLiteral("s/ok.png"), false);
        storage.sendCocosScreenshot(path, QStringLiteral("s/ok.png"));
        // The empty id keeps the current one, so the next two uploads fail on the signature alone.
        storage.setCredentials(QString(), kWrongSecret);
        storage.pushToOSS(path, QStringLiteral("s/wrong.png"), true);
        storage.sendCocosScreenshot(path, QStringLiteral("s/wrong.png"));
        storage.pushToOSS(m_dir.filePath(QStringLiteral("missing.png")), QStringLiteral("s/missing.png"), true);
        // Nothing listens on this port, so the failure comes from the connection and not from the
        // store.
        ObjectStorage unreachable({kKeyId, kSecret,
                                   QStringLiteral("127.0.0.1:%1").arg(OssTestServer::unusedPort()), kBucket});
        unreachable.pushToOSS(path, QStringLiteral("s/unreachable.png"), false);
        unreachable.sendCocosScreenshot(path, QStringLiteral("s/unreachable.png"));
    }
    const QByteArray output = stdoutCapture.finish() + stderrCapture.finish();
    // These two checks show that the capture worked and that the failures were printed. Without
    // them, the absence of the secrets below would prove nothing.
    QVERIFY2(output.contains("PutObject fail,code:SignatureDoesNotMatch"), output.constData());
    QVERIFY2(output.contains("NetworkError"), output.constData());
    QVERIFY(!output.contains(kSecret.toUtf8()));
    QVERIFY(!output.contains(kWrongSecret.toUtf8()));
}

// Needs no display, but still provides the application object and event handling that the queued
// signal relies on.
QTEST_GUILESS_MAIN(tst_ObjectStorage)
#include "tst_objectstorage.moc"
