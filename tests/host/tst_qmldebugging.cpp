/*
 * Passes whole command lines to the parser and compares the fields of the request it returns. Two
 * spellings are covered, --qml-debug and Qt's own -qmljsdebugger=. In the refused rows wanted
 * stays true and the reason stands in error, so a caller has to look at error before it acts on
 * the other fields.
 */
#include "host/QmlDebugging.h"

#include <QtTest>

// Which command lines turn QML debugging on, on which port, and which are
// refused before anything listens.
class tst_QmlDebugging : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void tst_QmlDebugging::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("block");
    QTest::addColumn<QString>("error");  // a part of the usage error; empty: none
    // The port holds its default of 3768 even when debugging is not wanted.
    QTest::newRow("off") << QStringList{"kestrin-host", "--qml-dir=x"} << false << 3768 << false << QString();
    QTest::newRow("default-port") << QStringList{"kestrin-host", "--qml-debug"} << true << 3768 << false << QString();
    QTest::newRow("port") << QStringList{"kestrin-host", "--qml-debug=4000"} << true << 4000 << false << QString();
    // Zero does not mean "pick a free port" here. A refused value leaves 3768 in place.
    QTest::newRow("port-zero") << QStringList{"kestrin-host", "--qml-debug=0"} << true << 3768 << false
                               << "not a port from 1 to 65535";
    QTest::newRow("port-text") << QStringList{"kestrin-host", "--qml-debug=abc"} << true << 3768 << false
                               << "not a port from 1 to 65535";
    QTest::newRow("qt-form") << QStringList{"kestrin-host", "-qmljsdebugger=port:4001,block"} << true << 4001 << true
                             << QString();
    QTest::newRow("qt-form-loopback") << QStringList{"kestrin-host", "-qmljsdebugger=port:4002,host:127.0.0.1"}
                                      << true << 4002 << false << QString();
    // The port is still taken from the refused line: 4003, not 3768.
    QTest::newRow("qt-form-any-address") << QStringList{"kestrin-host", "-qmljsdebugger=port:4003,host:0.0.0.0"}
                                         << true << 4003 << false << "127.0.0.1 only";
    // Unlike a bare --qml-debug, this form does not fall back on the default port silently.
    QTest::newRow("qt-form-no-port") << QStringList{"kestrin-host", "-qmljsdebugger=block"} << true << 3768 << true
                                     << "give port:";
}

void tst_QmlDebugging::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, wanted);
    QFETCH(int, port);
    QFETCH(bool, block);
    QFETCH(QString, error);
    const host::QmlDebugging::Request request = host::QmlDebugging::parse(arguments);
    QCOMPARE(request.wanted, wanted);
    QCOMPARE(request.port, port);
    QCOMPARE(request.block, block);
    // Every string contains the empty string, so without this branch an unexpected error would
    // pass the check below.
    if (error.isEmpty())
        QVERIFY2(request.error.isEmpty(), qPrintable(request.error));
    else
        QVERIFY2(request.error.contains(error), qPrintable(request.error));
}

QTEST_GUILESS_MAIN(tst_QmlDebugging)
#include "tst_qmldebugging.moc"
