/*
 * Checks a request parser that takes a byte buffer and gives one verdict: complete, incomplete, or
 * refused with an HTTP status. Most tests run raw bytes from a table, which a _data slot fills and
 * the slot of the same name without the suffix reads row by row. The tables pin down frame sizes,
 * refusals, connection semantics and limits; two loops then cut a valid request at every length
 * and feed in random bytes. The calls share nothing here except where the random test passes a
 * Progress object to resume over a growing buffer.
 */
#include "services/net/HttpRequestParser.h"

#include <QRandomGenerator>
#include <QtTest>

using net::HttpRequestParser;
using Status = HttpRequestParser::Status;

// Qt Test keeps table cells by meta-type, so addColumn<Status> and QFETCH need this declaration
// first. It has to stand at global scope, outside the net namespace.
Q_DECLARE_METATYPE(HttpRequestParser::Status)

// A literal with a zero byte inside, taken whole.
template<int N>
QByteArray withZero(const char (&literal)[N])
{
    // N counts the terminating zero of the literal, so N - 1 keeps just the bytes as written. A
    // QByteArray built from the pointer alone would stop at the first zero: "a\0b" has N = 4 and
    // gives 3 bytes here instead of 1.
    return QByteArray(literal, N - 1);
}

// Qt Test pairs the slots by name alone: framing_data() serves framing(). Renaming one without the
// other leaves the test without rows, and its QFETCH then finds nothing to fetch.
class tst_HttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    void framing_data();
    void framing();
    void refused_data();
    void refused();
    void connectionSemantics_data();
    void connectionSemantics();
    void headers();
    void limits_data();
    void limits();
    void prefixesNeverComplete();
    void randomInput();
};

void tst_HttpRequestParser::framing_data()
{
    // Rows stream their values in this column order and with exactly these types, since cells are
    // looked up by name and checked by type. For rows that expect Incomplete or Error, the method,
    // path, body and frame size are fillers that framing() does not compare.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<int>("errorStatus");

    // The request is 20 + 9 + 2 = 31 bytes long. The pipelined row below doubles it to 62 bytes
    // and still expects a frame of 31, because a frame ends where the first request ends.
    const QByteArray get = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
    QTest::newRow("simple-get") << get << Status::Complete << "GET" << "/live" << QByteArray() << get.size() << 0;
    QTest::newRow("no-header-end") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << Status::Incomplete
                                   << "" << "" << QByteArray() << 0 << 0;
    // The frame is 15 + 8 + 1 = 24 bytes, counted with one-byte line ends. The GET behind it
    // belongs to the next request and must stay out of the count.
    QTest::newRow("bare-line-feeds") << QByteArray("GET / HTTP/1.1\nHost: x\n\nGET") << Status::Complete
                                     << "GET" << "/" << QByteArray() << 24 << 0;
    // Line ends may change within one header: 17 + 19 + 1 bytes of header and 2 of body make 39. A
    // parser that assumed two bytes per line end would cut the body in the wrong place.
    QTest::newRow("mixed-line-ends") << QByteArray("POST /m HTTP/1.1\nContent-Length: 2\r\n\nok") << Status::Complete
                                     << "POST" << "/m" << QByteArray("ok") << 39 << 0;
    QTest::newRow("query-kept") << QByteArray("GET /live?a=1&b=%20 HTTP/1.1\r\n\r\n") << Status::Complete
                                << "GET" << "/live?a=1&b=%20" << QByteArray() << 32 << 0;
    QTest::newRow("body-by-length") << QByteArray("POST /live HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
                                    << Status::Complete << "POST" << "/live" << QByteArray("hello") << 47 << 0;
    // Six bytes are announced and five have come, so the answer is to wait, not to hand over a
    // short body.
    QTest::newRow("body-incomplete") << QByteArray("POST /live HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello")
                                     << Status::Incomplete << "" << "" << QByteArray() << 0 << 0;
    QTest::newRow("length-lower-case") << QByteArray("POST /live HTTP/1.1\r\ncontent-length: 2\r\n\r\nhiGET")
                                       << Status::Complete << "POST" << "/live" << QByteArray("hi") << 44 << 0;
    QTest::newRow("length-zero") << QByteArray("POST /live HTTP/1.1\r\nContent-Length: 0\r\n\r\nxyz")
                                 << Status::Complete << "POST" << "/live" << QByteArray() << 42 << 0;
    // Without a Content-Length the body is empty, even for a POST. The frame ends after 23 bytes,
    // and the JSON text behind it is left in the buffer as the start of whatever comes next.
    QTest::newRow("no-length-no-body") << QByteArray("POST /live HTTP/1.1\r\n\r\n{\"a\":1}") << Status::Complete
                                       << "POST" << "/live" << QByteArray() << 23 << 0;
    QTest::newRow("pipelined-first-only") << get + get << Status::Complete << "GET" << "/live" << QByteArray()
                                          << get.size() << 0;
    // An empty line before the request line is skipped but still counted: 31 + 2 = 33. If it were
    // left out of frameSize, a caller dropping that many bytes would leave two bytes of this
    // request behind.
    QTest::newRow("leading-empty-line") << "\r\n" + get << Status::Complete << "GET" << "/live" << QByteArray()
                                        << get.size() + 2 << 0;
    QTest::newRow("two-part-line") << QByteArray("GET /live\r\n\r\n") << Status::Error << "" << ""
                                   << QByteArray() << 0 << 400;
    // Both line ends are skipped as leading empty lines, so there is no request line yet and
    // nothing to refuse.
    QTest::newRow("empty-request-line") << QByteArray("\r\n\r\n") << Status::Incomplete << "" << ""
                                        << QByteArray() << 0 << 0;
    QTest::newRow("garbage-line") << QByteArray("hello\r\n\r\n") << Status::Error << "" << "" << QByteArray() << 0
                                  << 400;
    QTest::newRow("length-not-number") << QByteArray("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n")
                                       << Status::Error << "" << "" << QByteArray() << 0 << 400;
    QTest::newRow("length-negative") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
                                     << Status::Error << "" << "" << QByteArray() << 0 << 400;
    // A length too big for an integer must be refused; letting it wrap round would give a wrong
    // but plausible body size.
    QTest::newRow("length-overflow") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")
                                     << Status::Error << "" << "" << QByteArray() << 0 << 400;
    // Names match without regard to case, so these are two lengths for one body. Equal repeats are
    // harmless, as the next row shows: 17 + 19 + 19 + 2 + 1 = 58 bytes.
    QTest::newRow("lengths-differ") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab")
                                    << Status::Error << "" << "" << QByteArray() << 0 << 400;
    QTest::newRow("lengths-agree") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na")
                                   << Status::Complete << "POST" << "/" << QByteArray("a") << 58 << 0;
    QTest::newRow("http-1.0") << QByteArray("GET /old HTTP/1.0\r\n\r\n") << Status::Complete << "GET" << "/old"
                              << QByteArray() << 21 << 0;
    // Chunked bodies are not decoded. The answer is 411, not 400, which tells the client to send a
    // length instead.
    QTest::newRow("chunked-refused") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n")
                                     << Status::Error << "" << "" << QByteArray() << 0 << 411;
}

// Everything RFC 9112 leaves no doubt about is refused, so that no peer in
// front of the server can read the same bytes as a different request.
void tst_HttpRequestParser::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("errorStatus");

    // A valid request line, so that the rows built on it can fail only through what follows it.
    const QByteArray line = "POST /live HTTP/1.1\r\n";
    // A reader that joins the folded line to Host sees no body, while one that takes it as a
    // header of its own sees a body of 10 bytes. They would disagree on where the next request
    // starts.
    QTest::newRow("obs-fold") << line + "Host: x\r\n Content-Length: 10\r\n\r\n0123456789" << 400;
    QTest::newRow("obs-fold-tab") << line + "Host: x\r\n\tmore\r\n\r\n" << 400;
    QTest::newRow("fold-first-line") << line + " Content-Length: 10\r\n\r\n" << 400;
    QTest::newRow("blank-before-colon") << line + "Content-Length : 10\r\n\r\n0123456789" << 400;
    QTest::newRow("tab-before-colon") << line + "Host\t: x\r\n\r\n" << 400;
    QTest::newRow("no-colon") << line + "no colon here\r\n\r\n" << 400;
    QTest::newRow("empty-name") << line + ": value\r\n\r\n" << 400;
    QTest::newRow("nul-in-target") << withZero("GET /live\0/x HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("nul-in-value") << withZero("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n") << 400;
    QTest::newRow("cr-in-value") << line + "X: a\rb\r\n\r\n" << 400;
    QTest::newRow("cr-in-target") << QByteArray("GET /a\rb HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("cr-cr-lf") << line + "X: a\r\r\n\r\n" << 400;
    // A hex escape takes in every hex digit after it, so the value is the letter a followed by the
    // single control byte 0x1B.
    QTest::newRow("control-in-value") << line + "X: a\x01b\r\n\r\n" << 400;
    QTest::newRow("del-in-target") << QByteArray("GET /a\x7f HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("double-blank") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("trailing-blank") << QByteArray("GET / HTTP/1.1 \r\n\r\n") << 400;
    QTest::newRow("four-parts") << QByteArray("GET / x HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("tab-separator") << QByteArray("GET\t/ HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("bad-method") << QByteArray("G(T / HTTP/1.1\r\n\r\n") << 400;
    // A version that does not have the HTTP/digit.digit form is a malformed line and gives 400.
    // The well-formed but unsupported versions below give 505, and HTTP/1.2 is among them.
    QTest::newRow("version-foo") << QByteArray("GET / FOO/9\r\n\r\n") << 400;
    QTest::newRow("version-lower-case") << QByteArray("GET / http/1.1\r\n\r\n") << 400;
    QTest::newRow("version-2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    QTest::newRow("version-0.9") << QByteArray("GET / HTTP/0.9\r\n\r\n") << 505;
    QTest::newRow("version-1.2") << QByteArray("GET / HTTP/1.2\r\n\r\n") << 505;
    // A carriage return followed by anything but a line feed cannot become a line end, so waiting
    // for more bytes is pointless. When it is the last byte so far the parser has to wait, as
    // line-at-limit-waiting-for-lf checks.
    QTest::newRow("lone-cr-in-line-unterminated") << QByteArray("GET /a\rb") << 400;
    // Refused before the line ends: nothing can make these a request.
    QTest::newRow("leading-blank-unterminated") << QByteArray(" GET /") << 400;
    QTest::newRow("fold-unterminated") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\tmo") << 400;
}

void tst_HttpRequestParser::refused()
{
    QFETCH(QByteArray, bytes);
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes);
    // The status is checked first, since errorStatus means something only for a refused request.
    QCOMPARE(result.status, Status::Error);
    QTEST(result.errorStatus, "errorStatus");
}

// Persistence and the interim answer, as the server acts on them.
void tst_HttpRequestParser::connectionSemantics_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<bool>("expectContinue");

    QTest::newRow("1.1-default") << QByteArray("GET / HTTP/1.1\r\n\r\n") << true << false;
    QTest::newRow("1.1-close") << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << false << false;
    // Connection holds a comma-separated list, and its entries are compared without regard to
    // case. Here close is the second entry and still ends persistence.
    QTest::newRow("1.1-close-in-list") << QByteArray("GET / HTTP/1.1\r\nconnection: Upgrade, CLOSE\r\n\r\n")
                                       << false << false;
    // The default turns round with the version: 1.1 stays open unless told to close, 1.0 closes
    // unless told to stay open.
    QTest::newRow("1.0-default") << QByteArray("GET / HTTP/1.0\r\n\r\n") << false << false;
    QTest::newRow("1.0-keep-alive") << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << true
                                    << false;
    QTest::newRow("expect-continue") << QByteArray("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n")
                                     << true << true;
}

void tst_HttpRequestParser::connectionSemantics()
{
    QFETCH(QByteArray, bytes);
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes);
    // The expect-continue row announces 3 bytes and sends none, so its status is Incomplete. The
    // test therefore rules out Error and asks for headerComplete: both flags must be known before
    // the body arrives, or the interim answer would come too late.
    QVERIFY(result.status != Status::Error);
    QVERIFY(result.headerComplete);
    QTEST(result.keepAlive, "keepAlive");
    QTEST(result.expectContinue, "expectContinue");
}

void tst_HttpRequestParser::framing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Status, status);
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes);
    QCOMPARE(result.status, status);
    if (status == Status::Complete) {
        QTEST(result.request.method, "method");
        QTEST(result.request.path, "path");
        QTEST(result.request.body, "body");
        QTEST(int(result.frameSize), "frameSize");
    }
    // An Incomplete result has its status compared and nothing else.
    if (status == Status::Error)
        QTEST(result.errorStatus, "errorStatus");
}

void tst_HttpRequestParser::headers()
{
    // The values cover blanks around a value, which are dropped, a tab inside one, which is kept,
    // an empty value, and colons after the first, which belong to the value.
    const QByteArray bytes = "POST /live HTTP/1.1\r\n"
                             "Host:  127.0.0.1:8080 \r\n"
                             "X-Empty:\r\n"
                             "X-Tabs:\t\tinner\tvalue \t\r\n"
                             "X-Twice: one\r\n"
                             "X-Twice: two\r\n"
                             "x-twice: lower\r\n"
                             "X-Url: http://a:b/c\r\n"
                             "\r\n";
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes);
    QCOMPARE(result.status, Status::Complete);
    // Keys keep their case, so X-Twice and x-twice are two entries. For an exact repeat the later
    // value wins: "two" replaces "one".
    const QMap<QString, QString> expected{{"Host", "127.0.0.1:8080"}, {"X-Empty", ""}, {"X-Tabs", "inner\tvalue"}, {"X-Twice", "two"},
                                          {"x-twice", "lower"}, {"X-Url", "http://a:b/c"}};
    QCOMPARE(result.request.headers, expected);
}

void tst_HttpRequestParser::limits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    QTest::addColumn<int>("errorStatus");

    // Small limits keep the table readable: line 32, header block 128, body 16.
    const QByteArray longTarget(40, 'a');
    // The line has 5 + 40 + 9 = 54 bytes against a limit of 32. The next row leaves out the line
    // end and is refused all the same, so a client cannot keep the parser waiting on an endless
    // line.
    QTest::newRow("line-too-long") << "GET /" + longTarget + " HTTP/1.1\r\n\r\n" << Status::Error << 414;
    QTest::newRow("line-too-long-unterminated") << "GET /" + longTarget << Status::Error << 414;
    // 32 bytes without the line end: at the limit, however the line ends.
    QTest::newRow("line-at-limit") << QByteArray("GET /aaaaaaaaaaaaaaaaaa HTTP/1.1\r\n\r\n") << Status::Complete << 0;
    QTest::newRow("line-at-limit-lf") << QByteArray("GET /aaaaaaaaaaaaaaaaaa HTTP/1.1\n\n") << Status::Complete << 0;
    QTest::newRow("line-at-limit-waiting-for-lf") << QByteArray("GET /aaaaaaaaaaaaaaaaaa HTTP/1.1\r") << Status::Incomplete << 0;
    // One more letter makes 33 bytes, the first length that is refused.
    QTest::newRow("line-one-over-limit") << QByteArray("GET /aaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n\r\n") << Status::Error << 414;
    // The request line has 14 bytes and passes its own limit. With its line end and the 123 bytes
    // of the X line the block reaches 139, over 128, so the status is 431 and not 414.
    QTest::newRow("headers-too-long") << "GET / HTTP/1.1\r\nX: " + QByteArray(120, 'h') + "\r\n\r\n"
                                      << Status::Error << 431;
    QTest::newRow("headers-unterminated-too-long") << "GET / HTTP/1.1\r\nX: " + QByteArray(120, 'h')
                                                   << Status::Error << 431;
    // Skipped empty lines count towards the header limit. Otherwise 200 line feeds would look like
    // a request that has yet to begin, and the buffer could grow without end.
    QTest::newRow("empty-lines-flood") << QByteArray(200, '\n') << Status::Error << 431;
    // The announced length of 17 is enough for the refusal; no body byte has to arrive.
    QTest::newRow("body-too-long") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n") << Status::Error << 413;
    QTest::newRow("body-at-limit") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n") + QByteArray(16, 'b')
                                   << Status::Complete << 0;
}

void tst_HttpRequestParser::limits()
{
    QFETCH(QByteArray, bytes);
    HttpRequestParser::Limits limits;
    limits.maxRequestLineBytes = 32;
    limits.maxHeaderBytes = 128;
    limits.maxBodyBytes = 16;
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes, limits);
    // Both columns are compared for each row, so a Complete or Incomplete result must leave
    // errorStatus at 0.
    QTEST(result.status, "status");
    QTEST(result.errorStatus, "errorStatus");
}

// Any strict prefix of a valid request is a valid beginning: the server must
// wait for the rest, never refuse it or emit a truncated request.
void tst_HttpRequestParser::prefixesNeverComplete()
{
    const QByteArray request = "POST /live?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n{\"a\":\"b c\"}";
    // The sizes run from 0, the empty buffer, to 66 of 67 bytes, where 10 of the 11 body bytes are
    // there. On failure the message gives the size at which the cut was made.
    for (int size = 0; size < request.size(); ++size) {
        const HttpRequestParser::Result result = HttpRequestParser::parse(request.left(size));
        QVERIFY2(result.status == Status::Incomplete, QByteArray::number(size).constData());
    }
    const HttpRequestParser::Result whole = HttpRequestParser::parse(request);
    QCOMPARE(whole.status, Status::Complete);
    QCOMPARE(whole.request.body, QByteArray("{\"a\":\"b c\"}"));
}

// Randomised input: the parser never reads out of range (ASan), never claims
// more bytes than it was given, never exceeds its limits, and is
// deterministic. The libFuzzer target (fuzz_httprequestparser) goes deeper.
void tst_HttpRequestParser::randomInput()
{
    // The array holds a zero byte before the x. Its size is taken with sizeof, less the
    // terminator, so that this zero stays in the alphabet.
    static const char characters[] = "GETPOS /live HTTP/1.1\r\n:Content-Length0123456789-+ \t\0xX";
    const QByteArray alphabet(characters, sizeof(characters) - 1);
    const QList<QByteArray> pieces{"\r\n", "\r\n\r\n", "Content-Length: ", "content-length:", "GET ", "POST ",
                                   " HTTP/1.1", "Transfer-Encoding: chunked", "/live", "\n"};
    HttpRequestParser::Limits limits;
    limits.maxRequestLineBytes = 64;
    limits.maxHeaderBytes = 256;
    limits.maxBodyBytes = 128;
    // A fixed seed gives the same inputs in each run, so a failure can be repeated.
    QRandomGenerator random(20261220);
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes;
        const int parts = random.bounded(1, 24);
        for (int i = 0; i < parts; ++i) {
            // About half the parts are whole tokens and half single bytes. Single bytes alone
            // would rarely form a header that gets past the request line.
            if (random.bounded(2))
                bytes += pieces.at(random.bounded(pieces.size()));
            else
                bytes += alphabet.at(random.bounded(alphabet.size()));
        }
        // One input in four on average gets a run of up to 399 equal bytes, enough to pass the
        // header limit of 256 and the sum of both limits, 384.
        if (random.bounded(4) == 0)
            bytes += QByteArray(random.bounded(400), alphabet.at(random.bounded(alphabet.size())));
        const HttpRequestParser::Result result = HttpRequestParser::parse(bytes, limits);
        if (result.status == Status::Complete) {
            QVERIFY(result.frameSize > 0 && result.frameSize <= bytes.size());
            QVERIFY(result.request.body.size() <= limits.maxBodyBytes);
            QVERIFY(result.frameSize <= limits.maxHeaderBytes + limits.maxBodyBytes);
        } else if (result.status == Status::Error) {
            QVERIFY(result.errorStatus >= 400 && result.errorStatus < 600);
        } else {
            // Waiting is allowed only up to 384 bytes; beyond that the parser must have decided.
            // This is what bounds the buffer of a server that keeps reading while the result is
            // Incomplete.
            QVERIFY(bytes.size() <= limits.maxHeaderBytes + limits.maxBodyBytes);
        }
        const HttpRequestParser::Result again = HttpRequestParser::parse(bytes, limits);
        QCOMPARE(again.status, result.status);
        QCOMPARE(again.frameSize, result.frameSize);

        // Resumed over a buffer that grows piece by piece, the parser
        // reads every prefix exactly as it reads that prefix from scratch.
        HttpRequestParser::Progress progress;
        // The first prefix is empty, and the buffer only grows at its end, as resuming requires.
        // The Progress object is made anew for each round because it describes one buffer.
        for (int size = 0; size <= bytes.size();) {
            const QByteArray prefix = bytes.left(size);
            const HttpRequestParser::Result resumed = HttpRequestParser::parse(prefix, limits, &progress);
            const HttpRequestParser::Result fresh = HttpRequestParser::parse(prefix, limits);
            QCOMPARE(resumed.status, fresh.status);
            QCOMPARE(resumed.errorStatus, fresh.errorStatus);
            QCOMPARE(resumed.frameSize, fresh.frameSize);
            QCOMPARE(resumed.headerComplete, fresh.headerComplete);
            QCOMPARE(resumed.contentLength, fresh.contentLength);
            QCOMPARE(resumed.keepAlive, fresh.keepAlive);
            QCOMPARE(resumed.request.headers, fresh.request.headers);
            QCOMPARE(resumed.request.body, fresh.request.body);
            // A finished or refused request ends the round. The size test is needed as well: at
            // full length std::min would return the same size again and the loop would not stop.
            if (resumed.status != Status::Incomplete || size == bytes.size())
                break;
            size = std::min(bytes.size(), size + random.bounded(1, 8));
        }
    }
}

// Runs the slots under a QCoreApplication, with no display needed. The moc file is included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_HttpRequestParser)
#include "tst_httprequestparser.moc"
