#include "HostRunner.h"

#include <QImage>
#include <QStandardPaths>
#include <QtTest>

// Our bundled console UI: every page loads without a script error, and the
// window renders its Chinese text.
class tst_Console : public QObject
{
    Q_OBJECT

private slots:
    void everyPageLoads();
    void pagesAreCreatedWhenChosen_data();
    void pagesAreCreatedWhenChosen();
    void screenshotUnderXvfb();
};

void tst_Console::everyPageLoads()
{
    HostRunner host; // no test UI: the host takes our ui.rcc from beside itself
    QVERIFY(host.start({"--visit-pages"}));
    QVERIFY(host.waitForExit(120000));
    const QByteArray err = host.standardError();
    QCOMPARE(host.exitCode(), 0);
    QVERIFY2(err.contains("visited page 0"), err.constData());
    for (const char *fault : {"qml exception", "ReferenceError", "TypeError", "is not a type",
                              "Cannot assign", "Unable to assign"})
        QVERIFY2(!err.contains(fault), err.constData());
}

void tst_Console::pagesAreCreatedWhenChosen_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("created");
    QTest::addColumn<QByteArray>("first");
    QTest::newRow("start") << QStringList{"--quit-after-load"} << 1 << QByteArray("pages/FoldersPage.qml");
    QTest::newRow("chosen-page") << QStringList{"--page=12", "--quit-after-load"} << 1
                                 << QByteArray("pages/RecorderPage.qml");
    QTest::newRow("every-page-once") << QStringList{"--visit-pages"} << 17 << QByteArray("pages/FoldersPage.qml");
}

// Only the page shown is made at start; each other one when first chosen,
// and once only.
void tst_Console::pagesAreCreatedWhenChosen()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, created);
    QFETCH(QByteArray, first);
    HostRunner host;
    QVERIFY(host.start(arguments));
    QVERIFY(host.waitForExit(120000));
    QCOMPARE(host.exitCode(), 0);
    QList<QByteArray> pages;
    for (const QByteArray &line : host.standardError().split('\n')) {
        const int at = line.indexOf("page created ");
        if (at >= 0)
            pages << line.mid(at + 13, line.lastIndexOf('"') - at - 13);
    }
    QCOMPARE(pages.size(), created);
    QCOMPARE(pages.constFirst(), first);
    QCOMPARE(QSet<QByteArray>(pages.begin(), pages.end()).size(), created);
}

void tst_Console::screenshotUnderXvfb()
{
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty())
        QSKIP("xvfb-run is not installed");
    HostRunner host;
    host.unsetEnvironment("QT_QPA_PLATFORM"); // a real X server this time
    const QString shot = QStringLiteral(KESTRIN_SCREENSHOT_DIR) + "/console.png";
    QFile::remove(shot);
    QProcess xvfb;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", host.home());
    environment.insert("TMPDIR", host.tempFolder());
    environment.insert("KESTRIN_SETTINGS", host.settingsPath());
    environment.remove("QT_QPA_PLATFORM");
    xvfb.setProcessEnvironment(environment);
    xvfb.start(xvfbRun, {"-a", "-s", "-screen 0 1280x800x24", QStringLiteral(KESTRIN_HOST_BINARY),
                         "--screenshot=" + shot});
    QVERIFY(xvfb.waitForFinished(120000));
    const QByteArray err = xvfb.readAllStandardError();
    QVERIFY2(err.contains("screenshot saved to"), err.constData());
    const QImage image(shot);
    QCOMPARE(image.size(), QSize(1100, 720));
    // The side bar is dark, the page light: a blank or failed render is one colour.
    QVERIFY(qGray(image.pixel(20, 700)) < 80);
    QVERIFY(qGray(image.pixel(900, 700)) > 200);
}

QTEST_GUILESS_MAIN(tst_Console)
#include "tst_console.moc"
