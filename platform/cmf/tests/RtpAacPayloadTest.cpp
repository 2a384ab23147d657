#include "cmf/RtpAacPayload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cmf/tests/Printers.h"

namespace Cmf
{
namespace Test
{
namespace
{

// A whole unit and a fragment: the 16-bit AU-headers-length (16 bits), the unit's size over a
// zero index, the bytes; read back, each points at its bytes with the whole unit's size.
TEST(RtpAacPayloadTest, UnitsAndFragmentsCarryTheWholeUnitsSize)
{
    struct Case_t
    {
        size_t bytes;     // in the packet
        size_t unitSize;  // of the unit
        std::vector<uint8_t> section;
    };
    const Case_t cases[] = {
        {3, 3, {0x00, 0x10, 0x00, 0x18}},
        {2, 1000, {0x00, 0x10, 0x1F, 0x40}},
        {8191, 8191, {0x00, 0x10, 0xFF, 0xF8}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.unitSize);
        std::vector<uint8_t> unit(c.bytes);
        for (size_t i = 0; i < unit.size(); ++i)
        {
            unit[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        std::vector<uint8_t> packet = {0xAA};  // appended to, the header kept
        ASSERT_TRUE(RtpAacPayload::Append(packet, unit.data(), unit.size(), c.unitSize));
        ASSERT_EQ(packet.size(), 1 + 4 + c.bytes);
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 1, packet.begin() + 5), c.section);
        std::vector<RtpAacPayload::Unit_t> units;
        ASSERT_TRUE(RtpAacPayload::Read(packet.data() + 1, packet.size() - 1, units));
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].unitSize, c.unitSize);
        EXPECT_EQ(std::vector<uint8_t>(units[0].data, units[0].data + units[0].bytes), unit);
    }
}

// Two units in one payload read as two; what is not whole headers and units is refused with
// nothing appended.
TEST(RtpAacPayloadTest, ReadsSeveralUnitsAndRefusesBrokenSections)
{
    const std::vector<uint8_t> two = {0x00, 0x20, 0x00, 0x10, 0x00, 0x08, 1, 2, 3};
    std::vector<RtpAacPayload::Unit_t> units;
    ASSERT_TRUE(RtpAacPayload::Read(two.data(), two.size(), units));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].bytes, 2u);
    EXPECT_EQ(units[1].bytes, 1u);
    EXPECT_EQ(units[1].data[0], 3);

    const std::vector<std::vector<uint8_t>> broken = {
        {},
        {0x00},
        {0x00, 0x00, 1},                          // no header
        {0x00, 0x0D, 0x00, 0x08, 1},              // 13 bits: no whole header
        {0x00, 0x10, 0x00, 0x09, 1},              // an index: interleaved
        {0x00, 0x10, 0x00, 0x00, 1},              // an empty unit
        {0x00, 0x10, 0x00, 0x08, 1, 2},           // a byte after the unit
        {0x00, 0x10, 0x00, 0x08},                 // no byte of the unit
        {0x00, 0x20, 0x00, 0x18, 0x00, 0x08, 1},  // the first of two overruns the payload
        {0x00, 0x20, 0x00, 0x10},                 // headers beyond the payload
    };
    for (const std::vector<uint8_t>& payload : broken)
    {
        SCOPED_TRACE(::testing::PrintToString(payload));
        units.assign(1, RtpAacPayload::Unit_t{});
        EXPECT_FALSE(RtpAacPayload::Read(payload.data(), payload.size(), units));
        EXPECT_EQ(units.size(), 1u);
    }
    std::vector<uint8_t> packet = {9};
    const uint8_t byte = 0;
    EXPECT_FALSE(RtpAacPayload::Append(packet, &byte, 1, 8192));
    EXPECT_FALSE(RtpAacPayload::Append(packet, &byte, 2, 1));
    EXPECT_EQ(packet, std::vector<uint8_t>{9});
}

// The ADTS header the unit's ring writer makes for 300 bytes of 48 kHz stereo (profile field 0)
// reads back as its stream, and the header rebuilt from that stream is the same bytes.
TEST(RtpAacPayloadTest, AdtsHeadersReadAndRebuildByteForByte)
{
    const uint8_t written[] = {0xFF, 0xF1, 0x0C, 0x80, 0x26, 0x7F, 0xFC};
    RtpAacPayload::Config_t config;
    size_t length = 0;
    ASSERT_TRUE(RtpAacPayload::ParseAdts(written, sizeof(written), config, length));
    EXPECT_EQ(config, (RtpAacPayload::Config_t{0, 3, 2}));
    EXPECT_EQ(length, 307u);
    uint8_t rebuilt[RtpAacPayload::ADTS_HEADER_SIZE] = {};
    RtpAacPayload::AdtsHeader(config, 300, rebuilt);
    EXPECT_EQ(std::vector<uint8_t>(rebuilt, rebuilt + 7), std::vector<uint8_t>(written, written + 7));

    // LC, 44.1 kHz, 6 channels (the channel field's top bit in byte 2), 2000 bytes.
    RtpAacPayload::AdtsHeader({1, 4, 6}, 2000, rebuilt);
    ASSERT_TRUE(RtpAacPayload::ParseAdts(rebuilt, sizeof(rebuilt), config, length));
    EXPECT_EQ(config, (RtpAacPayload::Config_t{1, 4, 6}));
    EXPECT_EQ(length, 2007u);
    EXPECT_EQ(RtpAacPayload::RateOfIndex(4), 44100u);
    EXPECT_EQ(RtpAacPayload::RateIndex(44100), 4);
    EXPECT_EQ(RtpAacPayload::RateIndex(44000), -1);
    EXPECT_EQ(RtpAacPayload::RateOfIndex(13), 0u);

    const uint8_t noSync[] = {0xFF, 0xE1, 0x0C, 0x80, 0x26, 0x7F, 0xFC};
    EXPECT_FALSE(RtpAacPayload::ParseAdts(noSync, sizeof(noSync), config, length));
    EXPECT_FALSE(RtpAacPayload::ParseAdts(written, 6, config, length));
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
