/*
 * Checks how RTP packets become H.264 and HEVC NAL units. Rtp() wraps a payload in a header,
 * ParseRtp() takes the packet apart again, and Push() hands each finished unit to a callback that
 * collects it for comparison. A depacketiser keeps a fragmented unit between Push() calls, so
 * packet order matters within a case and Reset() has something to discard. Header parsing is also
 * tested alone, with optional header parts present and with packets it must refuse.
 */
#include "cmf/RtpNalDepacketiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace Cmf
{
namespace Test
{
namespace
{

using Bytes_t = std::vector<uint8_t>;

// A packet with a plain 12-byte header: payload type 96, sequence 0x1234, time stamp 0x01020304.
Bytes_t Rtp(const Bytes_t& payload, bool marker)
{
    // The marker is the top bit of the second byte, above the payload type: 96 with the marker
    // gives 0xE0. Every packet carries the same sequence number, so the fragment cases pass only
    // while Push() does not demand rising ones.
    const uint8_t header[] = {
        0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 9};
    // Filled in place: GCC 12 at -O2 takes an insert at the end of a twelve-byte vector for a
    // write past it (-Warray-bounds, a false positive).
    Bytes_t packet(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), packet.begin());
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof header);
    return packet;
}

// One callback call as recorded. The defaulted comparison lets EXPECT_EQ compare whole vectors, so
// the order of the units is checked too.
struct Unit_t
{
    Bytes_t nal;
    bool endsAccessUnit;
    bool operator==(const Unit_t& other) const = default;
};

void PrintTo(const Unit_t& unit, std::ostream* os)
{
    *os << ::testing::PrintToString(unit.nal) << (unit.endsAccessUnit ? " (end)" : "");
}

struct Case_t
{
    std::string name;
    bool hevc;
    std::vector<std::pair<Bytes_t, bool>> packets;  // payload, marker
    std::vector<Unit_t> units;
    // Counts every fragment pushed, also those dropped for want of a start; single and aggregated
    // units add nothing.
    uint64_t fragmentPackets;
};

TEST(RtpNalDepacketiserTest, PayloadForms)
{
    // In "avc FU-A", 0x7C gives the top three bits 0x60 and 0x85 is a start bit with type 5, hence
    // the unit's first byte 0x65; 0x45 carries the end bit. Without a start the fragments are
    // dropped until 0xC1, start and end in one, yields 0x61. In "hevc FU", 0x93 is a start with
    // type 19, and 19 << 1 is 0x26. The short aggregate announces 9 bytes with one left, so only
    // its first unit comes out, without the end flag although the marker is set.
    const std::vector<Case_t> cases = {
        {"avc single", false, {{{0x65, 1, 2}, true}}, {{{0x65, 1, 2}, true}}, 0},
        {"avc STAP-A",
         false,
         {{{0x18, 0, 2, 0x67, 7, 0, 1, 0x68}, true}},
         {{{0x67, 7}, false}, {{0x68}, true}},
         0},
        // FU indicator keeps F and NRI, the FU header gives the type.
        {"avc FU-A",
         false,
         {{{0x7C, 0x85, 1}, false}, {{0x7C, 0x05, 2}, false}, {{0x7C, 0x45, 3}, true}},
         {{{0x65, 1, 2, 3}, true}},
         3},
        {"avc FU-A without its start",
         false,
         {{{0x7C, 0x05, 2}, false}, {{0x7C, 0x45, 3}, false}, {{0x7C, 0xC1, 9}, true}},
         {{{0x61, 9}, true}},
         3},
        {"hevc single", true, {{{0x26, 0x01, 5}, false}}, {{{0x26, 0x01, 5}, false}}, 0},
        {"hevc AP",
         true,
         {{{0x60, 0x01, 0, 3, 0x40, 0x01, 7, 0, 2, 0x42, 0x01}, true}},
         {{{0x40, 0x01, 7}, false}, {{0x42, 0x01}, true}},
         0},
        {"hevc AP with a short unit",
         true,
         {{{0x60, 0x01, 0, 2, 0x40, 0x01, 0, 9, 0x42}, true}},
         {{{0x40, 0x01}, false}},
         0},
        // The payload header's type becomes the FU header's (19, IDR_W_RADL), layer and TID kept.
        {"hevc FU",
         true,
         {{{0x62, 0x01, 0x93, 1}, false}, {{0x62, 0x01, 0x53, 2}, true}},
         {{{0x26, 0x01, 1, 2}, true}},
         2},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that neither a half-built unit nor the fragment count
        // carries over.
        RtpNalDepacketiser depacketiser;
        std::vector<Unit_t> units;
        for (const auto& [payload, marker] : c.packets)
        {
            const Bytes_t bytes = Rtp(payload, marker);
            RtpNalDepacketiser::Packet_t packet;
            ASSERT_TRUE(RtpNalDepacketiser::ParseRtp(bytes.data(), bytes.size(), packet));
            depacketiser.Push(packet, c.hevc,
                              [&](const Bytes_t& nal, bool endsAccessUnit) {
                                  units.push_back({nal, endsAccessUnit});
                              });
        }
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(depacketiser.GetFragmentPackets(), c.fragmentPackets);
    }
}

TEST(RtpNalDepacketiserTest, ResetDropsTheUnitInProgress)
{
    RtpNalDepacketiser depacketiser;
    std::vector<Bytes_t> units;
    // ASSERT_TRUE returns from this lambda only, so after a failed parse the test still goes on to
    // the next push.
    const auto push = [&](const Bytes_t& payload)
    {
        const Bytes_t bytes = Rtp(payload, false);
        RtpNalDepacketiser::Packet_t packet;
        ASSERT_TRUE(RtpNalDepacketiser::ParseRtp(bytes.data(), bytes.size(), packet));
        depacketiser.Push(packet, false, [&](const Bytes_t& nal, bool) { units.push_back(nal); });
    };
    push({0x7C, 0x85, 1});
    // Comes between the start and the end fragment: the end then finds no unit begun and must
    // produce nothing.
    depacketiser.Reset();
    push({0x7C, 0x45, 3});
    EXPECT_TRUE(units.empty());
}

TEST(RtpNalDepacketiserTest, HeaderForms)
{
    RtpNalDepacketiser::Packet_t packet;
    // Two CSRCs, a one-word extension and two bytes of padding around a two-byte payload.
    const Bytes_t full = {0xB2, 0xE1, 0xAB, 0xCD, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 1, 0,    0,    0, 2,
                          0,    0,    0,    3,    0xBE, 0xDE, 0,    1,    9, 9, 9, 9, 0x41, 0x42, 0, 2};
    // 0xB2 sets version 2, padding, extension and two CSRCs, so the payload starts at 12 + 8 + 4 +
    // 4 = 28. The last byte counts the padding, itself included: 32 - 28 - 2 leaves two bytes.
    ASSERT_TRUE(RtpNalDepacketiser::ParseRtp(full.data(), full.size(), packet));
    EXPECT_TRUE(packet.marker);
    EXPECT_EQ(packet.payloadType, 0x61);
    EXPECT_EQ(packet.sequence, 0xABCD);
    EXPECT_EQ(packet.timestamp, 0xDEADBEEFu);
    EXPECT_EQ(Bytes_t(packet.payload, packet.payload + packet.length), (Bytes_t{0x41, 0x42}));

    // A bare 12-byte header is refused because no payload follows. 0x8F announces 15 CSRCs, 60
    // bytes, where one byte is left.
    const std::vector<std::pair<std::string, Bytes_t>> refused = {
        {"version 1", {0x40, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}},
        {"header only", {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"short", {0x80, 96, 0, 0}},
        {"CSRCs beyond the end", {0x8F, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}},
        {"extension beyond the end", {0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 4, 0x41}},
        {"padding over all", {0xA0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 40}},
    };
    for (const auto& [name, bytes] : refused)
    {
        SCOPED_TRACE(name);
        // Only the return value is checked; what a refused parse leaves in the reused packet is
        // not pinned down.
        EXPECT_FALSE(RtpNalDepacketiser::ParseRtp(bytes.data(), bytes.size(), packet));
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
