#include "testing/system/SimHdmiSource.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

bool SimHdmiSource(SimControlClient& sim, const SimHdmiTiming_t& timing)
{
    nlohmann::json reply;
    if (!sim.Call({{"model", "lt8668sx"},
                   {"op", "input"},
                   {"width", timing.width},
                   {"height", timing.height},
                   {"hTotal", timing.hTotal},
                   {"vTotal", timing.vTotal},
                   {"pixelClock", timing.pixelClockKhz}},
                  &reply))
    {
        ADD_FAILURE() << "the HDMI input's timing: " << reply.dump();
        return false;
    }
    return true;
}
