// The speech library's judgement of whether the grammar's best path is an
// answer, from the acoustic scores of its words.

#include "platform/speechengine/kestrinmsc/AnswerConfidence.h"

#include <QtTest>

using kestrinmsc::AnswerConfidence;

Q_DECLARE_METATYPE(std::vector<AnswerConfidence::Word>)

class tst_AnswerConfidence : public QObject
{
    Q_OBJECT

private slots:
    void accepts_data();
    void accepts();
};

void tst_AnswerConfidence::accepts_data()
{
    using Words = std::vector<AnswerConfidence::Word>;
    QTest::addColumn<Words>("words"); // first frame, last frame, acoustic score
    QTest::addColumn<double>("score");
    QTest::addColumn<bool>("accepted");

    // "forty two": both words fit the sounds (-30 and -40 a frame).
    QTest::newRow("answer") << Words{{10, 49, -1200}, {50, 79, -1200}} << -40.0 << true;
    // One word forced onto sounds it does not fit is enough, however long
    // and well-fitting the others are: the mean (-50) would let it through.
    QTest::newRow("one-word-forced") << Words{{0, 89, -2700}, {90, 99, -1500}} << -150.0 << false;
    QTest::newRow("at-the-threshold") << Words{{0, 9, -750}} << -75.0 << true;
    QTest::newRow("just-under") << Words{{0, 9, -751}} << -75.1 << false;
    // A word without frames says nothing; nor does a path of fillers only.
    QTest::newRow("word-without-frames") << Words{{5, 4, -9000}, {5, 24, -600}} << -30.0 << true;
    QTest::newRow("no-words") << Words{} << 0.0 << true;
}

void tst_AnswerConfidence::accepts()
{
    QFETCH(std::vector<AnswerConfidence::Word>, words);
    QFETCH(double, score);
    QFETCH(bool, accepted);
    QCOMPARE(AnswerConfidence::score(words), score);
    QCOMPARE(AnswerConfidence(-75).accepts(words), accepted);
}

QTEST_APPLESS_MAIN(tst_AnswerConfidence)
#include "tst_answerconfidence.moc"
