/*
 * Stores an output size and format in Configure and applies them to each picture given to
 * PutPicture. PutPicture builds a new picture of that shape, lets m_Converter fill its planes and
 * passes it to Deliver. Configure must succeed once before that; a refused call leaves the earlier
 * settings in force, since the members are assigned after the check.
 */
#include "cmf_ffmpeg/FfmpegPictureScaler.h"

#include <memory>

#include <log4cpp/Category.hh>

#include "cmf_ffmpeg/FfmpegBinding.h"

namespace Cmf
{

FfmpegPictureScaler::FfmpegPictureScaler()
    : m_Log(log4cpp::Category::getInstance("qvl.cmf_ffmpeg.FfmpegPictureScaler"))
{
}

FfmpegPictureScaler::~FfmpegPictureScaler() = default;

bool FfmpegPictureScaler::Configure(uint64_t width, uint64_t height,
                                    const PictureInfo_t::PixelFormat_t& format, uint32_t /*flags*/)
{
    if (width == 0 || height == 0 || width > Picture::MAX_ALLOCATED_DIMENSION ||
        height > Picture::MAX_ALLOCATED_DIMENSION || ConvertToAvFramePixelFormat(format) == AV_PIX_FMT_NONE)
    {
        m_Log.error("Configure(): cannot make %llux%llu in format %d%s",
                    static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                    static_cast<int>(format.format), format.packed ? " packed" : "");
        return false;
    }
    m_Width = width;
    m_Height = height;
    m_Format = format;
    return true;
}

bool FfmpegPictureScaler::PutPicture(const Picture& picture)
{
    // Configure never stores a width of 0, so the initial value can stand for the missing
    // configuration.
    if (m_Width == 0)
    {
        m_Log.error("PutPicture(): not configured");
        return false;
    }
    if (picture.IsEmpty())
    {
        m_Log.error("PutPicture(): empty picture");
        return false;
    }
    // A copy, so that the input's own description stays as it is; fields other than size and pixel
    // format carry over to the scaled picture.
    auto info = std::make_shared<PictureInfo_t>(static_cast<const PictureInfo_t&>(*picture.GetInfo()));
    info->width = m_Width;
    info->height = m_Height;
    info->pixelFormat = m_Format;
    Picture scaled(info, picture.GetPts());
    uint8_t* dst[4] = {};
    int dstStride[4] = {};
    for (size_t plane = 0; plane < Picture::MAX_CHANNELS; ++plane)
    {
        dst[plane] = scaled.GetChannel(plane).GetData();
        dstStride[plane] = static_cast<int>(scaled.GetLineSize(plane));
    }
    // The planes point into scaled itself, so a failed conversion may leave it partly written; it
    // is then dropped and not delivered.
    if (!m_Converter.Convert(picture, ConvertToAvFramePixelFormat(m_Format), static_cast<int>(m_Width),
                             static_cast<int>(m_Height), false, dst, dstStride))
    {
        return false;
    }
    Deliver(scaled);
    return true;
}

}  // namespace Cmf
