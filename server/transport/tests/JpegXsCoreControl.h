#pragma once
// The simulated board's JPEG XS encoder core, driven through the simulation's control socket
// by the transmit side's process tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"

// Starts the board's JPEG XS core and turns its video output on, as the encoder front end
// does; whether the daemon's encoder runs or not, the core then sends. A refused call fails
// the test.
inline void StartJpegXsCore(SimControlClient& sim)
{
    nlohmann::json reply;
    ASSERT_TRUE(sim.Call({{"model", "jpegxsencoder"}, {"op", "jpegxs.start"}, {"budget", 20000}}, &reply))
        << reply.dump();
    ASSERT_TRUE(sim.Call({{"op", "fpga.write"}, {"offset", 0x9A144}, {"value", 1}, {"mask", 1}}, &reply))
        << reply.dump();
}
