#pragma once
// Pictures between the codec unit's buffer layouts (NV12, NV16, XV15, XV20 in a picture buffer
// with its pixel-map record) and FFmpeg frames. Internal to the codec unit library.
//
// Nothing is read or written outside a buffer: every plane is checked against its chunk for the
// picture size before it is touched. Stateless; any thread.

#include <cstdint>

extern "C"
{
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "codecunit/AlBuffer.h"

namespace log4cpp
{
class Category;
}

namespace CodecUnit
{

class CPixelTransfer
{
public:
    CPixelTransfer() = delete;

    // The FFmpeg layout of a codec-unit FourCC's samples: NV12 and NV16 as they are, XV15 and XV20
    // unpacked to 16-bit planar; AV_PIX_FMT_NONE for other FourCCs.
    static AVPixelFormat NativeFormat(TFourCC fourCC);

    // Fills `frame` with the source picture in `format` (the FourCC's native format, or
    // yuv420p/yuv422p of an 8-bit source): the native 8-bit formats refer to the buffer's memory
    // (the frame holds a reference on the buffer), the others are converted into memory of the
    // frame's own. That memory is the frame's current one when it has the format and size and
    // nothing else holds it (a picture stream converts into the same memory), else new. False (one
    // log line, the frame emptied) when the buffer's planes do not hold `size` or the conversion
    // is not offered.
    [[nodiscard]] static bool FromBuffer(AL_TBuffer* source, AL_TDimension size, AVPixelFormat format,
                                         AVFrame& frame, log4cpp::Category& log);

    // Writes a decoded frame (yuv420p, yuv422p, yuv420p10, yuv422p10, nv12 or nv16 of the same
    // sampling and bit depth) into a picture buffer of the matching FourCC; false (one log line)
    // when the sampling differs or the planes do not hold the frame.
    [[nodiscard]] static bool ToBuffer(const AVFrame& frame, AL_TBuffer* target, log4cpp::Category& log);
};

}  // namespace CodecUnit
