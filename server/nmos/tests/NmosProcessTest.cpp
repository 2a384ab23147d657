// The NMOS node of quorvaled in a network namespace pair (root): the daemon runs on a simulated
// board in side A (eth0 10.231.0.1/24), whose carrier follows side B's end of the link. With B's
// end down the node waits for carrier, saying so every second; the FPGA's mDNS filter and
// addresses are programmed meanwhile; once the link is up the node starts. A SIGTERM while a
// retry waits ends the daemon cleanly. The node's Node API answers in side B, every answer valid
// against the AMWA schemas (the walker, tests/nmos_walker.py of the node library), and its label
// follows nmosName over a restart. Without namespaces the test skips, except under CI (CI
// set), where it fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/TempFolder.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"

namespace
{

using CSF::CDaemonHarness;

const std::string DOWN_LINE = "CheckNicStatus(): Nic eth0 is down";
const std::string STARTED_LINE = "Start(): the interface has carrier, the node is published";

class NmosProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair); }

    void TearDown() override
    {
        m_Sim.Close();
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    // Side B's end of the link, which side A's eth0 has carrier with.
    void LinkB(bool up)
    {
        ASSERT_TRUE(
            ChildProcess::RunTool({"ip", "-n", m_Pair->NameB(), "link", "set", "eth0", up ? "up" : "down"}));
    }

    // quorvaled in side A on a board whose only adapter is eth0.
    void StartDaemon()
    {
        m_Daemon =
            NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH, QVL_QVLCTL_PATH);
        ASSERT_NE(m_Daemon, nullptr);
    }

    nlohmann::json Engine(const std::string& op, unsigned port, unsigned cpu = 0)
    {
        nlohmann::json reply;
        EXPECT_TRUE(
            m_Sim.Call({{"model", "ippacketengine"}, {"op", op}, {"port", port}, {"cpu", cpu}}, &reply))
            << op << " " << port << ": " << reply.dump();
        return reply;
    }

    TempFolder m_Folder{"qvl-nmos-process", TempFolder::MemoryParent()};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(NmosProcessTest, WaitsForCarrierAndProgramsTheMdnsFilter)
{
    LinkB(false);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(DOWN_LINE) >= 2; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 0u);

    // mDNS, 224.0.0.251:5353, reaches channel 6 through entry 6 of every port; port 0 has the
    // address and MAC of side A's eth0.
    ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon->Root(), 5000));
    for (unsigned port = 0; port < 3; ++port)
    {
        const nlohmann::json entry = Engine("rx_entry", port, 6);
        const uint32_t control = entry.value("control", 0u);
        EXPECT_EQ(control >> 31, 1u) << port;
        EXPECT_EQ((control >> 12) & 0xFFu, 6u) << port;
        EXPECT_EQ(entry.value("ipHigh", 0u), 0xE000u) << port;
        EXPECT_EQ(entry.value("ipLowAndPort", 0u), 0x00FB14E9u) << port;
    }
    const nlohmann::json mdns = Engine("mdns", 0);
    EXPECT_EQ(mdns.value("ip", ""), NetnsPair::kAddressA);
    EXPECT_EQ(mdns.value("mac", ""), m_Pair->MacA());

    // Carrier back: the node starts, and the lines stop.
    LinkB(true);
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const size_t downLines = m_Daemon->BoardLogCount(DOWN_LINE);
    m_Sim.Close();
    EXPECT_EQ(m_Daemon->Stop(), 0);
    EXPECT_EQ(m_Daemon->BoardLogCount(DOWN_LINE), downLines);
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 1u);

    // Down again from the start: SIGTERM while the next try waits.
    LinkB(false);
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(DOWN_LINE) > downLines; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 1u);
}

// The walker in side B against the daemon's Node API on side A's address; its output when it
// fails.
// dump: a folder the walker writes each resource list to ("" for none).
::testing::AssertionResult WalkFromB(const NetnsPair& pair, const std::string& expectLabel,
                                     const std::string& dump = "")
{
    std::vector<std::string> command = {"/usr/bin/python3",
                                        QVL_NMOS_WALKER,
                                        "--url",
                                        std::string("http://") + NetnsPair::kAddressA + ":8181",
                                        "--schemas",
                                        QVL_NMOS_SCHEMAS,
                                        "--expect-label",
                                        expectLabel};
    if (!dump.empty())
    {
        command.insert(command.end(), {"--dump", dump});
    }
    ChildProcess walker;
    const int status = walker.Run(pair.InB(command), std::chrono::milliseconds(60000));
    if (status == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the walker exited with " << status << ":\n"
                                         << walker.Stdout() << walker.Stderr();
}

TEST_F(NmosProcessTest, TheNodeApiAnswersInSideBWithValidResources)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const std::string label = m_Daemon->Get("nmosName.0");
    EXPECT_TRUE(WalkFromB(*m_Pair, label)) << m_Daemon->Log();

    ASSERT_TRUE(m_Daemon->Set({"nmosName.0=Studio-A"}));
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 2; }))
        << m_Daemon->Log();
    EXPECT_TRUE(WalkFromB(*m_Pair, "Studio-A")) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// A transmitter publishes its six senders, each with its flow and source, valid against the
// schemas; their tags read as the data model's variables.
TEST_F(NmosProcessTest, TheTransmittersSendersAnswerInSideB)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) >= 2; }))
        << m_Daemon->Log();
    const std::string dump = m_Folder.Path() + "/lists";
    std::filesystem::create_directories(dump);
    ASSERT_TRUE(WalkFromB(*m_Pair, m_Daemon->Get("nmosName.0"), dump)) << m_Daemon->Log();

    const auto list = [&](const std::string& name)
    { return nlohmann::json::parse(std::ifstream(dump + "/" + name + ".json"), nullptr, false); };
    const nlohmann::json senders = list("senders");
    ASSERT_TRUE(senders.is_array()) << senders.dump();
    EXPECT_EQ(senders.size(), 6u);
    EXPECT_EQ(list("flows").size(), 6u);
    EXPECT_EQ(list("sources").size(), 6u);
    const std::string group = m_Daemon->Get("nmosGroupName.0");
    std::set<std::string> hints;
    for (const nlohmann::json& sender : senders)
    {
        const nlohmann::json& tags = sender.at("tags");
        const std::string row = tags.at("streamInst").at(0).get<std::string>();
        ASSERT_EQ(row.size(), 8u) << sender.dump();
        hints.insert(tags.at("urn:x-nmos:tag:grouphint/v1.0").at(0).get<std::string>());
        EXPECT_EQ(tags.at("streamState").at(0), m_Daemon->Get("ipmxoutputState" + row)) << row;
        if (row[5] == '1')
        {
            const std::string encoder = row.substr(0, 2);
            EXPECT_EQ(tags.at("videoStreamBitrate").at(0), m_Daemon->Get("videoencodeBitrate" + encoder))
                << row;
        }
    }
    EXPECT_EQ(hints, (std::set<std::string>{group + " 1:Video", group + " 1:Audio", group + " 1:Anc",
                                            group + " 2:Video", group + " 2:Audio", group + " 2:Anc"}));
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

}  // namespace
