#pragma once
// Converts a framework picture to another size and memory format with libswscale, writing into
// planes the caller owns (a Cmf::Picture's channels, an AVFrame's buffers). The picture scaler
// and the JPEG encode chain share it.
//
// The input is checked against its description first: its format must have an FFmpeg layout and
// every channel must hold the lines the size and format need, so a short or lying picture is
// refused instead of read past its end. The output planes are the caller's promise.
//
// Colour: YUV keeps its matrix (the scaler's default, BT.601, on both sides); fullRange asks for
// full-range (JPEG) luma and chroma from a video-range input. RGB inputs and outputs are
// converted with the same matrix.
//
// Not thread-safe: one converter per thread (it keeps libswscale's context between calls).

#include <cstdint>

extern "C"
{
#include <libavutil/pixfmt.h>
}

#include "cmf/Picture.h"
#include "xp/CUncopyable.h"

struct SwsContext;
namespace log4cpp
{
class Category;
}

namespace Cmf
{

class FfmpegPictureConverter : private XP::CUncopyable
{
public:
    FfmpegPictureConverter();
    ~FfmpegPictureConverter();

    // Converts in into a width x height picture of format in the planes dst with line sizes
    // dstStride (FFmpeg's plane order). False (one log line) when the input is refused (see
    // above), the output size is empty, or libswscale cannot convert between the two.
    [[nodiscard]] bool Convert(const Picture& in, AVPixelFormat format, int width, int height, bool fullRange,
                               uint8_t* const dst[4], const int dstStride[4]);

private:
    // What the context was made for.
    struct Setup_t
    {
        int srcWidth = 0;
        int srcHeight = 0;
        AVPixelFormat srcFormat = AV_PIX_FMT_NONE;
        int dstWidth = 0;
        int dstHeight = 0;
        AVPixelFormat dstFormat = AV_PIX_FMT_NONE;
        bool fullRange = false;

        bool operator==(const Setup_t&) const = default;
    };

    // A set-up context; nullptr when libswscale refuses the conversion.
    static SwsContext* MakeContext(const Setup_t& setup);
    // True when every plane of in is as long as its description needs.
    [[nodiscard]] bool CheckInput(const Picture& in, AVPixelFormat format) const;

    log4cpp::Category& m_Log;
    SwsContext* m_Context = nullptr;  // made for m_Setup
    Setup_t m_Setup;
};

}  // namespace Cmf
