// The transmit ring writer against the simulated FPGA window and the ring's DDR: pointer and
// padding rules at the ring's edges, the free-space test for data and for the units the writer
// makes itself, the end-of-stream units, and what happens before Start and after Stop.
#include "codec/VcuEncoderOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmf/Pcr.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "testing/LogCapture.h"
#include "xp/CSlice.h"

namespace
{
constexpr uint32_t RING_SIZE = VcuEncoderOutput::DDR_RBUF_SIZE;

uint8_t* RingMemory()
{
    return CodecFpgaBoard::Board().Memory(VcuEncoderOutput::DDR_RBUF_BASE, RING_SIZE);
}

uint32_t Reg(uint32_t offset)
{
    return CodecFpgaBoard::Fpga().Read32(offset);
}

void SetPointers(uint32_t rd, uint32_t wr)
{
    CodecFpgaBoard::Fpga().Poke(VcuEncoderOutput::REG_READ_POINTER, rd);
    CodecFpgaBoard::Fpga().Poke(VcuEncoderOutput::REG_WRITE_POINTER, wr);
}

// A fragment whose bytes are 1, 2, 3, ... (never 0, so padding shows), with or without a time.
Cmf::Fragment CountingFragment(size_t length, bool withPts, std::vector<uint8_t>& storage)
{
    storage.resize(length);
    for (size_t i = 0; i < length; ++i)
    {
        storage[i] = static_cast<uint8_t>(i % 255 + 1);
    }
    return Cmf::Fragment(XP::CSlice<unsigned char>::View(storage.data(), storage.size()),
                         withPts ? Cmf::Pcr(int64_t{27000}) : Cmf::Pcr(), false);
}

bool AllZero(uint32_t offset, size_t length)
{
    const uint8_t* ring = RingMemory();
    for (size_t i = 0; i < length; ++i)
    {
        if (ring[offset + i] != 0)
        {
            return false;
        }
    }
    return true;
}

class VcuEncoderOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::memset(RingMemory(), 0xAA, RING_SIZE);
        m_Output.ReceiveCodec(Vcu::CODEC_AVC);
        ASSERT_TRUE(m_Output.Start());
    }

    VcuEncoderOutput m_Output;
    std::vector<uint8_t> m_Bytes;
};

TEST_F(VcuEncoderOutputTest, StartProgramsTheRingInRegisterOrder)
{
    // Start runs again on a started ring; each register holds its last word.
    SetPointers(4096, 8192);
    ASSERT_TRUE(m_Output.Start());
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_BASE_LOW), 0x7D000000u);
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_BASE_HIGH), 8u);
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_SIZE), 0x1000000u);
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 0u);
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_ENABLE), 1u);
}

// Where a unit ends decides its padding: the worked example, the ring's end, and the 6 zero
// bytes that cross it.
struct PaddingCase_t
{
    const char* name;
    uint32_t wr;
    size_t length;
    bool withPts;
    uint32_t expectedWr;
};

TEST_F(VcuEncoderOutputTest, UnitsEndOnBlockBoundaries)
{
    const PaddingCase_t cases[] = {
        {"valid time ends the unit", 1000, 300, true, 1536},
        {"no time continues the unit", 1000, 300, false, 1300},
        {"already on a boundary after 6 zeros", 0, 506, true, 512},
        {"data ends at the ring end", RING_SIZE - 300, 300, true, 512},
        {"6 zeros fill the ring exactly", RING_SIZE - 306, 300, true, 0},
        {"6 zeros cross the ring end", RING_SIZE - 304, 300, true, 512},
        {"data wraps", RING_SIZE - 100, 300, false, 200},
    };
    for (const PaddingCase_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::memset(RingMemory(), 0xAA, RING_SIZE);
        // The read pointer far from the write pointer: plenty of room.
        SetPointers((c.wr + RING_SIZE / 2) & ~511u & (RING_SIZE - 1), c.wr);
        m_Output.ReceiveFragment(CountingFragment(c.length, c.withPts, m_Bytes));
        EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), c.expectedWr);

        // The data as given, on across the ring's end.
        std::vector<uint8_t> written(c.length);
        for (size_t i = 0; i < c.length; ++i)
        {
            written[i] = RingMemory()[(c.wr + i) % RING_SIZE];
        }
        EXPECT_EQ(written, m_Bytes);
        const uint32_t dataEnd = static_cast<uint32_t>((c.wr + c.length) % RING_SIZE);
        if (!c.withPts)
        {
            EXPECT_EQ(RingMemory()[dataEnd], 0xAA) << "nothing after a unit that goes on";
            continue;
        }
        // Zeros from the data's end to the new pointer, on across the ring's end; nothing after.
        const uint32_t end = c.expectedWr == 0 ? RING_SIZE : c.expectedWr;
        if (dataEnd + 6 > RING_SIZE)
        {
            EXPECT_TRUE(AllZero(dataEnd, RING_SIZE - dataEnd));
            EXPECT_TRUE(AllZero(0, end));
        }
        else
        {
            EXPECT_TRUE(AllZero(dataEnd, end - dataEnd));
        }
        EXPECT_EQ(RingMemory()[end % RING_SIZE], 0xAA) << "padding ran past the block";
    }
}

TEST_F(VcuEncoderOutputTest, EmptyRingHoldsAllButSevenBytes)
{
    // Empty ring (rd = wr): 16 MiB free; a fragment of free - 6 is dropped, free - 7 written.
    LogCapture log("qvl.vcuencout");
    SetPointers(2048, 2048);
    m_Output.ReceiveFragment(CountingFragment(RING_SIZE - 6, false, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 2048u);
    EXPECT_EQ(log.Count("dropping data to prevent the fifo from getting full"), 1u);
    EXPECT_EQ(log.Count("rd pos 2048, wr pos 2048, empty size 16777216, frag size 16777210"), 1u);

    m_Output.ReceiveFragment(CountingFragment(RING_SIZE - 7, false, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 2048u - 7);
    EXPECT_EQ(RingMemory()[2048 - 8], m_Bytes.back());
    EXPECT_EQ(RingMemory()[2048 - 7], 0xAA) << "the unread byte at the read pointer is kept";

    // rd > wr: free = rd - wr.
    SetPointers(4096, 1024);
    m_Output.ReceiveFragment(CountingFragment(4096 - 1024 - 6, false, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 1024u);
}

TEST_F(VcuEncoderOutputTest, FillerAndEndUnitsTakeTheFreeSpaceTest)
{
    // A nearly full ring: 512 bytes free. The filler unit (7 + 6 + padding) would overwrite
    // unread bytes beyond the read pointer; it is dropped like data.
    LogCapture log("qvl.vcuencout");
    SetPointers(1024, 512);
    std::memset(RingMemory() + 512, 0xAA, 1024);
    m_Output.ReceiveFragment(CountingFragment(512 - 10, false, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 1014u);
    m_Output.ReceiveFragment(Cmf::Fragment());
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 1014u);
    EXPECT_EQ(RingMemory()[1024], 0xAA) << "the unread block was overwritten";
    EXPECT_EQ(log.Count("dropping data"), 1u);

    // Stop still returns at once when its unit cannot be written.
    m_Output.Stop();
    EXPECT_EQ(RingMemory()[1024], 0xAA);
    EXPECT_EQ(log.Count("dropping data"), 2u);
    EXPECT_EQ(log.Count("not confirmed"), 0u);
}

TEST_F(VcuEncoderOutputTest, FillerAndEndOfStreamUnitsOfEachCodec)
{
    struct Case_t
    {
        Vcu::Codec_e codec;
        std::vector<uint8_t> filler;
        std::vector<uint8_t> end;
    };
    const Case_t cases[] = {
        {Vcu::CODEC_AVC, {0, 0, 1, 0x0C, 0xEE, 0xEE, 0x80}, {0, 0, 1, 0x0B}},
        {Vcu::CODEC_HEVC, {0, 0, 1, 0x4C, 0x01, 0xEE, 0x80}, {0, 0, 1, 0x4A, 0x01}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(Vcu::GetCodecName(c.codec));
        std::memset(RingMemory(), 0xAA, 4096);
        m_Output.ReceiveCodec(c.codec);
        ASSERT_TRUE(m_Output.Start());
        SetPointers(0, 0);
        m_Output.ReceiveFragment(Cmf::Fragment());
        EXPECT_EQ(std::vector<uint8_t>(RingMemory(), RingMemory() + c.filler.size()), c.filler);
        EXPECT_TRUE(AllZero(static_cast<uint32_t>(c.filler.size()), 512 - c.filler.size()));
        EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 512u);

        m_Output.Stop();
        EXPECT_EQ(std::vector<uint8_t>(RingMemory() + 512, RingMemory() + 512 + c.end.size()), c.end);
        EXPECT_TRUE(AllZero(512 + static_cast<uint32_t>(c.end.size()), 512 - c.end.size()));
        EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 1024u);
        EXPECT_EQ(RingMemory()[1024], 0xAA);
    }
}

TEST_F(VcuEncoderOutputTest, FragmentsOutsideStartAndStopAreIgnored)
{
    m_Output.Stop();
    const uint32_t afterStop = Reg(VcuEncoderOutput::REG_WRITE_POINTER);
    m_Output.ReceiveFragment(CountingFragment(100, true, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), afterStop);

    VcuEncoderOutput idle;
    SetPointers(0, 0);
    idle.ReceiveFragment(CountingFragment(100, true, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 0u);
}

TEST_F(VcuEncoderOutputTest, PointersAreMaskedToTheRing)
{
    // Stray high bits in the read-back pointers never make an offset outside the ring.
    CodecFpgaBoard::Fpga().Poke(VcuEncoderOutput::REG_READ_POINTER, 0xFF000000u | 8192);
    CodecFpgaBoard::Fpga().Poke(VcuEncoderOutput::REG_WRITE_POINTER, 0xFF000000u | 1000);
    m_Output.ReceiveFragment(CountingFragment(300, true, m_Bytes));
    EXPECT_EQ(Reg(VcuEncoderOutput::REG_WRITE_POINTER), 1536u);
    EXPECT_EQ(RingMemory()[1000], 1);
}
}  // namespace
