#pragma once
// The flow interface between a media source and a media sink inside the unit: the input
// controller attaches a sink's receiver to a source (InputController::SubscribeFlow), the
// output controller hands out its sinks' receivers (OutputController::GetFlow).

#include <cstdint>

#include "xp/CFunctor.h"

namespace Cmf
{
class Picture;
class Sound;
}  // namespace Cmf

// The kind of sink a flow lookup names; 0, the mock output, is the only kind with receivers.
enum OutputType_e : int32_t
{
    OUTPUT_TYPE_MOCK = 0,
};

// What a source calls with its media: each picture, and each block of sound with the index of
// the sound stream it belongs to.
struct FlowReceiver_t
{
    XP::CFunctor<void(const Cmf::Picture&)> picture;
    XP::CFunctor<void(unsigned long, const Cmf::Sound&)> sound;
};
