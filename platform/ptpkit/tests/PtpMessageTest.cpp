/*
 * Pins the PTP message reader and writer to exact wire bytes. WireCases pairs hex text with the
 * fields it must parse to, and the round-trip test reads each entry, compares it and writes it
 * back. The refusal and TLV tests reuse the bytes of the first entry and alter them, so the
 * Announce must stay first in that table.
 */
#include "ptpkit/PtpMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using namespace PTPKIT;

// Spaces only group the digits for the reader and are dropped before pairing. A last digit without
// a partner is ignored.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
    {
        if (c != ' ')
            digits += c;
    }
    // Comparing i + 1 keeps empty text out of the loop; size() - 1 would wrap to a huge value.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Both identities are also spelled out in the hex strings below, so a change here needs the same
// change there.
constexpr uint64_t kMaster = 0x001122FFFE334455ull;
constexpr uint64_t kSlave = 0xA0B0C0FFFED0E0F0ull;

// Minor version, flags and correction keep their defaults here; a case that needs other values
// sets them afterwards.
Header MasterHeader(uint8_t type, uint16_t length, uint16_t sequence, uint8_t control, int8_t interval)
{
    Header h;
    h.messageType = type;
    h.messageLength = length;
    h.domainNumber = 127;
    h.source = PortIdentity{kMaster, 1};
    h.sequenceId = sequence;
    h.controlField = control;
    h.logMessageInterval = interval;
    return h;
}

// One message in both forms: its wire bytes as hex text and the fields they stand for.
struct WireCase
{
    const char* name;
    const char* bytes;
    Message expected;
};

// Messages as a ptp4l master in domain 127 at the ST 2059-2 rates sends them (the Announce of a
// free-running grandmaster: class 248, accuracy unknown, PTP timescale), and a slave's
// Delay_Req of PTP 2.1.
std::vector<WireCase> WireCases()
{
    std::vector<WireCase> cases;
    {
        Message m;
        m.header = MasterHeader(MSG_ANNOUNCE, 64, 5, 5, -2);
        m.header.flags = 0x0008;
        // The values stand in the order of the body bytes below: 37 is 0025, then 00, 128 is 80,
        // the quality is f8 fe ffff, and so on to a0.
        m.announce = AnnounceBody{37, 0, 128, ClockQuality{248, 0xFE, 0xFFFF}, 128, kMaster, 0, 0xA0};
        cases.push_back({"Announce",
                         "0b 02 0040 7f 00 0008 0000000000000000 00000000 001122fffe334455 0001 0005 05 fe"
                         " 000000000000 00000000"
                         " 0025 00 80 f8 fe ffff 80 001122fffe334455 0000 a0",
                         m});
    }
    {
        Message m;
        m.header = MasterHeader(MSG_SYNC, 44, 6, 0, -3);
        // A two-step Sync leaves its timestamp at zero; the FollowUp case with the same sequence
        // id 6 carries the time.
        m.header.flags = kFlagTwoStep;
        cases.push_back({"TwoStepSync",
                         "00 02 002c 7f 00 0200 0000000000000000 00000000 001122fffe334455 0001 0006 00 fd"
                         " 000000000000 00000000",
                         m});
    }
    {
        Message m;
        m.header = MasterHeader(MSG_SYNC, 44, 7, 0, -3);
        // Corrections count 1/65536 of a nanosecond, so 300 ns is 0x12c shifted left by 16 bits,
        // 012c0000 on the wire.
        m.header.correction = int64_t{300} << 16;
        m.timestamp = Timestamp{1700000000, 500000000};
        cases.push_back({"OneStepSync",
                         "00 02 002c 7f 00 0000 00000000012c0000 00000000 001122fffe334455 0001 0007 00 fd"
                         " 00006553f100 1dcd6500",
                         m});
    }
    {
        Message m;
        m.header = MasterHeader(MSG_FOLLOW_UP, 44, 6, 2, -3);
        // 999999999 is the largest valid nanoseconds part.
        m.timestamp = Timestamp{1700000000, 999999999};
        cases.push_back({"FollowUp",
                         "08 02 002c 7f 00 0000 0000000000000000 00000000 001122fffe334455 0001 0006 02 fd"
                         " 00006553f100 3b9ac9ff",
                         m});
    }
    {
        Message m;
        m.header = MasterHeader(MSG_DELAY_REQ, 44, 9, 1, 0x7F);
        // The minor version sits in the high half of the second byte, above the major version 2,
        // which makes that byte 12.
        m.header.minorVersion = 1;
        m.header.source = PortIdentity{kSlave, 1};
        cases.push_back({"DelayReqOfPtp21",
                         "01 12 002c 7f 00 0000 0000000000000000 00000000 a0b0c0fffed0e0f0 0001 0009 01 7f"
                         " 000000000000 00000000",
                         m});
    }
    {
        Message m;
        m.header = MasterHeader(MSG_DELAY_RESP, 54, 9, 3, -3);
        // Minus one nanosecond is -65536, ffffffffffff0000 in two's complement, which shows that
        // the sign survives all 64 bits.
        m.header.correction = -(int64_t{1} << 16);
        m.timestamp = Timestamp{1700000001, 1};
        // The response names the port and the sequence id 9 of the DelayReqOfPtp21 case, as a
        // slave needs to match it to its request.
        m.requestingPort = PortIdentity{kSlave, 1};
        cases.push_back({"DelayRespWithNegativeCorrection",
                         "09 02 0036 7f 00 0000 ffffffffffff0000 00000000 001122fffe334455 0001 0009 03 fd"
                         " 00006553f101 00000001 a0b0c0fffed0e0f0 0001",
                         m});
    }
    return cases;
}

TEST(PtpMessageTest, EachMessageFormReadsFieldByFieldAndWritesBackTheSameBytes)
{
    for (const WireCase& c : WireCases())
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> wire = Hex(c.bytes);
        Message parsed;
        ASSERT_EQ(ParseMessage(wire.data(), wire.size(), parsed), RX_OK);
        EXPECT_EQ(parsed.header, c.expected.header);
        EXPECT_EQ(parsed.timestamp, c.expected.timestamp);
        // The requesting port and the announce body are compared only for the type that carries
        // them.
        if (parsed.header.messageType == MSG_DELAY_RESP)
        {
            EXPECT_EQ(parsed.requestingPort, c.expected.requestingPort);
        }
        if (parsed.header.messageType == MSG_ANNOUNCE)
        {
            EXPECT_EQ(parsed.announce, c.expected.announce);
        }

        // The eight spare bytes show that the writer returns the message's length and not the
        // buffer's. The 0xEE fill makes a byte the writer skipped, such as a reserved one, differ
        // from the wire.
        std::vector<uint8_t> rebuilt(wire.size() + 8, 0xEE);
        ASSERT_EQ(WriteMessage(parsed, rebuilt.data(), rebuilt.size()), wire.size());
        rebuilt.resize(wire.size());
        EXPECT_EQ(rebuilt, wire);
    }
}

TEST(PtpMessageTest, WritingNeedsRoomForTheWholeBodyAndAKnownType)
{
    Message m;
    m.header.messageType = MSG_ANNOUNCE;
    std::vector<uint8_t> out(kAnnounceLength - 1);
    EXPECT_EQ(WriteMessage(m, out.data(), out.size()), 0u);
    m.header.messageType = 0x2;  // Pdelay_Req
    // With room for the longest message, only the type can be the reason for the 0.
    out.resize(kMaxMessageLength);
    EXPECT_EQ(WriteMessage(m, out.data(), out.size()), 0u);
}

struct BadCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    RxStatus_e expected;
};

TEST(PtpMessageTest, MalformedAndForeignFormsAreRefusedWithTheirReason)
{
    const std::vector<uint8_t> sync =
        Hex("00 02 002c 7f 00 0200 0000000000000000 00000000 001122fffe334455 0001 0006 00 fd 000000000000 "
            "00000000");
    const std::vector<uint8_t> announce = Hex(WireCases()[0].bytes);
    // Both helpers take the vector by value, so each case alters its own copy and the valid
    // message stays as it was.
    auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value)
    {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t length)
    {
        bytes.resize(length);
        return bytes;
    };
    std::vector<uint8_t> oversized = sync;
    // The length field still says 44 and the added bytes are zero, so the total size alone must
    // cause the refusal.
    oversized.resize(kMaxMessageLength + 1);

    // Each case breaks one rule at its edge: 33 is one byte short of the header and 63 one short
    // of an Announce. The Sync is 44 bytes long, so a length field of 40 is too small for its body
    // and 46 claims more than was received.
    const std::vector<BadCase> cases = {
        {"Empty", {}, RX_TRUNCATED},
        {"ShorterThanHeader", cut(sync, 33), RX_TRUNCATED},
        {"AnnounceCutBeforeItsLength", cut(announce, 63), RX_TRUNCATED},
        {"SyncClaimingLessThanItsBody", with(sync, 3, 40), RX_TRUNCATED},
        {"LengthFieldBeyondTheData", with(sync, 3, 46), RX_TRUNCATED},
        {"Oversized", oversized, RX_OVERSIZED},
        {"Version1", with(sync, 1, 0x01), RX_BAD_VERSION},
        {"Version3", with(sync, 1, 0x03), RX_BAD_VERSION},
        {"PdelayReq", with(sync, 0, 0x02), RX_UNKNOWN_TYPE},
        {"Signaling", with(sync, 0, 0x0C), RX_UNKNOWN_TYPE},
        {"Management", with(sync, 0, 0x0D), RX_UNKNOWN_TYPE},
        {"ReservedType", with(sync, 0, 0x05), RX_UNKNOWN_TYPE},
    };
    for (const BadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Message out;
        // data() of the empty vector may be null, so the parser has to look at the size before it
        // reads.
        EXPECT_EQ(ParseMessage(c.bytes.data(), c.bytes.size(), out), c.expected);
    }
}

TEST(PtpMessageTest, TlvsUpToTheLengthFieldAndBytesAfterItAreSkipped)
{
    std::vector<uint8_t> announce = Hex(WireCases()[0].bytes);
    // A PATH_TRACE TLV of one identity inside messageLength, then two bytes of padding.
    for (uint8_t b : Hex("0008 0008 001122fffe334455 0000"))
        announce.push_back(b);
    // The TLV takes 4 bytes of type and length plus 8 of identity, making 76. The message is 78
    // bytes long, and the last two lie beyond what the field covers.
    announce[3] = 64 + 12;
    Message parsed;
    ASSERT_EQ(ParseMessage(announce.data(), announce.size(), parsed), RX_OK);
    EXPECT_EQ(parsed.announce, WireCases()[0].expected.announce);
    EXPECT_EQ(parsed.header.messageLength, 76);
}

}  // namespace
