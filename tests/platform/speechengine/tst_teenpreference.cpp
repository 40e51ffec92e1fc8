// The speech library's choice between tens and teens among the recogniser's
// best hypotheses.

#include "platform/speechengine/kestrinmsc/TeenPreference.h"

#include <QtTest>

using kestrinmsc::TeenPreference;

// Both tests are data driven: Qt Test runs a slot once for each row that the slot of the same name
// ending in _data has filled in.
class tst_TeenPreference : public QObject
{
    Q_OBJECT

private slots:
    void choose_data();
    void choose();
    void applies_data();
    void applies();
};

void tst_TeenPreference::choose_data()
{
    QTest::addColumn<QString>("best");
    QTest::addColumn<QStringList>("alternatives"); // "score|text", best first
    QTest::addColumn<QString>("expected");

    // choose() passes a margin of 500. Here 700 is 300 below the best score of 1000, so the teen
    // wins; in the next row 400 is 600 below and the tens stay.
    QTest::newRow("teen-within-margin") << "fifty" << QStringList{"1000|fifty", "700|fifteen"} << "fifteen";
    QTest::newRow("teen-beyond-margin") << "fifty" << QStringList{"1000|fifty", "400|fifteen"} << "fifty";
    // Both alternatives are within the margin, 100 and 200 below. The better scored one is
    // expected, not the one that turns more words into teens.
    QTest::newRow("two-teens") << "fifty minus eighty"
                               << QStringList{"1000|fifty minus eighty", "900|fifty minus eighteen",
                                              "800|fifteen minus eighteen"}
                               << "fifty minus eighteen";
    // Only teens in place of tens: no other word may change with them.
    QTest::newRow("other-word-changes") << "fifty plus two"
                                        << QStringList{"1000|fifty plus two", "950|fifteen minus two"}
                                        << "fifty plus two";
    // The replacement goes one way only, however close the scores are.
    QTest::newRow("tens-for-teen-is-not-taken")
        << "fifteen" << QStringList{"1000|fifteen", "990|fifty"} << "fifteen";
    QTest::newRow("word-added") << "forty" << QStringList{"1000|forty", "990|fourteen two"} << "forty";
    // A teen counts only against its own tens: sixteen cannot stand in for fifty.
    QTest::newRow("unrelated-teen") << "fifty" << QStringList{"1000|fifty", "990|sixteen"} << "fifty";
    QTest::newRow("no-alternatives") << "ninety" << QStringList{} << "ninety";
}

void tst_TeenPreference::choose()
{
    QFETCH(QString, best);
    QFETCH(QStringList, alternatives);
    QFETCH(QString, expected);
    std::vector<TeenPreference::Alternative> list;
    // The text is everything after the first bar, so "700|fifteen" becomes the pair fifteen and
    // 700.
    for (const QString &item : alternatives)
        list.push_back({item.section(QLatin1Char('|'), 1).toStdString(), item.section(QLatin1Char('|'), 0, 0).toInt()});
    const TeenPreference preference(500);
    // The best score is fixed at 1000, so the first entry of a filled list has to carry 1000 for
    // the margins above to hold.
    QCOMPARE(QString::fromStdString(preference.choose(best.toStdString(), 1000, list)), expected);
    // Whenever a teen can be chosen, the alternatives are looked at.
    if (expected != best)
        QVERIFY(TeenPreference::applies(best.toStdString()));
}

void tst_TeenPreference::applies_data()
{
    QTest::addColumn<QString>("best");
    QTest::addColumn<bool>("applies");
    QTest::newRow("tens") << "the answer is forty two" << true;
    QTest::newRow("twenty-has-no-teen") << "twenty" << false;
    QTest::newRow("teen-already") << "fifteen plus one" << false;
    // Whole words are compared, so a word that merely begins with fifty does not count.
    QTest::newRow("tens-inside-a-word") << "fiftyish" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_TeenPreference::applies()
{
    QFETCH(QString, best);
    QFETCH(bool, applies);
    QCOMPARE(TeenPreference::applies(best.toStdString()), applies);
}

QTEST_GUILESS_MAIN(tst_TeenPreference)
#include "tst_teenpreference.moc"
