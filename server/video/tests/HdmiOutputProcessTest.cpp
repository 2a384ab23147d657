// quorvaled with its HDMI output on a fresh simulated board, driven with qvlctl and the
// simulation's control socket: CEC frames as the display would receive them, in both unit
// modes; the FPGA's output hot-plug counter and the notice the EDID library hears; the status
// without a sink; economy mode on a receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csfclient/CCsfConnection.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

using Frames = std::vector<std::vector<unsigned>>;

class HdmiOutputProcessTest : public ::testing::Test
{
protected:
    void Start(bool transmitter)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        }
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        // The first status run of the output.
        ASSERT_TRUE(
            EventuallyFromProcess([&] { return m_Daemon.Get("hdmioutputConnectionStatus.1") != "0"; }))
            << m_Daemon.Log();
    }

    int Qvlctl(const std::vector<std::string>& args)
    {
        std::string out;
        return m_Daemon.Qvlctl(args, out, m_Err);
    }
    Frames CecFrames()
    {
        nlohmann::json reply;
        EXPECT_TRUE(m_Sim.Call({{"model", "lt9611uxc"}, {"op", "cec"}}, &reply)) << reply.dump();
        return reply.value("frames", Frames());
    }
    // Waits until the display has received the frames after the first `from`.
    ::testing::AssertionResult Received(size_t from, const Frames& expected)
    {
        Frames last;
        if (EventuallyFromProcess(
                [&]
                {
                    const Frames all = CecFrames();
                    last = Frames(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
                    return last == expected;
                }))
        {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "received " << nlohmann::json(last).dump();
    }

    // Custom frames, standard commands and their Apply, and a stored row; then, with the row
    // gone and a refused text, only the last standard command.
    void CecReachesTheDisplay()
    {
        const size_t before = CecFrames().size();
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecCustomCommand.1=4f:82:10:00"}));
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecStandardCommand.1=2"}));
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecStandardCommandApply.1=1"}));
        ASSERT_EQ(Qvlctl({"row-create", "HdmiCecCustomerCmd", ".1.1", "hdmiceccustomercmdRawCmd=40:04"}), 0)
            << m_Err;
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecControlCmd.1=.1.1"}));
        EXPECT_TRUE(Received(before, {{0x4F, 0x82, 0x10, 0x00}, {0x40, 0x36}, {0x40, 0x36}, {0x40, 0x04}}));

        ASSERT_EQ(Qvlctl({"row-remove", "HdmiCecCustomerCmd", ".1.1"}), 0) << m_Err;
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecControlCmd.1=.1.1", "hdmioutputCecCustomCommand.1=4f:zz"}));
        ASSERT_TRUE(m_Daemon.Set({"hdmioutputCecStandardCommand.1=1"}));
        EXPECT_TRUE(Received(before + 4, {{0x40, 0x04}}));
        EXPECT_NE(m_Daemon.Log().find("Not found in the cmd map."), std::string::npos);
        EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
    std::string m_Err;
};

TEST_F(HdmiOutputProcessTest, CecReachesTheDisplayOnAReceiver)
{
    Start(false);
    CecReachesTheDisplay();
}

TEST_F(HdmiOutputProcessTest, CecReachesTheDisplayOnATransmitter)
{
    Start(true);
    CecReachesTheDisplay();
}

// Each hot plug the FPGA counts becomes one notice of hdmioutputHpdFlag "1"; three hot plugs,
// each after the notice of the one before, three notices. Without a sink the output reports
// hot plug 0 and connection 2.
TEST_F(HdmiOutputProcessTest, HotPlugsReachWatchersAndNoSinkIsReported)
{
    Start(false);
    CSF::CCsfConnection& client = m_Daemon.Client();
    ASSERT_TRUE(client.Watch({"hdmioutputHpdFlag"})) << client.LastError();
    for (int plug = 0; plug < 3; ++plug)
    {
        nlohmann::json reply;
        ASSERT_TRUE(m_Sim.Call({{"model", "outputhotplug"}, {"op", "hotplug.output"}}, &reply))
            << reply.dump();
        CSF::CsfEvent event;
        ASSERT_EQ(client.NextEvent(event, 10000), 1) << "hot plug " << plug;
        EXPECT_EQ(event.newValue, "1");
    }
    CSF::CsfEvent extra;
    EXPECT_EQ(client.NextEvent(extra, 4000), 0) << "one notice per hot plug";
    nlohmann::json reply;
    ASSERT_TRUE(m_Sim.Call({{"model", "outputhotplug"}, {"op", "hotplug.output"}, {"count", 0}}, &reply));
    EXPECT_EQ(reply.value("count", 99), 0) << "the counter was cleared";

    ASSERT_TRUE(m_Sim.Call({{"model", "lt86121ex"}, {"op", "hotplug"}, {"value", false}}));
    EXPECT_TRUE(m_Daemon.Reaches("hdmioutputHotPlugStatus.1", "0"));
    EXPECT_TRUE(m_Daemon.Reaches("hdmioutputConnectionStatus.1", "2"));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// Economy mode on a receiver switches the output off (outputState 2) and the MIPI transmitter
// with it; leaving it switches both on again.
TEST_F(HdmiOutputProcessTest, EconomyModeSwitchesTheReceiversOutput)
{
    Start(false);
    auto txOpen = [&]
    {
        nlohmann::json state;
        EXPECT_TRUE(m_Sim.Call({{"model", "mipibridge"}, {"op", "mipi.state"}}, &state));
        return state.value("txOpen", false);
    };
    ASSERT_TRUE(m_Daemon.Set({"unitEconomyMode.0=1"}));
    EXPECT_TRUE(m_Daemon.Reaches("outputState.0", "2"));
    EXPECT_TRUE(EventuallyFromProcess([&] { return !txOpen(); }));
    ASSERT_TRUE(m_Daemon.Set({"unitEconomyMode.0=2"}));
    EXPECT_TRUE(m_Daemon.Reaches("outputState.0", "1"));
    EXPECT_TRUE(EventuallyFromProcess([&] { return txOpen(); }));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
