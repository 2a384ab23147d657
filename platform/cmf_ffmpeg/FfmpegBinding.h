#pragma once
// Translations from the media framework's codes to FFmpeg's, for code that hands framework
// streams to libavcodec or libavformat (a muxer's stream parameters, packet time stamps).
// Stateless; any thread.

#include <cstdint>

extern "C"
{
#include <libavutil/pixfmt.h>
}

#include "cmf/Pcr.h"
#include "cmf/PictureInfo.h"
#include "cmf/VideoCodecInfo.h"

namespace Cmf
{

// The FFmpeg pixel format of a memory picture; AV_PIX_FMT_NONE for the codec unit's packed
// layouts (FFmpeg has none of them) and for codes without a layout.
AVPixelFormat ConvertToAvFramePixelFormat(const PictureInfo_t::PixelFormat_t& format);

// FFmpeg's profile number: profile_idc with FFmpeg's constrained and intra flags for H.264,
// general_profile_idc for H.265 (the range-extension profiles all share 4); FF_PROFILE_UNKNOWN
// for PROFILE_NONE and codes outside the list.
int ConvertVideoProfileToAvProfile(VideoCodecInfo_t::Profile_e profile);

// level_idc of H.264 (9 for level 1b); FF_LEVEL_UNKNOWN for LEVEL_NONE and codes outside the list.
int ConvertVideoLevelToAvAvcLevel(VideoCodecInfo_t::Level_e level);

// general_level_idc of H.265 (30 x the level); FF_LEVEL_UNKNOWN for the levels H.265 does not
// have (1b, 1.1 to 1.3, 2.2, 3.2, 4.2) and codes outside the list.
int ConvertVideoLevelToAvHevcLevel(VideoCodecInfo_t::Level_e level);

// The 90 kHz base of a time stamp as an FFmpeg time stamp in a 1/90000 time base;
// AV_NOPTS_VALUE when the time stamp is invalid.
int64_t ConvertPtsToAvPts(const Pcr& pts);

}  // namespace Cmf
