#pragma once
// The scope of the video encoders' configuration record. The system's encoders derive their
// own records from VideoEncoderConfig_t and recognise them by dynamic type, so the record is
// handed over by reference to this base and has a virtual destructor.

#include <cstdint>

#include "cmf/PictureInfo.h"
#include "cmf/VideoCodecInfo.h"

namespace Cmf
{

class VideoEncoder
{
public:
    VideoEncoder() = delete;

    struct VideoEncoderConfig_t
    {
        VideoEncoderConfig_t() = default;
        VideoEncoderConfig_t(const VideoEncoderConfig_t&) = default;
        VideoEncoderConfig_t(VideoEncoderConfig_t&&) = default;
        VideoEncoderConfig_t& operator=(const VideoEncoderConfig_t&) = default;
        VideoEncoderConfig_t& operator=(VideoEncoderConfig_t&&) = default;
        virtual ~VideoEncoderConfig_t() = default;

        uint64_t bitrate = 0;     // target, bit/s
        uint32_t maxBitrate = 0;  // bit/s
        bool gopEnabled = false;
        uint32_t gopLength = 0;  // pictures
        VideoCodecInfo_t::Profile_e profile = VideoCodecInfo_t::PROFILE_NONE;
        VideoCodecInfo_t::Level_e level = VideoCodecInfo_t::LEVEL_NONE;
        PictureInfo_t picture;  // the pictures to encode; pixel format NONE until set
    };
};

}  // namespace Cmf
