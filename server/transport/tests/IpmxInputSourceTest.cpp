// The receive stream rows in process on the simulated board under the manual clock: the rows and
// their defaults, the receive channel word each selection programs (read back from the packet
// engine model's receive table), the ST 2022-7 cache, the status poll, the ARP run, and the
// IGMP memberships with their source filters. The unit's NIC is "lo" here: memberships are real
// kernel calls that never leave the machine, read back from /proc/net/igmp and /proc/net/mcfilter
// (groups 239.101.x.x and up, one set per test, which nothing else on the machine joins). One test
// runs in side A of a network namespace pair with its eth0 as the NIC, where tshark in side B
// sees the real gratuitous ARP frames of the ARP run.
#include "transport/IpmxInputSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "drivers/St20227FpgaHal.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "testing/system/RecordingMemAdapter.h"
#include "transport/IpmxInputSourceValidator.h"
#include "transport/tests/KernelMembership.h"
#include "xp/CFunctor.h"
#include "xp/CHostPolicy.h"

namespace
{

constexpr uint32_t ENABLED = 0x80000000U;

// The whole of a kernel table of this process's namespace.
std::string ReadTable(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The groups "lo" is a member of, from the kernel's own table.
std::set<std::string> LoopbackGroups()
{
    return KernelMembership::Groups(ReadTable("/proc/net/igmp"), "lo");
}

// The include-mode sources of a group on "lo", as "a.b.c.d" texts, from the kernel's table.
std::set<std::string> IncludedSources(const std::string& group)
{
    std::set<std::string> sources;
    for (const uint32_t source :
         KernelMembership::IncludedSources(ReadTable("/proc/net/mcfilter"), "lo", group))
    {
        sources.insert(XP::CIpAddress(source).ToString());
    }
    return sources;
}

class IpmxInputSourceTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Inputs.clear();
        m_Bench.reset();
        m_Pair.reset();
    }

    // A bench in the unit mode with the adapter of connector 1 on "lo", output on, IP group 1
    // selected for video and audio, and the stored values given; then the receive streams of the
    // groups given (".0.1", ".0.2").
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {},
               const std::vector<const char*>& groups = {".0.1", ".0.2"})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
        static_cast<void>(engine.CreateList("IpmxInput", CSF::COid(".0"), nullptr));
        static_cast<void>(engine.CreateGroup("Igmp", CSF::COid(".1"), nullptr));
        for (const char* instance : {".1", ".2"})
        {
            CSF::CParam adapter;
            adapter.Set("networkadapterIndex", CSF::CParam(std::string(instance) == ".1" ? "0" : "1"));
            const bool first = std::string(instance) == ".1";
            adapter.Set("networkadapterName", CSF::CParam(m_Pair && first ? NetnsPair::kInterface : "lo"));
            adapter.Set("networkadapterIpAddress", CSF::CParam(m_Pair && first ? NetnsPair::kAddressA
                                                               : first         ? "127.0.0.1"
                                                                               : "127.0.0.2"));
            adapter.Set("networkadapterMacAddress",
                        CSF::CParam(m_Pair && first ? m_Pair->MacA() : "02:00:00:00:00:10"));
            ASSERT_TRUE(
                engine.InsertRow("NetworkAdapter", CSF::COid(".0"), CSF::COid(instance), adapter).Success());
        }
        m_Bench->Set("outputState", ".0", "1");
        m_Bench->Set("inputselectionIpGroup", ".0", "1");
        m_Bench->Set("inputselectionAudioIpGroup", ".0", "1");
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        m_Engine = m_Bench->Board().ModelAs<SimIpPacketEngine>("ippacketengine");
        ASSERT_NE(m_Engine, nullptr);
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        const auto arp = [this](const XP::CIpAddress& ip, const std::string& ifname, const XP::CMacAddress&)
        {
            std::lock_guard<std::mutex> lock(m_ArpMutex);
            m_ArpSends.push_back(ip.ToString() + "%" + ifname);
            return true;
        };
        for (const char* group : groups)
        {
            // In a namespace pair the real announcement goes out.
            m_Inputs.push_back(std::make_unique<IpmxInputSource>(
                m_Bench->Server(), group, m_Bench->Schedule(), drivers.IpFpga(), drivers.St20227Fpga(),
                m_Pair ? IpmxInputSource::ArpSender_t() : arp));
        }
        ASSERT_TRUE(m_Bench->Settle());
    }

    // The receive channel word of an FPGA channel on port 0.
    uint32_t Word(unsigned channel) const { return m_Engine->GetRxEntry(0, channel).control; }

    void Write(const std::vector<std::vector<std::string>>& writes)
    {
        const CSF::CRet ret = m_Bench->ClientSet(writes);
        ASSERT_TRUE(ret.Success()) << ret.Message();
        ASSERT_TRUE(m_Bench->Settle());
    }

    size_t ArpSends()
    {
        std::lock_guard<std::mutex> lock(m_ArpMutex);
        return m_ArpSends.size();
    }

    std::unique_ptr<NetnsPair> m_Pair;  // when set, connector 1's adapter is side A's eth0
    std::unique_ptr<ControllerTestBench> m_Bench;
    SimIpPacketEngine* m_Engine = nullptr;
    std::vector<std::unique_ptr<IpmxInputSource>> m_Inputs;
    std::mutex m_ArpMutex;
    std::vector<std::string> m_ArpSends;
};

// The video rows' groups of a test: 239.<test>.1.1 and 239.<test>.2.1. Each test has groups of its
// own, as the tests of this program run side by side and "lo" is one for them all.
std::vector<std::vector<std::string>> VideoGroups(int test)
{
    const std::string prefix = "239." + std::to_string(test);
    return {{"ipmxinputIpAddress", ".1.1.1.1", prefix + ".1.1"},
            {"ipmxinputIpAddress", ".2.1.1.1", prefix + ".2.1"}};
}

TEST_F(IpmxInputSourceTest, RowsCarryTheirLabelsAndDefaultAddresses)
{
    Build(UNIT_MODE_RECEIVER, {{"ipmxinputIpAddress", ".1.1.3.1", "239.101.7.7"}});
    struct Row
    {
        const char* instance;
        const char* label;
        const char* address;
    };
    for (const Row& row : {Row{".1.1.1.1", "Video", "239.192.1.1"}, Row{".1.1.2.1", "Audio", "239.192.1.2"},
                           Row{".1.1.3.1", "Data", "239.101.7.7"}, Row{".1.2.1.1", "Video", "239.192.2.1"},
                           Row{".2.1.1.1", "Video", "239.193.1.1"}, Row{".2.2.3.1", "Data", "239.193.2.3"}})
    {
        EXPECT_EQ(m_Bench->Get("ipmxinputLabel", row.instance), row.label) << row.instance;
        EXPECT_EQ(m_Bench->Get("ipmxinputIpAddress", row.instance), row.address) << row.instance;
    }
}

TEST_F(IpmxInputSourceTest, TheSelectionDecidesWhichChannelsReceive)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(102));
    // Group 1 receives video, audio and data; group 2 only data.
    EXPECT_EQ(Word(0), ENABLED | 0x551U);
    EXPECT_EQ(Word(1), ENABLED | 0x1551U);
    EXPECT_EQ(Word(2), ENABLED | 0x2551U);
    EXPECT_EQ(Word(3), 0x3551U);
    EXPECT_EQ(Word(4), 0x4551U);
    EXPECT_EQ(Word(5), ENABLED | 0x5551U);
    EXPECT_EQ(m_Engine->GetRxEntry(0, 0).ipHigh, 0xEF66U);
    EXPECT_EQ(m_Engine->GetRxEntry(0, 0).ipLowAndPort, 0x0101U << 16 | 5004U);
    EXPECT_EQ(LoopbackGroups().count("239.102.1.1"), 1u);
    EXPECT_EQ(LoopbackGroups().count("239.102.2.1"), 0u);

    // Video of group 2: group 1's video row is stopped and left, group 2's joined; audio untouched.
    LogCapture log1("qvl.IpmxInputSource.0.1");
    m_Bench->Set("inputselectionIpGroup", ".0", "2");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Word(0), 0x551U);
    EXPECT_EQ(Word(3), ENABLED | 0x3551U);
    EXPECT_EQ(Word(1), ENABLED | 0x1551U);
    EXPECT_EQ(log1.Count("ipmxType Audio"), 0u);
    EXPECT_EQ(LoopbackGroups().count("239.102.1.1"), 0u);
    EXPECT_EQ(LoopbackGroups().count("239.102.2.1"), 1u);

    // No group (0) or one that does not exist (3): both video rows off.
    for (const char* group : {"0", "3"})
    {
        m_Bench->Set("inputselectionIpGroup", ".0", group);
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(Word(0), 0x551U) << group;
        EXPECT_EQ(Word(3), 0x3551U) << group;
        EXPECT_EQ(LoopbackGroups().count("239.102.2.1"), 0u) << group;
    }

    // The output off stops every row, data too, and leaves every group.
    m_Bench->Set("inputselectionIpGroup", ".0", "1");
    m_Bench->Set("outputState", ".0", "2");
    ASSERT_TRUE(m_Bench->Settle());
    for (unsigned channel = 0; channel <= 5; ++channel)
    {
        EXPECT_EQ(Word(channel) & ENABLED, 0u) << channel;
    }
    EXPECT_EQ(LoopbackGroups().count("239.102.1.1"), 0u);
    m_Bench->Set("outputState", ".0", "1");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Word(0), ENABLED | 0x551U);
    EXPECT_EQ(Word(5), ENABLED | 0x5551U);
    EXPECT_EQ(LoopbackGroups().count("239.102.1.1"), 1u);
}

TEST_F(IpmxInputSourceTest, DestinationFilterCodes)
{
    Build(UNIT_MODE_RECEIVER);
    struct Case
    {
        const char* mode;
        uint32_t code;
    };
    // Group 2's data row (always receiving) takes the mode's code; group 1 always 5.
    for (const Case& c :
         {Case{"1", 0}, Case{"2", 1}, Case{"3", 4}, Case{"4", 5}, Case{"5", 8}, Case{"0", 5}, Case{"6", 5}})
    {
        Write({{"ipmxinputIpDestFilterMode", ".2.1.3.1", c.mode},
               {"ipmxinputIpDestFilterMode", ".1.1.3.1", c.mode}});
        EXPECT_EQ(Word(5), ENABLED | 0x5501U | c.code << 4) << c.mode;
        EXPECT_EQ(Word(2), ENABLED | 0x2551U) << c.mode;
    }
}

TEST_F(IpmxInputSourceTest, TheSt20227CacheIsWrittenOnceAtConstruction)
{
    Build(UNIT_MODE_TRANSMITTER, {}, {});
    RecordingMemAdapter window;
    St20227FpgaHal cache(window);
    BoardDrivers& drivers = BenchDrivers();
    std::vector<RecordingMemAdapter::Access> expected;
    const auto entry = [&expected](unsigned channel, unsigned high, unsigned low)
    {
        for (const RecordingMemAdapter::Access& a :
             {RecordingMemAdapter::Access{true, 0x92024, channel},
              RecordingMemAdapter::Access{true, 0x92028, low},
              RecordingMemAdapter::Access{true, 0x9202C, high}, RecordingMemAdapter::Access{true, 0x92020, 1},
              RecordingMemAdapter::Access{true, 0x92020, 0}})
        {
            expected.push_back(a);
        }
    };
    // Group 1: video 0x7FFF with 1 at bit 16, audio 0x3FF; enable (bit 21) without bypass.
    entry(0, 0x7FFFU | 1U << 16 | 1U << 21, 0x70000000U);
    entry(1, 0x3FFU | 1U << 21, 0x5F000000U);
    // Group 2: bypassed (bit 22), zeros.
    entry(3, 1U << 16 | 1U << 22 | 1U << 21, 0);
    entry(4, 1U << 22 | 1U << 21, 0);
    for (const char* group : {".0.1", ".0.2"})
    {
        IpmxInputSource input(m_Bench->Server(), group, m_Bench->Schedule(), drivers.IpFpga(), cache);
        ASSERT_TRUE(m_Bench->Settle());
    }
    EXPECT_EQ(window.Trace(), expected);
}

TEST_F(IpmxInputSourceTest, OnlyAChangeThatReachesTheHardwareReprograms)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(105));
    LogCapture log("qvl.IpmxInputSource.0.1");
    Write({{"ipmxinputState", ".1.1.1.1", "2"}});
    EXPECT_EQ(log.Count("Set Ip:"), 0u);
    EXPECT_EQ(Word(0), ENABLED | 0x551U);

    // Each write of the report flag is one full reprogramming: pulse, leave, channel, join.
    SimRegisterSpace& fpga = m_Bench->Board().Fpga();
    for (int round = 1; round <= 2; ++round)
    {
        Write({{"ipmxinputSendIgmpReport", ".1.1.1.1", "1"}});
        EXPECT_EQ(log.Count("Successfully left group (IGMP V2): 239.105.1.1"), static_cast<size_t>(round));
        EXPECT_EQ(log.Count("Set Ip: Inst .1, fpgaChannel 0, 239.105.1.1:5004"), static_cast<size_t>(round));
        EXPECT_EQ(log.Count("SendIgmpRequest(): eth:lo request:42 ip:239.105.1.1"),
                  static_cast<size_t>(round));
        EXPECT_EQ(fpga.Peek(0x9A090) & 0x80000000U, 0u) << "the trigger is a pulse";
    }
    EXPECT_EQ(LoopbackGroups().count("239.105.1.1"), 1u);

    // A path-2 row is recorded with a warning and never programmed.
    log.Clear();
    Write({{"ipmxinputIpAddress", ".1.2.1.1", "239.105.9.9"}});
    EXPECT_TRUE(log.Contains("IsConfigSupported(): pathChannel Path2 is unsupported"));
    EXPECT_EQ(log.Count("SendIgmpRequest"), 0u);
}

TEST_F(IpmxInputSourceTest, AConnectorChangeLeavesStopsProgramsAndJoinsInOrder)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(106));
    LogCapture log("qvl.IpmxInputSource.0.1");
    Write({{"ipmxinputConnector", ".1.1.1.1", "2"}});
    std::vector<std::string> steps;
    for (const std::string& line : log.Lines())
    {
        for (const char* step : {"Successfully left group", "Stop Ip:", "Set Ip:", "request:42"})
        {
            if (line.find(step) != std::string::npos)
            {
                steps.push_back(step);
            }
        }
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"Successfully left group", "Stop Ip:", "Set Ip:", "request:42"}));
    EXPECT_EQ(Word(0), 0x551U) << "port 0 stopped";
    EXPECT_EQ(m_Engine->GetRxEntry(1, 0).control, ENABLED | 0x551U) << "port 1 programmed";
}

TEST_F(IpmxInputSourceTest, UnicastAndNonMulticastRowsJoinNothing)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(107));
    LogCapture log("qvl.IpmxInputSource.0.1");
    // Stream mode 2: the unit's own address is the destination, nothing is joined or left after.
    Write({{"ipmxinputStreamMode", ".1.1.1.1", "2"}});
    EXPECT_EQ(m_Engine->GetRxEntry(0, 0).ipHigh, 0x7F00U);
    EXPECT_EQ(m_Engine->GetRxEntry(0, 0).ipLowAndPort, 0x0001U << 16 | 5004U);
    EXPECT_EQ(LoopbackGroups().count("239.107.1.1"), 0u);
    // Stream mode 1 with a unicast address: programmed with it, no membership call at all.
    log.Clear();
    Write({{"ipmxinputStreamMode", ".1.1.1.1", "1"}, {"ipmxinputIpAddress", ".1.1.1.1", "10.9.8.7"}});
    Write({{"ipmxinputSendIgmpReport", ".1.1.1.1", "1"}});
    EXPECT_EQ(m_Engine->GetRxEntry(0, 0).ipHigh, 0x0A09U);
    EXPECT_EQ(log.Count("SendIgmpRequest"), 0u);
    EXPECT_EQ(log.Count("Successfully left group"), 0u);
}

TEST_F(IpmxInputSourceTest, SourceRowsMakeAnIncludeFilter)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(108));
    EXPECT_TRUE(IncludedSources("239.108.1.1").empty()) << "any source";
    Write({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.6", "4"},
           {"ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.6", "10.0.0.6"},
           {"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.5", "5"},
           {"ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.5", "10.0.0.5"}});
    EXPECT_EQ(IncludedSources("239.108.1.1"), (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(LoopbackGroups().count("239.108.1.1"), 1u);

    // A changed address on a row, then the row destroyed; the last one gone: any source again.
    Write({{"ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.6", "10.0.0.7"}});
    EXPECT_EQ(IncludedSources("239.108.1.1"), (std::set<std::string>{"10.0.0.5", "10.0.0.7"}));
    Write({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.6", "6"}});
    EXPECT_EQ(IncludedSources("239.108.1.1"), (std::set<std::string>{"10.0.0.5"}));
    Write({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.5", "6"}});
    EXPECT_TRUE(IncludedSources("239.108.1.1").empty());
    EXPECT_EQ(LoopbackGroups().count("239.108.1.1"), 1u);

    // A row created without an address is refused its source; one with status 1 is not created.
    LogCapture log("qvl.IpmxInputSource.0.1");
    Write({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.8", "4"}});
    EXPECT_TRUE(log.Contains("ExecuteRowCreate() ipmxinputigmpIpAddress not found"));
    EXPECT_TRUE(IncludedSources("239.108.1.1").empty());
    EXPECT_FALSE(m_Bench
                     ->ClientSet({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.9", "1"},
                                  {"ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.9", "10.0.0.9"}})
                     .Success());
}

TEST_F(IpmxInputSourceTest, SingleSourceModeKeepsOneSourceRow)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(109));
    Write({{"ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.6", "4"},
           {"ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.6", "10.0.0.6"}});
    Write({{"ipmxinputIgmpSourceFilterMode", ".1.1.1.1", "1"},
           {"ipmxinputSourceIpAddress", ".1.1.1.1", "10.0.0.5"}});
    const std::vector<CSF::COid> rows = m_Bench->Engine().GetTableInstances("IpmxInputIgmp");
    EXPECT_EQ(rows, (std::vector<CSF::COid>{CSF::COid(".1.1.1.1.10.0.0.5")}));
    EXPECT_EQ(m_Bench->Get("ipmxinputigmpRowStatus", ".1.1.1.1.10.0.0.5"), "4");
    EXPECT_EQ(m_Bench->Get("ipmxinputigmpIpAddress", ".1.1.1.1.10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(IncludedSources("239.109.1.1"), (std::set<std::string>{"10.0.0.5"}));

    LogCapture log("qvl.IpmxInputSource.0.1");
    Write({{"ipmxinputSourceIpAddress", ".1.1.1.1", "0.0.0.0"}});
    EXPECT_TRUE(log.Contains("ProcessIgmpFilterList(): Source IP address is invalid, skipping"));
    EXPECT_TRUE(m_Bench->Engine().GetTableInstances("IpmxInputIgmp").empty());
    EXPECT_TRUE(IncludedSources("239.109.1.1").empty());
    EXPECT_EQ(LoopbackGroups().count("239.109.1.1"), 1u) << "any source";
}

TEST_F(IpmxInputSourceTest, TheValidatorLimitsSourceRows)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(110));
    const CSF::CRet multicast =
        m_Bench->ClientSet({{"ipmxinputigmpRowStatus", ".1.1.1.1.239.1.1.1", "4"},
                            {"ipmxinputigmpIpAddress", ".1.1.1.1.239.1.1.1", "239.1.1.1"}});
    EXPECT_FALSE(multicast.Success());
    EXPECT_NE(multicast.Message().find(IpmxInputSourceValidator::NOT_UNICAST), std::string::npos)
        << multicast.Message();
    for (unsigned n = 1; n <= 64; ++n)
    {
        const std::string instance = ".1.1.3.1.10.1.0." + std::to_string(n);
        ASSERT_TRUE(m_Bench
                        ->ClientSet({{"ipmxinputigmpRowStatus", instance, "4"},
                                     {"ipmxinputigmpIpAddress", instance, "10.1.0." + std::to_string(n)}})
                        .Success())
            << n;
    }
    const CSF::CRet extra = m_Bench->ClientSet({{"ipmxinputigmpRowStatus", ".2.1.3.1.10.2.0.1", "4"},
                                                {"ipmxinputigmpIpAddress", ".2.1.3.1.10.2.0.1", "10.2.0.1"}});
    EXPECT_FALSE(extra.Success());
    EXPECT_NE(extra.Message().find(IpmxInputSourceValidator::TOO_MANY), std::string::npos) << extra.Message();
    EXPECT_EQ(m_Bench->Engine().GetTableInstances("IpmxInputIgmp").size(), 64u);
    ASSERT_TRUE(m_Bench->Settle());
}

TEST_F(IpmxInputSourceTest, StatusEvery2000MsAndArpEvery180000Ms)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(111));
    ASSERT_TRUE(m_Bench->Advance(1900, 1900));
    EXPECT_EQ(m_Bench->Get("ipmxinputConnectionStatus", ".1.1.1.1"), "0");
    ASSERT_TRUE(m_Bench->Advance(200));
    for (const char* row : {".1.1.1.1", ".1.1.2.1", ".1.1.3.1", ".2.1.1.1", ".2.1.3.1"})
    {
        const std::string status = m_Bench->Get("ipmxinputConnectionStatus", row);
        EXPECT_TRUE(status == "1" || status == "2") << row << ": " << status;
    }
    EXPECT_EQ(m_Bench->Get("ipmxinputConnectionStatus", ".1.2.1.1"), "0");
    EXPECT_EQ(m_Bench->Get("ipmxinputContinuityStatus", ".1.2.1.1"), "0");

    // Eight receiving rows (group 1 video, audio, data, group 2 data, each on both paths), one
    // announcement each per run; a re-armed run does not stack on the one before.
    Write({{"ipmxinputSendIgmpReport", ".1.1.1.1", "1"}});
    ASSERT_TRUE(m_Bench->Advance(180000, 2000));
    EXPECT_EQ(ArpSends(), 8u);
    EXPECT_EQ(m_ArpSends.front(), "127.0.0.1%lo");
    Write({{"ipmxinputSendIgmpReport", ".1.1.2.1", "1"}});
    Write({{"ipmxinputSendIgmpReport", ".1.1.3.1", "1"}});
    ASSERT_TRUE(m_Bench->Advance(180000, 2000));
    EXPECT_EQ(ArpSends(), 16u);

    // The output off: no row receives, the run stops.
    m_Bench->Set("outputState", ".0", "2");
    ASSERT_TRUE(m_Bench->Advance(360000, 4000));
    EXPECT_EQ(ArpSends(), 16u);
}

TEST_F(IpmxInputSourceTest, ProgrammingGroupTwoVideoTellsTheSubscribers)
{
    Build(UNIT_MODE_RECEIVER, VideoGroups(112));
    struct Counter
    {
        void Count() { ++calls; }
        int calls = 0;
    } counter;
    const XP::CFunctor<void()> functor = XP::MakeFunctor(&Counter::Count, &counter);
    m_Inputs[1]->SubscribeStreamChanged(functor);
    Write({{"ipmxinputPort", ".2.1.1.1", "6000"}});
    EXPECT_EQ(counter.calls, 1);
    Write({{"ipmxinputPort", ".2.1.2.1", "6000"}});
    EXPECT_EQ(counter.calls, 1) << "audio is not the stream's video";
    m_Inputs[1]->UnsubscribeStreamChanged(functor);
    Write({{"ipmxinputPort", ".2.1.1.1", "6002"}});
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(IpmxInputSourceTest, ATransmitterAppliesNothing)
{
    LogCapture log("qvl.IpmxInputSource.0.1");
    Build(UNIT_MODE_TRANSMITTER, VideoGroups(113));
    Write({{"ipmxinputIpAddress", ".1.1.1.1", "239.113.1.2"}});
    m_Bench->Set("inputselectionIpGroup", ".0", "2");
    ASSERT_TRUE(m_Bench->Advance(4000, 1000));
    EXPECT_EQ(log.Count("Set Ip:"), 0u);
    EXPECT_EQ(log.Count("SendIgmpRequest"), 0u);
    EXPECT_EQ(m_Bench->Get("ipmxinputConnectionStatus", ".1.1.1.1"), "0");
    EXPECT_EQ(LoopbackGroups().count("239.113.1.2"), 0u);
}

TEST_F(IpmxInputSourceTest, OffTheUnitsOwnNetworkNoMembershipIsTouched)
{
    LogCapture log("qvl.IpmxInputSource.0.1");
    // An interface of the host: the bench's policy keeps the daemon off it.
    Build(UNIT_MODE_RECEIVER,
          {{"networkadapterName", ".1", "eth0"}, {"ipmxinputIpAddress", ".1.1.1.1", "239.114.1.3"}});
    Write({{"ipmxinputSendIgmpReport", ".1.1.1.1", "1"}});
    EXPECT_EQ(log.Count("the network is not the unit's own"), 1u);
    EXPECT_EQ(log.Count("SendIgmpRequest"), 0u);
    EXPECT_EQ(Word(0), ENABLED | 0x551U) << "the channel is programmed all the same";
}

// In side A of a namespace pair, the bench (and so the schedule that runs the ARP run) made
// there, with eth0 as connector 1's NIC: the run puts gratuitous ARP frames on the link, from the
// NIC's address and MAC, which tshark in side B recognises as such.
TEST_F(IpmxInputSourceTest, TheArpRunPutsGratuitousArpFramesOnTheLink)
{
    MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"});
    if (!m_Pair)
    {
        return;
    }
    m_Pair->EnterA();
    ChildProcess tshark;
    ASSERT_TRUE(m_Pair->CaptureInB(tshark, "arp", 1, {"arp.isgratuitous", "arp.src.proto_ipv4", "eth.src"}))
        << tshark.Error() << tshark.Stderr();
    Build(UNIT_MODE_RECEIVER, VideoGroups(115));
    // The namespace is this process's network to use: the unit's own.
    XP::CHostPolicy own;
    own.loopbackOnly = false;
    XP::CHostPolicy::Install(own);
    ASSERT_TRUE(m_Bench->Advance(180000, 2000));
    ASSERT_EQ(tshark.Wait(std::chrono::milliseconds(20000)), 0) << tshark.Stderr();
    const std::string line = tshark.Stdout();
    EXPECT_TRUE(line.rfind("1,", 0) == 0 || line.rfind("True,", 0) == 0) << "gratuitous: " << line;
    EXPECT_NE(line.find(std::string(",") + NetnsPair::kAddressA + "," + m_Pair->MacA()), std::string::npos)
        << line;
}

}  // namespace
