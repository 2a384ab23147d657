#pragma once
// The description of a block of sound: how its samples are held and their rate. A value type.

#include <cstdint>

namespace Cmf
{

struct SoundInfo_t
{
    // How a Sound holds its samples.
    enum Layout_e : uint32_t
    {
        LAYOUT_NONE = 0,
        // One slice of 32-bit sample slots per channel (Sound::GetChannel). The slots hold
        // floats in [-1, 1) once a block is converted; a producer may park raw signed 32-bit
        // words in them for its own conversion step, which reads them back bit for bit.
        LAYOUT_PLANAR_32 = 1,
    };

    Layout_e layout = LAYOUT_NONE;
    uint32_t sampleRate = 0;  // Hz

    bool operator==(const SoundInfo_t&) const = default;
};

}  // namespace Cmf
