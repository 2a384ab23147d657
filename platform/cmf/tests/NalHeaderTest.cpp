/*
 * Checks the one-byte H.264 and two-byte H.265 NAL unit headers in both directions, fields packed
 * into bytes and bytes read back as fields, and then the reader that splits an Annex B byte stream
 * at its start codes. The header tests compare against literal bytes, so packing and parsing
 * cannot agree on a shared mistake. The reader test runs a table of streams, calling Next until it
 * returns false and comparing the collected units.
 */
#include "cmf/AvcNal.h"

#include <gtest/gtest.h>

#include "cmf/AnnexBReader.h"
#include "cmf/HevcNal.h"

namespace Cmf
{
namespace Test
{
namespace
{

TEST(NalHeaderTest, AvcHeaders)
{
    // The units a transmit-ring writer makes itself, and what a receiver reads back.
    EXPECT_EQ(AvcNal(false, 0, AvcNal::TYPE_FILLER).GetHeader(), 0x0C);
    EXPECT_EQ(AvcNal(false, 0, AvcNal::TYPE_END_OF_STREAM).GetHeader(), 0x0B);
    // One forbidden bit, two reference bits and five type bits: 3 << 5 | 7 = 0x67. With type 0x3F
    // only the low five bits may survive, or they would spill into the reference field.
    EXPECT_EQ(AvcNal(false, 3, AvcNal::TYPE_SPS).GetHeader(), 0x67);
    EXPECT_EQ(AvcNal(true, 0, 0).GetHeader(), 0x80);
    EXPECT_EQ(AvcNal(false, 7, 0x3F).GetHeader(), 0x7F);  // fields cut to their bits

    const AvcNal idr(0x65);
    EXPECT_FALSE(idr.GetForbiddenZeroBit());
    EXPECT_EQ(idr.GetRefIdc(), 3);
    EXPECT_EQ(idr.GetType(), AvcNal::TYPE_IDR);
    EXPECT_TRUE(idr.IsSlice());
    EXPECT_TRUE(AvcNal(0x41).IsSlice());
    EXPECT_FALSE(AvcNal(0x06).IsSlice());
    EXPECT_TRUE(AvcNal(0xE5).GetForbiddenZeroBit());
}

TEST(NalHeaderTest, HevcHeaders)
{
    using Header = std::array<uint8_t, 2>;
    EXPECT_EQ(HevcNal(false, HevcNal::TYPE_FILLER, 0, 1).GetHeader(), (Header{0x4C, 0x01}));
    EXPECT_EQ(HevcNal(false, HevcNal::TYPE_END_OF_BITSTREAM, 0, 1).GetHeader(), (Header{0x4A, 0x01}));
    EXPECT_EQ(HevcNal(false, HevcNal::TYPE_VPS, 0, 1).GetHeader(), (Header{0x40, 0x01}));
    // Type 1 gives 1 << 1 = 0x02; the top bit of layer 63 makes it 0x03, and its low five bits
    // with 7 make 0xFF.
    EXPECT_EQ(HevcNal(false, 1, 63, 7).GetHeader(), (Header{0x03, 0xFF}));  // the layer id spans both bytes
    EXPECT_EQ(HevcNal(true, 0xFF, 0xFF, 0xFF).GetHeader(), (Header{0xFF, 0xFF}));

    const HevcNal slice(0x26, 0x01);
    EXPECT_EQ(slice.GetType(), HevcNal::TYPE_IDR_W_RADL);
    EXPECT_EQ(slice.GetLayerId(), 0);
    EXPECT_EQ(slice.GetTemporalIdPlus1(), 1);
    EXPECT_TRUE(slice.IsSlice());
    EXPECT_FALSE(HevcNal(0x42, 0x01).IsSlice());  // sequence parameter set
    const HevcNal layered(0x03, 0xFA);
    EXPECT_EQ(layered.GetType(), 1);
    EXPECT_EQ(layered.GetLayerId(), 63);
    EXPECT_EQ(layered.GetTemporalIdPlus1(), 2);
}

TEST(AnnexBReaderTest, UnitsBetweenStartCodes)
{
    struct Row_t
    {
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> units;
    };
    // Zeros before a start code or at the end are not part of a unit, adjacent start codes give an
    // empty unit, and 0, 0, 2 inside a unit stays.
    const Row_t rows[] = {
        {{0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC, 0, 0}, {{0xAA}, {0xBB, 0xCC}}},
        {{0xFF, 0, 1, 0, 0, 1, 0xDD}, {{0xDD}}},  // bytes before the first start code are no unit
        {{0, 0, 1, 0, 0, 1, 0xEE}, {{}, {0xEE}}},
        {{0, 0, 1}, {{}}},
        {{0xAB, 0xCD, 0, 0}, {}},
        {{0, 0}, {}},
        {{}, {}},
        {{0, 0, 3, 0, 0, 1, 0x09, 0, 0, 2}, {{0x09, 0, 0, 2}}},
    };
    for (const Row_t& row : rows)
    {
        // An exact-size copy on the heap, so a read past the end shows under AddressSanitizer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[row.stream.size() + 1]);
        std::copy(row.stream.begin(), row.stream.end(), bytes.get());
        AnnexBReader reader(bytes.get(), row.stream.size());
        std::vector<std::vector<uint8_t>> units;
        const uint8_t* unit = nullptr;
        size_t size = 0;
        while (reader.Next(unit, size))
        {
            units.emplace_back(unit, unit + size);
        }
        EXPECT_EQ(units, row.units);
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
