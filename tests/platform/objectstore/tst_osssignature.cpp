/*
 * Checks the computed parts of the object store client: the string to sign, its signature, HTTP
 * dates, object addresses, bucket names and the parsing of error replies. No request is sent; even
 * the presigned address is built without the network. Expected values are written out in full, so
 * a change of one byte in a signed text shows here rather than as a refused upload. The thread
 * test depends on its place at the top, because Qt Test runs the slots in the order of their
 * declaration.
 */
#include "platform/objectstore/CurlObjectStore.h"
#include "platform/objectstore/OssEndpoint.h"
#include "platform/objectstore/OssError.h"
#include "platform/objectstore/OssSignature.h"

#include <QLocale>
#include <QMutex>
#include <QWaitCondition>
#include <QUrl>
#include <QtTest>

#include <thread>
#include <vector>

using platform::CurlObjectStore;
using platform::OssEndpoint;
using platform::OssError;
using platform::OssSignature;

namespace {

// The example secret of the store's published signing examples.
const QByteArray kExampleSecret = QByteArrayLiteral("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV");

} // namespace

// Signing, addresses and error bodies of the object store client: everything
// that is computed rather than sent.
class tst_OssSignature : public QObject
{
    Q_OBJECT

private slots:
    // First, while nothing in this process has formatted a date yet.
    void httpDateFromManyThreadsAtFirstUse();
    void httpDate_data();
    void httpDate();
    void publishedPutExample();
    void publishedPresignExample();
    void canonicalizedOssHeaders_data();
    void canonicalizedOssHeaders();
    void emptyFieldsKeepTheirLines();
    void objectUrl_data();
    void objectUrl();
    void bucketNames_data();
    void bucketNames();
    void errorBody_data();
    void errorBody();
};

void tst_OssSignature::publishedPutExample()
{
    // Of these three headers, the two that start with x-oss- in either case enter the signed text,
    // with lower-case names; Content-Language is left out.
    const OssSignature::Headers headers{{"X-OSS-Magic", "abracadabra"},
                                        {"Content-Language", "en"},
                                        {"x-oss-meta-author", "foo@bar.com"}};
    const QByteArray toSign = OssSignature::stringToSign(
        "PUT", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=", "text/html", "Thu, 17 Nov 2005 18:49:58 GMT",
        headers, OssSignature::canonicalizedResource(QStringLiteral("oss-example"), QStringLiteral("nelson")));
    // The order is fixed: method, MD5, type and date, one line each, then the x-oss- lines, then
    // the resource with no line break after it.
    QCOMPARE(toSign, QByteArray("PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\n"
                                "Thu, 17 Nov 2005 18:49:58 GMT\nx-oss-magic:abracadabra\n"
                                "x-oss-meta-author:foo@bar.com\n/oss-example/nelson"));
    // The result is the Base64 form of a 20-byte HMAC-SHA1, so it has 28 characters, the last one
    // padding.
    QCOMPARE(OssSignature::sign(kExampleSecret, toSign), QByteArray("26TXwnWdrvca0KQk4pngjSvl/vJ="));
}

void tst_OssSignature::publishedPresignExample()
{
    // A presigned address has no date header: the expiry, in seconds since 1970, takes the date's
    // line, and the empty MD5 and type keep theirs.
    const QByteArray toSign = OssSignature::stringToSign("GET", {}, {}, "1141889120", {},
                                                         "/oss-example/oss-api.pdf");
    QCOMPARE(toSign, QByteArray("GET\n\n\n1141889120\n/oss-example/oss-api.pdf"));

    // The same through the client's presigned address.
    const CurlObjectStore store(QStringLiteral("oss-cn-hangzhou.aliyuncs.com"),
                                {QStringLiteral("44549EE6A50D782DC72D"), QString::fromLatin1(kExampleSecret)});
    // The same second has to appear in the signed text and in the Expires parameter, since the
    // store rebuilds the text from the address.
    const QString url = store.presignedGetUrl(QStringLiteral("oss-example"), QStringLiteral("oss-api.pdf"),
                                              QDateTime::fromSecsSinceEpoch(1141889120, Qt::UTC));
    QCOMPARE(url, QStringLiteral("https://oss-example.oss-cn-hangzhou.aliyuncs.com/oss-api.pdf"
                                 "?OSSAccessKeyId=44549EE6A50D782DC72D&Expires=1141889120"
                                 "&Signature=EwaNTn1erJGkimiJ9WmXgwnANLc%3D"));
}

void tst_OssSignature::canonicalizedOssHeaders_data()
{
    QTest::addColumn<OssSignature::Headers>("headers");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("none") << OssSignature::Headers{} << QByteArray();
    // The x-amz-date header shows that a leading x- is not enough; the name must start with
    // x-oss-.
    QTest::newRow("others-ignored") << OssSignature::Headers{{"Content-Type", "a"}, {"x-amz-date", "b"}}
                                    << QByteArray();
    // Sorting must follow the lower-casing: by raw bytes X comes before x, which would put
    // X-OSS-Meta-B in front of x-oss-meta-a.
    QTest::newRow("lower-cased-and-sorted")
        << OssSignature::Headers{{"X-OSS-Meta-B", "2"}, {"x-oss-meta-a", "1"}, {"Date", "x"}}
        << QByteArray("x-oss-meta-a:1\nx-oss-meta-b:2\n");
    QTest::newRow("value-trimmed") << OssSignature::Headers{{"x-oss-meta-a", "  spaced  "}}
                                   << QByteArray("x-oss-meta-a:spaced\n");
}

void tst_OssSignature::canonicalizedOssHeaders()
{
    QFETCH(OssSignature::Headers, headers);
    QFETCH(QByteArray, expected);
    QCOMPARE(OssSignature::canonicalizedOssHeaders(headers), expected);
}

void tst_OssSignature::emptyFieldsKeepTheirLines()
{
    // The fields are told apart by their line alone. Dropping the empty MD5 and type would leave
    // PUT, D and /b/k, and the date would stand where the MD5 belongs.
    QCOMPARE(OssSignature::stringToSign("PUT", {}, {}, "D", {}, "/b/k"), QByteArray("PUT\n\n\nD\n/b/k"));
    QCOMPARE(OssSignature::stringToSign("PUT", {}, "application/octet-stream", "D", {}, "/b/k"),
             QByteArray("PUT\n\napplication/octet-stream\nD\n/b/k"));
    // The resource holds the key as given, not percent-encoded.
    QCOMPARE(OssSignature::canonicalizedResource(QStringLiteral("b"), QStringLiteral("a b/图.png")),
             QStringLiteral("/b/a b/图.png").toUtf8());
}

void tst_OssSignature::httpDateFromManyThreadsAtFirstUse()
{
    // Every thread waits at the gate so that all of them format their first
    // date at the same moment.
    constexpr int threadCount = 8;
    constexpr int rounds = 200;
    const QDateTime time(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    QMutex mutex;
    QWaitCondition gate;
    int waiting = 0;
    // One slot per thread, null while its dates are right. The slots are separate elements, so
    // they need no lock.
    std::vector<QByteArray> wrong(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            {
                QMutexLocker lock(&mutex);
                // The eighth thread to arrive wakes the others. They test the count again after a
                // wake-up, since a wait may end without cause, and the count stays at 8, so none
                // waits for good.
                if (++waiting == threadCount)
                    gate.wakeAll();
                else
                    while (waiting < threadCount)
                        gate.wait(&mutex);
            }
            for (int i = 0; i < rounds && wrong[t].isNull(); ++i) {
                const QByteArray date = OssSignature::httpDate(time);
                // An empty date is stored as "<empty>", because a null array in the slot would
                // pass for success.
                if (date != "Sun, 06 Nov 1994 08:49:37 GMT")
                    wrong[t] = date.isEmpty() ? QByteArray("<empty>") : date;
            }
        });
    }
    // The checks come after the joins: QVERIFY2 in a worker would return from the lambda alone,
    // and a failure here before the joins would destroy running threads.
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        QVERIFY2(wrong[t].isNull(), wrong[t].constData());
}

void tst_OssSignature::httpDate_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("rfc-example") << QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC)
                                 << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT");
    QTest::newRow("store-example") << QDateTime(QDate(2005, 11, 17), QTime(18, 49, 58), Qt::UTC)
                                   << QByteArray("Thu, 17 Nov 2005 18:49:58 GMT");
    QTest::newRow("leap-day") << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59), Qt::UTC)
                              << QByteArray("Thu, 29 Feb 2024 23:59:59 GMT");
    // One second before the next row, with weekday, day, month and year all changing between them.
    QTest::newRow("last-second-of-year") << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59), Qt::UTC)
                                         << QByteArray("Fri, 31 Dec 1999 23:59:59 GMT");
    QTest::newRow("first-second-of-year") << QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0), Qt::UTC)
                                          << QByteArray("Sat, 01 Jan 2000 00:00:00 GMT");
    QTest::newRow("epoch") << QDateTime::fromSecsSinceEpoch(0, Qt::UTC)
                           << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT");
    // 2147483648 seconds after the epoch, one more than a signed 32-bit number holds.
    QTest::newRow("past-32-bit-seconds") << QDateTime(QDate(2038, 1, 19), QTime(3, 14, 8), Qt::UTC)
                                         << QByteArray("Tue, 19 Jan 2038 03:14:08 GMT");
    // The same instant given with an offset is still written in GMT.
    QTest::newRow("from-offset")
        << QDateTime(QDate(2005, 11, 17), QTime(18, 49, 58), Qt::UTC).toOffsetFromUtc(8 * 3600)
        << QByteArray("Thu, 17 Nov 2005 18:49:58 GMT");
    QTest::newRow("invalid") << QDateTime() << QByteArray();
}

void tst_OssSignature::httpDate()
{
    QFETCH(QDateTime, time);
    QFETCH(QByteArray, text);
    // Names stay English whatever the default locale is.
    const QLocale previous;
    // German writes So for Sun, so a formatter that follows the default locale fails here.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QByteArray date = OssSignature::httpDate(time);
    // Restored before the comparison, which returns on a mismatch and would leave German set for
    // the tests that follow.
    QLocale::setDefault(previous);
    QCOMPARE(date, text);
}

void tst_OssSignature::objectUrl_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QByteArray>("url"); // empty: the endpoint is refused

    // The slash stays a separator, the space becomes %20 and 图 becomes its three UTF-8 bytes, E5
    // 9B BE. The bucket goes in front of the host name.
    const QByteArray named = "https://number-wise.oss-cn-hangzhou.aliyuncs.com/avatar/a%20b%E5%9B%BE.png";
    QTest::newRow("host") << "oss-cn-hangzhou.aliyuncs.com" << named;
    QTest::newRow("https-host-slash") << "https://oss-cn-hangzhou.aliyuncs.com/" << named;
    // A named host gets https even when http is asked for; in the http-ip-port row below, http is
    // kept.
    QTest::newRow("http-host-still-https") << "http://oss-cn-hangzhou.aliyuncs.com" << named;
    QTest::newRow("host-with-port") << "oss.example:8443"
                                    << QByteArray("https://number-wise.oss.example:8443/avatar/a%20b%E5%9B%BE.png");
    // A bucket cannot be put in front of an IP address, so it opens the path. Without a scheme an
    // IP address gets http, where a name gets https.
    QTest::newRow("ip-port-path-style") << "127.0.0.1:9000"
                                        << QByteArray("http://127.0.0.1:9000/number-wise/avatar/a%20b%E5%9B%BE.png");
    QTest::newRow("http-ip-port") << "http://10.1.2.3:80"
                                  << QByteArray("http://10.1.2.3:80/number-wise/avatar/a%20b%E5%9B%BE.png");
    QTest::newRow("https-ip-port") << "https://10.1.2.3:443"
                                   << QByteArray("https://10.1.2.3:443/number-wise/avatar/a%20b%E5%9B%BE.png");
    QTest::newRow("ipv6-port") << "[::1]:9000"
                               << QByteArray("http://[::1]:9000/number-wise/avatar/a%20b%E5%9B%BE.png");
    QTest::newRow("empty") << "" << QByteArray();
    // Apart from the closing slash accepted above, extra parts are not cut off: another scheme, a
    // path, a user name or a port that is no number makes the whole endpoint invalid.
    QTest::newRow("other-scheme") << "ftp://oss.example" << QByteArray();
    QTest::newRow("with-path") << "oss.example/bucket" << QByteArray();
    QTest::newRow("with-user") << "user@oss.example" << QByteArray();
    QTest::newRow("bad-port") << "127.0.0.1:port" << QByteArray();
}

void tst_OssSignature::objectUrl()
{
    QFETCH(QString, endpoint);
    QFETCH(QByteArray, url);
    const OssEndpoint parsed = OssEndpoint::parse(endpoint);
    // An empty expected address marks a refusal, and then no address is asked for.
    QCOMPARE(parsed.isValid(), !url.isEmpty());
    if (parsed.isValid())
        QCOMPARE(parsed.objectUrl(QStringLiteral("number-wise"), QStringLiteral("avatar/a b图.png")), url);
}

void tst_OssSignature::bucketNames_data()
{
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<bool>("valid");
    QTest::newRow("default") << "number-wise" << true;
    QTest::newRow("digits") << "b42" << true;
    QTest::newRow("too-short") << "ab" << false;
    // 64 characters, one more than the store's limit of 63.
    QTest::newRow("too-long") << QString(64, QLatin1Char('a')) << false;
    QTest::newRow("upper-case") << "Number" << false;
    QTest::newRow("leading-dash") << "-abc" << false;
    QTest::newRow("trailing-dash") << "abc-" << false;
    // A dot would split the bucket into several host labels once it stands in front of the
    // endpoint.
    QTest::newRow("dot") << "a.b.c" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_OssSignature::bucketNames()
{
    QFETCH(QString, bucket);
    QFETCH(bool, valid);
    QCOMPARE(OssEndpoint::isValidBucketName(bucket), valid);
}

void tst_OssSignature::errorBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("requestId");

    QTest::newRow("full") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n"
                                        "  <Code>SignatureDoesNotMatch</Code>\n"
                                        "  <Message>The request signature we calculated does not match.</Message>\n"
                                        "  <RequestId>5C3D9175B6FC201293AD4890</RequestId>\n"
                                        "  <HostId>number-wise.oss-cn-hangzhou.aliyuncs.com</HostId>\n"
                                        "  <StringToSign>PUT\n\n\n</StringToSign>\n</Error>\n")
                          << "SignatureDoesNotMatch" << "The request signature we calculated does not match."
                          << "5C3D9175B6FC201293AD4890";
    QTest::newRow("escaped-text") << QByteArray("<Error><Code>NoSuchKey</Code><Message>a &amp; b &lt;c&gt;</Message>"
                                                "<RequestId>R1</RequestId></Error>")
                                  << "NoSuchKey" << "a & b <c>" << "R1";
    // A missing element leaves its own field empty and the others filled.
    QTest::newRow("no-request-id") << QByteArray("<Error><Code>AccessDenied</Code><Message>m</Message></Error>")
                                   << "AccessDenied" << "m" << "";
    // The root element decides: a Code inside anything but Error is not taken.
    QTest::newRow("other-document") << QByteArray("<ListBucketResult><Code>x</Code></ListBucketResult>")
                                    << "" << "" << "";
    QTest::newRow("html") << QByteArray("<html><body>502 Bad Gateway</body></html>") << "" << "" << "";
    QTest::newRow("not-xml") << QByteArray("Bad Gateway") << "" << "" << "";
    // The code was complete before the cut, yet it is dropped too: a reply that breaks off gives
    // nothing.
    QTest::newRow("truncated") << QByteArray("<Error><Code>NoSuchBucket</Code><Message>The sp") << "" << "" << "";
    QTest::newRow("empty") << QByteArray() << "" << "" << "";
}

void tst_OssSignature::errorBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, requestId);
    // Unusable bodies are told by their empty fields: text that is no error document comes back
    // with code, message and request id all empty.
    const OssError error = OssError::parse(body);
    QCOMPARE(error.code, code);
    QCOMPARE(error.message, message);
    QCOMPARE(error.requestId, requestId);
}

QTEST_GUILESS_MAIN(tst_OssSignature)
#include "tst_osssignature.moc"
