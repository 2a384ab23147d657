#include "cmf/RtpPcmPayload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Cmf
{
namespace Test
{
namespace
{

// Each width keeps the top bytes of a sample, big-endian, and reads back into the top bits;
// sox, reading the same bytes as raw signed big-endian audio, would hear the same values.
TEST(RtpPcmPayloadTest, SamplesKeepTheirTopBytesBigEndian)
{
    struct Case_t
    {
        unsigned bits;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> back;
    };
    const std::vector<int32_t> samples = {0x12345678, -1, INT32_MIN, 0x000000FF};
    const Case_t cases[] = {
        {24,
         {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0x12345600, -256, INT32_MIN, 0}},
        {16, {0x12, 0x34, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, {0x12340000, -65536, INT32_MIN, 0}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.bits);
        std::vector<uint8_t> packet = {0xAA};  // appended to, the header kept
        ASSERT_TRUE(RtpPcmPayload::Append(packet, samples.data(), samples.size(), c.bits));
        ASSERT_EQ(packet.size(), 1 + c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 1, packet.end()), c.bytes);
        std::vector<int32_t> read = {7};
        ASSERT_TRUE(RtpPcmPayload::Read(packet.data() + 1, c.bytes.size(), c.bits, 2, read));
        std::vector<int32_t> expected = {7};
        expected.insert(expected.end(), c.back.begin(), c.back.end());
        EXPECT_EQ(read, expected);
    }
}

// A width the formats do not have, or a payload that is no whole frames, changes nothing.
TEST(RtpPcmPayloadTest, RefusesWhatIsNotWholeFramesOfAKnownWidth)
{
    const int32_t sample = 0x01020304;
    std::vector<uint8_t> packet = {1, 2, 3};
    EXPECT_FALSE(RtpPcmPayload::Append(packet, &sample, 1, 20));
    EXPECT_EQ(packet.size(), 3u);

    struct Case_t
    {
        size_t bytes;
        unsigned bits;
        unsigned channels;
    };
    const uint8_t payload[12] = {};
    for (const Case_t& c : {Case_t{12, 24, 0}, Case_t{12, 20, 2}, Case_t{9, 24, 2}, Case_t{6, 16, 4}})
    {
        std::vector<int32_t> samples = {5};
        EXPECT_FALSE(RtpPcmPayload::Read(payload, c.bytes, c.bits, c.channels, samples))
            << c.bytes << " bytes L" << c.bits << " x" << c.channels;
        EXPECT_EQ(samples, std::vector<int32_t>{5});
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
