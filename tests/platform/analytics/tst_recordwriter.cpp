/*
 * Pins the exact bytes RecordWriter produces: string escaping, key order and the form of each kind
 * of value. Strings go through appendString alone, while whole objects are filled as Properties
 * and passed to write. Comparing complete output also catches stray spaces or separators.
 */
#include "platform/analytics/RecordWriter.h"

#include <QtTest>

#include <ctime>

using platform::analytics::DateTime;
using platform::analytics::Properties;
using platform::analytics::RecordWriter;

class tst_RecordWriter : public QObject
{
    Q_OBJECT

private slots:
    void escaping_data();
    void escaping();
    void keysInByteOrder();
    void valueKinds();
};

void tst_RecordWriter::escaping_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("plain") << QByteArray("abc") << QByteArray("\"abc\"");
    // The five bytes a"b\c become nine: two enclosing quotes, and a backslash before the inner
    // quote and the inner backslash.
    QTest::newRow("quote-backslash") << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("named-controls") << QByteArray("\b\t\n\f\r") << QByteArray("\"\\b\\t\\n\\f\\r\"");
    // Everything else is copied as it is: other control bytes, "/", UTF-8.
    QTest::newRow("other-bytes") << QByteArray("\x01/\x7F\xE4\xB8\xAD") << QByteArray("\"\x01/\x7F\xE4\xB8\xAD\"");
}

void tst_RecordWriter::escaping()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    std::string out;
    RecordWriter::appendString(out, text.toStdString());
    QCOMPARE(QByteArray::fromStdString(out), written);
}

void tst_RecordWriter::keysInByteOrder()
{
    Properties inner;
    inner.setInteger("b", 2);
    // Set before "B" on purpose: 0x42 sorts before 0x62, so the nested object must be ordered too.
    inner.setInteger("B", 1);
    Properties object;
    object.setInteger("a", 1);
    object.setInteger("_", 1);
    object.setInteger("Z", 1);
    object.setInteger("$z", 1);
    object.setObject("n", inner);
    object.setInteger("\xE4\xB8\xAD", 1); // a byte above 0x7F sorts last
    // Keys are written as they are, without escaping.
    QCOMPARE(QByteArray::fromStdString(RecordWriter::write(object)),
             QByteArray("{\"$z\":1,\"Z\":1,\"_\":1,\"a\":1,\"n\":{\"B\":1,\"b\":2},\"\xE4\xB8\xAD\":1}"));
}

void tst_RecordWriter::valueKinds()
{
    // 2021-07-16 15:28:09.042 local time, whatever the zone of the machine.
    std::tm parts{};
    // tm_year counts from 1900, giving 121, and tm_mon from 0, so 6 is July.
    parts.tm_year = 2021 - 1900;
    parts.tm_mon = 6;
    parts.tm_mday = 16;
    parts.tm_hour = 15;
    parts.tm_min = 28;
    parts.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
    // the hour in some zones.
    parts.tm_isdst = -1;
    const DateTime time{static_cast<std::int64_t>(std::mktime(&parts)), 42};

    Properties object;
    object.setString("s", "x");
    // This is -(2^53 + 1), which a double cannot hold; a detour through one would end in 992.
    object.setInteger("i", -9007199254740993LL);
    object.setNumber("d", 2.5);
    object.setBool("t", true);
    object.setBool("f", false);
    object.setList("l", {"a", "b\"c"});
    object.setList("e", {});
    object.setDateTime("w", time);
    object.setObject("o", Properties());
    QCOMPARE(QByteArray::fromStdString(RecordWriter::write(object)),
             QByteArray("{\"d\":2.5,\"e\":[],\"f\":false,\"i\":-9007199254740993,\"l\":[\"a\",\"b\\\"c\"],"
                        "\"o\":{},\"s\":\"x\",\"t\":true,\"w\":\"2021-07-16 15:28:09.042\"}"));
}

QTEST_GUILESS_MAIN(tst_RecordWriter)
#include "tst_recordwriter.moc"
