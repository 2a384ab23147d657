// The compressed-audio models of a transmitter: the PCM capture path playing a file into the
// capture ring on the XP clock, and the transmit ring's reader joining slots into frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/SimInterruptLine.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimPcmCapture.h"
#include "sim/models/SimTxAudioRing.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

// One board carries both models, though each test drives only one, through control requests and
// its registers.
class SimAudioRingModelsTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        ASSERT_TRUE(StartBoard(nlohmann::json::array(
            {{{"name", "pcm"}, {"type", "pcmcapture"}}, {{"name", "ring"}, {"type", "txaudioring"}}})));
    }

    // The request is copied so that the "model" key can be added; it names the model by its name
    // in SetUp's description, "pcm" or "ring".
    nlohmann::json Control(const std::string& model, const nlohmann::json& request)
    {
        nlohmann::json r = request;
        r["model"] = model;
        return m_board->HandleControl(r);
    }

    // As a fixture member it also outlives the board, which TearDown destroys first.
    ManualClockScope m_Clock;  // made before the board, so the model's ticker runs on it
};

// Blocks fall due at the file's rate on the XP clock: each lands at the next ring position with
// the level, the time-stamp words and one interrupt; playing ends with the last whole block.
TEST_F(SimAudioRingModelsTest, CapturePlaysTheFileIntoTheRingAtItsRate)
{
    // Three blocks of 2048 words (8192 bytes each) and 100 words that fill no block, so they must
    // never count as one.
    std::vector<int32_t> words(3 * 2048 + 100);
    for (size_t i = 0; i < words.size(); ++i)
    {
        // Every word differs, so a block at the wrong place fails the comparison. Up to i = 714
        // the size_t subtraction wraps, and the cast gives the negative value back: i = 0 becomes
        // -5000.
        words[i] = static_cast<int32_t>(i * 7 - 5000);
    }
    m_tree->Write("/var/sim/tone.s32",
                  std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    SimInterruptLine& line = *m_board->Interrupt("/dev/uio4");
    const uint32_t pulses = line.Count();
    ASSERT_TRUE(Control("pcm", {{"op", "play"}, {"file", "/var/sim/tone.s32"}, {"rate", 48000}})["ok"]);

    // The ticker must already be waiting on the manual clock, or the advance could pass before its
    // deadline is set.
    ASSERT_TRUE(WaitersAtLeast(1));
    // A block is 1024 frames of two words, so 2400 frames make two blocks with 352 frames left
    // over.
    XP::CClock::Advance(50);  // 2400 frames due: two blocks
    ASSERT_TRUE(Eventually([&] { return Control("pcm", {{"op", "status"}})["blocks"] == 2; }));
    auto pcm = m_board->MapWindow("/dev/mem", SimPcmCapture::PCM_BASE, SimPcmCapture::PCM_SIZE);
    EXPECT_EQ(std::memcmp(pcm->Data(), words.data(), 2 * 8192), 0);
    EXPECT_EQ(m_board->Fpga().Peek(SimPcmCapture::REG_LEVEL), 2048u << 16);
    EXPECT_EQ(m_board->Fpga().Peek(SimPcmCapture::REG_TIMESTAMP_1), 1u);
    EXPECT_EQ(m_board->Fpga().Peek(SimPcmCapture::REG_TIMESTAMP_2), 2048u);
    EXPECT_EQ(m_board->Fpga().Peek(SimPcmCapture::REG_TIMESTAMP_3), 0u);
    EXPECT_EQ(line.Count(), pulses + 1) << "the line stays masked until a reader re-arms it";
    EXPECT_TRUE(line.Pending());

    // A second is 48000 frames, far beyond the file's 3122, so the third block plays and the tail
    // is left.
    XP::CClock::Advance(1000);
    ASSERT_TRUE(Eventually([&] { return Control("pcm", {{"op", "status"}})["playing"] == false; }));
    EXPECT_EQ(Control("pcm", {{"op", "status"}})["blocks"], 3);
    // The ring is offset in bytes and the file in words: both skip 16384 bytes.
    EXPECT_EQ(std::memcmp(pcm->Data() + 2 * 8192, words.data() + 2 * 2048, 8192), 0);
    EXPECT_FALSE(Control("pcm", {{"op", "play"}, {"file", "/var/sim/none"}})["ok"]);
    EXPECT_FALSE(Control("pcm", {{"op", "play"}, {"file", "/var/sim/tone.s32"}, {"channels", 3}})["ok"]);
}

// ADTS frames whole and in fragments come out joined; a stray middle fragment is a bad slot.
TEST_F(SimAudioRingModelsTest, RingReaderJoinsTheSlotsItIsHandedIntoFrames)
{
    SimRegisterSpace& fpga = m_board->Fpga();
    // The ring is described while disabled and enabled last. Its base, 8 and 0x79D00000, is the
    // 0x879D00000 mapped below.
    fpga.Write32(SimTxAudioRing::REG_ENABLE, 0);
    fpga.Write32(SimTxAudioRing::REG_BASE_HIGH, 8);
    fpga.Write32(SimTxAudioRing::REG_BASE_LOW, 0x79D00000);
    fpga.Write32(SimTxAudioRing::REG_SLOT_SIZE, 512);
    fpga.Write32(SimTxAudioRing::REG_SIZE, 0x200000);
    fpga.Write32(SimTxAudioRing::REG_WRITE_OFFSET, 0);
    fpga.Write32(SimTxAudioRing::REG_ENABLE, 1);
    ASSERT_TRUE(Control("ring", {{"op", "capture"}, {"file", "/var/sim/out.aac"}})["ok"]);

    auto frame = [](size_t length)
    {
        std::vector<uint8_t> f(length, 0x11);
        // The 13-bit ADTS length, header included, is spread over bytes 3 to 5: 1100 gives 0x80,
        // 0x89, 0x9F. The odd last byte shows a frame cut short.
        f[0] = 0xFF, f[1] = 0xF1, f[2] = 0x0C;
        f[3] = static_cast<uint8_t>(0x80 | length >> 11), f[4] = static_cast<uint8_t>(length >> 3);
        f[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F), f[6] = 0xFC;
        f[length - 1] = 0x99;
        return f;
    };
    const std::vector<uint8_t> small = frame(300);
    const std::vector<uint8_t> large = frame(1100);
    auto ring = m_board->MapWindow("/dev/mem", 0x879D00000ULL, 0x200000);
    // The top two bits of byte 0 give the position: 0 whole, 1 first, 2 middle, 3 last. The
    // 16-byte header leaves 496 bytes for data.
    auto slot = [&](uint32_t index, unsigned position, const uint8_t* bytes, size_t size)
    {
        uint8_t* s = ring->Data() + index * 512;
        s[0] = static_cast<uint8_t>(position << 6 | 0x20);
        s[2] = static_cast<uint8_t>(index + 1);
        s[4] = 0xAB;
        std::memcpy(s + 16, bytes, size);
    };
    slot(0, 0, small.data(), small.size());
    // 1100 bytes split as 496 + 496 + 108.
    slot(1, 1, large.data(), 496);
    slot(2, 2, large.data() + 496, 496);
    slot(3, 3, large.data() + 992, 108);
    slot(4, 2, large.data(), 496);
    // The offset is in bytes and hands over all five slots, so they must be filled first. The
    // status is read without waiting, so the write itself must run the reader.
    fpga.Write32(SimTxAudioRing::REG_WRITE_OFFSET, 5 * 512);

    const nlohmann::json status = Control("ring", {{"op", "status"}});
    EXPECT_EQ(status["slots"], 5);
    EXPECT_EQ(status["frames"], 2);
    EXPECT_EQ(status["bad_slots"], 1);
    EXPECT_EQ(status["counter"], 5);
    EXPECT_EQ(status["words"][0], 0xAB000000u);
    std::vector<uint8_t> both = small;
    both.insert(both.end(), large.begin(), large.end());
    // The small frame fills 300 of its slot's 496 bytes; the padding must not reach the file, nor
    // may the stray slot.
    EXPECT_EQ(m_tree->Read("/var/sim/out.aac"), std::string(both.begin(), both.end()));

    size_t bad = 0;
    // The same bytes joined directly, without registers, must give the same frames and bad count.
    EXPECT_EQ(SimTxAudioRing::JoinSlots(ring->Data(), 5, bad), both);
    EXPECT_EQ(bad, 1u);
}

}  // namespace
