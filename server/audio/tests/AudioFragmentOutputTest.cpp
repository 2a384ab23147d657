#include "audio/AudioFragmentOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/tests/AudioRingTestBoard.h"
#include "testing/LogCapture.h"
#include "testing/system/LockedMemAdapter.h"

namespace
{

using Codec_e = Cmf::AudioCodecInfo_t::Codec_e;
using Stamp_t = AudioFragmentOutput::TimestampInfo_t;

constexpr uint32_t SLOT = AudioFragmentOutput::RBUF_BLK_SIZE;

Cmf::AudioAccessUnit Unit(uint32_t codec, size_t size, uint64_t ptsBase = 0, uint32_t rate = 48000)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return Cmf::AudioAccessUnit(Cmf::AccessUnit(XP::CSlice<unsigned char>(bytes.data(), size),
                                                Cmf::Pcr(ptsBase, 0), Cmf::Pcr(ptsBase, 0)),
                                Cmf::AudioCodecInfo_t{static_cast<Codec_e>(codec), rate, 2,
                                                      Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_NONE});
}

// One slot as the FPGA would read it.
struct Slot_t
{
    unsigned position;
    unsigned index;
    unsigned counter;
    uint32_t words[3];
    std::vector<unsigned char> payload;
};

class AudioFragmentOutputTest : public ::testing::Test
{
protected:
    const uint8_t* Ring()
    {
        return m_Board.Memory(AudioFragmentOutput::RBUF_DDR_BASE, AudioFragmentOutput::RBUF_DDR_SIZE);
    }

    Slot_t SlotAt(uint32_t offset, size_t payload)
    {
        const uint8_t* s = Ring() + offset;
        auto word = [s](size_t at)
        { return uint32_t{s[at]} << 24 | uint32_t{s[at + 1]} << 16 | uint32_t{s[at + 2]} << 8 | s[at + 3]; };
        EXPECT_EQ(s[0] & 0x3F, 0x20) << "marker bit and reserved bits at " << offset;
        EXPECT_EQ(s[3], 0) << offset;
        return Slot_t{static_cast<unsigned>(s[0] >> 6),
                      s[1],
                      s[2],
                      {word(4), word(8), word(12)},
                      std::vector<unsigned char>(s + 16, s + 16 + payload)};
    }

    uint32_t Offset() { return m_Regs.Read(AudioFragmentOutput::REG_WRITE_OFFSET); }

    AudioRingTestBoard m_Board;
    LockedMemAdapter m_Regs;
    AudioFragmentOutput m_Output{m_Regs};
};

// Start resets the ring in the order the FPGA needs (disabled while it is set up), and the first
// slot goes to offset 0.
TEST_F(AudioFragmentOutputTest, StartResetsTheRingAndWritingBeginsAtZero)
{
    m_Regs.Preset(AudioFragmentOutput::REG_WRITE_OFFSET, 0x1000);
    m_Output.Start();
    const std::vector<std::pair<unsigned, unsigned>> reset = {
        {0x99050, 0},        {0x99044, 8}, {0x99040, 0x79D00000}, {0x9904C, 512},
        {0x99054, 0x200000}, {0x99058, 0}, {0x99050, 1},
    };
    EXPECT_EQ(m_Regs.Writes(), reset);
    m_Output.ReceiveAccessUnit(Unit(2, 10));
    EXPECT_EQ(Offset(), 512u);
    EXPECT_EQ(SlotAt(0, 10).payload, std::vector<unsigned char>(Ring() + 16, Ring() + 26));
    EXPECT_EQ(SlotAt(0, 10).payload[1], 8);
}

// Packets cut into slots of 496 payload bytes: one whole slot up to 496 bytes, else first,
// middle and last fragments, the last header-only when the length is a multiple of 496. The
// counter rises by one per slot; every fragment of a unit carries the unit's words.
TEST_F(AudioFragmentOutputTest, PacketsAreCutIntoSlots)
{
    const struct
    {
        size_t size;
        std::vector<std::pair<unsigned, size_t>> slots;  // position code, payload bytes
    } cases[] = {
        {0, {{0, 0}}},
        {1, {{0, 1}}},
        {496, {{0, 496}}},
        {497, {{1, 496}, {3, 1}}},
        {992, {{1, 496}, {2, 496}, {3, 0}}},
        {1500, {{1, 496}, {2, 496}, {2, 496}, {3, 12}}},
    };
    m_Output.Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        m_Output.ReceiveTimestamp(90000, 0xA1A2A3A4, 0xB1, 0xC1);
        const uint32_t start = Offset();
        const Cmf::AudioAccessUnit unit = Unit(2, c.size);
        m_Output.ReceiveAccessUnit(unit);
        ASSERT_EQ(Offset(), start + c.slots.size() * SLOT);
        std::vector<unsigned char> joined;
        for (size_t i = 0; i < c.slots.size(); ++i)
        {
            const Slot_t slot = SlotAt(start + static_cast<uint32_t>(i * SLOT), c.slots[i].second);
            EXPECT_EQ(slot.position, c.slots[i].first) << i;
            EXPECT_EQ(slot.index, i);
            EXPECT_EQ(slot.counter, (Ring()[start + 2] + i) % 256);
            EXPECT_EQ(slot.words[0], 0xA1A2A3A4u);
            EXPECT_EQ(slot.words[1], 0xB1u);
            EXPECT_EQ(slot.words[2], 0xC1u);
            joined.insert(joined.end(), slot.payload.begin(), slot.payload.end());
        }
        EXPECT_EQ(joined, std::vector<unsigned char>(unit.GetData(), unit.GetData() + unit.GetSize()));
    }
}

// The slot counter is process-wide and 8 bits wide; the offset wraps after slot 4095, and an
// offset read back outside the ring is taken modulo the ring.
TEST_F(AudioFragmentOutputTest, CounterAndOffsetWrap)
{
    m_Output.Start();
    m_Output.ReceiveAccessUnit(Unit(2, 4));
    const unsigned first = SlotAt(0, 4).counter;
    for (uint32_t k = 1; k < 4096; ++k)
    {
        m_Output.ReceiveAccessUnit(Unit(2, 4));
    }
    EXPECT_EQ(Offset(), 0u);
    EXPECT_EQ(SlotAt(4095 * SLOT, 4).counter, (first + 4095) % 256);
    m_Output.ReceiveAccessUnit(Unit(2, 4));
    EXPECT_EQ(SlotAt(0, 4).counter, (first + 4096) % 256);
    EXPECT_EQ(Offset(), 512u);

    m_Regs.Preset(AudioFragmentOutput::REG_WRITE_OFFSET, 0x200000 + 3 * SLOT);
    m_Output.ReceiveAccessUnit(Unit(2, 4));
    EXPECT_EQ(Offset(), 4 * SLOT);
    EXPECT_EQ(SlotAt(3 * SLOT, 4).counter, (first + 4097) % 256);
}

// Raw AAC (codec 4) gets the 7-byte ADTS header: profile 0, the rate's index (3 for rates ADTS
// has none for), channel configuration 2, frame length = unit + 7, fullness 0x7FF.
TEST_F(AudioFragmentOutputTest, RawAacGetsAnAdtsHeader)
{
    const XP::CSlice<unsigned char> header = AudioFragmentOutput::BuildAdtsHeader(Unit(4, 300));
    const unsigned char expected[] = {0xFF, 0xF1, 0x0C, 0x80, 0x26, 0x7F, 0xFC};
    EXPECT_EQ(header, XP::CSlice<unsigned char>(expected, 7));

    const struct
    {
        unsigned rate;
        unsigned index;
    } rates[] = {{96000, 0},  {88200, 1},  {64000, 2}, {48000, 3}, {44100, 4},  {32000, 5},
                 {24000, 6},  {22050, 7},  {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11},
                 {192000, 3}, {176400, 3}, {0, 3},     {7350, 3}};
    for (const auto& r : rates)
    {
        EXPECT_EQ(AudioFragmentOutput::GetTranslateAdtsAudioSampleRate(r.rate), r.index) << r.rate;
        EXPECT_EQ(AudioFragmentOutput::BuildAdtsHeader(Unit(4, 1, 0, r.rate))[2], r.index << 2) << r.rate;
    }

    // The longest frame ADTS can carry: 13 bits of length.
    const XP::CSlice<unsigned char> big = AudioFragmentOutput::BuildAdtsHeader(Unit(4, 8184));
    const unsigned length = (big[3] & 3u) << 11 | big[4] << 3 | big[5] >> 5;
    EXPECT_EQ(length, 8191u);

    const XP::CSlice<unsigned char> packet = AudioFragmentOutput::ConstructAudioPacket(Unit(4, 300));
    ASSERT_EQ(packet.GetLength(), 307u);
    EXPECT_EQ(packet[7], 1);
}

// Codes 1 to 3 pass as they are; 0 and 5 to 12 give an empty packet with a warning and a
// header-only slot; above 12 the same without a message.
TEST_F(AudioFragmentOutputTest, CodecsWithoutAFramingGiveHeaderOnlySlots)
{
    m_Output.Start();
    for (uint32_t codec = 0; codec <= 14; ++codec)
    {
        SCOPED_TRACE(codec);
        LogCapture log("qvl.AudioFragmentOutput");
        const uint32_t start = Offset();
        m_Output.ReceiveAccessUnit(Unit(codec, 20));
        EXPECT_EQ(Offset(), start + SLOT);
        const size_t packet = AudioFragmentOutput::ConstructAudioPacket(Unit(codec, 20)).GetLength();
        const bool passed = codec >= 1 && codec <= 3;
        EXPECT_EQ(packet, passed ? 20u : codec == 4 ? 27u : 0u);
        const bool warned = codec == 0 || (codec >= 5 && codec <= 12);
        EXPECT_EQ(log.Count("The codec(" + std::to_string(codec) + ") is unsupported"), warned ? 2u : 0u);
    }
}

// A unit takes the record keyed by its PTS + 90000; without one the oldest serves and becomes
// the fallback that an empty queue returns, even after a new Start. At most 300 are queued.
TEST_F(AudioFragmentOutputTest, TimeStampRecordsAreMatchedByKey)
{
    m_Output.Start();
    EXPECT_EQ(m_Output.GetTimestampInfo(90000), Stamp_t{});
    for (unsigned n = 0; n < 3; ++n)
    {
        m_Output.ReceiveTimestamp(n * 90000, n + 1, n + 10, n + 100);
    }
    EXPECT_EQ(m_Output.GetTimestampInfo(90000), (Stamp_t{90000, 2, 11, 101}));
    EXPECT_EQ(m_Output.GetTimestampInfo(555), (Stamp_t{0, 1, 10, 100})) << "no match: the oldest";
    EXPECT_EQ(m_Output.GetTimestampInfo(180000), (Stamp_t{180000, 3, 12, 102}));
    EXPECT_EQ(m_Output.GetTimestampInfo(180000), (Stamp_t{0, 1, 10, 100})) << "empty: the fallback";
    m_Output.Start();
    EXPECT_EQ(m_Output.GetTimestampInfo(0), (Stamp_t{0, 1, 10, 100})) << "Start keeps the fallback";

    // Keys compare on the 33 bits of a unit's time stamp: the capture's count runs past them.
    const unsigned long late = Cmf::Pcr::BASE_WRAP + 90000;
    m_Output.ReceiveTimestamp(late - 90000, 7, 7, 7);
    m_Output.ReceiveTimestamp(late, 8, 8, 8);
    m_Output.ReceiveAccessUnit(Unit(2, 1, 0));  // PTS wrapped to 0: key 90000
    EXPECT_EQ(SlotAt(0, 1).words[0], 8u);

    m_Output.Start();
    for (unsigned n = 0; n < 301; ++n)
    {
        m_Output.ReceiveTimestamp(n * 90000, n, 0, 0);
    }
    EXPECT_EQ(m_Output.GetTimestampInfo(300 * 90000), (Stamp_t{0, 0, 0, 0})) << "the 301st was dropped";
    EXPECT_EQ(m_Output.GetTimestampInfo(299 * 90000), (Stamp_t{299 * 90000, 299, 0, 0}));
}

// Nothing is written while stopped.
TEST_F(AudioFragmentOutputTest, StoppedWriterWritesNothing)
{
    m_Output.ReceiveAccessUnit(Unit(2, 10));
    EXPECT_TRUE(m_Regs.Writes().empty());
    m_Output.Start();
    m_Output.Stop();
    m_Regs.ClearWrites();
    m_Output.ReceiveAccessUnit(Unit(2, 10));
    EXPECT_TRUE(m_Regs.Writes().empty());
}

// The dump holds the packets (ADTS included, no slot headers); empty packets are not dumped.
TEST_F(AudioFragmentOutputTest, DumpHoldsThePacketsByCodecFamily)
{
    const TestBoardRoot& root = m_Board.Root();
    m_Output.Start();
    m_Output.ReceiveAccessUnit(Unit(4, 10));
    EXPECT_FALSE(std::filesystem::exists(root.Host("/dev/shm/audio_record_output.aac")));
    root.Write(AudioFragmentOutput::DUMP_SWITCH, "");
    m_Output.ReceiveAccessUnit(Unit(4, 10));
    m_Output.ReceiveAccessUnit(Unit(4, 600));
    m_Output.ReceiveAccessUnit(Unit(7, 10));  // empty packet: nothing
    const XP::CSlice<unsigned char> a = AudioFragmentOutput::ConstructAudioPacket(Unit(4, 10));
    const XP::CSlice<unsigned char> b = AudioFragmentOutput::ConstructAudioPacket(Unit(4, 600));
    EXPECT_EQ(root.Read("/dev/shm/audio_record_output.aac"),
              std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));

    // Removing the file starts a new one; a link planted at the path is never followed.
    const std::string dump = root.Host("/dev/shm/audio_record_output.aac");
    std::filesystem::remove(dump);
    m_Output.ReceiveAccessUnit(Unit(2, 5));
    EXPECT_EQ(root.Read("/dev/shm/audio_record_output.aac").size(), 5u);
    std::filesystem::remove(dump);
    root.Write("/etc/precious", "keep");
    std::filesystem::create_symlink(root.Host("/etc/precious"), dump);
    m_Output.ReceiveAccessUnit(Unit(1, 5));
    EXPECT_EQ(root.Read("/etc/precious"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dump));
}

}  // namespace
