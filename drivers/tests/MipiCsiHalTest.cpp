// The MIPI CSI-2 receiver and transmitter and the D-PHY register sets, through a recording
// window.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/MipiCsiRxHal.h"
#include "drivers/MipiCsiTxHal.h"
#include "drivers/MipiDphyHal.h"
#include "drivers/tests/DriverTestBoard.h"
#include "testing/ManualClockPump.h"
#include "testing/system/RecordingMemAdapter.h"

namespace
{

using Access = RecordingMemAdapter::Access;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

TEST(MipiCsiHalTest, ReceiverRegisters)
{
    RecordingMemAdapter regs;
    MipiCsiRxHal rx(regs);
    rx.SetLineCount(1080);
    rx.InterruptEnable(false);
    EXPECT_EQ(rx.InterruptStatus(true), 0u);
    EXPECT_EQ(rx.InterruptStatus(false), 0u);
    // The line count is doubled on its way to the register: 1080 is written as 2160. The trace
    // would include reads and has none, so both status calls return 0 without looking at the
    // hardware.
    EXPECT_EQ(regs.Trace(), (std::vector<Access>{{true, 0x40, 2160},
                                                 {true, 0x28, 0xFFFFFFFF},
                                                 {true, 0x24, 0xFFFFFFFF},
                                                 {true, 0x20, 1},
                                                 {true, 0x24, 0xFFFFFFFF}}));
}

TEST(MipiCsiHalTest, TransmitterAndDphyRegisters)
{
    ManualClockPump pump;
    for (bool resetDphy : {true, false})
    {
        SCOPED_TRACE(resetDphy);
        RecordingMemAdapter regs;
        MipiCsiTxHal tx(regs, resetDphy);
        tx.Initialize();
        Writes expected;
        // The flag adds the D-PHY pair at 0x1000, and it has to come before the transmitter's own
        // 2 and 1 at 0x00.
        if (resetDphy)
            expected = {{0x1000, 1}, {0x1000, 2}};
        expected.insert(expected.end(), {{0x00, 2}, {0x00, 1}});
        EXPECT_EQ(regs.Writes(), expected);

        // From here on the expected writes are the same for both flag values: disabling and
        // enabling the transmitter leaves 0x1000 alone.
        regs.ClearTrace();
        tx.SetLineCount(720);
        tx.Disable();
        tx.Enable();
        // Unlike the receiver, the transmitter writes the line count undoubled. It goes into four
        // consecutive words of each of the two blocks, and a 1 to the block's first register
        // follows them before the next block starts.
        EXPECT_EQ(regs.Writes(), (Writes{{0x4040, 720},
                                         {0x4044, 720},
                                         {0x4048, 720},
                                         {0x404C, 720},
                                         {0x4000, 1},
                                         {0x6040, 720},
                                         {0x6044, 720},
                                         {0x6048, 720},
                                         {0x604C, 720},
                                         {0x6000, 1},
                                         {0x00, 2},
                                         {0x00, 1}}));
    }

    RecordingMemAdapter regs;
    MipiDphyHal dphy(regs);
    dphy.Initialize();
    dphy.Disable();
    dphy.Enable();
    // The D-PHY driver alone writes 1 and then 2 to 0x1000, the same pair the transmitter sends
    // when its flag is set.
    EXPECT_EQ(regs.Writes(), (Writes{{0x1000, 1}, {0x1000, 2}, {0x1000, 1}, {0x1000, 2}}));
}

}  // namespace
