/*
 * Checks the helpers the bridge chip drivers share: the HDR and audio info frame checksums, the
 * hex dump of a byte array and the general CRC routine. Each test builds its input by hand and
 * compares the result with a constant or with the rule a checksum must satisfy. No chip, bus or
 * clock is involved, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/LtCommon.h"
#include "drivers/LtFlashCore.h"

namespace
{

TEST(LtCommonTest, HdrChecksumIgnoresItsOwnByteAndComparesAllBytes)
{
    LtCommon::HdrMetaData_t record{};
    record.type = 0x87;
    record.version = 0x01;
    record.length = 0x1A;
    record.eotf = 2;
    record.maxCll = 0x1000;  // bytes 26, 27: 0x00, 0x10
    uint8_t* bytes = record.Bytes();
    bytes[29] = 0xC1;  // sum without byte 3: 0x87 + 0x01 + 0x1A + 0x02 + 0x10 + 0xC1 = 0x175
    bytes[28] = 0x80;  // + 0x80 = 0x1F5
    // The checksum brings the low byte of the sum to zero: 0x1F5 keeps 0xF5, and 0x100 - 0xF5 =
    // 0x0B.
    EXPECT_EQ(LtCommon::CalculateHdrDataCheckSum(record), 0x0B);
    record.checksum = 0x55;
    EXPECT_EQ(LtCommon::CalculateHdrDataCheckSum(record), 0x0B);
    EXPECT_EQ(bytes[26], 0x00);
    EXPECT_EQ(bytes[27], 0x10);

    LtCommon::HdrMetaData_t other = record;
    EXPECT_TRUE(other == record);
    // Unlike the calculation, the comparison does look at byte 3: the two records now differ in
    // their checksum alone.
    other.checksum = 0x0B;
    EXPECT_TRUE(other != record);
}

TEST(LtCommonTest, AudioInfoFrameChecksumMakesTheSumZero)
{
    LtCommon::AudioInfoFrame_u frame{};
    // 0x99 is a stale checksum that must not count. The other bytes add up to 0xC1, so the right
    // result is 0x3F.
    const uint8_t image[14] = {0x84, 0x01, 0x0A, 0x99, 0x01, 0x0F, 0x00, 0x13, 0x08, 0, 0, 0, 0, 0x07};
    memcpy(frame.bytes, image, sizeof image);
    const uint8_t checksum = LtCommon::CalculateAudioInfoFrameCheckSum(frame);
    frame.fields.checksum = checksum;
    unsigned sum = 0;
    for (uint8_t byte : frame.bytes)
        sum += byte;
    EXPECT_EQ(sum % 256, 0u);

    LtCommon::AudioInfoFrame_u other = frame;
    EXPECT_TRUE(other == frame);
    other.bytes[13] ^= 1;
    EXPECT_TRUE(other != frame);
}

TEST(LtCommonTest, FormatArrayToString)
{
    unsigned char bytes[] = {0x87, 0x01, 0x1A, 0x05};
    EXPECT_EQ(LtCommon::FormatArrayToString(bytes, 3), "87 01 1A");
    EXPECT_EQ(LtCommon::FormatArrayToString(bytes + 3, 1), "05");
    EXPECT_EQ(LtCommon::FormatArrayToString(bytes, 0), "");
}

// Check values of the CRC catalogue ("123456789"), so every parameter of the general
// routine is exercised, and the programmers' own CRC-8.
TEST(LtCrcTest, CatalogueCheckValues)
{
    // Widths 3 and 5 are narrower than an input byte and 32 leaves no spare bit in a 32-bit word,
    // which are the edges for the routine's shifts.
    const struct
    {
        const char* name;
        const char* text;
        unsigned width, poly, init, xorout;
        bool refin, refout;
        unsigned check;
    } cases[] = {
        {"programmers' CRC-8", "abc", 8, 0x31, 0, 0, false, false, 0xA9},
        {"CRC-8/MAXIM-DOW", "123456789", 8, 0x31, 0, 0, true, true, 0xA1},
        {"CRC-8/SMBUS", "123456789", 8, 0x07, 0, 0, false, false, 0xF4},
        {"CRC-3/ROHC", "123456789", 3, 0x3, 0x7, 0, true, true, 0x6},
        {"CRC-5/USB", "123456789", 5, 0x05, 0x1F, 0x1F, true, true, 0x19},
        {"CRC-16/IBM-3740", "123456789", 16, 0x1021, 0xFFFF, 0, false, false, 0x29B1},
        {"CRC-32/ISO-HDLC", "123456789", 32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, true, true, 0xCBF43926},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(lt_crc_calc(reinterpret_cast<const unsigned char*>(c.text), strlen(c.text), c.width, c.poly,
                              c.init, c.xorout, c.refin, c.refout),
                  c.check)
            << c.name;
    }
}

}  // namespace
