/*
 * Checks simulated FPGA engines from two sides: drivers work on registers through the shared test
 * window, while JSON requests reach the same board through HandleControl. A value set on one side
 * is read on the other, so a driver and its model must agree on register layout and scaling.
 * Requests with values out of range must come back with "ok" false.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/ClockRecoveryHal.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/SimBoard.h"

// What a process test does through the board's control socket: set what the engines
// report, then read back what the drivers programmed.
TEST(SimFpgaControl, ModelsAnswerControlRequests)
{
    SimBoard& board = DriverTestBoard::Get().Sim();
    FpgaMemAdapter& fpga = DriverTestBoard::Window();
    using json = nlohmann::json;

    IpFpgaHal ip(fpga);
    // Connector 3 is "port" 2 in the request below, which counts from zero.
    EXPECT_TRUE(ip.SetTxDestinationIp(NETWORK_CONNECTOR_3, 6, XP::CIpAddress("239.192.1.3"), 0));
    EXPECT_TRUE(ip.SetTxDestinationPortAndMac(NETWORK_CONNECTOR_3, 6, 5008, XP::CMacAddress()));
    json reply =
        board.HandleControl({{"model", "ippacketengine"}, {"op", "tx_channel"}, {"port", 2}, {"channel", 6}});
    // The default is false here and true where a refusal is expected, so a reply without "ok"
    // fails either way.
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    // The address is packed with its first octet on top: 239, 192, 1, 3 are EF, C0, 01, 03.
    EXPECT_EQ(reply.value("destIp", 0U), 0xEFC00103U);
    EXPECT_EQ(reply.value("destPort", 0U), 5008U);
    reply = board.HandleControl(
        {{"model", "ippacketengine"}, {"op", "set_continuity"}, {"channel", 5}, {"count", 3}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    // The driver reports 2 for a count of 3, so the two numbers are not interchangeable.
    EXPECT_EQ(ip.GetRxContinuityStatus(5), 2U);
    reply = board.HandleControl(
        {{"model", "ippacketengine"}, {"op", "set_continuity"}, {"channel", 9}, {"count", 3}});
    EXPECT_FALSE(reply.value("ok", true));

    IpmxFpgaHal ipmx(fpga);
    reply = board.HandleControl({{"model", "ipmxengine"},
                                 {"op", "set_rtcp_rx"},
                                 {"channel", 0},
                                 {"words", {7, 8}},
                                 {"clock", "148351000"}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(ipmx.GetRtcpVideoClock(), 148351000U);
    XP::CSlice<unsigned> words(2);
    ipmx.ReadRtcpCpuData(0, words);
    EXPECT_EQ(words[0], 7U);
    EXPECT_EQ(words[1], 8U);

    VideoInputFpgaHal input(fpga);
    ClockRecoveryHal recovery(fpga, input);
    reply = board.HandleControl(
        {{"model", "clockrecovery"}, {"op", "set_buffer_level"}, {"current", 300}, {"reference", 100}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    // The driver returns the distance of the level from its reference: 300 - 100 = 200.
    EXPECT_EQ(recovery.UpdateFreqAdjustValue(), 200U);
    // The model reports the first argument divided by the last: 148351648 / 4 = 37087912.
    input.SetJpegVideoClock(4 * 37087912U, 200000000, 4);
    reply = board.HandleControl({{"model", "clockrecovery"}, {"op", "status"}});
    EXPECT_EQ(reply.value("outputClock", 0U), 37087912U);
    reply = board.HandleControl({{"model", "clockrecovery"}, {"op", "set_buffer_level"}, {"current", 70000}});
    EXPECT_FALSE(reply.value("ok", true));
}
