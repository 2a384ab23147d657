/*
 * Pins down what the IP packet engine driver writes to its registers and how it interprets status
 * words. The first group of tests runs the driver over a recording adapter: preset or queue
 * register values, clear the trace that the constructor left, make the call, then compare the
 * ordered writes. The Sim group runs the same driver over the simulated board and asks the engine
 * model what it stored. That board is shared and keeps its state from test to test, so those tests
 * use chosen channels or compare against a count taken beforehand.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// A text that does not parse fails the calling test and names itself, but the helper still returns
// an address, so the test runs on.
XP::CMacAddress IpHalMac(const std::string& text)
{
    XP::CMacAddress mac;
    EXPECT_TRUE(mac.Set(text)) << text;
    return mac;
}

// The five writes of one transmit mailbox transaction.
Writes TxTransaction(unsigned w0, unsigned w1, unsigned w2)
{
    // The words come before the 1 and 0 at 0x90220, and the comparison is ordered, so a strobe
    // sent ahead of its data fails the test.
    return {{0x90224, w0}, {0x90228, w1}, {0x9022C, w2}, {0x90220, 1}, {0x90220, 0}};
}
}  // namespace

TEST(IpFpgaHal, ConstructorSetsRemoveLocalMacAndKeepsTheRest)
{
    RecordingMemAdapter mem;
    mem.Preset(0x9020C, 0x80000021);
    IpFpgaHal hal(mem);
    // The constructor changes the register by read-modify-write: 0x80000021 with bit 30 set is
    // 0xC0000021, and bits 31, 5 and 0 survive.
    EXPECT_EQ(mem.Writes(), (Writes{{0x9020C, 0xC0000021}}));
}

TEST(IpFpgaHal, TransmitMailboxItems)
{
    const XP::CIpAddress dst("239.192.1.2");
    const XP::CIpAddress src("10.0.0.61");
    const XP::CMacAddress mac = IpHalMac("01:00:5e:40:01:02");
    // The first word combines the connector's port bits (0x00, 0x20, 0x40), an item code (0x00
    // destination IP, 0x08 destination port and MAC, 0x10 source IP, 0x18 source port and MAC) and
    // the channel in the low three bits. Channel 9 on connector 3 therefore gives 0x40 | 0x10 | 1.
    struct Case
    {
        const char* name;
        std::function<void(IpFpgaHal&)> call;
        Writes expected;
    };
    // Inputs wider than their field are cut: VLAN 0x1005 keeps its low 12 bits and becomes
    // 0x81000005, and 0x188 keeps its low byte next to IP version 4, giving 0x40000088. A MAC
    // address is split after four bytes, and its last two share the third word with the port:
    // 01:02 and 5004 (0x138C) make 0x0102138C.
    const Case cases[] = {
        {"destination ip, no vlan",
         [&](IpFpgaHal& h) { EXPECT_TRUE(h.SetTxDestinationIp(NETWORK_CONNECTOR_1, 2, dst, 0)); },
         TxTransaction(0x02, 0, 0xEFC00102)},
        {"destination ip, vlan 0x1005",
         [&](IpFpgaHal& h) { EXPECT_TRUE(h.SetTxDestinationIp(NETWORK_CONNECTOR_1, 2, dst, 0x1005)); },
         TxTransaction(0x02, 0x81000005, 0xEFC00102)},
        {"destination port and mac",
         [&](IpFpgaHal& h) { EXPECT_TRUE(h.SetTxDestinationPortAndMac(NETWORK_CONNECTOR_2, 1, 5004, mac)); },
         TxTransaction(0x20 | 0x08 | 1, 0x01005E40, 0x0102138C)},
        {"source ip",
         [&](IpFpgaHal& h) { EXPECT_TRUE(h.SetTxSourceIp(NETWORK_CONNECTOR_3, 9, src, 4, 0x188)); },
         TxTransaction(0x40 | 0x10 | 1, 0x40000088, 0x0A00003D)},
        {"source port and mac",
         [&](IpFpgaHal& h) {
             EXPECT_TRUE(
                 h.SetTxSourcePortAndMac(NETWORK_CONNECTOR_1, 0, 5004, IpHalMac("00:11:22:33:44:55")));
         },
         TxTransaction(0x18, 0x00112233, 0x4455138C)},
    };
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        IpFpgaHal hal(mem);
        // Without this the constructor's own write to 0x9020C would head the trace and no case
        // would match.
        mem.ClearTrace();
        c.call(hal);
        EXPECT_EQ(mem.Writes(), c.expected) << c.name;
    }
}

TEST(IpFpgaHal, PacingAgainstThe200MHzClock)
{
    struct Case
    {
        unsigned first;
        unsigned second;
        unsigned pacing;
        unsigned secondPacing;
    };
    // The expected values follow from truncating twice: 200000000 / (rate / 11008) for the first
    // rate and 200000000 / (rate / 64) for the second. 820000000 / 64 is 12812500, and 200000000 /
    // 12812500 gives 15. A rate below its divisor, such as 10000 or 63, truncates to zero and has
    // to yield a pacing of 0, not a division by zero. 11008 and 64 are the smallest rates that
    // give a pacing.
    const Case cases[] = {
        {10000, 63, 0, 0}, {820000000, 820000000, 2684, 15}, {11008, 64, 200000000, 200000000}};
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        IpFpgaHal hal(mem);
        mem.ClearTrace();
        EXPECT_TRUE(hal.SetTxRtpMaxBitrate(c.first, c.second));
        EXPECT_EQ(mem.Writes(), (Writes{{0x91254, 172}, {0x91250, c.pacing}, {0x91628, c.secondPacing}}))
            << c.first << " " << c.second;
    }
}

TEST(IpFpgaHal, SsrcGoesToTheRegisterOfItsType)
{
    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    mem.ClearTrace();
    EXPECT_TRUE(hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_VIDEO, 1));
    EXPECT_TRUE(hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_AUDIO, 2));
    EXPECT_TRUE(hal.SetTxRtpSsrc(IpFpgaHal::RTP_CHANNEL_TYPE_DATA, 3));
    // The type value 3 still returns true but adds no write, so the SSRC 4 is absent from the
    // trace.
    EXPECT_TRUE(hal.SetTxRtpSsrc(static_cast<IpFpgaHal::RtpChannelType_e>(3), 4));
    EXPECT_EQ(mem.Writes(), (Writes{{0x91214, 1}, {0x91314, 2}, {0x9150C, 3}}));
}

TEST(IpFpgaHal, InvalidConnectorsMapToPortZero)
{
    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    LogCapture log("quorvale.ipfpgahal");
    struct Case
    {
        int nic;
        unsigned index;
        unsigned bits;
        size_t logs;
    };
    // The port bits are the port index shifted left by five. Values 0 and 4 fall back to port 0
    // and log over the two calls twice, while 7 falls back to port 0 silently.
    const Case cases[] = {{1, 0, 0x00, 0}, {2, 1, 0x20, 0}, {3, 2, 0x40, 0},
                          {0, 0, 0x00, 2}, {4, 0, 0x00, 2}, {7, 0, 0x00, 0}};
    for (const auto& c : cases)
    {
        log.Clear();
        EXPECT_EQ(hal.GetTranslatePortValue(static_cast<NetworkConnector_e>(c.nic)), c.index) << c.nic;
        EXPECT_EQ(hal.GetTxPortValue(static_cast<NetworkConnector_e>(c.nic)), c.bits) << c.nic;
        EXPECT_EQ(log.Count("invalid nic"), c.logs) << c.nic;
    }
}

TEST(IpFpgaHal, ForwardControlNicsRefusesTheSamePort)
{
    RecordingMemAdapter mem;
    mem.Preset(0x9020C, 0x900000FF);
    IpFpgaHal hal(mem);
    LogCapture log("quorvale.ipfpgahal");
    mem.ClearTrace();

    EXPECT_FALSE(hal.SetForwardControlNics(NETWORK_CONNECTOR_3, NETWORK_CONNECTOR_3));
    EXPECT_TRUE(log.Contains("base and bridged connectors cannot be the same (base=3, bridge=3)"));
    log.Clear();
    // The ports are compared after translation: the invalid connector maps to port 0, which is
    // also connector 1's port, so the pair is refused. The message still prints the connector
    // values as passed, 1 and 4.
    EXPECT_FALSE(hal.SetForwardControlNics(NETWORK_CONNECTOR_1, NETWORK_CONNECTOR_INVALID));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("invalid nic"), std::string::npos);
    EXPECT_NE(lines[1].find("cannot be the same (base=1, bridge=4)"), std::string::npos);
    // A refused call neither reads nor writes the register.
    EXPECT_FALSE(mem.Touched(0x9020C));

    EXPECT_TRUE(hal.SetForwardControlNics(NETWORK_CONNECTOR_1, NETWORK_CONNECTOR_3));
    // The constructor turned 0x900000FF into 0xD00000FF. The call replaces the low byte with
    // bridge port 2 in the upper nibble and base port 0 in the lower, 0x20, and keeps the bits
    // above it.
    EXPECT_EQ(mem.Stored(0x9020C), 0xD0000020U);
}

TEST(IpFpgaHal, ForwardControlModeAndEnable)
{
    struct Case
    {
        int mode;
        bool written;
        unsigned expected;
    };
    // Start from mode bits 11 and the remove-local-MAC bit.
    const unsigned start = 0x70000012;
    // The mode sits in bits 29 and 28: mode 1 gives 00, mode 2 gives 10 and mode 3 gives 01. Mode
    // 5 leaves the value as it started, so only its return value, its single write and the missing
    // log message separate it from the refused 0 and 4.
    const Case cases[] = {{1, true, 0x40000012}, {2, true, 0x60000012}, {3, true, 0x50000012},
                          {0, false, start},     {4, false, start},     {5, true, start}};
    for (const auto& c : cases)
    {
        RecordingMemAdapter mem;
        mem.Preset(0x9020C, start);
        IpFpgaHal hal(mem);
        // The constructor also writes 0x9020C, which would spoil the write count below.
        mem.ClearTrace();
        LogCapture log("quorvale.ipfpgahal");
        EXPECT_EQ(hal.SetForwardControlMode(static_cast<TrafficForwardMode_e>(c.mode)), c.written) << c.mode;
        EXPECT_EQ(mem.WritesTo(0x9020C).size(), c.written ? 1U : 0U) << c.mode;
        EXPECT_EQ(mem.Stored(0x9020C), c.expected) << c.mode;
        EXPECT_EQ(log.Contains("invalid traffic forward mode"), !c.written) << c.mode;
    }

    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    EXPECT_TRUE(hal.SetForwardControlEnable(ENABLE_ENABLED));
    // Enabling sets bit 31 beside the constructor's bit 30; disabling clears bit 31 alone.
    EXPECT_EQ(mem.Stored(0x9020C), 0xC0000000U);
    EXPECT_TRUE(hal.SetForwardControlEnable(ENABLE_DISABLED));
    EXPECT_EQ(mem.Stored(0x9020C), 0x40000000U);
}

TEST(IpFpgaHal, ContinuityStatus)
{
    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    mem.ClearTrace();

    // Channel 9 is out of range and is answered with 0 before the hardware is accessed.
    EXPECT_EQ(hal.GetRxContinuityStatus(9), 0U);
    EXPECT_TRUE(mem.Trace().empty());

    // The result is 0 for no value (0xDEADBEEF), 1 for a count equal to the stored one and 2 for a
    // changed one. The queue gives 0, then 2 (5 against the initial 0), 1, 2 (6 against 5), 0 and
    // 1.
    mem.QueueReads(0x920A8, {0xDEADBEEF, 5, 5, 6, 0xDEADBEEF, 6});
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 0U);
    EXPECT_EQ(mem.WritesTo(0x92090), std::vector<unsigned>{1});
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 2U);
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 1U);
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 2U);
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 0U);
    EXPECT_EQ(hal.GetRxContinuityStatus(1), 1U) << "no value kept the stored count";

    // Channels 3 and 4 report in fields of other status words, without a channel select.
    mem.ClearTrace();
    // Both words hold 3 in bits 8 to 11 and differ in the bits around them, so the second call
    // reports "unchanged" only if the field is masked out properly.
    mem.QueueReads(0x91E44, {0xFFFFF3FF, 0x00000300});
    mem.QueueReads(0x91EEC, {0xFFFFFFF7});
    EXPECT_EQ(hal.GetRxContinuityStatus(3), 2U);
    EXPECT_EQ(hal.GetRxContinuityStatus(3), 1U);
    EXPECT_EQ(hal.GetRxContinuityStatus(4), 2U);
    EXPECT_FALSE(mem.Touched(0x92090));
    // A count of 0 at the first call is "unchanged" against the initial 0.
    mem.QueueReads(0x920A8, {0});
    EXPECT_EQ(hal.GetRxContinuityStatus(7), 1U);
}

TEST(IpFpgaHal, ReceiveDestinationEntry)
{
    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    mem.ClearTrace();
    // The Dante receive filter's entry.
    EXPECT_TRUE(hal.SetRxDestinationIpAndPort(NETWORK_CONNECTOR_2, ENABLE_ENABLED, 4, 4, 1, 0,
                                              XP::CIpAddress("239.1.2.3"), 4321, 5));
    // The port select comes first and the strobe last. 0x80004105 holds the enable in bit 31, then
    // the nibbles 4, 1, 0 and 5 from the arguments. The address is split in half: 0xEF01 stands
    // alone, and 0x0203 shares a word with port 4321 (0x10E1).
    EXPECT_EQ(mem.Writes(), (Writes{{0x90310, 1},
                                    {0x90344, 4},
                                    {0x90348, 0x80004105},
                                    {0x9034C, 0},
                                    {0x90350, 0xEF01},
                                    {0x90354, 0x020310E1},
                                    {0x90340, 1},
                                    {0x90340, 0}}));
    mem.ClearTrace();
    EXPECT_TRUE(hal.SetRxDestinationIpAndPort(NETWORK_CONNECTOR_1, ENABLE_DISABLED, 2, 2, 5, 3,
                                              XP::CIpAddress("239.1.2.3"), 5004, 1));
    // Here the nibble arguments 2, 5, 3 and 1 all differ, so a swapped position would show, and
    // bit 31 is clear for a disabled entry.
    EXPECT_EQ(mem.Writes()[2], std::make_pair(0x90348U, 0x00002531U));
}

TEST(IpFpgaHal, MdnsAddresses)
{
    RecordingMemAdapter mem;
    IpFpgaHal hal(mem);
    mem.ClearTrace();
    EXPECT_TRUE(hal.SetMdnsLocalIp(2, XP::CIpAddress("10.0.0.61")));
    EXPECT_TRUE(hal.SetMdnsLocalMac(1, IpHalMac("00:11:22:33:44:55")));
    // The port number is written as given, unlike a connector, which is translated first. The MAC
    // is split into two halves of three bytes, and address and MAC have strobes of their own.
    EXPECT_EQ(mem.Writes(), (Writes{{0x90310, 2},
                                    {0x90334, 0x0A00003D},
                                    {0x90330, 1},
                                    {0x90330, 0},
                                    {0x90310, 1},
                                    {0x90320, 0x001122},
                                    {0x90324, 0x334455},
                                    {0x9031C, 1},
                                    {0x9031C, 0}}));
}

// Over the simulated engine: what the mailboxes programmed and what the status words say.
TEST(IpFpgaHalSim, ChannelSetupAndConnectionStatus)
{
    SimIpPacketEngine& engine = DriverTestBoard::Get().IpEngine();
    IpFpgaHal hal(DriverTestBoard::Window());
    EXPECT_EQ(hal.GetTxConnectionStatus(NETWORK_CONNECTOR_2, 5), 2U);
    EXPECT_TRUE(hal.SetTxSourceIp(NETWORK_CONNECTOR_2, 5, XP::CIpAddress("10.0.0.61"), 4, 0x90));
    EXPECT_TRUE(hal.SetTxSourcePortAndMac(NETWORK_CONNECTOR_2, 5, 5004, IpHalMac("00:11:22:33:44:55")));
    EXPECT_TRUE(hal.SetTxDestinationIp(NETWORK_CONNECTOR_2, 5, XP::CIpAddress("239.192.1.1"), 0x1005));
    EXPECT_TRUE(hal.SetTxDestinationPortAndMac(NETWORK_CONNECTOR_2, 5, 5006, IpHalMac("01:00:5e:40:01:01")));
    // The engine counts ports from 0, so connector 2 is port 1 here.
    const auto ch = engine.GetTxChannel(1, 5);
    EXPECT_EQ(ch.srcIp, 0x0A00003DU);
    EXPECT_EQ(ch.ipVersion, 4U);
    EXPECT_EQ(ch.tos, 0x90U);
    EXPECT_EQ(ch.srcMac, 0x001122334455ULL);
    EXPECT_EQ(ch.srcPort, 5004U);
    EXPECT_EQ(ch.destIp, 0xEFC00101U);
    EXPECT_EQ(ch.vlanTag, 0x81000005U);
    EXPECT_EQ(ch.destMac, 0x01005E400101ULL);
    EXPECT_EQ(ch.destPort, 5006U);
    // A destination sends nothing yet: the engine reports a channel connected only while it sends.
    EXPECT_EQ(hal.GetTxConnectionStatus(NETWORK_CONNECTOR_2, 5), 2U);
    static_cast<void>(engine.SendDatagram(1, 5, std::vector<uint8_t>(12, 0x80)));  // the host may not see it
    EXPECT_EQ(hal.GetTxConnectionStatus(NETWORK_CONNECTOR_2, 5), 1U);
    // The same channel number on another connector stays unconnected, so the status is kept per
    // port.
    EXPECT_EQ(hal.GetTxConnectionStatus(NETWORK_CONNECTOR_1, 5), 2U);
    // A second without a packet: not connected any more.
    EXPECT_TRUE(Eventually([&] { return hal.GetTxConnectionStatus(NETWORK_CONNECTOR_2, 5) == 2U; }));

    EXPECT_EQ(hal.GetRxConnectionStatus(NETWORK_CONNECTOR_3, 6), 2U);
    EXPECT_TRUE(hal.SetRxDestinationIpAndPort(NETWORK_CONNECTOR_3, ENABLE_ENABLED, 6, 6, 5, 0,
                                              XP::CIpAddress("239.192.2.1"), 5004, 1));
    // Enabled, but nothing arrived: the engine reports a channel connected only while its
    // packets come in.
    EXPECT_EQ(hal.GetRxConnectionStatus(NETWORK_CONNECTOR_3, 6), 2U);
    EXPECT_TRUE(engine.GetRxEntry(2, 6).Enabled());
    EXPECT_TRUE(hal.SetRxDestinationIpAndPort(NETWORK_CONNECTOR_3, ENABLE_DISABLED, 6, 6, 5, 0,
                                              XP::CIpAddress("239.192.2.1"), 5004, 1));
    EXPECT_EQ(hal.GetRxConnectionStatus(NETWORK_CONNECTOR_3, 6), 2U);

    // The 9 differs from the initial count 0 and reads as changed once, then as unchanged.
    engine.SetContinuity(2, 9);
    EXPECT_EQ(hal.GetRxContinuityStatus(2), 2U);
    EXPECT_EQ(hal.GetRxContinuityStatus(2), 1U);
    engine.SetContinuity(3, 4);
    EXPECT_EQ(hal.GetRxContinuityStatus(3), 2U);
    engine.SetContinuity(2, SimIpPacketEngine::NO_VALUE);
    EXPECT_EQ(hal.GetRxContinuityStatus(2), 0U);
}

// Stream rows, the Dante filter and the NMOS node program the engine from their own threads;
// every transaction must land whole on the channel and port it names.
TEST(IpFpgaHalSim, MailboxTransactionsFromManyThreadsNeverMix)
{
    SimIpPacketEngine& engine = DriverTestBoard::Get().IpEngine();
    // Earlier tests left transactions in the engine's log, so only those after this index are
    // examined.
    const size_t before = engine.GetTxTransactions().size();
    constexpr unsigned ROUNDS = 300;
    std::vector<std::thread> threads;
    for (unsigned channel = 0; channel < 4; ++channel)
    {
        // The channel is captured by value, because the loop variable moves on while the thread
        // runs.
        threads.emplace_back(
            [channel]
            {
                IpFpgaHal hal(DriverTestBoard::Window());  // one driver object per user, as in the system
                for (unsigned i = 0; i < ROUNDS; ++i)
                {
                    // The third octet names the channel, the fourth counts.
                    EXPECT_TRUE(
                        hal.SetTxDestinationIp(NETWORK_CONNECTOR_1, channel,
                                               XP::CIpAddress(0xEF000000U | channel << 8 | (i & 0xFFU)), 0));
                }
            });
    }
    // Receive entries on two ports plus mDNS writes on a third, all through one port select.
    for (unsigned nic = 1; nic <= 2; ++nic)
    {
        threads.emplace_back(
            [nic]
            {
                IpFpgaHal hal(DriverTestBoard::Window());
                for (unsigned i = 0; i < ROUNDS; ++i)
                {
                    // The connector number goes into the second octet, and i stays below 300, so
                    // it never carries into it: connector 2 in round 299 gives 0xEF02012B.
                    EXPECT_TRUE(hal.SetRxDestinationIpAndPort(
                        static_cast<NetworkConnector_e>(nic), ENABLE_ENABLED, i % 8, i % 8, 5, 0,
                        XP::CIpAddress(0xEF000000U | nic << 16 | i), 5004, 1));
                }
            });
    }
    threads.emplace_back(
        []
        {
            IpFpgaHal hal(DriverTestBoard::Window());
            for (unsigned i = 0; i < ROUNDS; ++i)
            {
                EXPECT_TRUE(hal.SetMdnsLocalIp(2, XP::CIpAddress("10.0.0.61")));
            }
        });
    for (auto& t : threads)
    {
        t.join();
    }

    const auto transactions = engine.GetTxTransactions();
    ASSERT_EQ(transactions.size() - before, 4 * ROUNDS);
    for (size_t i = before; i < transactions.size(); ++i)
    {
        const auto& t = transactions[i];
        // Connector 1 and the destination IP item both contribute 0 to the first word, so its low
        // bits are the channel alone. For channel 2 in round 299 the third word is 0xEF00022B,
        // whose second lowest byte must also be 2.
        ASSERT_EQ((t.word2 >> 8) & 0xFFU, t.word0 & 7U) << "transaction " << i;
        ASSERT_EQ(t.word1, 0U);
    }
    for (unsigned port = 0; port < 2; ++port)
    {
        for (unsigned cpu = 0; cpu < 8; ++cpu)
        {
            ASSERT_TRUE(engine.HasRxEntry(port, cpu));
            // Port 1 was programmed through connector 2, so its entries must hold 0xEF02; 0xEF01
            // would mean that the port select changed in the middle of a transaction.
            EXPECT_EQ(engine.GetRxEntry(port, cpu).ipHigh, 0xEF00U | (port + 1)) << port << "/" << cpu;
        }
    }
    // Entry 0 is the one to look at, since the channel setup test files entry 6 on this same port.
    EXPECT_FALSE(engine.HasRxEntry(2, 0)) << "an entry was filed under the mDNS port";
    EXPECT_EQ(engine.GetMdnsIp(2), 0x0A00003DU);
}
