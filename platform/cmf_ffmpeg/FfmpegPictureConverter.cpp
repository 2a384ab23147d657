/*
 * Turns a picture into another size and pixel format through a cached libswscale context. Convert
 * first refuses empty, oversized or unmapped pictures, then lets CheckInput compare the plane
 * lengths with what the format needs, and finally scales the whole picture in one call.
 * MakeContext runs again only when there is no context or the setup differs from m_Setup, so a run
 * of alike pictures pays for the set-up once.
 */
#include "cmf_ffmpeg/FfmpegPictureConverter.h"

#include <log4cpp/Category.hh>

extern "C"
{
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "cmf_ffmpeg/FfmpegBinding.h"
#include "cmf_ffmpeg/FfmpegLog.h"

namespace Cmf
{

FfmpegPictureConverter::FfmpegPictureConverter()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf_ffmpeg.FfmpegPictureConverter"))
{
    FfmpegLog::Install();
}

FfmpegPictureConverter::~FfmpegPictureConverter()
{
    sws_freeContext(m_Context);
}

bool FfmpegPictureConverter::CheckInput(const Picture& in, AVPixelFormat format) const
{
    const PictureInfo_t& info = *in.GetInfo();
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int width = static_cast<int>(info.width);
    const int planes = av_pix_fmt_count_planes(format);
    // An unknown format has no descriptor and a negative plane count. The upper bound keeps the
    // plane index below within the picture's channels.
    if (desc == nullptr || planes <= 0 || planes > static_cast<int>(Picture::MAX_CHANNELS))
    {
        return false;
    }
    for (int plane = 0; plane < planes; ++plane)
    {
        // Only planes 1 and 2 can hold chroma with fewer lines; luma and alpha keep the full
        // height, as do the planes of RGB formats.
        const bool subsampled = (plane == 1 || plane == 2) && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
        const unsigned shift = subsampled ? desc->log2_chroma_h : 0;
        // Rounds up so that an odd height keeps its last chroma line: with shift 1, 1080 lines
        // give 540 and 1081 give 541.
        const uint64_t rows = (info.height + (uint64_t{1} << shift) - 1) >> shift;
        const int needed = av_image_get_linesize(format, width, plane);
        const uint64_t lineSize = in.GetLineSize(static_cast<size_t>(plane));
        const uint64_t length = in.GetChannelSize(static_cast<size_t>(plane));
        // The last line need not be padded to the full line size. A 1920x1080 8-bit luma plane
        // with lines of 2048 needs 2048 * 1079 + 1920 = 2211712 bytes. Convert has refused height
        // 0 already, so rows - 1 cannot wrap.
        if (needed <= 0 || lineSize < static_cast<uint64_t>(needed) ||
            length < lineSize * (rows - 1) + static_cast<uint64_t>(needed))
        {
            m_Log.error(
                "Convert(): plane %d of %s holds %llu bytes in lines of %llu, it needs %llu lines of %d",
                plane, GetPictureInfoString(info).c_str(), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(lineSize), static_cast<unsigned long long>(rows), needed);
            return false;
        }
    }
    return true;
}

SwsContext* FfmpegPictureConverter::MakeContext(const Setup_t& setup)
{
    // The ranges go in before the context is set up: libswscale picks a plain copy for equal
    // sizes and formats at set-up, and a range given afterwards would not undo that choice.
    SwsContext* context = sws_alloc_context();
    if (context == nullptr)
    {
        return nullptr;
    }
    // The chain stops at the first option that is refused, and sws_init_context comes last because
    // it reads all the others. The source is declared video range whatever the picture's
    // description says.
    const bool ok = av_opt_set_int(context, "srcw", setup.srcWidth, 0) >= 0 &&
                    av_opt_set_int(context, "srch", setup.srcHeight, 0) >= 0 &&
                    av_opt_set_int(context, "src_format", setup.srcFormat, 0) >= 0 &&
                    av_opt_set_int(context, "dstw", setup.dstWidth, 0) >= 0 &&
                    av_opt_set_int(context, "dsth", setup.dstHeight, 0) >= 0 &&
                    av_opt_set_int(context, "dst_format", setup.dstFormat, 0) >= 0 &&
                    av_opt_set_int(context, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
                    av_opt_set_int(context, "src_range", 0, 0) >= 0 &&
                    av_opt_set_int(context, "dst_range", setup.fullRange ? 1 : 0, 0) >= 0 &&
                    sws_init_context(context, nullptr, nullptr) >= 0;
    if (!ok)
    {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
}

bool FfmpegPictureConverter::Convert(const Picture& in, AVPixelFormat format, int width, int height,
                                     bool fullRange, uint8_t* const dst[4], const int dstStride[4])
{
    if (in.IsEmpty())
    {
        m_Log.error("Convert(): empty picture");
        return false;
    }
    const PictureInfo_t& info = *in.GetInfo();
    const AVPixelFormat source = ConvertToAvFramePixelFormat(info.pixelFormat);
    // The dimension limits are tested while the sizes are still 64-bit, before CheckInput and the
    // setup narrow them to int.
    if (source == AV_PIX_FMT_NONE || info.width == 0 || info.height == 0 ||
        info.width > Picture::MAX_ALLOCATED_DIMENSION || info.height > Picture::MAX_ALLOCATED_DIMENSION)
    {
        m_Log.error("Convert(): cannot read a picture %s", GetPictureInfoString(info).c_str());
        return false;
    }
    // CheckInput logs a short plane itself, so only the empty output size is reported here.
    if (width <= 0 || height <= 0 || !CheckInput(in, source))
    {
        if (width <= 0 || height <= 0)
        {
            m_Log.error("Convert(): empty output size %dx%d", width, height);
        }
        return false;
    }
    const Setup_t setup{static_cast<int>(info.width),
                        static_cast<int>(info.height),
                        source,
                        width,
                        height,
                        format,
                        fullRange};
    // A null context also leads here, so after a failed set-up the next call tries again even with
    // an equal setup.
    if (m_Context == nullptr || !(setup == m_Setup))
    {
        sws_freeContext(m_Context);
        m_Context = MakeContext(setup);
        m_Setup = setup;
    }
    if (m_Context == nullptr)
    {
        m_Log.error("Convert(): libswscale cannot convert %s to %s %dx%d", GetPictureInfoString(info).c_str(),
                    av_get_pix_fmt_name(format), width, height);
        return false;
    }

    // libswscale takes four plane slots, so the loop relies on MAX_CHANNELS being at most 4.
    const uint8_t* src[4] = {};
    int srcStride[4] = {};
    for (size_t plane = 0; plane < Picture::MAX_CHANNELS; ++plane)
    {
        src[plane] = in.GetChannel(plane).GetData();
        srcStride[plane] = static_cast<int>(in.GetLineSize(plane));
    }
    const int rows = sws_scale(m_Context, src, srcStride, 0, static_cast<int>(info.height), dst, dstStride);
    if (rows != height)
    {
        m_Log.error("Convert(): libswscale made %d of %d lines", rows, height);
        return false;
    }
    return true;
}

}  // namespace Cmf
