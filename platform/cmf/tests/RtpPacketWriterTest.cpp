#include "cmf/RtpPacketWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cmf/RtpNalDepacketiser.h"

namespace Cmf
{
namespace Test
{
namespace
{

// The header as a receiver reads it back, and the sequence running on from 0 across the wrap.
TEST(RtpPacketWriterTest, HeaderReadsBackAndSequenceWraps)
{
    RtpPacketWriter writer;
    std::vector<uint8_t> packet = {0xAA, 0xBB};  // replaced, not appended to
    writer.StartPacket(packet, 0xF0, 0x12345678, 0x01020304, true);
    EXPECT_EQ(packet, (std::vector<uint8_t>{0x80, 0xF0, 0, 0, 1, 2, 3, 4, 0x12, 0x34, 0x56, 0x78}))
        << "payload type 0xF0 keeps its low 7 bits beside the marker";
    packet.push_back(0x42);
    RtpNalDepacketiser::Packet_t parsed;
    ASSERT_TRUE(RtpNalDepacketiser::ParseRtp(packet.data(), packet.size(), parsed));
    EXPECT_TRUE(parsed.marker);
    EXPECT_EQ(parsed.payloadType, 0x70);
    EXPECT_EQ(parsed.timestamp, 0x01020304u);
    ASSERT_EQ(parsed.length, 1u);
    EXPECT_EQ(parsed.payload[0], 0x42);

    for (int i = 1; i < 0x10000; ++i)
    {
        writer.StartPacket(packet, 96, 0, 0, false);
    }
    EXPECT_EQ(packet[2] << 8 | packet[3], 0xFFFF);
    EXPECT_EQ(packet[1], 96) << "no marker";
    EXPECT_EQ(writer.GetNextSequence(), 0);
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
