#pragma once
// What the receive ring says about the H.264/H.265 stream it carries, as the ring reader, the
// stream parser and the decoder front end pass it on. Both come from the RTP payload type of the
// ring's blocks; 0 means the payload type named neither.

#include <cstdint>

enum HcCodec_e : int32_t
{
    HC_CODEC_NONE = 0,
    HC_CODEC_H264 = 1,
    HC_CODEC_H265 = 2,
};

// Passed on as received; a transmitter of this system sends mode 2 when its encoder runs its
// second preset.
enum HcStreamGopMode_e : int32_t
{
    HC_STREAM_GOP_MODE_NONE = 0,
    HC_STREAM_GOP_MODE_1 = 1,
    HC_STREAM_GOP_MODE_2 = 2,
};
