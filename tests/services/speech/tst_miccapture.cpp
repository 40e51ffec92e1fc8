/*
 * Exercises the microphone capture through its C-style functions: create, open, start, stop, wait
 * until idle, close, destroy. Most tests run on an ALSA configuration backed by a file of known
 * bytes, which delivers without pacing; the last one switches to a PulseAudio server that delivers
 * in real time. Buffers reach a static handler on the capture's message thread, so what the
 * handler shares with the test is guarded by a mutex or is atomic. Thread counts taken before and
 * after show whether a capture left its thread behind.
 */
#include "TestAudio.h"
#include "services/speech/MicCapture.h"

#include <QDir>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace speech;

namespace {

// Threads of this process. A thread that has just been joined may linger
// here for a moment, so the tests compare with "at most".
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Records what the data handler receives on the message thread.
struct Received
{
    struct Call
    {
        const char *data;
        std::uint32_t bytes;
        QByteArray copy;
        bool afterStop; // the handler returned after the test began its stop
    };

    std::mutex lock;
    QList<Call> calls;
    std::atomic<bool> stopping{false};

    static void handler(const char *data, std::uint32_t bytes, void *context)
    {
        auto *self = static_cast<Received *>(context);
        // The bytes are copied at once because the capture uses its buffers again. The bare
        // pointer is kept too, but only to tell the buffers apart, not to be read later.
        Call call{data, bytes, QByteArray(data, static_cast<int>(bytes)), false};
        call.afterStop = self->stopping.load();
        std::lock_guard<std::mutex> locker(self->lock);
        self->calls.append(call);
    }

    int count()
    {
        std::lock_guard<std::mutex> locker(lock);
        return calls.size();
    }

    QList<Call> snapshot()
    {
        std::lock_guard<std::mutex> locker(lock);
        return calls;
    }
};

platform::AudioFormat format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    platform::AudioFormat f;
    f.formatTag = tag;
    f.channels = channels;
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    // One channel of 16 bits gives a block of 2 bytes and, at 16000 samples a second, 32000 bytes
    // a second. A rate or channel count of 0 passes through without a division, so the rejected
    // formats can be built here as well.
    f.blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    f.avgBytesPerSec = f.blockAlign * rate;
    return f;
}

} // namespace

// Lets the format travel as a column of a data-driven test.
Q_DECLARE_METATYPE(platform::AudioFormat)

class tst_MicCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void openTwiceChangesNothing();
    void startBeforeOpen();
    void oneOpenCapturePerProcess();
    void rejectedOpenLeavesNoThread_data();
    void rejectedOpenLeavesNoThread();
    void capturesTheDeviceSamples();
    void closeWhileCapturingReleasesEverything();
    void stopFromTheFirstBuffer();
    void stopHandsBackEveryBuffer();

private:
    TestAudio m_audio;
    QByteArray m_ramp;
    QString m_fileConfig;
};

void tst_MicCapture::initTestCase()
{
    // A recognisable pattern, so the test can tell the device's samples.
    for (int i = 0; i < 16000 * 2 * 4; ++i)
        m_ramp.append(static_cast<char>((i * 7) & 0xff));
    // The pattern is 16000 * 2 * 4 = 128000 bytes long, enough to fill 20 buffers of 6400 bytes,
    // well over the six that are compared later.
    m_fileConfig = m_audio.alsaFileConfig(m_audio.writeFile(QStringLiteral("ramp.raw"), m_ramp));
}

void tst_MicCapture::init()
{
    // Applied before every test, because stopHandsBackEveryBuffer() points the process at another
    // sound configuration.
    m_audio.applyToProcess(m_fileConfig);
}

void tst_MicCapture::openTwiceChangesNothing()
{
    Received received;
    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(&Received::handler, &received, &capture), 0);
    QCOMPARE(capture->state.load(), int(MicCaptureClosed));
    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    QCOMPARE(capture->state.load(), int(MicCaptureOpen));
    // Four buffers of 6400 bytes make 25600 bytes in all. The other tests rely on both numbers.
    QCOMPARE(capture->bufferCount, 4u);
    QCOMPARE(capture->buffers[0].bufferLength, 6400u);
    MicMessageThread *thread = capture->messageThread;
    // The addresses and the thread count are noted so that the second open can be shown to return
    // 0 without building a new thread or new buffers.
    platform::AudioBuffer *buffers = capture->buffers;
    const int threads = threadCount();

    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    QCOMPARE(capture->messageThread, thread);
    QCOMPARE(capture->buffers, buffers);
    QVERIFY(threadCount() <= threads);
    QCOMPARE(capture->state.load(), int(MicCaptureOpen));

    micCaptureClose(capture);
    micCaptureDestroy(capture);
}

void tst_MicCapture::startBeforeOpen()
{
    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(nullptr, nullptr, &capture), 0);
    QCOMPARE(micCaptureStart(capture), int(MicCaptureNotOpen));
    // Stopping or closing a capture that was never opened is harmless: the stop returns 0 and the
    // state stays closed. Only a start insists on an open capture.
    QCOMPARE(micCaptureStop(capture), 0);
    QVERIFY(micCaptureIsIdle(capture));
    micCaptureClose(capture);
    QCOMPARE(capture->state.load(), int(MicCaptureClosed));
    micCaptureDestroy(capture);

    QCOMPARE(micCaptureStart(nullptr), int(MicCaptureMissing));
    QCOMPARE(micCaptureStop(nullptr), int(MicCaptureMissing));
    QCOMPARE(micCaptureOpen(nullptr, kWaveMapper, nullptr), int(MicCaptureMissing));
}

void tst_MicCapture::oneOpenCapturePerProcess()
{
    MicCapture *first = nullptr;
    MicCapture *second = nullptr;
    QCOMPARE(micCaptureCreate(nullptr, nullptr, &first), 0);
    QCOMPARE(micCaptureCreate(nullptr, nullptr, &second), 0);
    QCOMPARE(micCaptureOpen(first, kWaveMapper, nullptr), 0);
    const int threads = threadCount();

    // The refused open must undo its own work: the state stays closed, no message thread remains,
    // and the first capture keeps the device.
    QCOMPARE(micCaptureOpen(second, kWaveMapper, nullptr), int(MicCaptureFailed));
    QCOMPARE(second->state.load(), int(MicCaptureClosed));
    QVERIFY(!second->messageThread);
    QTRY_VERIFY(threadCount() <= threads);

    // Closing the first capture is enough to free the process's one place; it needn't be destroyed
    // before the second can open.
    micCaptureClose(first);
    QCOMPARE(micCaptureOpen(second, kWaveMapper, nullptr), 0);
    micCaptureClose(second);
    micCaptureDestroy(first);
    micCaptureDestroy(second);
}

void tst_MicCapture::rejectedOpenLeavesNoThread_data()
{
    QTest::addColumn<platform::AudioFormat>("format");
    QTest::addColumn<quint32>("deviceId");
    QTest::addColumn<int>("expected");

    // Errors of the platform layer come back negated, which sets them apart from the capture's own
    // codes such as MicCaptureFailed, returned as they are.
    QTest::newRow("sample-rate-0") << format(platform::kAudioFormatPcm, 1, 0, 16) << quint32(kWaveMapper)
                                   << -int(platform::AudioInputBadFormat);
    QTest::newRow("not-pcm") << format(3, 1, 16000, 32) << quint32(kWaveMapper) << -int(platform::AudioInputBadFormat);
    QTest::newRow("no-channels") << format(platform::kAudioFormatPcm, 0, 16000, 16) << quint32(kWaveMapper)
                                 << -int(platform::AudioInputBadFormat);
    QTest::newRow("no-such-device") << format(platform::kAudioFormatPcm, 1, 16000, 16) << quint32(57)
                                    << -int(platform::AudioInputBadDeviceId);
}

void tst_MicCapture::rejectedOpenLeavesNoThread()
{
    QFETCH(platform::AudioFormat, format);
    QFETCH(quint32, deviceId);
    QFETCH(int, expected);

    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(nullptr, nullptr, &capture), 0);
    const int threads = threadCount();
    QCOMPARE(micCaptureOpen(capture, deviceId, &format), expected);
    QCOMPARE(capture->state.load(), int(MicCaptureClosed));
    QVERIFY(!capture->messageThread);
    QVERIFY(!capture->device);
    QVERIFY(!capture->buffers);
    // Retried, since a thread that has ended may still be listed for a moment.
    QTRY_VERIFY(threadCount() <= threads);
    // Nothing is left holding the process's one capture.
    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    micCaptureClose(capture);
    micCaptureDestroy(capture);
}

void tst_MicCapture::capturesTheDeviceSamples()
{
    QVERIFY(micInputDeviceCount() >= 1);
    Received received;
    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(&Received::handler, &received, &capture), 0);
    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    QCOMPARE(micCaptureStart(capture), 0);
    // A second start while capturing is accepted with 0 and must not disturb the order of the
    // samples checked below.
    QCOMPARE(micCaptureStart(capture), 0);
    QVERIFY(!micCaptureIsIdle(capture));
    QTRY_VERIFY(received.count() >= 6);
    QCOMPARE(micCaptureStop(capture), 0);
    // The snapshot is taken only once the capture is idle, so that buffers handed back by the stop
    // are in it as well.
    micCaptureWaitIdle(capture);

    // The buffers come back in order, each full of the next samples.
    const QList<Received::Call> calls = received.snapshot();
    QByteArray joined;
    for (const Received::Call &call : calls)
        joined += call.copy;
    // Six buffers hold 38400 bytes. Only these are compared, because a later one may have come
    // back short when the capture was stopped.
    QVERIFY(joined.size() >= 6 * 6400);
    QCOMPARE(joined.left(6 * 6400), m_ramp.left(6 * 6400));
    for (int i = 0; i < 6; ++i)
        QCOMPARE(calls.at(i).bytes, 6400u);
    QSet<const char *> buffers;
    for (const Received::Call &call : calls)
        buffers.insert(call.data);
    // At least six calls but only four addresses: the buffers go round again after the handler
    // returns.
    QCOMPARE(buffers.size(), 4);

    micCaptureClose(capture);
    micCaptureDestroy(capture);
}

void tst_MicCapture::closeWhileCapturingReleasesEverything()
{
    // Counted before the capture exists, so the number to return to includes none of its threads.
    const int threads = threadCount();
    Received received;
    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(&Received::handler, &received, &capture), 0);
    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    QCOMPARE(micCaptureStart(capture), 0);
    QTRY_VERIFY(received.count() >= 1);

    micCaptureClose(capture);
    QCOMPARE(capture->state.load(), int(MicCaptureClosed));
    QVERIFY(!capture->buffers);
    QCOMPARE(capture->bufferCount, 0u);
    QVERIFY(!capture->device);
    QVERIFY(!capture->messageThread);
    QTRY_VERIFY(threadCount() <= threads);
    // The count is taken after the close and must stay the same for 100 ms, as a late call would
    // use a handler context that the capture should have let go.
    const int delivered = received.count();
    QTest::qWait(100);
    QCOMPARE(received.count(), delivered);
    micCaptureDestroy(capture);
}

void tst_MicCapture::stopFromTheFirstBuffer()
{
    // The session stops the capture from inside the data handler. With the
    // device handing out buffers at once, the first one can arrive before
    // start has returned; the stop must still take, every time.
    struct Stopper
    {
        MicCapture *capture = nullptr;
        // Atomic because the message thread counts while the test reads. fetch_add returns the old
        // value, so only the first buffer finds 0 and calls the stop.
        std::atomic<int> calls{0};
        static void handler(const char *, std::uint32_t, void *context)
        {
            auto *self = static_cast<Stopper *>(context);
            if (self->calls.fetch_add(1) == 0)
                micCaptureStop(self->capture);
        }
    };
    // The stop races with the end of the start, so one pass proves little; each round uses a new
    // capture.
    for (int round = 0; round < 20; ++round) {
        Stopper stopper;
        // The create fills in stopper.capture before the start, so the handler finds a valid
        // pointer however early the first buffer comes.
        QCOMPARE(micCaptureCreate(&Stopper::handler, &stopper, &stopper.capture), 0);
        QCOMPARE(micCaptureOpen(stopper.capture, kWaveMapper, nullptr), 0);
        QCOMPARE(micCaptureStart(stopper.capture), 0);
        QTRY_VERIFY_WITH_TIMEOUT(micCaptureIsIdle(stopper.capture), 5000);
        QCOMPARE(stopper.capture->state.load(), int(MicCaptureOpen));
        // At most four calls: the buffer that triggered the stop and the three others that were
        // still queued. A fifth would mean that a buffer was queued again after the stop.
        QVERIFY(stopper.calls.load() <= 4);
        micCaptureClose(stopper.capture);
        micCaptureDestroy(stopper.capture);
    }
}

void tst_MicCapture::stopHandsBackEveryBuffer()
{
    // A device that delivers at the pace of real time, so that a stop finds
    // buffers partly filled and still waiting.
    QVERIFY2(m_audio.startPulse(), qPrintable(m_audio.lastError()));
    QVERIFY2(m_audio.play(), qPrintable(m_audio.lastError()));
    m_audio.applyToProcess(m_audio.alsaPulseConfig());

    Received received;
    MicCapture *capture = nullptr;
    QCOMPARE(micCaptureCreate(&Received::handler, &received, &capture), 0);
    QCOMPARE(micCaptureOpen(capture, kWaveMapper, nullptr), 0);
    QCOMPARE(micCaptureStart(capture), 0);
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 2, 10000);

    // Set before the stop, so that each buffer the stop hands back is marked afterStop. Set later,
    // the flag could miss the first of them.
    received.stopping.store(true);
    QCOMPARE(micCaptureStop(capture), 0);
    QCOMPARE(capture->state.load(), int(MicCaptureOpen));
    micCaptureWaitIdle(capture);
    QVERIFY(micCaptureIsIdle(capture));

    QSet<const char *> returned;
    int partial = 0;
    for (const Received::Call &call : received.snapshot()) {
        if (!call.afterStop)
            continue;
        // A set of addresses, so a buffer that came back twice counts once and the 4 below means
        // four different buffers.
        returned.insert(call.data);
        if (call.bytes < 6400)
            ++partial;
    }
    QCOMPARE(returned.size(), 4);
    QVERIFY(partial >= 1);
    // Read before the close, which leaves buffers null and bufferCount 0.
    for (std::uint32_t i = 0; i < capture->bufferCount; ++i)
        QCOMPARE(capture->buffers[i].user.load(), std::uintptr_t(0));

    // Stopped means stopped: nothing more arrives.
    const int delivered = received.count();
    QTest::qWait(300);
    // The wait gives a stray delivery 300 ms to show itself. The same count then serves as the
    // mark that the restarted capture has to pass.
    QCOMPARE(received.count(), delivered);

    // And it starts again.
    QCOMPARE(micCaptureStart(capture), 0);
    QTRY_VERIFY_WITH_TIMEOUT(received.count() > delivered, 10000);
    micCaptureClose(capture);
    micCaptureDestroy(capture);
    m_audio.stopPlaying();
}

QTEST_GUILESS_MAIN(tst_MicCapture)
#include "tst_miccapture.moc"
