#pragma once
// The simulated board's JPEG XS encoder core, driven through the simulation's control socket
// by the transmit side's process tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/system/SimHdmiSource.h"

// Connects a 720p30 source to the HDMI input (the core encodes only what its input brings),
// starts the board's JPEG XS core and turns its video output on, as the encoder front end
// does; whether the daemon's encoder runs or not, the core then sends. The daemon releases the
// core's reset while it sets the transmit path up, which a busy machine may not have reached
// yet: the start waits for that (bounded). A refused call fails the test.
inline void StartJpegXsCore(SimControlClient& sim)
{
    ASSERT_TRUE(SimHdmiSource(sim, SIM_HDMI_720P30));
    nlohmann::json reply;
    const bool started = Eventually(
        [&]
        {
            reply = nlohmann::json();
            return sim.Call({{"model", "jpegxsencoder"}, {"op", "jpegxs.start"}, {"budget", 20000}}, &reply);
        },
        std::chrono::milliseconds(30000), std::chrono::microseconds(50000));
    ASSERT_TRUE(started) << reply.dump();
    ASSERT_TRUE(sim.Call({{"op", "fpga.write"}, {"offset", 0x9A144}, {"value", 1}, {"mask", 1}}, &reply))
        << reply.dump();
}
