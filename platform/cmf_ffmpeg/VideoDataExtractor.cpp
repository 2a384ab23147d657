/*
 * Feeds each access unit to two readers and merges what they find into one stream description.
 * PutAu first walks the NAL units so that the subclass can keep its parameter-set flags, then runs
 * libavcodec's parser over the whole unit. Once the parser knows a picture size, the description
 * is built, completed by Describe and compared with m_Info. A changed description is fired before
 * the access unit, which goes out last with m_Info and its frame type.
 */
#include "cmf_ffmpeg/VideoDataExtractor.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <log4cpp/Category.hh>

#include "cmf/AnnexBReader.h"
#include "cmf_ffmpeg/AvParser.h"

namespace Cmf
{

namespace
{

PictureInfo_t::PixelFormat_e PixelFormatOf(int avFormat)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avFormat));
    // Grey formats have fewer than three components and RGB has no chroma subsampling to map, so
    // both give no pixel format.
    if (desc == nullptr || desc->nb_components < 3 || (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0)
    {
        return PictureInfo_t::PIXEL_FORMAT_NONE;
    }
    PictureInfo_t::ChromaFormat_e chroma = PictureInfo_t::CHROMA_FORMAT_UNKNOWN;
    // The shifts are log2 of the subsampling: 1 and 1 halve chroma both ways (4:2:0), 1 and 0 only
    // across (4:2:2).
    if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
        chroma = PictureInfo_t::CHROMA_FORMAT_420;
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
        chroma = PictureInfo_t::CHROMA_FORMAT_422;
    else if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
        chroma = PictureInfo_t::CHROMA_FORMAT_444;
    return GetPlanarPixelFormat(chroma, static_cast<uint32_t>(desc->comp[0].depth));
}

VideoAccessUnit::FrameType_e FrameTypeOf(int pictType)
{
    switch (pictType)
    {
        case AV_PICTURE_TYPE_I:
        case AV_PICTURE_TYPE_SI:
            return VideoAccessUnit::FRAME_TYPE_I;
        case AV_PICTURE_TYPE_P:
        case AV_PICTURE_TYPE_SP:
            return VideoAccessUnit::FRAME_TYPE_P;
        case AV_PICTURE_TYPE_B:
            return VideoAccessUnit::FRAME_TYPE_B;
        default:
            return VideoAccessUnit::FRAME_TYPE_UNKNOWN;
    }
}

}  // namespace

// The parser is given m_Log, so m_Log has to stay declared ahead of m_Parser in the class.
VideoDataExtractor::VideoDataExtractor(AVCodecID codec, const char* logCategory)
    : m_Log(log4cpp::Category::getInstance(logCategory)),
      m_Parser(std::make_unique<AvParser>(codec, true, m_Log))
{
}

VideoDataExtractor::~VideoDataExtractor() = default;

void VideoDataExtractor::PutAu(const VideoAccessUnit& au)
{
    if (!m_Parser->IsReady())
    {
        return;
    }
    const size_t size = au.GetSize();
    if (size == 0)
    {
        return;
    }
    if (size > MAX_ACCESS_UNIT_SIZE)
    {
        m_Log.warn("PutAu(): dropping an access unit of %zu bytes, more than %zu", size,
                   MAX_ACCESS_UNIT_SIZE);
        return;
    }

    bool hasSlice = false;
    AnnexBReader nals(au.GetData(), size);
    const uint8_t* nal = nullptr;
    size_t nalSize = 0;
    while (nals.Next(nal, nalSize))
    {
        // Runs before Describe, so flags from a parameter set in this unit already count for this
        // unit's description.
        ReadNal(nal, nalSize);
        hasSlice = hasSlice || IsSlice(nal, nalSize);
    }

    m_Parser->Stage(au.GetData(), size);
    const uint8_t* unit = nullptr;
    size_t unitSize = 0;
    m_Parser->Parse(0, size, unit, unitSize);

    // The parser knows the pictures once it has read a parameter set and a slice with it.
    const AVCodecParserContext& parsed = m_Parser->Parsed();
    const AVCodecContext& context = m_Parser->Context();
    const bool known = parsed.width > 0 && parsed.height > 0;
    VideoAccessUnit::FrameType_e type = VideoAccessUnit::FRAME_TYPE_UNKNOWN;
    if (known)
    {
        VideoCodecInfo_t info;
        info.kind = VideoCodecInfo_t::KIND_AVC_HEVC;
        PictureInfo_t& picture = info.picture;
        picture.width = static_cast<uint64_t>(parsed.width);
        picture.height = static_cast<uint64_t>(parsed.height);
        // An unset rate has a zero numerator or denominator; the description then keeps its
        // default instead of an unusable fraction.
        if (context.framerate.num > 0 && context.framerate.den > 0)
        {
            picture.frameRateNum = static_cast<uint64_t>(context.framerate.num);
            picture.frameRateDen = static_cast<uint64_t>(context.framerate.den);
        }
        if (context.sample_aspect_ratio.num > 0 && context.sample_aspect_ratio.den > 0)
        {
            picture.sampleAspectNum = static_cast<uint32_t>(context.sample_aspect_ratio.num);
            picture.sampleAspectDen = static_cast<uint32_t>(context.sample_aspect_ratio.den);
        }
        picture.pixelFormat.format = PixelFormatOf(parsed.format);
        // An unknown field order counts as progressive here; Describe may still change the scan
        // type.
        const bool interlaced =
            parsed.field_order != AV_FIELD_UNKNOWN && parsed.field_order != AV_FIELD_PROGRESSIVE;
        picture.scanType =
            interlaced ? PictureInfo_t::SCAN_TYPE_INTERLACED : PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
        // Has to follow the picture fields, because the H.265 subclass picks a range-extension
        // profile from the pixel format set above.
        Describe(info, context.profile, context.level);
        if (info != m_Info)
        {
            // Stored before firing, so a subscriber that calls GetCodecInfo from its callback sees
            // the new description.
            m_Info = info;
            m_Log.debug("PutAu(): %s", GetVideoCodecInfoString(m_Info).c_str());
            m_CodecInfo.Fire(m_Info);
        }
        if (hasSlice)
        {
            type = FrameTypeOf(parsed.pict_type);
        }
    }
    // Also reached while the size is unknown; the unit then carries m_Info as it stood and an
    // unknown frame type.
    m_AccessUnits.Fire(VideoAccessUnit(au, m_Info, type));
}

}  // namespace Cmf
