/*
 * Puts an HDMI timing on the simulated receiver chip with one JSON request, sent over the control
 * socket or handed straight to a board in the same process. Both overloads build the same request
 * and turn a refusal into a test failure and false.
 */
#include "testing/system/SimHdmiSource.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"

namespace
{
// The chip model's control request for the timing: the same over the socket and in process.
nlohmann::json InputRequest(const SimHdmiTiming_t& timing)
{
    return {{"model", "lt8668sx"},
            {"op", "input"},
            {"width", timing.width},
            {"height", timing.height},
            {"hTotal", timing.hTotal},
            {"vTotal", timing.vTotal},
            {"pixelClock", timing.pixelClockKhz}};
}
}  // namespace

bool SimHdmiSource(SimControlClient& sim, const SimHdmiTiming_t& timing)
{
    nlohmann::json reply;
    if (!sim.Call(InputRequest(timing), &reply))
    {
        ADD_FAILURE() << "the HDMI input's timing: " << reply.dump();
        return false;
    }
    return true;
}

bool SimHdmiSource(SimBoard& board, const SimHdmiTiming_t& timing)
{
    const nlohmann::json reply = board.HandleControl(InputRequest(timing));
    // A reply without an "ok" field counts as a refusal.
    if (!reply.value("ok", false))
    {
        ADD_FAILURE() << "the HDMI input's timing: " << reply.dump();
        return false;
    }
    return true;
}
