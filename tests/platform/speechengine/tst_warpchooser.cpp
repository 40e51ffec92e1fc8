// The speech library's choice of a frequency warp per speaker among
// recognisers that decode the same audio with different warps.

#include "platform/speechengine/kestrinmsc/WarpChooser.h"

#include <QtTest>

#include <memory>
#include <vector>

using kestrinmsc::Recogniser;
using kestrinmsc::WarpChooser;

namespace {

// A recogniser whose score for the next utterance the test sets; it counts
// the utterances it decoded.
class ScoredRecogniser final : public Recogniser
{
public:
    explicit ScoredRecogniser(std::string answer) : text(std::move(answer)) {}

    int sampleRate() const override { return 16000; }
    long long silenceReportDelay() const override { return 0; }
    bool startUtterance() override
    {
        m_running = true;
        m_heard = false;
        return true;
    }
    bool process(const short *, std::size_t) override
    {
        m_heard = m_running;
        return true;
    }
    bool inSpeech() const override { return false; }
    std::string partialHypothesis() override { return text; }
    bool endUtterance() override
    {
        if (m_running && m_heard)
            ++decoded;
        m_running = false;
        return true;
    }
    std::string finalHypothesis() override { return text; }
    bool pathScorePerFrame(double *score) override
    {
        if (!m_heard || !speech)
            return false;
        *score = nextScore;
        return true;
    }

    std::string text;
    double nextScore = -100;
    bool speech = true;
    int decoded = 0;

private:
    bool m_running = false;
    bool m_heard = false;
};

struct Chooser
{
    Chooser(int count, WarpChooser::Settings settings)
    {
        std::vector<std::unique_ptr<Recogniser>> owned;
        for (int i = 0; i < count; ++i) {
            auto candidate = std::make_unique<ScoredRecogniser>("factor " + std::to_string(i));
            candidates.push_back(candidate.get());
            owned.push_back(std::move(candidate));
        }
        chooser = std::make_unique<WarpChooser>(std::move(owned), settings);
    }

    // One utterance in which candidate i scores scores[i]; the answer.
    std::string utterance(const std::vector<double> &scores)
    {
        for (std::size_t i = 0; i < scores.size(); ++i)
            candidates[i]->nextScore = scores[i];
        const short samples[160] = {};
        if (!chooser->startUtterance() || !chooser->process(samples, 160) || !chooser->endUtterance())
            return "failed";
        return chooser->finalHypothesis();
    }

    std::vector<ScoredRecogniser *> candidates;
    std::unique_ptr<WarpChooser> chooser;
};

} // namespace

class tst_WarpChooser : public QObject
{
    Q_OBJECT

private slots:
    void choosesOverSeveralUtterances_data();
    void choosesOverSeveralUtterances();
    void utteranceWithoutSpeechDoesNotCount();
    void recheckFollowsANewVoice();
    void recheckZeroSearchesEveryUtterance();
    void firstFactorDecidesEmpty();
};

void tst_WarpChooser::choosesOverSeveralUtterances_data()
{
    // Per utterance the three candidates' scores, "a b c;a b c;...": the
    // answers expected while choosing, and the candidate chosen after.
    QTest::addColumn<QString>("utterances");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<double>("margin");

    QTest::newRow("one-factor-best-throughout")
        << "-90 -80 -95;-91 -79 -99;-92 -81 -97" << QStringList{"factor 1", "factor 1", "factor 1"} << 1 << 0.0;
    // Each utterance is answered by its own best fit; the choice follows the
    // sum, not the count of wins.
    QTest::newRow("sum-not-votes") << "-80 -81 -99;-80 -81 -99;-90 -70 -99"
                                   << QStringList{"factor 0", "factor 0", "factor 1"} << 1 << 0.0;
    QTest::newRow("ties-keep-the-first") << "-50 -50 -50;-50 -50 -50;-50 -50 -50"
                                         << QStringList{"factor 0", "factor 0", "factor 0"} << 0 << 0.0;
    // A warp must fit better by the margin to be taken over no warp.
    QTest::newRow("within-margin-keeps-the-first") << "-80 -79 -99;-80 -79 -99;-80 -79 -99"
                                                   << QStringList{"factor 0", "factor 0", "factor 0"} << 0 << 2.0;
    QTest::newRow("beyond-margin") << "-80 -77 -99;-80 -77 -99;-80 -77 -99"
                                   << QStringList{"factor 1", "factor 1", "factor 1"} << 1 << 2.0;
}

void tst_WarpChooser::choosesOverSeveralUtterances()
{
    QFETCH(QString, utterances);
    QFETCH(QStringList, answers);
    QFETCH(int, chosen);
    QFETCH(double, margin);
    Chooser c(3, {3, 10, margin});
    const QStringList rows = utterances.split(';');
    for (int u = 0; u < rows.size(); ++u) {
        QVERIFY(c.chooser->searching());
        std::vector<double> scores;
        for (const QString &score : rows[u].split(' '))
            scores.push_back(score.toDouble());
        QCOMPARE(QString::fromStdString(c.utterance(scores)), answers[u]);
    }
    QCOMPARE(c.chooser->chosen(), std::size_t(chosen));
    QVERIFY(!c.chooser->searching());
    // With the factor chosen, only its recogniser decodes, and answers,
    // whatever the others would have scored.
    QCOMPARE(QString::fromStdString(c.utterance({0, 0, 0})), QString("factor %1").arg(chosen));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(c.candidates[std::size_t(i)]->decoded, i == chosen ? 4 : 3);
}

void tst_WarpChooser::utteranceWithoutSpeechDoesNotCount()
{
    Chooser c(2, {2, 10, 0});
    QCOMPARE(c.utterance({-90, -80}), std::string("factor 1"));
    // A cough heard by one decoder only, then nothing at all: no score of
    // the voice, so still choosing, and the choice so far holds.
    c.candidates[0]->speech = false;
    c.utterance({-10, -200});
    c.candidates[1]->speech = false;
    c.utterance({-10, -200});
    QVERIFY(c.chooser->searching());
    QCOMPARE(c.chooser->chosen(), std::size_t(1));
    c.candidates[0]->speech = c.candidates[1]->speech = true;
    c.utterance({-90, -80});
    QVERIFY(!c.chooser->searching());
    QCOMPARE(c.chooser->chosen(), std::size_t(1));
}

void tst_WarpChooser::recheckFollowsANewVoice()
{
    Chooser c(2, {2, 3, 0});
    c.utterance({-80, -90});
    c.utterance({-80, -90});
    QCOMPARE(c.chooser->chosen(), std::size_t(0));
    // A higher voice on the same login: unseen until the next check, which
    // comes after three utterances decoded with the chosen factor alone.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!c.chooser->searching());
        QCOMPARE(c.utterance({-90, -70}), std::string("factor 0"));
    }
    QVERIFY(c.chooser->searching());
    QCOMPARE(c.utterance({-90, -70}), std::string("factor 1"));
    // The oldest utterance has left the window: -80 -90 and -90 -70.
    QCOMPARE(c.chooser->chosen(), std::size_t(1));
    QVERIFY(!c.chooser->searching());
    QCOMPARE(c.candidates[1]->decoded, 3);
}

void tst_WarpChooser::recheckZeroSearchesEveryUtterance()
{
    Chooser c(2, {1, 0, 0});
    for (int i = 0; i < 4; ++i) {
        QVERIFY(c.chooser->searching());
        const bool second = i % 2 != 0;
        QCOMPARE(c.utterance(second ? std::vector<double>{-90, -70} : std::vector<double>{-70, -90}),
                 std::string(second ? "factor 1" : "factor 0"));
    }
    QCOMPARE(c.candidates[0]->decoded, 4);
    QCOMPARE(c.candidates[1]->decoded, 4);
}

void tst_WarpChooser::firstFactorDecidesEmpty()
{
    WarpChooser::Settings settings{1, 10, 0};
    settings.firstDecidesEmpty = true;
    Chooser c(3, settings);
    // "um": unwarped, the filler path takes it; warped, a number fits best.
    c.candidates[0]->text.clear();
    QCOMPARE(c.utterance({-90, -70, -80}), std::string());
    QCOMPARE(c.chooser->chosen(), std::size_t(1));
    // With the warp chosen, the unwarped decoder still runs beside it, and
    // only it: what both hear as an answer is the warped one's.
    QCOMPARE(c.utterance({0, 0, 0}), std::string());
    c.candidates[0]->text = "factor 0";
    QCOMPARE(c.utterance({0, 0, 0}), std::string("factor 1"));
    QCOMPARE(c.candidates[0]->decoded, 3);
    QCOMPARE(c.candidates[1]->decoded, 3);
    QCOMPARE(c.candidates[2]->decoded, 1);
}

QTEST_APPLESS_MAIN(tst_WarpChooser)
#include "tst_warpchooser.moc"
