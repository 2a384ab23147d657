#pragma once
// The simulated FPGA's registers as a process test reads them through the board's control
// socket ("fpga.read"):
//
//   SimControlClient sim;
//   ASSERT_TRUE(sim.ConnectRoot(daemon.Root(), 30000));
//   EXPECT_EQ(SimRegister(sim, 0x9A040), 1U);

#include <cstdint>

#include "sim/SimControlClient.h"

// The word the simulated FPGA stores at `offset`. A read the board refuses or does not answer
// is a test failure (with the board's reply) and reads as 0.
uint32_t SimRegister(SimControlClient& sim, unsigned offset);
