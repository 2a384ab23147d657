/*
 * Checks the IPv4 and MAC address value types, and how they and CSlice appear in test failure
 * messages. Most tests walk a table of texts with expected results, and streaming the text into
 * the expectation names the row that failed. Edits to single octets and bytes are then checked
 * through the printed form, so the setters and the formatter are tested together. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "xp/CIpAddress.h"
#include "xp/CMacAddress.h"
#include "xp/CSlice.h"

namespace XP
{
namespace Test
{

TEST(CIpAddressTest, ParsesOnlyDottedQuads)
{
    struct Case
    {
        const char* text;
        bool valid;
        uint32_t number;
    };
    // A leading zero does not mean octal: "010" reads as 10, hence 0x0A. Three digits per part are
    // the limit, so "0001" is refused although its value would fit. Refused text also has to give
    // the number 0, not a partly parsed one.
    const Case cases[] = {
        {"239.192.1.1", true, 0xEFC00101u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"010.0.0.61", true, 0x0A00003Du},
        {"300.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1..3.4", false, 0},
        {"-1.2.3.4", false, 0},
        {"0001.2.3.4", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases)
    {
        CIpAddress ip(c.text);
        EXPECT_EQ(ip.IsValid(), c.valid) << c.text;
        EXPECT_EQ(ip.GetIpInt(), c.number) << c.text;
    }
    EXPECT_EQ(CIpAddress("10.0.0.61").GetIp(), "10.0.0.61");
    EXPECT_EQ(CIpAddress("10.0.0.61").GetIp(true), "010.000.000.061");
    EXPECT_EQ(CIpAddress(0xC0A80114u).ToString(), "192.168.1.20");
    // A null pointer has to give an invalid address, not a crash.
    const char* none = nullptr;
    EXPECT_FALSE(CIpAddress(none).IsValid());
    EXPECT_EQ(CIpAddress("1.2.3.4"), CIpAddress(std::string("1.2.3.4")));
}

TEST(CIpAddressTest, OctetsAndClasses)
{
    CIpAddress ip("239.192.1.1");
    EXPECT_EQ(ip[0], 239);
    EXPECT_EQ(ip.GetOctet(3), 1);
    // Reading past the last octet gives 0, which a caller cannot tell from a real zero octet.
    EXPECT_EQ(ip.GetOctet(4), 0);
    // 192 + 2 gives the 194 expected below.
    ip.SetOctet(1, static_cast<uint8_t>(ip.GetOctet(1) + 2));
    ip.SetOctet(3, 7);
    ip.SetOctet(9, 1);  // ignored
    EXPECT_EQ(ip.GetIp(), "239.194.1.7");

    struct Case
    {
        const char* text;
        bool multicast;
        bool unicast;
    };
    const Case cases[] = {
        {"224.0.0.0", true, false},  {"239.255.255.255", true, false}, {"223.255.255.255", false, true},
        {"10.0.0.1", false, true},   {"0.0.0.0", false, false},        {"255.255.255.255", false, false},
        {"240.0.0.1", false, false}, {"300.0.0.1", false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CIpAddress(c.text).IsMulticast(), c.multicast) << c.text;
        EXPECT_EQ(CIpAddress(c.text).IsUnicast(), c.unicast) << c.text;
    }
}

TEST(CIpAddressTest, CidrNotation)
{
    const CIpAddress ip("192.168.1.20");
    EXPECT_EQ(ip.GetCidrNotation(CIpAddress("255.255.255.0")), "192.168.1.0/24");
    EXPECT_EQ(ip.GetCidrNotation(CIpAddress("255.255.0.0")), "192.168.0.0/16");
    EXPECT_EQ(ip.GetCidrNotation(CIpAddress("255.255.255.255")), "192.168.1.20/32");
    EXPECT_EQ(ip.GetCidrNotation(CIpAddress("0.0.0.0")), "0.0.0.0/0");
    // This mask ends inside an octet: 240 keeps the upper four bits, so 2 & 240 is 0, and 8 + 4
    // bits give /12.
    EXPECT_EQ(CIpAddress("10.1.2.3").GetCidrNotation(CIpAddress("255.240.0.0")), "10.0.0.0/12");
    // Same subnet test as the ARP target choice makes it.
    const CIpAddress mask("255.255.255.0");
    EXPECT_EQ(ip.GetCidrNotation(mask), CIpAddress("192.168.1.200").GetCidrNotation(mask));
    EXPECT_NE(ip.GetCidrNotation(mask), CIpAddress("192.168.2.20").GetCidrNotation(mask));
}

TEST(CMacAddressTest, SetAcceptsBothFormsAndRefusesTheRest)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    // Pairs may be joined by colons, by dashes or by nothing, but the two separators must not be
    // mixed. The "0x" row guards against a number parser that would take it as a hex prefix.
    const Case cases[] = {
        {"00:1a:2B:3c:4D:5e", true},  {"001a2b3c4d5e", true},       {"00-1a-2b-3c-4d-5e", true},
        {"zz:1a:2b:3c:4d:5e", false}, {"00:1a:2b:3c:4d", false},    {"00:1a:2b-3c:4d:5e", false},
        {"001a2b3c4d5", false},       {"001a2b3c4d5e0", false},     {"", false},
        {"00:1a:2b:3c:4d:5g", false}, {"0x:1a:2b:3c:4d:5e", false},
    };
    for (const Case& c : cases)
    {
        CMacAddress mac;
        // Starting from a valid address shows that a refused text clears the object instead of
        // leaving the old value in place.
        mac.SetMacInt(0x112233445566ull);
        EXPECT_EQ(mac.Set(c.text), c.ok) << c.text;
        if (c.ok)
        {
            // The accepted rows all spell the same address, so one number serves them.
            EXPECT_EQ(mac.GetMacInt(), 0x001A2B3C4D5Eull) << c.text;
        }
        else
        {
            EXPECT_FALSE(mac.IsValid()) << c.text;
        }
    }
}

TEST(CMacAddressTest, BytesNumberAndText)
{
    CMacAddress mac;
    EXPECT_FALSE(mac.IsValid());
    ASSERT_TRUE(mac.Set("01:00:5E:40:01:01"));
    EXPECT_TRUE(mac.IsValid());
    EXPECT_EQ(mac[0], 0x01);
    EXPECT_EQ(mac[5], 0x01);
    EXPECT_EQ(mac.GetByte(6), 0);
    // Byte 0 is the most significant of the 48 bits, so shifting out the other 40 leaves it alone.
    EXPECT_EQ(mac.GetMacInt() >> 40, 0x01u);
    EXPECT_EQ(mac.ToString(true), "01:00:5e:40:01:01");
    EXPECT_EQ(mac.ToString(false), "01005e400101");
    mac.SetByte(3, 0x7F);
    EXPECT_EQ(mac.ToString(), "01:00:5e:7f:01:01");
    CMacAddress copy;
    // The number form must carry all six bytes, or the copy would differ from its source.
    copy.SetMacInt(mac.GetMacInt());
    EXPECT_EQ(copy, mac);
    mac.Clear();
    EXPECT_FALSE(mac.IsValid());
}

TEST(XpValueTypes, PrintReadablyInTestFailures)
{
    CMacAddress mac;
    ASSERT_TRUE(mac.Set("00-1A-2b-3c-4d-5e"));
    const uint8_t bytes[] = {0x00, 0x0a, 0xff};
    // The text is held as std::string because PrintToString returns a temporary; a pointer into it
    // would dangle by the time the loop runs. The two 70-element rows check that printing stops
    // after 64 elements: "CSlice{70:" takes 10 characters and each " 0x0" takes 4, so the ellipsis
    // starts at 10 + 64 * 4 = 266.
    const struct
    {
        std::string printed;
        const char* expected;
    } cases[] = {
        {::testing::PrintToString(CIpAddress("10.0.0.61")), "10.0.0.61"},
        {::testing::PrintToString(CIpAddress("10.0.0")), "<invalid>"},
        {::testing::PrintToString(mac), "00:1a:2b:3c:4d:5e"},
        {::testing::PrintToString(CSlice<uint8_t>(bytes, 3)), "CSlice{3: 0x0 0xa 0xff}"},
        {::testing::PrintToString(CSlice<unsigned>(70)).substr(0, 14), "CSlice{70: 0x0"},
        {::testing::PrintToString(CSlice<unsigned>(70)).substr(10 + 64 * 4), " ...}"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.printed, c.expected);
    }
}

}  // namespace Test
}  // namespace XP
