#pragma once
// The codings the codec unit's encoder and decoder classes are built for, in the codec unit's
// own numbering (the decoder settings' codec field takes the same values).

#include <cstdint>

namespace Vcu
{

enum Codec_e : int32_t
{
    CODEC_AVC = 0,   // H.264
    CODEC_HEVC = 1,  // H.265
};

}  // namespace Vcu
