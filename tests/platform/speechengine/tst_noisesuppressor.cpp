// The speech library's noise suppressor: that it cleans a noisy fixture,
// that how the audio is cut into writes does not change what comes out, and
// the levels the login text may name.

#include "platform/speechengine/kestrinmsc/NoiseSuppressor.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using kestrinmsc::NoiseSuppressor;

namespace {

constexpr int kRate = 16000;

// Two seconds of steady white noise at about -40 dBFS, then two seconds of
// voiced "syllables" (150 Hz with harmonics, 250 ms on, 150 ms off) over the
// same noise.
std::vector<short> noisyFixture()
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 330);
    std::vector<short> samples(4 * kRate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double value = noise(random);
        const std::size_t t = i - 2 * kRate;
        if (i >= 2 * kRate && t % 6400 < 4000) {
            for (int h = 1; h <= 8; ++h)
                value += 3000.0 / h * std::sin(2 * M_PI * 150 * h * double(t) / kRate);
        }
        samples[i] = static_cast<short>(std::lround(std::max(-32768.0, std::min(32767.0, value))));
    }
    return samples;
}

double energyDb(const std::vector<short> &samples, std::size_t from, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * samples[i];
    return 10 * std::log10(sum / double(count) + 1e-9);
}

// Mean energy over the fixture's loud parts, and over its quiet parts
// (noise alone) after the first second, which the suppressor has to learn.
void levels(const std::vector<short> &samples, double *loud, double *quiet)
{
    double loudSum = 0, quietSum = 0;
    int loudCount = 0, quietCount = 0;
    for (std::size_t at = kRate; at + 160 <= samples.size(); at += 160) {
        const std::size_t t = at - 2 * kRate;
        const double e = std::pow(10, energyDb(samples, at, 160) / 10);
        if (at >= 2 * kRate && t % 6400 >= 400 && t % 6400 < 3600) {
            loudSum += e;
            ++loudCount;
        } else if (at < 2 * kRate || (t % 6400 >= 4400 && t % 6400 < 6000)) {
            quietSum += e;
            ++quietCount;
        }
    }
    *loud = 10 * std::log10(loudSum / loudCount);
    *quiet = 10 * std::log10(quietSum / quietCount);
}

std::vector<short> cleaned(NoiseSuppressor &suppressor, const std::vector<short> &in, std::size_t chunk)
{
    std::vector<short> out;
    for (std::size_t at = 0; at < in.size(); at += chunk)
        suppressor.process(in.data() + at, std::min(chunk, in.size() - at), &out);
    suppressor.flush(&out);
    return out;
}

} // namespace

class tst_NoiseSuppressor : public QObject
{
    Q_OBJECT

private slots:
    void parsesLevels_data();
    void parsesLevels();
    void raisesTheSignalOverTheNoise();
    void writesOfAnySizeGiveTheSameAudio_data();
    void writesOfAnySizeGiveTheSameAudio();
    void relearnsALouderRoom();
    void offPassesTheAudioUnchanged();
};

void tst_NoiseSuppressor::parsesLevels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("level");
    QTest::newRow("off") << "off" << true << int(NoiseSuppressor::Level::Off);
    QTest::newRow("low") << "low" << true << int(NoiseSuppressor::Level::Low);
    QTest::newRow("moderate") << "moderate" << true << int(NoiseSuppressor::Level::Moderate);
    QTest::newRow("high") << "high" << true << int(NoiseSuppressor::Level::High);
    QTest::newRow("veryhigh") << "veryhigh" << true << int(NoiseSuppressor::Level::VeryHigh);
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("number") << "2" << false << 0;
    QTest::newRow("other-case") << "High" << false << 0;
}

void tst_NoiseSuppressor::parsesLevels()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, level);
    NoiseSuppressor::Level parsed = NoiseSuppressor::Level::Off;
    QCOMPARE(NoiseSuppressor::parseLevel(text.toStdString(), &parsed), valid);
    if (valid)
        QCOMPARE(int(parsed), level);
}

void tst_NoiseSuppressor::raisesTheSignalOverTheNoise()
{
    if (!NoiseSuppressor::available())
        QSKIP("built without WebRTC audio processing");
    const std::vector<short> in = noisyFixture();
    NoiseSuppressor suppressor(kRate, NoiseSuppressor::Level::Moderate, true);
    QVERIFY(suppressor.isValid());
    const std::vector<short> out = cleaned(suppressor, in, 320);
    QCOMPARE(out.size(), in.size());
    double loudIn, quietIn, loudOut, quietOut;
    levels(in, &loudIn, &quietIn);
    levels(out, &loudOut, &quietOut);
    const QByteArray figures = QByteArray::number(loudIn - quietIn, 'f', 1) + " dB in, "
                               + QByteArray::number(loudOut - quietOut, 'f', 1) + " dB out; loud part "
                               + QByteArray::number(loudOut - loudIn, 'f', 1) + " dB";
    // The noise goes down by far more than the voice does.
    QVERIFY2(loudOut - quietOut >= loudIn - quietIn + 8, figures.constData());
    QVERIFY2(loudOut >= loudIn - 3, figures.constData());
}

void tst_NoiseSuppressor::writesOfAnySizeGiveTheSameAudio_data()
{
    QTest::addColumn<int>("chunk");
    QTest::newRow("one-sample") << 1;
    QTest::newRow("odd") << 37;
    QTest::newRow("one-frame") << 160;
    QTest::newRow("frame-and-a-bit") << 161;
    QTest::newRow("large") << 4099;
}

void tst_NoiseSuppressor::writesOfAnySizeGiveTheSameAudio()
{
    QFETCH(int, chunk);
    // Not a whole number of frames, so that flush() has a tail to hand out.
    std::vector<short> in = noisyFixture();
    in.resize(in.size() - 77);
    NoiseSuppressor whole(kRate, NoiseSuppressor::Level::High, true);
    NoiseSuppressor cut(kRate, NoiseSuppressor::Level::High, true);
    const std::vector<short> expected = cleaned(whole, in, in.size());
    const std::vector<short> got = cleaned(cut, in, std::size_t(chunk));
    QCOMPARE(expected.size(), in.size());
    QVERIFY(got == expected);
    // What waited for a frame is dropped at the start of a new session.
    std::vector<short> out;
    cut.process(in.data(), 100, &out);
    cut.dropWaiting();
    cut.flush(&out);
    QVERIFY(out.empty());
}

void tst_NoiseSuppressor::relearnsALouderRoom()
{
    if (!NoiseSuppressor::available())
        QSKIP("built without WebRTC audio processing");
    // Three seconds of a quiet room, then one 40 dB louder: its first 300 ms
    // are what the suppressor relearns from, the second after them is what
    // it then cleans.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 1);
    auto room = [&](std::size_t count, double level) {
        std::vector<short> samples(count);
        for (short &s : samples)
            s = static_cast<short>(std::lround(noise(random) * level));
        return samples;
    };
    const std::vector<short> quiet = room(3 * kRate, 10);
    const std::vector<short> tone = room(kRate * 3 / 10, 1000);
    const std::vector<short> after = room(kRate, 1000);
    auto noiseAfter = [&](bool relearn) {
        NoiseSuppressor suppressor(kRate, NoiseSuppressor::Level::Moderate, true);
        std::vector<short> out = cleaned(suppressor, quiet, 320);
        if (relearn)
            suppressor.relearn(tone.data(), tone.size());
        else
            out = cleaned(suppressor, tone, 320);
        out = cleaned(suppressor, after, 320);
        return energyDb(out, 0, out.size() / 2);
    };
    const double following = noiseAfter(false);
    const double relearnt = noiseAfter(true);
    const QByteArray figures = QByteArray::number(following, 'f', 1) + " dB following, "
                               + QByteArray::number(relearnt, 'f', 1) + " dB relearnt";
    QVERIFY2(relearnt <= following - 6, figures.constData());
}

void tst_NoiseSuppressor::offPassesTheAudioUnchanged()
{
    const std::vector<short> in = noisyFixture();
    NoiseSuppressor suppressor(kRate, NoiseSuppressor::Level::Off, false);
    QVERIFY(suppressor.isValid());
    QVERIFY(!suppressor.isActive());
    QVERIFY(cleaned(suppressor, in, 333) == in);
}

QTEST_APPLESS_MAIN(tst_NoiseSuppressor)
#include "tst_noisesuppressor.moc"
