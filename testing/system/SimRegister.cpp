/*
 * Reads one simulated register over the control socket; a failed read also returns 0, so the
 * recorded test failure tells the two apart.
 */
#include "testing/system/SimRegister.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

uint32_t SimRegister(SimControlClient& sim, unsigned offset)
{
    nlohmann::json reply;
    if (!sim.Call({{"op", "fpga.read"}, {"offset", offset}}, &reply))
    {
        ADD_FAILURE() << "fpga.read of 0x" << std::hex << offset << ": " << reply.dump();
        return 0;
    }
    return reply.value("value", 0u);
}
