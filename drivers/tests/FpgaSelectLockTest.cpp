// Select-then-access pairs of the FPGA block drivers, with another thread's call run
// between the select and the access: each pair holds the lock of its select, so both calls
// still read what they asked for and a read-modify-write keeps the other caller's bits.
#include "drivers/tests/InterleavingMemAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drivers/ClockRecoveryHal.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/VideoInputFpgaHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimClockRecovery.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimIpmxEngine.h"

namespace
{

constexpr unsigned REG_FORWARD_CONTROL = 0x9020C;

struct Case
{
    const char* name;
    unsigned at;  // the access after which the other thread's call runs
    // Builds its driver over the window, arms it, makes the call and checks what it got.
    std::function<void(InterleavingMemAdapter&)> sequence;
    // Checks what its call got over the window it is given.
    std::function<void(IMemAdapter&)> intruder;
};

XP::CMacAddress SelectLockMac(const std::string& text)
{
    XP::CMacAddress mac;
    EXPECT_TRUE(mac.Set(text)) << text;
    return mac;
}

TEST(FpgaSelectLock, EachPairHoldsTheLockOfItsSelect)
{
    DriverTestBoard& board = DriverTestBoard::Get();
    IpFpgaHal setup(DriverTestBoard::Window());
    // Transmit channel 6 of the first port has a destination; channel 7 of the third has none.
    ASSERT_TRUE(setup.SetTxDestinationIp(NETWORK_CONNECTOR_1, 6, XP::CIpAddress("239.192.7.6"), 0));
    ASSERT_TRUE(
        setup.SetTxDestinationPortAndMac(NETWORK_CONNECTOR_1, 6, 5004, SelectLockMac("01:00:5e:40:07:06")));
    ASSERT_EQ(board.IpEngine().GetTxChannel(2, 7).destIp, 0U);
    // Receive channel 5 counts packets, channel 0 has no count; input activity the other way.
    board.IpEngine().SetContinuity(5, 9);
    board.IpEngine().SetContinuity(0, SimIpPacketEngine::NO_VALUE);
    board.ClockRecovery().SetInputActivity(0, 50);
    board.ClockRecovery().SetInputActivity(5, 0);
    // RTCP arrives valid on channel 0, not on channel 3.
    board.IpmxEngine().SetRtcpRx(0, {}, 148500000, true);  // the register holds four times it
    board.IpmxEngine().SetRtcpRx(3, {}, 0, false);

    const Case cases[] = {
        {"transmit status", 0x90274,
         [](InterleavingMemAdapter& window)
         {
             IpFpgaHal hal(window);
             // The channel reads connected only while it sends.
             static_cast<void>(
                 DriverTestBoard::Get().IpEngine().SendDatagram(0, 6, std::vector<uint8_t>(12, 0x80)));
             window.Arm();
             EXPECT_EQ(hal.GetTxConnectionStatus(NETWORK_CONNECTOR_1, 6), 1U);
         },
         [](IMemAdapter& window)
         { EXPECT_EQ(IpFpgaHal(window).GetTxConnectionStatus(NETWORK_CONNECTOR_3, 7), 2U); }},
        {"receive channel select shared with clock recovery", 0x92090,
         [](InterleavingMemAdapter& window)
         {
             IpFpgaHal hal(window);
             window.Arm();
             EXPECT_EQ(hal.GetRxContinuityStatus(5), 2U);
         },
         [](IMemAdapter& window)
         {
             VideoInputFpgaHal videoInput(window);
             EXPECT_TRUE(ClockRecoveryHal(window, videoInput).CheckInputValid(0));
         }},
        {"clock recovery's side of the shared select", 0x92090,
         [](InterleavingMemAdapter& window)
         {
             VideoInputFpgaHal videoInput(window);
             ClockRecoveryHal hal(window, videoInput);
             window.Arm();
             EXPECT_FALSE(hal.CheckInputValid(5));
         },
         [](IMemAdapter& window) { EXPECT_EQ(IpFpgaHal(window).GetRxContinuityStatus(0), 0U); }},
        {"RTCP receive status", 0x920D4,
         [](InterleavingMemAdapter& window)
         {
             IpmxFpgaHal hal(window);
             window.Arm();
             EXPECT_EQ(hal.GetRtcpVideoClock(), 148500000U);
         },
         [](IMemAdapter& window) { EXPECT_FALSE(IpmxFpgaHal(window).IsRtcpRcvValid(3)); }},
        {"forwarding control read-modify-write", REG_FORWARD_CONTROL,
         [](InterleavingMemAdapter& window)
         {
             IpFpgaHal hal(window);
             window.Arm();
             EXPECT_TRUE(hal.SetForwardControlEnable(ENABLE_ENABLED));
         },
         [](IMemAdapter& window)
         { EXPECT_TRUE(IpFpgaHal(window).SetForwardControlMode(TRAFFIC_FORWARD_MODE_2)); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        board.Fpga().Poke(REG_FORWARD_CONTROL, 0);
        InterleavingMemAdapter window(DriverTestBoard::Window(), c.at,
                                      [&c] { c.intruder(DriverTestBoard::Window()); });
        c.sequence(window);
        window.Join();
        EXPECT_FALSE(window.RanInside()) << "the other call ran between the select and the access";
    }
    // Both bits of the two read-modify-writes are there (and the constructors' bit 30).
    EXPECT_EQ(board.Fpga().Peek(REG_FORWARD_CONTROL), 0x80000000U | 0x40000000U | 0x20000000U);
}

}  // namespace
