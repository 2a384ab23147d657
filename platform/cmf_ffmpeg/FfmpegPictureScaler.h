#pragma once
// The "ffmpeg" picture scaler (see cmf/PictureScaler.h): libswscale with bicubic filtering,
// video range kept. Made through PluginFactory<PictureScaler> once the "ffmpeg" plug-in module
// is initialised; nothing else builds it.

#include <cstdint>

#include "cmf/PictureScaler.h"
#include "cmf_ffmpeg/FfmpegPictureConverter.h"

namespace log4cpp
{
class Category;
}

namespace Cmf
{

class FfmpegPictureScaler : public PictureScaler
{
public:
    FfmpegPictureScaler();
    ~FfmpegPictureScaler() override;

    [[nodiscard]] bool Configure(uint64_t width, uint64_t height, const PictureInfo_t::PixelFormat_t& format,
                                 uint32_t flags) override;
    [[nodiscard]] bool PutPicture(const Picture& picture) override;

private:
    log4cpp::Category& m_Log;
    FfmpegPictureConverter m_Converter;
    uint64_t m_Width = 0;  // 0: not configured
    uint64_t m_Height = 0;
    PictureInfo_t::PixelFormat_t m_Format;
};

}  // namespace Cmf
