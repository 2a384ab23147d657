// The status monitor as a user meets it: quorvaled on a copy of the simulated board, the FPGA's
// error counters set through the simulation's control socket, the switch written with qvlctl,
// and the lines read from the monitor's own log file on the board.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/ReadWholeFile.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;
using Lines = std::vector<std::string>;

const std::string MONITOR_LOG = "/var/log/statusmonitor.log";
const std::string MAIN_LOG = "/var/log/quorvaled.log";
const std::string CATEGORY = " statusMonitor: ";

class StatusMonitorProcessTest : public ::testing::Test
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
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 5000));
    }
    void TearDown() override
    {
        m_Sim.Close();
        EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
    }

    void WriteRegister(unsigned offset, unsigned value)
    {
        nlohmann::json reply;
        ASSERT_TRUE(m_Sim.Call({{"op", "fpga.write"}, {"offset", offset}, {"value", value}}, &reply))
            << reply.dump();
    }

    // The messages of the monitor's file that contain text, in the order written.
    Lines Messages(const std::string& text) const
    {
        Lines messages;
        std::istringstream in(ReadWholeFile(m_Daemon.Root() + MONITOR_LOG));
        for (std::string line; std::getline(in, line);)
        {
            const size_t at = line.find(CATEGORY);
            if (at != std::string::npos && line.find(text, at) != std::string::npos)
            {
                messages.push_back(line.substr(at + CATEGORY.size()));
            }
        }
        return messages;
    }
    // Waits until the counter lines are exactly these; they are written in one poll's order,
    // so a line that must not come would stand before the last one expected.
    [[nodiscard]] bool CounterLinesBecome(const Lines& expected) const
    {
        return EventuallyFromProcess([&] { return Messages(" error from 0x") == expected; });
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(StatusMonitorProcessTest, ReceiverReportsEachFieldAndOnlyWhatChangedWhileOff)
{
    Start(false);
    WriteRegister(0x91EB4, 0x305);
    ASSERT_TRUE(m_Daemon.Set({"statusmonitorState.0=1"}));
    const Lines first = {
        "VCU rtp input have sequence error from 0x0 to 0x300",
        "VCU rtp input have RTP overflow error from 0x0 to 0x5",
    };
    ASSERT_TRUE(CounterLinesBecome(first)) << ReadWholeFile(m_Daemon.Root() + MONITOR_LOG);

    ASSERT_TRUE(m_Daemon.Set({"statusmonitorState.0=2"}));
    ASSERT_TRUE(EventuallyFromProcess([&] { return !Messages("state 2, not polling").empty(); }));
    WriteRegister(0x99224, 0x7);
    ASSERT_TRUE(m_Daemon.Set({"statusmonitorState.0=1"}));
    Lines next = first;
    next.push_back("VCU rtp input have Ring buffer overflow error from 0x0 to 0x7");
    ASSERT_TRUE(CounterLinesBecome(next)) << ReadWholeFile(m_Daemon.Root() + MONITOR_LOG);

    // The category passes nothing on: the main log has none of its lines.
    const std::string mainLog = ReadWholeFile(m_Daemon.Root() + MAIN_LOG);
    EXPECT_NE(mainLog.find("Starting server."), std::string::npos);
    EXPECT_EQ(mainLog.find(CATEGORY), std::string::npos);
    EXPECT_EQ(mainLog.find(" error from 0x"), std::string::npos);
}

TEST_F(StatusMonitorProcessTest, TransmitterReportsTheLowByteOfTheCopyOverflow)
{
    Start(true);
    WriteRegister(0x9021C, 0x1234);
    ASSERT_TRUE(m_Daemon.Set({"statusmonitorState.0=1"}));
    ASSERT_TRUE(CounterLinesBecome({"RTP output copy overflow error from 0x0 to 0x34"}))
        << ReadWholeFile(m_Daemon.Root() + MONITOR_LOG);
    WriteRegister(0x9021C, 0x1235);
    ASSERT_TRUE(CounterLinesBecome({
        "RTP output copy overflow error from 0x0 to 0x34",
        "RTP output copy overflow error from 0x34 to 0x35",
    })) << ReadWholeFile(m_Daemon.Root() + MONITOR_LOG);
}

}  // namespace
