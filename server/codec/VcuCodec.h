#pragma once
// The two codecs of the hardware codec unit, in its own numbering: the encoder announces them to
// the stream's consumers (the transmit ring writes the filler and end-of-stream units of the codec
// in use) and the decoder settings' codec field takes the same values.

#include <cstdint>

namespace Vcu
{
enum Codec_e : uint8_t
{
    CODEC_AVC = 0,   // H.264
    CODEC_HEVC = 1,  // H.265
};

// "AVC" or "HEVC".
const char* GetCodecName(Codec_e codec);
}  // namespace Vcu
