#pragma once
// The records of a sample unit: a configuration with two nics and the two clocks, a device, two
// video, two audio and two ancillary senders, one receiver of each kind, one IS-11 input and one
// output, so every resource kind of the node's APIs has members. Shared by the tests, the test host program, the fuzz target
// and the benchmark.
#include <cstdint>

#include "nmos/NmosConfigurator.h"

namespace Nmos
{

class NmosSampleRecords
{
public:
    static GeneralConfig_t Config(uint16_t httpPort);
    static Device_t Device();
    static VideoSender_t VideoSender(const char* instance);
    static AudioSender_t AudioSender(const char* instance);
    static AncSender_t AncSender(const char* instance);
    static Input_t Input();
    static Output_t Output();
    // Hands every sample record to the node (UPDATE_ADD) after the configuration.
    static void Load(NmosConfigurator& node, uint16_t httpPort);
};

}  // namespace Nmos
