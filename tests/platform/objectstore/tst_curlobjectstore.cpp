/*
 * Uploads files through CurlObjectStore to a local test server, then reads them back by presigned
 * address with a separate fetcher, so that signing and storing are checked from the receiving end.
 * One server, started in initTestCase, is shared by the tests. Its clock can be shifted to provoke
 * expiry and skew, and the tests that shift it also set it back to 0. Failures are table-driven
 * and cover both the store's refusals and those that come without any answer from it.
 */
#include "HostRunner.h"
#include "OssTestServer.h"
#include "platform/objectstore/CurlObjectStore.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <thread>
#include <vector>

using platform::CurlObjectStore;
using platform::ObjectStoreCredentials;
using platform::ObjectStoreResult;

namespace {

const QString kKeyId = QStringLiteral("LTAI5tTestKeyId0000000001");
const QString kSecret = QStringLiteral("TestSecretAbcdefghijklmnopqrst");
const QString kBucket = QStringLiteral("number-wise");

// Fills the array from a generator seeded by the caller, so the same size and seed give the same
// bytes and a failing upload can be repeated. The array starts uninitialized, which is fine
// because the loop sets each byte; size 0 gives an empty array.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

} // namespace

// The client against the local object store on 127.0.0.1.
class tst_CurlObjectStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void storesAndSignsDownload_data();
    void storesAndSignsDownload();
    void signedAddressExpires();
    void sameKeyOverwrites();
    void failures_data();
    void failures();
    void refusalBeforeLargeBody();
    void uploadsOnSeveralThreadsAtOnce();

private:
    QString writeFile(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_dir;
    std::unique_ptr<OssTestServer> m_server;
};

void tst_CurlObjectStore::initTestCase()
{
    // The server knows this one key pair; the last list names a bucket that refuses uploads, which
    // the read-only-bucket row relies on.
    m_server = std::make_unique<OssTestServer>(kKeyId, kSecret, QStringList{kBucket},
                                               QStringList{QStringLiteral("read-only")});
    QVERIFY(m_server->start());
}

// Puts the bytes under the name in the shared folder and returns the full path. Names such as
// upload.bin are reused from row to row, so a call has to replace what the name held before.
QString tst_CurlObjectStore::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    HostRunner::writeFile(path, bytes);
    return path;
}

void tst_CurlObjectStore::storesAndSignsDownload_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("download");

    QTest::newRow("folder-and-name") << "avatar/5d41402abc4b2a76b9719d911017c592.png" << 300 * 1024 << true;
    QTest::newRow("empty-file") << "screenshots/empty.png" << 0 << true;
    QTest::newRow("spaces-and-chinese") << "课程/第 1 课 截图.png" << 1000 << true;
    // The %20 in this key is three literal characters: the address must carry it as %2520, or the
    // server would decode it to a space and look for another object.
    QTest::newRow("reserved-characters") << "a+b=c&d?e#f%20.png" << 10 << true;
    QTest::newRow("above-expect-threshold") << "big/3mib.bin" << 3 * 1024 * 1024 << true;
    // Sent exactly as signed (any fetcher would resolve the ".." of the
    // address, so there is no download to compare).
    QTest::newRow("dot-segments-kept") << "folder/../other/./x.png" << 10 << false;
}

void tst_CurlObjectStore::storesAndSignsDownload()
{
    QFETCH(QString, key);
    QFETCH(int, size);
    QFETCH(bool, download);

    const QByteArray bytes = randomBytes(size, quint32(qHash(key)));
    const QString path = writeFile(QStringLiteral("upload.bin"), bytes);

    CurlObjectStore store(m_server->endpoint(), {kKeyId, kSecret});
    const ObjectStoreResult outcome = store.putObject(kBucket, key, path);
    QVERIFY2(outcome.ok(), qPrintable(outcome.failure().text()));
    QCOMPARE(outcome->httpStatus, 200);
    QVERIFY(!outcome->requestId.isEmpty());
    // No content type is sent, so that the store types the object by its key.
    QVERIFY(m_server->stats().value(QStringLiteral("lastPutContentType")).isNull());
    if (!download)
        return;

    const QString url = store.presignedGetUrl(kBucket, key, QDateTime::currentDateTimeUtc().addSecs(900));
    // The server's endpoint is an IP address, which takes no bucket name in front, so the bucket
    // is the first path segment.
    QVERIFY(url.startsWith(QStringLiteral("http://%1/%2/").arg(m_server->endpoint(), kBucket)));
    int status = 0;
    const QByteArray downloaded = OssTestServer::get(url, &status);
    QCOMPARE(status, 200);
    // Sizes are compared first because a mismatch prints both numbers, while the whole-body check
    // below says only that it failed.
    QCOMPARE(downloaded.size(), bytes.size());
    QVERIFY(downloaded == bytes);
}

void tst_CurlObjectStore::signedAddressExpires()
{
    const QString path = writeFile(QStringLiteral("expiring.bin"), "content");
    CurlObjectStore store(m_server->endpoint(), {kKeyId, kSecret});
    QVERIFY(store.putObject(kBucket, QStringLiteral("expiring.bin"), path).ok());
    const QString url = store.presignedGetUrl(kBucket, QStringLiteral("expiring.bin"),
                                              QDateTime::currentDateTimeUtc().addSecs(900));

    int status = 0;
    // The address lasts 900 seconds. At 880 it still opens, with 20 seconds to spare for a slow
    // run; at 905 it is past its end.
    QVERIFY(m_server->setClockOffset(880));
    QCOMPARE(OssTestServer::get(url, &status), QByteArray("content"));
    QCOMPARE(status, 200);

    QVERIFY(m_server->setClockOffset(905));
    const QByteArray refusal = OssTestServer::get(url, &status);
    // Set back before the refusal is checked, since a failed check leaves the function at once and
    // later tests use the same clock.
    QVERIFY(m_server->setClockOffset(0));
    QCOMPARE(status, 403);
    QVERIFY2(refusal.contains("<Code>AccessDenied</Code>"), refusal.constData());

    // A signature for another object does not open this one.
    QString forged = url;
    // The object name changes while the expiry and signature stay as they were, and the clock is
    // back at 0, so this 403 comes from the signature and not from the time.
    forged.replace(QStringLiteral("expiring.bin"), QStringLiteral("other.bin"));
    OssTestServer::get(forged, &status);
    QCOMPARE(status, 403);
}

void tst_CurlObjectStore::sameKeyOverwrites()
{
    CurlObjectStore store(m_server->endpoint(), {kKeyId, kSecret});
    const QString key = QStringLiteral("avatar/same.png");
    // The first content is the longer one, so a tail left over from it would show in the download.
    QVERIFY(store.putObject(kBucket, key, writeFile(QStringLiteral("first.bin"), "first version, longer")).ok());
    QVERIFY(store.putObject(kBucket, key, writeFile(QStringLiteral("second.bin"), "second")).ok());
    int status = 0;
    QCOMPARE(OssTestServer::get(store.presignedGetUrl(kBucket, key, QDateTime::currentDateTimeUtc().addSecs(60)), &status),
             QByteArray("second"));
}

void tst_CurlObjectStore::failures_data()
{
    QTest::addColumn<QString>("endpoint"); // "server", "unreachable", or an endpoint text
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<int>("clockOffset");
    QTest::addColumn<QString>("code");
    // HTTP status of the store's answer; 0 where the client fails without one.
    QTest::addColumn<int>("status");

    const QString k = QStringLiteral("avatar/x.png");
    QTest::newRow("wrong-secret") << "server" << kKeyId << "WrongSecretWrongSecretWrongSec" << kBucket << k << true
                                  << 0 << "SignatureDoesNotMatch" << 403;
    QTest::newRow("unknown-key-id") << "server" << "LTAI5tUnknown" << kSecret << kBucket << k << true << 0
                                    << "InvalidAccessKeyId" << 403;
    QTest::newRow("missing-bucket") << "server" << kKeyId << kSecret << "no-such-bucket" << k << true << 0
                                    << "NoSuchBucket" << 404;
    QTest::newRow("read-only-bucket") << "server" << kKeyId << kSecret << "read-only" << k << true << 0
                                      << "AccessDenied" << 403;
    QTest::newRow("clock-skew") << "server" << kKeyId << kSecret << kBucket << k << true << 16 * 60
                                << "RequestTimeTooSkewed" << 403;
    QTest::newRow("missing-file") << "server" << kKeyId << kSecret << kBucket << k << false << 0
                                  << "FileNotReadable" << 0;
    QTest::newRow("unreachable") << "unreachable" << kKeyId << kSecret << kBucket << k << true << 0
                                 << "NetworkError" << 0;
    QTest::newRow("no-endpoint") << "" << kKeyId << kSecret << kBucket << k << true << 0 << "InvalidEndpoint" << 0;
    QTest::newRow("bad-bucket-name") << "server" << kKeyId << kSecret << "Bad_Bucket" << k << true << 0
                                     << "InvalidBucketName" << 0;
    QTest::newRow("empty-key") << "server" << kKeyId << kSecret << kBucket << "" << true << 0
                               << "InvalidObjectName" << 0;
    // The line break would let the key id end its header and start another, so the client refuses
    // it itself. The code is the same as in the unknown-key-id row, but there the store answers
    // with 403 and here the status is 0.
    QTest::newRow("key-id-with-line-break") << "server" << "id\r\nX-Injected: 1" << kSecret << kBucket << k << true
                                            << 0 << "InvalidAccessKeyId" << 0;
}

void tst_CurlObjectStore::failures()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, keyId);
    QFETCH(QString, secret);
    QFETCH(QString, bucket);
    QFETCH(QString, key);
    QFETCH(bool, fileExists);
    QFETCH(int, clockOffset);
    QFETCH(QString, code);
    QFETCH(int, status);

    // The server's address is asked for at run time, so the rows hold a word for it. Two words are
    // exchanged here; any other text, the empty one included, goes to the client as it is.
    if (endpoint == QLatin1String("server"))
        endpoint = m_server->endpoint();
    else if (endpoint == QLatin1String("unreachable"))
        endpoint = QStringLiteral("127.0.0.1:%1").arg(OssTestServer::unusedPort());
    // No test writes missing.bin, so that path leads to no file.
    const QString path = fileExists ? writeFile(QStringLiteral("failing.bin"), "bytes")
                                    : m_dir.filePath(QStringLiteral("missing.bin"));
    if (clockOffset)
        QVERIFY(m_server->setClockOffset(clockOffset));

    CurlObjectStore store(endpoint, {keyId, secret});
    const ObjectStoreResult outcome = store.putObject(bucket, key, path);
    if (clockOffset)
        QVERIFY(m_server->setClockOffset(0));
    QVERIFY(!outcome.ok());
    const platform::ObjectStoreError &error = outcome.failure();
    QCOMPARE(error.code, code);
    QCOMPARE(error.httpStatus, status);
    QVERIFY(!error.message.isEmpty());
    // The store's answers carry its request id; local failures have none.
    QCOMPARE(error.requestId.isEmpty(), status == 0);
    QVERIFY(!error.text().contains(secret));
    // The one-line cause names the code and, when the store answered, its status.
    QVERIFY2(error.text().startsWith(code + QStringLiteral(": ")), qPrintable(error.text()));
    // For a 403 the text must contain "HTTP status 403"; for a local failure it must not show
    // "HTTP status 0".
    QCOMPARE(error.text().contains(QStringLiteral("HTTP status %1").arg(status)), status != 0);
    QCOMPARE(error.toFailure().code, status);
}

void tst_CurlObjectStore::refusalBeforeLargeBody()
{
    // The store refuses a bad signature before the body is sent (the client
    // waits for "100 Continue"), and the refusal still arrives whole.
    const QString path = writeFile(QStringLiteral("large.bin"), randomBytes(8 * 1024 * 1024, 7));
    CurlObjectStore store(m_server->endpoint(), {kKeyId, QStringLiteral("WrongSecretWrongSecretWrongSec")});
    QElapsedTimer timer;
    timer.start();
    const ObjectStoreResult outcome = store.putObject(kBucket, QStringLiteral("large.bin"), path);
    QCOMPARE(outcome.failure().code, QStringLiteral("SignatureDoesNotMatch"));
    QCOMPARE(outcome.failure().httpStatus, 403);
    // 8 MiB over loopback takes far less than 10 seconds, so passing this limit means that one
    // side sat waiting for the other.
    QVERIFY2(timer.elapsed() < 10000, "a refused upload must not wait for a time-out");
}

void tst_CurlObjectStore::uploadsOnSeveralThreadsAtOnce()
{
    constexpr int threads = 4;
    std::vector<QString> paths;
    std::vector<QByteArray> contents;
    for (int i = 0; i < threads; ++i) {
        // Each file has its own size, 2 MiB plus 0 to 3 bytes, and its own seed, 100 to 103, so a
        // body stored under another thread's key is noticed.
        contents.push_back(randomBytes(2 * 1024 * 1024 + i, quint32(100 + i)));
        paths.push_back(writeFile(QStringLiteral("parallel-%1.bin").arg(i), contents.back()));
    }
    // Sized before the threads start and indexed by i, so each thread writes its own element and
    // no lock is needed; the main thread reads them after the joins.
    std::vector<std::optional<ObjectStoreResult>> outcomes(threads);
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            ++ready;
            // Workers spin here until the fourth has arrived, so that building the clients
            // overlaps as well as the uploads.
            while (ready.load() < threads)
                std::this_thread::yield();
            CurlObjectStore store(m_server->endpoint(), {kKeyId, kSecret});
            outcomes[std::size_t(i)] = store.putObject(kBucket, QStringLiteral("parallel/%1.bin").arg(i),
                                                       paths[std::size_t(i)]);
        });
    }
    // Joined before the first check: a failed QVERIFY2 returns, and destroying a thread that is
    // still joinable ends the program.
    for (std::thread &worker : workers)
        worker.join();

    CurlObjectStore store(m_server->endpoint(), {kKeyId, kSecret});
    for (int i = 0; i < threads; ++i) {
        const ObjectStoreResult &outcome = *outcomes[std::size_t(i)];
        QVERIFY2(outcome.ok(), qPrintable(outcome.failure().text()));
        int status = 0;
        const QByteArray stored = OssTestServer::get(store.presignedGetUrl(kBucket, QStringLiteral("parallel/%1.bin").arg(i),
                                                              QDateTime::currentDateTimeUtc().addSecs(60)),
                                        &status);
        QCOMPARE(status, 200);
        QVERIFY(stored == contents[std::size_t(i)]);
    }
}

QTEST_GUILESS_MAIN(tst_CurlObjectStore)
#include "tst_curlobjectstore.moc"
