#include "StderrCapture.h"

#include "platform/analytics/Checks.h"
#include "platform/analytics/Properties.h"

#include <QtTest>

using platform::analytics::Checks;
using platform::analytics::Properties;

class tst_Checks : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void ids_data();
    void ids();
    void utf8_data();
    void utf8();
    void stringProperties_data();
    void stringProperties();
};

void tst_Checks::names_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("message");

    const QByteArray tooLong = "The Event Name is empty or too long, max length is 100";
    const QByteArray badChar = "The Event Name need to be a valid variable name.";
    QTest::newRow("letters") << QByteArray("click") << true << QByteArray();
    QTest::newRow("dollar-letters") << QByteArray("$abc") << true << QByteArray();
    QTest::newRow("underscore-digits") << QByteArray("_a1$b_2") << true << QByteArray();
    QTest::newRow("hyphen") << QByteArray("page-view") << false << badChar;
    QTest::newRow("leading-digit") << QByteArray("1click") << false << badChar;
    QTest::newRow("space") << QByteArray("a b") << false << badChar;
    QTest::newRow("non-ascii") << QByteArray("点击") << false << badChar;
    QTest::newRow("empty") << QByteArray() << false << tooLong;
    QTest::newRow("100-bytes") << QByteArray(100, 'a') << true << QByteArray();
    QTest::newRow("101-bytes") << QByteArray(101, 'a') << false << tooLong;
}

void tst_Checks::names()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, valid);
    QFETCH(QByteArray, message);
    StderrCapture capture;
    QCOMPARE(Checks::isValidName(name.toStdString(), "Event Name"), valid);
    QCOMPARE(capture.text(), message);
}

void tst_Checks::ids_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("plain") << QByteArray("user-1 with spaces") << true << QByteArray();
    QTest::newRow("255-bytes") << QByteArray(255, 'x') << true << QByteArray();
    QTest::newRow("256-bytes") << QByteArray(256, 'x') << false
                               << QByteArray("The Distinct ID is too long, max length is 255.\n");
    QTest::newRow("empty") << QByteArray() << false << QByteArray("The Distinct ID is empty.\n");
}

void tst_Checks::ids()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, valid);
    QFETCH(QByteArray, message);
    StderrCapture capture;
    QCOMPARE(Checks::isValidId(id.toStdString(), "Distinct ID"), valid);
    QCOMPARE(capture.text(), message);
}

void tst_Checks::utf8_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("printable-ascii") << QByteArray(" ~az09{}") << true;
    QTest::newRow("tab-lf-cr") << QByteArray("a\tb\nc\rd") << true;
    QTest::newRow("two-byte") << QByteArray("\xC2\x80\xDF\xBF") << true;
    QTest::newRow("three-byte") << QByteArray("\xE4\xB8\xAD\xE6\x96\x87") << true;
    QTest::newRow("four-byte-max") << QByteArray("\xF4\x8F\xBF\xBF") << true;
    QTest::newRow("emoji") << QByteArray("\xF0\x9F\x98\x80") << true;
    QTest::newRow("nul") << QByteArray("a\0b", 3) << false;
    QTest::newRow("control-01") << QByteArray("\x01") << false;
    QTest::newRow("escape") << QByteArray("\x1B[31m") << false;
    QTest::newRow("form-feed") << QByteArray("\f") << false;
    QTest::newRow("del") << QByteArray("\x7F") << false;
    QTest::newRow("lone-continuation") << QByteArray("\x80") << false;
    QTest::newRow("overlong-two") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong-three") << QByteArray("\xE0\x80\xAF") << false;
    QTest::newRow("overlong-four") << QByteArray("\xF0\x8F\xBF\xBF") << false;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
    QTest::newRow("above-10ffff") << QByteArray("\xF4\x90\x80\x80") << false;
    QTest::newRow("f5-lead") << QByteArray("\xF5\x80\x80\x80") << false;
    QTest::newRow("cut-off-at-end") << QByteArray("ok\xE4\xB8") << false;
    QTest::newRow("bad-continuation") << QByteArray("\xE4\x41\xAD") << false;
}

void tst_Checks::utf8()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(Checks::isWellFormedUtf8(text.toStdString()), valid);
}

void tst_Checks::stringProperties_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("8192-bytes") << QByteArray(8192, 'a') << true << QByteArray();
    QTest::newRow("8193-bytes") << QByteArray(8193, 'a') << false
                                << "String property 'data' is too long, value: " + QByteArray(8193, 'a');
    QTest::newRow("8192-bytes-multibyte") << QByteArray(2048, 'b').replace("b", "\xE4\xB8\xAD\x61")
                                          << true << QByteArray();
    QTest::newRow("malformed") << QByteArray("x\xFFy") << false
                               << QByteArray("String property 'data' is not valid UTF-8 string, value: x\xFFy");
}

void tst_Checks::stringProperties()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, kept);
    QFETCH(QByteArray, message);
    Properties properties;
    properties.setString("other", "stays");
    StderrCapture capture;
    QCOMPARE(properties.setString("data", value.toStdString()), kept);
    QCOMPARE(capture.text(), message);
    QCOMPARE(properties.find("data") != nullptr, kept);
    QVERIFY(properties.find("other"));
}

QTEST_GUILESS_MAIN(tst_Checks)
#include "tst_checks.moc"
