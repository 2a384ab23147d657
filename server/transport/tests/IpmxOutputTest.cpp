// The transmit stream rows in process on the simulated board under the manual clock: the rows
// and their defaults, what each kind of write programs into the packet engine's transmit
// mailbox (read back from the engine model's channel table and transaction log), the status
// poll, the passive receiver, unicast destinations learnt through a scripted ARP answer, and the
// multicast validator on client writes.
#include "transport/IpmxOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxMulticastValidator.h"

namespace
{

constexpr uint64_t UNIT_MAC = 0x020000000010;
constexpr uint64_t PEER_MAC = 0x020000000020;
// The engine's connection status follows its packets in real time: a status run every 100 ms
// of it until it reads as expected.
constexpr std::chrono::milliseconds POLL_LIMIT(10000);
constexpr std::chrono::microseconds POLL_INTERVAL(100000);

class IpmxOutputTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Outputs.clear();
        m_Bench.reset();
    }

    // A bench in the unit mode with eth0 at 10.231.0.1/24 (gateway .254) and the output on.
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
        CSF::CParam adapter;
        adapter.Set("networkadapterIndex", CSF::CParam("0"));
        adapter.Set("networkadapterName", CSF::CParam("eth0"));
        adapter.Set("networkadapterIpAddress", CSF::CParam("10.231.0.1"));
        adapter.Set("networkadapterSubnetMask", CSF::CParam("255.255.255.0"));
        adapter.Set("networkadapterGateway", CSF::CParam("10.231.0.254"));
        adapter.Set("networkadapterMacAddress", CSF::CParam("02:00:00:00:00:10"));
        ASSERT_TRUE(engine.InsertRow("NetworkAdapter", CSF::COid(".0"), CSF::COid(".1"), adapter).Success());
        m_Bench->Set("outputState", ".0", "1");
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Engine = m_Bench->Board().ModelAs<SimIpPacketEngine>("ippacketengine");
        ASSERT_NE(m_Engine, nullptr);
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        const auto lookup = [this](const XP::CIpAddress& ip, const std::string& ifname)
        {
            std::lock_guard<std::mutex> lock(m_ArpMutex);
            m_ArpTargets.push_back(ip.ToString() + "%" + ifname);
            XP::CMacAddress mac;
            mac.SetMacInt(m_ArpAnswer);
            return mac;
        };
        for (const char* group : {".1", ".2"})
        {
            m_Outputs.push_back(std::make_unique<IpmxOutput>(m_Bench->Server(), group, m_Bench->Schedule(),
                                                             drivers.IpFpga(), lookup));
        }
        ASSERT_TRUE(m_Bench->Settle());
        m_Start = m_Engine->GetTxTransactions().size();
    }

    // Mailbox transactions since Build (or the last call).
    std::vector<SimIpPacketEngine::TxTransaction> NewTransactions()
    {
        std::vector<SimIpPacketEngine::TxTransaction> all = m_Engine->GetTxTransactions();
        std::vector<SimIpPacketEngine::TxTransaction> fresh(all.begin() + static_cast<long>(m_Start),
                                                            all.end());
        m_Start = all.size();
        return fresh;
    }

    void Write(const std::vector<std::vector<std::string>>& writes)
    {
        ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }

    // The row's status after the next 2000 ms status run.
    std::string PollStatus(const std::string& row)
    {
        return m_Bench->Advance(2000) ? m_Bench->Get("ipmxoutputConnectionStatus", row) : "no status run";
    }

    void SetArpAnswer(uint64_t mac)
    {
        std::lock_guard<std::mutex> lock(m_ArpMutex);
        m_ArpAnswer = mac;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimIpPacketEngine* m_Engine = nullptr;
    std::vector<std::unique_ptr<IpmxOutput>> m_Outputs;
    size_t m_Start = 0;
    std::mutex m_ArpMutex;
    uint64_t m_ArpAnswer = 0;
    std::vector<std::string> m_ArpTargets;
};

TEST_F(IpmxOutputTest, RowsCarryTheirLabelsAndDefaultDestinations)
{
    Build(UNIT_MODE_TRANSMITTER, {{"ipmxoutputDestinationIpAddress", ".1.1.3.1", "239.7.7.7"}});
    struct Row
    {
        const char* instance;
        const char* label;
        const char* destination;
    };
    for (const Row& row : {Row{".1.1.1.1", "Video", "239.192.1.1"}, Row{".1.1.2.1", "Audio", "239.192.1.2"},
                           Row{".1.1.3.1", "Data", "239.7.7.7"}, Row{".1.2.1.1", "Video", "239.192.2.1"},
                           Row{".1.2.3.1", "Data", "239.192.2.3"}, Row{".2.1.1.1", "Video", "239.193.1.1"},
                           Row{".2.1.2.1", "Audio", "239.193.1.2"}, Row{".2.2.3.1", "Data", "239.193.2.3"}})
    {
        EXPECT_EQ(m_Bench->Get("ipmxoutputLabel", row.instance), row.label) << row.instance;
        EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", row.instance), row.destination)
            << row.instance;
        EXPECT_EQ(m_Bench->Get("ipmxoutputResourceContentionStatus", row.instance), "1") << row.instance;
    }
    // The first pass programmed every path-1 row with its multicast MAC.
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destMac, 0x01005E400101ULL);
    EXPECT_EQ(m_Engine->GetTxChannel(0, 2).destMac, 0x01005E070707ULL);
    EXPECT_EQ(m_Engine->GetTxChannel(0, 4).destMac, 0x01005E410102ULL);
}

TEST_F(IpmxOutputTest, AMulticastDestinationIsProgrammedAtOnce)
{
    Build(UNIT_MODE_TRANSMITTER);
    Write({{"ipmxoutputDestinationIpAddress", ".1.1.1.1", "239.200.3.4"},
           {"ipmxoutputDestinationPort", ".1.1.1.1", "70000"}});
    const std::vector<SimIpPacketEngine::TxTransaction> writes = NewTransactions();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].word0, 0x10u);  // port 0, channel 0: source address first
    EXPECT_EQ(writes[3].word0, 0x08u);  // destination port and MAC last

    const SimIpPacketEngine::TxChannel channel = m_Engine->GetTxChannel(0, 0);
    EXPECT_EQ(channel.destIp, XP::CIpAddress("239.200.3.4").GetIpInt());
    EXPECT_EQ(channel.destMac, 0x01005E480304ULL);
    EXPECT_EQ(channel.destPort, 70000u & 0xFFFFu);
    EXPECT_EQ(channel.srcIp, XP::CIpAddress("10.231.0.1").GetIpInt());
    EXPECT_EQ(channel.srcMac, UNIT_MAC);
    EXPECT_EQ(channel.srcPort, 5004u);
    EXPECT_EQ(channel.tos, 0x90u);

    SimRegisterSpace& fpga = m_Bench->Board().Fpga();
    EXPECT_EQ(fpga.Peek(0x91214), 0x12345678u);
    EXPECT_EQ(fpga.Peek(0x91254), 172u);
    EXPECT_EQ(fpga.Peek(0x91250), 2684u);
    EXPECT_EQ(fpga.Peek(0x91628), 15u);
}

TEST_F(IpmxOutputTest, TypeOfServiceFollowsTheGroupAndType)
{
    Build(UNIT_MODE_TRANSMITTER);
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).tos, 0x90u);
    EXPECT_EQ(m_Engine->GetTxChannel(0, 1).tos, 0x88u);
    EXPECT_EQ(m_Engine->GetTxChannel(0, 2).tos, 0x90u);
    for (unsigned channel = 3; channel <= 5; ++channel)
    {
        EXPECT_EQ(m_Engine->GetTxChannel(0, channel).tos, 0u) << channel;
        EXPECT_EQ(m_Engine->GetTxChannel(0, channel).srcPort, 5004u) << channel;
    }
}

TEST_F(IpmxOutputTest, AConnectorChangeZeroesTheOldPortFirstOtherFieldsRewriteInPlace)
{
    Build(UNIT_MODE_TRANSMITTER);
    Write({{"ipmxoutputDestinationPort", ".1.1.2.1", "6000"}});
    std::vector<SimIpPacketEngine::TxTransaction> writes = NewTransactions();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].word0, 0x11u);

    Write({{"ipmxoutputConnector", ".1.1.2.1", "2"}});
    writes = NewTransactions();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0].word0, 0x11u);  // port 0 zeroed
    EXPECT_EQ(writes[0].word2, 0u);
    EXPECT_EQ(writes[4].word0, 0x31u);  // then port 1 programmed
    // No adapter on eth1: the row sends from the connector's default address with a zero MAC.
    const SimIpPacketEngine::TxChannel moved = m_Engine->GetTxChannel(1, 1);
    EXPECT_EQ(moved.srcIp, XP::CIpAddress("192.168.2.100").GetIpInt());
    EXPECT_EQ(moved.srcMac, 0u);
    EXPECT_EQ(moved.destPort, 6000u);
}

TEST_F(IpmxOutputTest, OutputStateDecidesAndTheRowStateOnlyTriggers)
{
    Build(UNIT_MODE_TRANSMITTER);
    m_Bench->Set("outputState", ".0", "2");
    ASSERT_TRUE(m_Bench->Settle());
    for (unsigned channel = 0; channel <= 5; ++channel)
    {
        EXPECT_EQ(m_Engine->GetTxChannel(0, channel).destIp, 0u) << channel;
        EXPECT_EQ(m_Engine->GetTxChannel(0, channel).destMac, 0u) << channel;
    }
    NewTransactions();
    Write({{"ipmxoutputState", ".1.1.1.1", "1"}});  // the output state is unchanged: nothing
    EXPECT_TRUE(NewTransactions().empty());

    for (const char* text : {"true", "garbage", "1"})
    {
        m_Bench->Set("outputState", ".0", text);
        ASSERT_TRUE(m_Bench->Settle());
        const bool on = std::string(text) != "garbage";
        EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destMac != 0, on) << text;
    }
}

TEST_F(IpmxOutputTest, PathTwoRowsAreRecordedButNeverReachTheFpga)
{
    Build(UNIT_MODE_TRANSMITTER);
    LogCapture log("qvl.IpmxOutput.1");
    Write({{"ipmxoutputDestinationIpAddress", ".1.2.1.1", "239.1.2.3"}});
    EXPECT_TRUE(NewTransactions().empty());
    EXPECT_TRUE(log.Contains("IsConfigSupported(): pathChannel Path2 is unsupported"));
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.2.1.1"), "239.1.2.3");
}

TEST_F(IpmxOutputTest, StatusOfPathOneRowsEvery2000Ms)
{
    Build(UNIT_MODE_TRANSMITTER);
    ASSERT_TRUE(m_Bench->Advance(1900));
    EXPECT_EQ(m_Bench->Get("ipmxoutputConnectionStatus", ".1.1.1.1"), "0");
    ASSERT_TRUE(m_Bench->Advance(200));
    for (const char* row : {".1.1.1.1", ".1.1.2.1", ".1.1.3.1", ".2.1.1.1", ".2.1.3.1"})
    {
        const std::string status = m_Bench->Get("ipmxoutputConnectionStatus", row);
        EXPECT_TRUE(status == "1" || status == "2") << row << ": " << status;
    }
    EXPECT_EQ(m_Bench->Get("ipmxoutputConnectionStatus", ".1.2.1.1"), "0");
}

// What the video packetiser does while the row's encoder runs: an RTP packet on the row's
// channel (port 0, channel 0) every 40 ms, until the object goes.
class ChannelSender
{
public:
    explicit ChannelSender(SimIpPacketEngine& engine)
        : m_Thread(
              [this, &engine]
              {
                  while (!m_Stop.load())
                  {
                      // The port may not reach the host's network: the engine counts the packet
                      // as sent all the same.
                      static_cast<void>(engine.SendDatagram(0, 0, std::vector<uint8_t>(12, 0x80)));
                      std::this_thread::sleep_for(std::chrono::milliseconds(40));
                  }
              })
    {
    }
    ~ChannelSender()
    {
        m_Stop.store(true);
        m_Thread.join();
    }
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A row with a destination reads connected only while its own channel sends: not before its
// encoder runs, not for another row's packets, and not once its packets stopped (the engine
// counts a second without one as not sending).
TEST_F(IpmxOutputTest, ARowReadsConnectedOnlyWhileItsChannelSends)
{
    Build(UNIT_MODE_TRANSMITTER);
    ASSERT_NE(m_Engine->GetTxChannel(0, 0).destIp, 0u) << "the video row has its default destination";
    EXPECT_EQ(PollStatus(".1.1.1.1"), "2") << "a destination alone";
    {
        ChannelSender sender(*m_Engine);
        ASSERT_TRUE(Eventually([&] { return PollStatus(".1.1.1.1") == "1"; }, POLL_LIMIT, POLL_INTERVAL));
        EXPECT_EQ(m_Bench->Get("ipmxoutputConnectionStatus", ".1.1.2.1"), "2")
            << "the audio row sends nothing";
    }
    ASSERT_TRUE(Eventually([&] { return PollStatus(".1.1.1.1") == "2"; }, POLL_LIMIT, POLL_INTERVAL));
}

TEST_F(IpmxOutputTest, AReceiverRecordsButProgramsAndPublishesNothing)
{
    Build(UNIT_MODE_RECEIVER);
    Write({{"ipmxoutputDestinationIpAddress", ".1.1.1.1", "239.200.3.4"}});
    m_Bench->Set("outputState", ".0", "2");
    ASSERT_TRUE(m_Bench->Advance(4000));
    EXPECT_TRUE(NewTransactions().empty());
    EXPECT_EQ(m_Bench->Get("ipmxoutputConnectionStatus", ".1.1.1.1"), "0");
}

TEST_F(IpmxOutputTest, AutomaticDestinationFollowsTheNic)
{
    Build(UNIT_MODE_TRANSMITTER);
    Write(
        {{"ipmxoutputStreamMode", ".2.2.2.1", "1"}, {"ipmxoutputDestinationIpAddressMode", ".2.2.2.1", "1"}});
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".2.2.2.1"), "239.5.1.1");
    Write({{"ipmxoutputDestinationIpAddressMode", ".1.1.1.1", "1"}});
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.1.1.1"), "239.1.0.1");

    m_Bench->Set("networkadapterIpAddress", ".1", "10.231.255.9");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.1.1.1"), "239.1.255.9");
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".2.2.2.1"), "239.5.0.9");  // wraps
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destIp, XP::CIpAddress("239.1.255.9").GetIpInt());
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).srcIp, XP::CIpAddress("10.231.255.9").GetIpInt());
}

TEST_F(IpmxOutputTest, AUnicastReceiverIsProgrammedOnceItsMacIsLearnt)
{
    Build(UNIT_MODE_TRANSMITTER);
    SetArpAnswer(PEER_MAC);
    Write({{"ipmxoutputDestinationIpAddress", ".1.1.1.1", "10.231.0.2"}});
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destIp, 0u);  // zeros until the MAC is known

    ASSERT_TRUE(m_Bench->Advance(2000));
    ASSERT_TRUE(Eventually([&] { return m_Engine->GetTxChannel(0, 0).destMac == PEER_MAC; }));
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destIp, XP::CIpAddress("10.231.0.2").GetIpInt());
    {
        std::lock_guard<std::mutex> lock(m_ArpMutex);
        ASSERT_FALSE(m_ArpTargets.empty());
        EXPECT_EQ(m_ArpTargets[0], "10.231.0.2%eth0");
    }

    // Behind a router the gateway is probed.
    Write({{"ipmxoutputDestinationIpAddress", ".1.1.2.1", "172.16.0.9"}});
    ASSERT_TRUE(m_Bench->Advance(2000));
    ASSERT_TRUE(Eventually([&] { return m_Engine->GetTxChannel(0, 1).destMac == PEER_MAC; }));
    {
        std::lock_guard<std::mutex> lock(m_ArpMutex);
        EXPECT_EQ(m_ArpTargets.back(), "10.231.0.254%eth0");
    }

    // A receiver that stops answering keeps its channel. The monitors run on schedules of their
    // own, which the bench does not wait for: a probe a loaded machine runs late times the next
    // one from then, so the clock goes on a second at a time until both monitors have reported.
    LogCapture log("qvl.IpmxOutput.1");
    SetArpAnswer(0);
    ASSERT_TRUE(m_Bench->Advance(180000, 1000));
    bool lost =
        Eventually([&] { return log.Count("Lost Unicast Receiver.") >= 2; }, std::chrono::milliseconds(100));
    for (int second = 0; second < 600 && !lost; ++second)
    {
        ASSERT_TRUE(m_Bench->Advance(1000, 1000));
        lost = Eventually([&] { return log.Count("Lost Unicast Receiver.") >= 2; },
                          std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(lost);
    EXPECT_EQ(log.Count("Lost Unicast Receiver."), 2u) << "each monitor reports the loss once";
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destMac, PEER_MAC);
}

TEST_F(IpmxOutputTest, TheValidatorRefusesTheLinkLocalGroups)
{
    Build(UNIT_MODE_TRANSMITTER);
    for (const char* refused : {"224.0.0.251", "224.0.1.129"})
    {
        const CSF::CRet ret = m_Bench->ClientSet({{"ipmxoutputDestinationIpAddress", ".1.1.1.1", refused}});
        EXPECT_FALSE(ret.Success()) << refused;
        EXPECT_EQ(ret.Message(), IpmxMulticastValidator::MESSAGE) << refused;
    }
    for (const char* passes : {"224.0.2.1", "239.192.1.1", "0.0.0.0", "", "192.168.1.100", "no address"})
    {
        EXPECT_TRUE(m_Bench->ClientSet({{"ipmxoutputDestinationIpAddress", ".1.1.1.1", passes}}).Success())
            << passes;
    }
    // Text that is no address is no destination: the channel is sent with zeros.
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(m_Engine->GetTxChannel(0, 0).destMac, 0u);
}

}  // namespace
