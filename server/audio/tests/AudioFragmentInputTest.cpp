// The compressed-audio ring reader on the simulated board under the manual clock: the board's
// receive-ring model keeps the indices and the water line and takes the release pulses, as the
// FPGA does; the test puts the slots in and stands in for the playback.
#include "audio/AudioFragmentInput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/tests/AudioRingTestBoard.h"
#include "drivers/FpgaMemAdapter.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimRxAudioRing.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"
#include "testing/system/LockedMemAdapter.h"
#include "xp/CClock.h"

namespace
{

using Slot_t = SimRxAudioRing::Slot_t;
using Bytes_t = std::vector<uint8_t>;

// An ADTS frame of `length` bytes (header included) whose payload bytes count from `seed`.
Bytes_t AdtsFrame(size_t length, uint8_t seed = 1)
{
    Bytes_t frame(length);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = 0x4C;
    frame[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03));
    frame[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    frame[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    frame[6] = 0xFC;
    for (size_t i = 7; i < length; ++i)
    {
        frame[i] = static_cast<uint8_t>(seed + i);
    }
    return frame;
}

// A slot by hand: continuity counter, position code, time-stamp word, payload.
Slot_t MakeSlot(unsigned cc, unsigned position, uint32_t word, const Bytes_t& payload = AdtsFrame(100))
{
    Slot_t slot{};
    slot[8] = static_cast<uint8_t>(word >> 24);
    slot[9] = static_cast<uint8_t>(word >> 16);
    slot[10] = static_cast<uint8_t>(word >> 8);
    slot[11] = static_cast<uint8_t>(word);
    slot[15] = static_cast<uint8_t>(cc << 2 | position);
    std::memcpy(slot.data() + 16, payload.data(), std::min<size_t>(payload.size(), 496));
    return slot;
}

class AudioFragmentInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench.StartClock();
        m_Ring = m_Bench.Board().ModelAs<SimRxAudioRing>("rxaudioring");
        ASSERT_NE(m_Ring, nullptr);
        // The board is the program's: a test before may have left the capture level (the same
        // register) high.
        Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 0);
        m_Input.SubscribeGetSendDoneFlag([this] { return m_SendDoneAnswer.load(); });
        m_Input.SubscribeSetSendDoneFlag(
            [this](const bool& done)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_SendDoneSet.push_back(done);
            });
        m_Input.SubscribeTimestamp(
            [this](unsigned long pts, unsigned int word)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Stamps.emplace_back(pts, word);
            });
        m_Input.SubscribeFragment(
            [this](const Cmf::Fragment& fragment)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Frames.emplace_back(fragment.GetData(), fragment.GetData() + fragment.GetSize());
                m_Pts.push_back(fragment.GetPts().GetBase());
            });
        m_Input.Start();
    }
    void TearDown() override { m_Input.Stop(); }

    // The slots of frames as the model cuts them, words counting from `word`.
    std::vector<Slot_t> Cut(const std::vector<Bytes_t>& frames, uint32_t word = 0)
    {
        std::vector<Slot_t> slots;
        for (const Bytes_t& frame : frames)
        {
            for (const Slot_t& slot : m_Ring->CutFrame(frame.data(), frame.size(), word++))
            {
                slots.push_back(slot);
            }
        }
        return slots;
    }

    // Puts slots in from `first` and lets the reader run until it has released them all and
    // delivered `frames` frames in all.
    ::testing::AssertionResult Feed(uint32_t first, const std::vector<Slot_t>& slots, size_t frames)
    {
        const uint64_t released = m_Ring->Released();
        if (!m_Ring->PutSlots(first, slots))
        {
            return ::testing::AssertionFailure() << "the ring is not enabled";
        }
        if (!Eventually(
                [&]
                {
                    XP::CClock::Advance(1);
                    return m_Ring->Released() == released + slots.size() && FrameCount() == frames;
                }))
        {
            return ::testing::AssertionFailure()
                   << m_Ring->Released() - released << " of " << slots.size() << " slots released, "
                   << FrameCount() << " frames of " << frames;
        }
        return ::testing::AssertionSuccess();
    }

    size_t FrameCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames.size();
    }
    std::vector<Bytes_t> Frames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames;
    }
    std::vector<std::pair<unsigned long, unsigned>> Stamps()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Stamps;
    }
    SimRegisterSpace& Fpga() { return m_Bench.Board().Fpga(); }

    ControllerTestBench m_Bench;
    SimRxAudioRing* m_Ring = nullptr;
    AudioFragmentInput m_Input{FpgaMemAdapter::Instance()};
    std::atomic<bool> m_SendDoneAnswer{true};
    std::mutex m_Mutex;  // guards the four below
    std::vector<bool> m_SendDoneSet;
    std::vector<std::pair<unsigned long, unsigned>> m_Stamps;
    std::vector<Bytes_t> m_Frames;
    std::vector<uint64_t> m_Pts;
};

// Read index 4090, write index 3: slots 4090 to 4095, then 0 to 2, in that order, each frame
// with the word of its slot and PTS n x 90000; send-done cleared with each.
TEST_F(AudioFragmentInputTest, SlotsAreReadAcrossTheEndOfTheRing)
{
    std::vector<Slot_t> slots;
    for (uint32_t n = 0; n < 9; ++n)
    {
        slots.push_back(Cut({AdtsFrame(200, static_cast<uint8_t>(n))}, (4090 + n) % 4096)[0]);
    }
    ASSERT_TRUE(Feed(4090, slots, 9));
    EXPECT_EQ(Fpga().Peek(SimRxAudioRing::REG_READ_INDEX), 3u);
    const std::vector<std::pair<unsigned long, unsigned>> stamps = Stamps();
    ASSERT_EQ(stamps.size(), 9u);
    for (uint32_t n = 0; n < 9; ++n)
    {
        EXPECT_EQ(stamps[n], (std::pair<unsigned long, unsigned>{n * 90000UL, (4090 + n) % 4096})) << n;
        EXPECT_EQ(Frames()[n], AdtsFrame(200, static_cast<uint8_t>(n))) << n;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    EXPECT_EQ(m_SendDoneSet, std::vector<bool>(9, false));
}

// Ten waiting slots are read; eleven are thrown away unread.
TEST_F(AudioFragmentInputTest, MoreThanTenWaitingSlotsEmptyTheRing)
{
    ASSERT_TRUE(Feed(0, Cut(std::vector<Bytes_t>(10, AdtsFrame(100))), 10));
    EXPECT_EQ(FrameCount(), 10u);
    LogCapture log("qvl.AudioFragmentInput");
    // The slots arrive between the reader's look at the water line and its look at the indices,
    // or before: a full FIFO keeps it from reading any of them in the first case, and the next
    // look at the water line finds them.
    Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 7168);
    ASSERT_TRUE(Feed(10, Cut(std::vector<Bytes_t>(11, AdtsFrame(100))), 10));
    Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 0);
    EXPECT_TRUE(log.Contains("clear ring buffer when it accumulates more than 10 au slices 512B"));
    EXPECT_EQ(Fpga().Peek(SimRxAudioRing::REG_WATER_LINE), 0u);
}

// Counters 62, 63, 0, 1 follow one another; 62, 0 logs one error with both counters.
TEST_F(AudioFragmentInputTest, AContinuityGapIsLoggedAndTheSlotUsed)
{
    ASSERT_TRUE(Feed(0, {MakeSlot(61, 0, 0)}, 1));
    {
        LogCapture log("qvl.AudioFragmentInput");
        ASSERT_TRUE(
            Feed(1, {MakeSlot(62, 0, 0), MakeSlot(63, 0, 0), MakeSlot(0, 0, 0), MakeSlot(1, 0, 0)}, 5));
        EXPECT_EQ(log.Count("aac sliced cc err"), 0u);
    }
    ASSERT_TRUE(Feed(5, {MakeSlot(61, 0, 0)}, 6));
    LogCapture log("qvl.AudioFragmentInput");
    ASSERT_TRUE(Feed(6, {MakeSlot(62, 0, 0), MakeSlot(0, 0, 0)}, 8));
    EXPECT_EQ(log.Count("aac sliced cc err"), 1u);
    EXPECT_TRUE(log.Contains("aac sliced cc err: cur_slice_cc=0, last_slice_cc=62"));
    EXPECT_EQ(FrameCount(), 8u);
}

// Frames from their fragments, cut to their ADTS length: one of three slots, one alone, one of
// 2100 bytes (a length field above 2047), and one whose header claims more than its slots
// brought (cut to what was collected).
TEST_F(AudioFragmentInputTest, FragmentsJoinIntoFramesOfTheirAdtsLength)
{
    const Bytes_t three = AdtsFrame(1200, 3);
    const Bytes_t alone = AdtsFrame(300, 4);
    const Bytes_t large = AdtsFrame(2100, 5);
    ASSERT_TRUE(Feed(0, Cut({three, alone}), 2));
    ASSERT_TRUE(Feed(4, Cut({large}), 3));
    Bytes_t claims = AdtsFrame(1500, 6);
    const std::vector<Slot_t> twoSlots = Cut({Bytes_t(claims.begin(), claims.begin() + 900)});
    ASSERT_EQ(twoSlots.size(), 2u);
    ASSERT_TRUE(Feed(9, twoSlots, 4));

    const std::vector<Bytes_t> frames = Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], three);
    EXPECT_EQ(frames[1], alone);
    EXPECT_EQ(frames[2], large);
    ASSERT_EQ(frames[3].size(), 2 * 496u) << "cut to the collected bytes";
    EXPECT_TRUE(std::equal(frames[3].begin(), frames[3].begin() + 900, claims.begin()));
}

// A frame that does not begin with FF F1 gives an empty fragment, delivered and counted all the
// same (it still clears send-done).
TEST_F(AudioFragmentInputTest, AFrameWithoutAdtsHeaderIsDeliveredEmpty)
{
    Bytes_t noHeader = AdtsFrame(100);
    noHeader[1] = 0xF9;
    ASSERT_TRUE(Feed(0, Cut({noHeader, AdtsFrame(100)}), 2));
    const std::vector<Bytes_t> frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].empty());
    EXPECT_EQ(frames[1].size(), 100u);
    std::lock_guard<std::mutex> lock(m_Mutex);
    EXPECT_EQ(m_SendDoneSet, std::vector<bool>(2, false));
    EXPECT_EQ(m_Pts, (std::vector<uint64_t>{0, 90000}));
}

// Without send-done no slot is read for 149 polls of 1 ms; the 150th sets the flag itself and
// reading goes on. A full playback FIFO holds the slots back.
TEST_F(AudioFragmentInputTest, ReadingWaitsForThePlayback)
{
    // The flag as the playback keeps it: what the setters set.
    m_Input.SubscribeSetSendDoneFlag([this](const bool& done) { m_SendDoneAnswer = done; });
    m_SendDoneAnswer = false;
    ASSERT_TRUE(m_Ring->PutSlots(0, Cut({AdtsFrame(100)})));
    LogCapture log("qvl.AudioFragmentInput");
    for (int ms = 0; ms < 149; ++ms)
    {
        XP::CClock::Advance(1);
    }
    // Each poll sleeps 1 ms of the clock: at most 149 polls so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_Ring->Released(), 0u);
    EXPECT_FALSE(log.Contains("aac received timeout"));
    ASSERT_TRUE(Eventually(
        [&]
        {
            XP::CClock::Advance(1);
            return m_Ring->Released() == 1;
        }));
    EXPECT_TRUE(log.Contains("aac received timeout=150ms"));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ASSERT_FALSE(m_SendDoneSet.empty());
        EXPECT_TRUE(m_SendDoneSet.front()) << "the reader set the flag itself";
    }

    m_SendDoneAnswer = true;
    Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 7168);
    ASSERT_TRUE(m_Ring->PutSlots(1, Cut({AdtsFrame(100)})));
    for (int ms = 0; ms < 100; ++ms)
    {
        XP::CClock::Advance(1);
    }
    EXPECT_EQ(m_Ring->Released(), 1u) << "the FIFO is full";
    Fpga().Poke(AudioFragmentInput::REG_FIFO_LEVEL, 7167);
    ASSERT_TRUE(Eventually(
        [&]
        {
            XP::CClock::Advance(1);
            return m_Ring->Released() == 2;
        }));
}

// Indices beyond the ring are not followed (one line for the run); valid ones are again.
TEST_F(AudioFragmentInputTest, IndicesBeyondTheRingAreSkipped)
{
    LogCapture log("qvl.AudioFragmentInput");
    Fpga().Poke(SimRxAudioRing::REG_READ_INDEX, 0);
    Fpga().Poke(SimRxAudioRing::REG_WRITE_INDEX, 5000);
    for (int ms = 0; ms < 50; ++ms)
    {
        XP::CClock::Advance(1);
    }
    ASSERT_TRUE(Eventually([&] { return log.Contains("beyond the 4096 slots"); }));
    EXPECT_EQ(log.Count("beyond the 4096 slots"), 1u);
    EXPECT_EQ(FrameCount(), 0u);
    ASSERT_TRUE(Feed(0, Cut({AdtsFrame(100)}), 1));
}

// A frame that never ends keeps at most 255 fragments: older ones go with one error line.
TEST_F(AudioFragmentInputTest, AFrameThatNeverEndsIsDropped)
{
    LogCapture log("qvl.AudioFragmentInput");
    uint32_t at = 0;
    for (int batch = 0; batch < 26; ++batch)
    {
        std::vector<Slot_t> middles;
        for (int n = 0; n < 10; ++n)
        {
            middles.push_back(Cut({AdtsFrame(1200)})[1]);
        }
        ASSERT_TRUE(Feed(at, middles, 0));
        at += 10;
    }
    EXPECT_EQ(log.Count("fragments without the end of their frame dropped"), 1u);
    EXPECT_EQ(FrameCount(), 0u);
    ASSERT_TRUE(Feed(at, Cut({AdtsFrame(300)}), 1));
    EXPECT_EQ(Frames()[0].size(), 0u) << "the stale fragments open the frame, and they hold no header";
}

// Stop on a running reader gets the acknowledgement at once (the clock stands still), and no
// slot is read afterwards; Start and Stop twice only warn.
TEST_F(AudioFragmentInputTest, StopIsAcknowledgedAndEndsTheReading)
{
    LogCapture log("qvl.AudioFragmentInput");
    m_Input.Start();
    EXPECT_TRUE(log.Contains("It has started"));
    ASSERT_TRUE(Feed(0, Cut({AdtsFrame(100)}), 1));

    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            m_Input.Stop();
            stopped = true;
        });
    const bool acknowledged = Eventually([&] { return stopped.load(); }, std::chrono::milliseconds(5000));
    if (!acknowledged)
    {
        XP::CClock::Advance(AudioFragmentInput::MAX_DRAIN_WAIT_MS);
    }
    stopper.join();
    EXPECT_TRUE(acknowledged);
    EXPECT_FALSE(log.Contains("no drain acknowledgement"));

    ASSERT_TRUE(m_Ring->PutSlots(1, Cut({AdtsFrame(100)})));
    for (int ms = 0; ms < 50; ++ms)
    {
        XP::CClock::Advance(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FrameCount(), 1u);
    m_Input.Stop();
    EXPECT_TRUE(log.Contains("It has stoped"));
    m_Input.Start();
}

// Start resets the ring in the order the FPGA needs and writes the ADTS parameters.
TEST(AudioFragmentInputRegisterTest, StartResetsTheRingAndWritesTheAdtsParameters)
{
    AudioRingTestBoard board;
    LockedMemAdapter regs;
    AudioFragmentInput input(regs);
    input.Start();
    input.Stop();
    const std::vector<std::pair<unsigned, unsigned>> expected = {
        {0x99230, 0},   {0x99240, 0}, {0x99124, 8}, {0x99120, 0x79D00000}, {0x99238, 4096},
        {0x99234, 512}, {0x99230, 1}, {0x91E90, 0}, {0x91E94, 0},          {0x91E98, 1},
        {0x91E9C, 0},   {0x91EA0, 3}, {0x91EA4, 2}};
    EXPECT_EQ(regs.Writes(), expected);
}

}  // namespace
