#include "platform/analytics/BatchEncoder.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zlib.h>

using platform::analytics::BatchEncoder;

namespace {

// Decodes a gzip stream with zlib (15 + 32 window bits: automatic header
// detection); an empty result on any error.
QByteArray gunzip(const QByteArray &compressed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    QByteArray out;
    char buffer[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, static_cast<int>(sizeof buffer - stream.avail_out));
    }
    const bool ended = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return ended ? out : QByteArray();
}

bool isStrictlyEncoded(const QByteArray &text)
{
    const auto isUpperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~')
            continue;
        if (c != '%' || i + 2 >= text.size() || !isUpperHex(text.at(i + 1)) || !isUpperHex(text.at(i + 2)))
            return false;
        i += 2;
    }
    return true;
}

std::vector<std::string> randomRecords(int count, int size)
{
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        std::string text = "{\"n\":\"";
        for (int k = 0; k < size; ++k)
            text += static_cast<char>('!' + QRandomGenerator::global()->bounded(90));
        text.erase(std::remove(text.begin() + 6, text.end(), '"'), text.end());
        records.push_back(text + "\"}");
    }
    return records;
}

} // namespace

class tst_BatchEncoder : public QObject
{
    Q_OBJECT

private slots:
    void batchText_data();
    void batchText();
    void bodyRoundTrip_data();
    void bodyRoundTrip();
    void gzipHeader();
    void keptCompressorGivesTheSameBytes();
};

void tst_BatchEncoder::batchText_data()
{
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("none") << QStringList() << QByteArray("[]");
    QTest::newRow("one") << QStringList{"{\"a\":1}"} << QByteArray("[{\"a\":1}]");
    QTest::newRow("three") << QStringList{"{}", "{\"b\":2}", "{}"} << QByteArray("[{},{\"b\":2},{}]");
}

void tst_BatchEncoder::batchText()
{
    QFETCH(QStringList, records);
    QFETCH(QByteArray, text);
    std::vector<std::string> list;
    for (const QString &record : records)
        list.push_back(record.toStdString());
    QCOMPARE(QByteArray::fromStdString(BatchEncoder::batchText(list)), text);
}

void tst_BatchEncoder::bodyRoundTrip_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("recordSize");
    QTest::newRow("small") << 1 << 20;
    QTest::newRow("typical-part") << 30 << 600;
    // Incompressible text well beyond one 32768-byte output step.
    QTest::newRow("many-output-steps") << 30 << 8000;
}

void tst_BatchEncoder::bodyRoundTrip()
{
    QFETCH(int, records);
    QFETCH(int, recordSize);
    const std::vector<std::string> part = randomRecords(records, recordSize);
    std::string body;
    QVERIFY(BatchEncoder::encode(part, body));
    const QByteArray bytes = QByteArray::fromStdString(body);

    QVERIFY(bytes.startsWith("data_list="));
    QVERIFY(bytes.endsWith("&gzip=1"));
    const QByteArray encoded = bytes.mid(10, bytes.size() - 10 - 7);
    // Only unreserved bytes and upper-case %XX: Base64's "+", "/" and "="
    // are escaped too.
    QVERIFY(isStrictlyEncoded(encoded));
    const QByteArray base64 = QByteArray::fromPercentEncoding(encoded);
    QVERIFY(!base64.contains('%'));
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    QCOMPARE(gunzip(decoded.decoded), QByteArray::fromStdString(BatchEncoder::batchText(part)));
}

void tst_BatchEncoder::gzipHeader()
{
    std::string compressed;
    QVERIFY(BatchEncoder::gzip(std::string(100000, 'a'), compressed));
    QVERIFY(compressed.size() > 10);
    QCOMPARE(static_cast<unsigned char>(compressed[0]), 0x1F);
    QCOMPARE(static_cast<unsigned char>(compressed[1]), 0x8B);
    QCOMPARE(static_cast<unsigned char>(compressed[2]), 8);   // deflate
    QCOMPARE(static_cast<unsigned char>(compressed[8]), 2);   // extra flags: maximum compression
    QVERIFY(compressed.size() < 1000);
}

void tst_BatchEncoder::keptCompressorGivesTheSameBytes()
{
    // One encoder for part after part, as the client's worker uses it: each
    // body is byte for byte what a fresh compressor makes of that part.
    const std::vector<std::vector<std::string>> parts = {
        {"{\"a\":1}", "{\"b\":\"" + std::string(40000, 'x') + "\"}"},
        {"{\"c\":3}"},
        {},
        {"{\"d\":\"\xE4\xB8\xAD\"}", "{\"e\":5}"},
    };
    BatchEncoder encoder;
    for (const auto &part : parts) {
        std::string kept;
        std::string fresh;
        QVERIFY(encoder.encodePart(part, kept));
        QVERIFY(BatchEncoder::encode(part, fresh));
        QCOMPARE(QByteArray::fromStdString(kept), QByteArray::fromStdString(fresh));
    }
}

QTEST_GUILESS_MAIN(tst_BatchEncoder)
#include "tst_batchencoder.moc"
