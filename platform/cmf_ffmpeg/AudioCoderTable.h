#pragma once
// The one table of the framework's audio codec codes and what FFmpeg does with each: the encoder
// that codes it and the code of the units it then delivers, and the decoder that reads a stream
// of that code. The encode and decode chains both look codes up here and nowhere else. A code
// may be encoded and not decoded (12 asks the encoder for AAC, with the framing left to it: no
// stream on the wire carries that code). Internal to this library.

#include <cstdint>

#include "cmf/AudioCodecInfo.h"

namespace Cmf
{

struct AudioCoder_t
{
    uint32_t code;
    const char* encoder;                  // FFmpeg encoder name; nullptr: not encoded
    AudioCodecInfo_t::Codec_e encodedAs;  // code of the encoder's access units
    const char* decoder;                  // FFmpeg decoder name; nullptr: not decoded
};

class AudioCoderTable
{
public:
    AudioCoderTable() = delete;

    // The row of a code; nullptr when the table has none.
    static const AudioCoder_t* Find(uint32_t code);
};

}  // namespace Cmf
