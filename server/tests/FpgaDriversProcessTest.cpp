// quorvaled on a fresh simulated board with the FPGA block drivers: the IP packet engine's
// constructor leaves the forwarding control register with only its remove-local-MAC bit set,
// forwarding off and every other field at its reset value, the daisy chain's start then programs
// a fresh unit's connectors (base eth0, bridged eth1, mode 1) with forwarding still off, and the
// daemon stops cleanly.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{

// Offset in the FPGA block.
constexpr uint32_t kForwardingControl = 0x9020C;

TEST(FpgaDriversProcessTest, ForwardingControlAsTheConstructorLeavesIt)
{
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.boardDir = TestBoardRoot::SimulatedBoardDir();
    ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
    // Set at the constructor's end, so every driver has been built by then.
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            std::string out, err;
            return daemon.Qvlctl({"get", "unitServerStatus.0"}, out, err) == 0 &&
                   out == "unitServerStatus.0=1\n";
        }))
        << daemon.Log();

    SimControlClient sim;
    ASSERT_TRUE(sim.ConnectRoot(daemon.Root(), 5000));
    const uint32_t value = SimRegister(sim, kForwardingControl);
    ASSERT_FALSE(HasFailure());

    // The register starts at 0 on the simulated board, so each field shows what was written
    // (a read-modify-write that lost the other bits would show here as well).
    const struct
    {
        const char* field;
        uint32_t mask;
        uint32_t expected;
    } fields[] = {
        {"forwarding enable (bit 31)", 0x80000000U, 0},
        {"remove local MAC (bit 30)", 0x40000000U, 0x40000000U},
        {"traffic forward mode (bits 28-29)", 0x30000000U, 0},
        {"bridged port index (bits 4-7)", 0x000000F0U, 0x10U},
        {"base port index (bits 0-3)", 0x0000000FU, 0},
        {"other bits", 0x0FFFFF00U, 0},
    };
    for (const auto& f : fields)
        EXPECT_EQ(value & f.mask, f.expected) << f.field << ": register 0x" << std::hex << value;

    sim.Close();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
