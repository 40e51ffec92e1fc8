// Wave input over waveIn. Capturing needs a capture device (under Wine, a
// sound server Wine reaches); the calls that fail without one are checked
// everywhere.
#include "platform/audioinput/AudioInput.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <vector>

using namespace platform;

namespace {

// 16 kHz mono 16-bit: 6400 bytes are 200 ms.
constexpr std::uint32_t kBufferBytes = 6400;
// Four buffers of 200 ms queue 800 ms of sound, so when the first comes back the others are
// normally still queued and the reset has something to return.
constexpr int kBufferCount = 4;

AudioFormat speechFormat()
{
    AudioFormat format;
    format.formatTag = kAudioFormatPcm;
    format.channels = 1;
    format.samplesPerSec = 16000;
    format.bitsPerSample = 16;
    // One channel of 16 bits makes a frame of 1 * 16 / 8 = 2 bytes, and 16000 frames a second make
    // 32000 bytes. The two derived fields must change together with the rate, width and channels.
    format.blockAlign = 2;
    format.avgBytesPerSec = 32000;
    return format;
}

// Shared between the test and the callback. The counters are atomic, so the callback may run on a
// thread other than the test's.
struct Returns
{
    std::atomic<int> count{0};
    std::atomic<int> full{0};
    // Auto-reset and initially unsignalled: a successful wait consumes the signal, and several
    // SetEvent calls may merge into one. The waiting loop therefore goes by the count and uses the
    // event only to wake up.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Returns() { CloseHandle(event); }
};

void onReturned(AudioInputHandle, AudioBuffer *buffer, void *context)
{
    auto *returns = static_cast<Returns *>(context);
    // full is raised before count, so a reader that sees the new count also sees whether that
    // buffer was full.
    if (buffer->bytesRecorded == buffer->bufferLength)
        ++returns->full;
    ++returns->count;
    SetEvent(returns->event);
}

} // namespace

TEST(WinAudioInput, refusesWhatIsNotThere)
{
    AudioInputHandle device = nullptr;
    EXPECT_EQ(audioInputOpen(nullptr, kAudioInputMapper, speechFormat(), &onReturned, nullptr), AudioInputInvalidParam);
    EXPECT_EQ(audioInputOpen(&device, kAudioInputMapper, speechFormat(), nullptr, nullptr), AudioInputInvalidParam);
    // The index is past the end on any machine: 5 with no devices, 7 with two.
    EXPECT_EQ(audioInputOpen(&device, audioInputDeviceCount() + 5, speechFormat(), &onReturned, nullptr),
              AudioInputBadDeviceId);
    // The refused opens must leave the caller's handle as it was.
    EXPECT_EQ(device, nullptr);
    AudioBuffer buffer;
    EXPECT_EQ(audioInputPrepareBuffer(nullptr, &buffer), AudioInputInvalidHandle);
    EXPECT_EQ(audioInputAddBuffer(nullptr, &buffer), AudioInputInvalidHandle);
    EXPECT_EQ(audioInputStart(nullptr), AudioInputInvalidHandle);
    EXPECT_EQ(audioInputReset(nullptr), AudioInputInvalidHandle);
    EXPECT_EQ(audioInputClose(nullptr), AudioInputInvalidHandle);
}

TEST(WinAudioInput, capturesIntoFourBuffersAndResetReturnsTheRest)
{
    if (audioInputDeviceCount() == 0) {
        // The Windows pass of scripts/test.sh gives Wine a sound server.
        if (std::getenv("KESTRIN_REQUIRE_CAPTURE_DEVICE"))
            FAIL() << "no capture device, though one was set up";
        GTEST_SKIP() << "no capture device";
    }
    Returns returns;
    AudioInputHandle device = nullptr;
    ASSERT_EQ(audioInputOpen(&device, kAudioInputMapper, speechFormat(), &onReturned, &returns), AudioInputOk);
    // The sound memory must stay in place while the device holds the buffers. The outer vector
    // gets its full size here and never grows, so the data() pointers taken below stay valid.
    std::vector<std::vector<char>> memory(kBufferCount, std::vector<char>(kBufferBytes));
    AudioBuffer buffers[kBufferCount];
    for (int i = 0; i < kBufferCount; ++i) {
        buffers[i].data = memory[i].data();
        buffers[i].bufferLength = kBufferBytes;
        ASSERT_EQ(audioInputPrepareBuffer(device, &buffers[i]), AudioInputOk);
        EXPECT_EQ(audioInputAddBuffer(device, &buffers[i]), AudioInputOk);
    }
    // Queued twice, or closed while queued: refused.
    EXPECT_EQ(audioInputAddBuffer(device, &buffers[0]), AudioInputStillQueued);
    EXPECT_EQ(audioInputUnprepareBuffer(device, &buffers[0]), AudioInputStillQueued);
    EXPECT_EQ(audioInputClose(device), AudioInputStillQueued);
    ASSERT_EQ(audioInputStart(device), AudioInputOk);
    // The first buffer comes back full after about 200 ms.
    bool cameBack = true;
    // A wait that times out after 10 s clears cameBack and ends the loop, so a silent device fails
    // the test instead of hanging it.
    while (cameBack && returns.count.load() < 1)
        cameBack = WaitForSingleObject(returns.event, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(cameBack) << "no buffer came back";
    EXPECT_EQ(returns.full.load(), 1);
    EXPECT_TRUE(buffers[0].flags.load() & AudioBufferDone);
    EXPECT_FALSE(buffers[0].flags.load() & AudioBufferInQueue);
    // Every buffer still queued is back when the reset returns.
    ASSERT_EQ(audioInputReset(device), AudioInputOk);
    // One buffer came back full and the reset returned the other three: 1 + 3 = 4 callbacks, none
    // lost or repeated.
    EXPECT_EQ(returns.count.load(), kBufferCount);
    for (AudioBuffer &buffer : buffers) {
        EXPECT_FALSE(buffer.flags.load() & AudioBufferInQueue);
        // Unpreparing is refused while a buffer is queued, as checked above, so it has to follow
        // the reset and come before the close.
        EXPECT_EQ(audioInputUnprepareBuffer(device, &buffer), AudioInputOk);
    }
    EXPECT_EQ(audioInputClose(device), AudioInputOk);
}
