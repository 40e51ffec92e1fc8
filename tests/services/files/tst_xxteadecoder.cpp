#include "HostRunner.h"
#include "XxteaProtect.h"
#include "services/files/XxteaDecoder.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using files::XxteaDecoder;

namespace {

const QByteArray kKey16 = QByteArrayLiteral("0123456789abcdef");

QByteArray sample(int length)
{
    QByteArray bytes;
    for (int i = 0; i < length; ++i)
        bytes.append(char(0x41 + (i * 7) % 26));
    return bytes;
}

} // namespace

class tst_XxteaDecoder : public QObject
{
    Q_OBJECT

private slots:
    void decodesProtectedBytes_data();
    void decodesProtectedBytes();
    void everyPlainLength();
    void refusesWhatDoesNotDecode_data();
    void refusesWhatDoesNotDecode();
    void shortLastWordReadsAsZeroFilled();

    void decodeFile_data();
    void decodeFile();
    void decodeFileOntoItself();
};

void tst_XxteaDecoder::decodesProtectedBytes_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("encryptionKey"); // the 16 key bytes the encryptor used
    QTest::addColumn<QByteArray>("key");           // the key handed to the decoder

    QTest::newRow("hello-16-byte-key") << QByteArray("hello") << kKey16 << kKey16;
    QTest::newRow("20-byte-key-uses-first-16") << QByteArray("hello") << kKey16 << (kKey16 + "WXYZ");
    QTest::newRow("3-byte-key-zero-filled") << QByteArray("hello") << QByteArray("abc", 3) + QByteArray(13, '\0')
                                            << QByteArray("abc");
    QTest::newRow("empty-key-all-zero") << QByteArray("hello") << QByteArray(16, '\0') << QByteArray();
    QTest::newRow("zero-byte-kept-in-bytes") << QByteArray("ab\0cd", 5) << kKey16 << kKey16;
    QTest::newRow("high-bytes") << QByteArray("\xff\x80\x7f\x01 \xe4\xb8\xad", 8) << kKey16 << kKey16;
}

void tst_XxteaDecoder::decodesProtectedBytes()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, encryptionKey);
    QFETCH(QByteArray, key);

    const std::optional<QByteArray> decoded = XxteaDecoder::decode(xxteaProtect(plain, encryptionKey), key);
    QVERIFY(decoded.has_value());
    QCOMPARE(*decoded, plain);
}

void tst_XxteaDecoder::everyPlainLength()
{
    for (int length = 0; length <= 40; ++length) {
        const QByteArray plain = sample(length);
        const std::optional<QByteArray> decoded = XxteaDecoder::decode(xxteaProtect(plain, kKey16), kKey16);
        if (length == 0) {
            // Empty text protects to a single length word, which never counts as valid.
            QVERIFY2(!decoded.has_value(), "empty plain text");
            continue;
        }
        QVERIFY2(decoded.has_value(), qPrintable(QStringLiteral("length %1").arg(length)));
        QCOMPARE(*decoded, plain);
    }
}

void tst_XxteaDecoder::refusesWhatDoesNotDecode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");

    const QByteArray hello = xxteaProtect("hello, world", kKey16);
    QByteArray damaged = hello;
    damaged[3] = char(damaged[3] ^ 0x10);

    QTest::newRow("wrong-key") << hello << QByteArray("another key 1234");
    QTest::newRow("damaged") << damaged << kKey16;
    QTest::newRow("empty") << QByteArray() << kKey16;
    QTest::newRow("1-byte") << QByteArray("\x01", 1) << kKey16;
    QTest::newRow("2-bytes") << QByteArray("\x02\x00", 2) << kKey16;
    QTest::newRow("3-bytes") << QByteArray("\x00\x00\x00", 3) << kKey16;
    QTest::newRow("4-bytes-length-0") << QByteArray(4, '\0') << kKey16;
    QTest::newRow("4-bytes-length-4") << QByteArray("\x04\x00\x00\x00", 4) << kKey16;
    QTest::newRow("unprotected-text") << QByteArray("just some text that was never protected") << kKey16;
}

void tst_XxteaDecoder::refusesWhatDoesNotDecode()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QVERIFY(!XxteaDecoder::decode(data, key).has_value());
}

void tst_XxteaDecoder::shortLastWordReadsAsZeroFilled()
{
    // A file whose last byte is zero still decodes when that byte is missing.
    QByteArray plain;
    QByteArray protectedBytes;
    for (int i = 0; i < 100000; ++i) {
        plain = "text " + QByteArray::number(i);
        protectedBytes = xxteaProtect(plain, kKey16);
        if (protectedBytes.endsWith('\0'))
            break;
    }
    QVERIFY(protectedBytes.endsWith('\0'));
    protectedBytes.chop(1);
    const std::optional<QByteArray> decoded = XxteaDecoder::decode(protectedBytes, kKey16);
    QVERIFY(decoded.has_value());
    QCOMPARE(*decoded, plain);
}

void tst_XxteaDecoder::decodeFile_data()
{
    QTest::addColumn<QString>("source");       // "missing", "folder", or written from sourceBytes
    QTest::addColumn<QByteArray>("sourceBytes");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("dest");         // "fresh", "existing" (holds "old"), "unwritable"
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("destBytes"); // null: dest does not exist
    QTest::addColumn<bool>("tip");

    const QByteArray hello = xxteaProtect("hello", kKey16);
    const QString key = QString::fromLatin1(kKey16);

    QTest::newRow("hello-no-terminator") << "file" << hello << key << "fresh" << true << QByteArray("hello") << false;
    QTest::newRow("replaces-existing") << "file" << hello << key << "existing" << true << QByteArray("hello") << false;
    QTest::newRow("cut-at-zero-byte") << "file" << xxteaProtect(QByteArray("ab\0cd", 5), kKey16) << key << "fresh"
                                      << true << QByteArray("ab") << false;
    QTest::newRow("empty-plain-after-cut") << "file" << xxteaProtect(QByteArray("\0x", 2), kKey16) << key << "fresh"
                                           << true << QByteArray("") << false;
    // A failed decode leaves no earlier output behind to pass for its own.
    QTest::newRow("wrong-key-removes-stale-dest") << "file" << hello << "wrong key" << "existing" << false
                                                  << QByteArray() << false;
    QTest::newRow("missing-source") << "missing" << QByteArray() << key << "fresh" << false << QByteArray() << false;
    QTest::newRow("missing-source-removes-stale-dest") << "missing" << QByteArray() << key << "existing" << false
                                                       << QByteArray() << false;
    QTest::newRow("unopenable-source") << "folder" << QByteArray() << key << "existing" << false << QByteArray()
                                       << false;
    QTest::newRow("empty-source") << "file" << QByteArray("") << key << "existing" << false << QByteArray() << false;
    QTest::newRow("1-byte-source") << "file" << QByteArray("x") << key << "existing" << false << QByteArray()
                                   << false;
    QTest::newRow("4-byte-source") << "file" << QByteArray("\x04\0\0\0", 4) << key << "fresh" << false
                                   << QByteArray() << false;
    QTest::newRow("damaged-source") << "file" << hello.left(hello.size() - 4) << key << "existing" << false
                                    << QByteArray() << false;
    QTest::newRow("unwritable-dest") << "file" << hello << key << "unwritable" << false << QByteArray() << true;
}

void tst_XxteaDecoder::decodeFile()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, sourceBytes);
    QFETCH(QString, key);
    QFETCH(QString, dest);
    QFETCH(bool, result);
    QFETCH(QByteArray, destBytes);
    QFETCH(bool, tip);

    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("content.bin"));
    if (source == QLatin1String("file"))
        HostRunner::writeFile(sourcePath, sourceBytes);
    else if (source == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(sourcePath));

    QString destPath = dir.filePath(QStringLiteral("plain.txt"));
    if (dest == QLatin1String("existing"))
        HostRunner::writeFile(destPath, "old");
    else if (dest == QLatin1String("unwritable"))
        destPath = dir.filePath(QStringLiteral("no/such/folder/plain.txt"));

    XxteaDecoder decoder;
    QSignalSpy tips(&decoder, &XxteaDecoder::uiTip);
    QCOMPARE(decoder.decodeFile(sourcePath, destPath, key), result);
    QCOMPARE(QFile::exists(destPath), !destBytes.isNull());
    if (!destBytes.isNull())
        QCOMPARE(HostRunner::readFile(destPath), destBytes);
    QCOMPARE(tips.count(), tip ? 1 : 0);
    if (tip)
        QCOMPARE(tips.at(0).at(0).toString(), QStringLiteral("无法保存文件!"));
    // Nothing is left behind beside dest.
    const QStringList expected = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &name : expected)
        QVERIFY2(name == QLatin1String("content.bin") || name == QLatin1String("plain.txt"), qPrintable(name));
}

void tst_XxteaDecoder::decodeFileOntoItself()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lesson.js"));
    const QByteArray plain = sample(1000);
    HostRunner::writeFile(path, xxteaProtect(plain, kKey16));

    XxteaDecoder decoder;
    QVERIFY(decoder.decodeFile(path, path, QString::fromLatin1(kKey16)));
    QCOMPARE(HostRunner::readFile(path), plain);
}

QTEST_GUILESS_MAIN(tst_XxteaDecoder)
#include "tst_xxteadecoder.moc"
