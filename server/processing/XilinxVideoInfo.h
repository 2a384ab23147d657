#pragma once
// How the system's video enumerations reach the video-processing layer: the frame-rate and
// colour-format codes it expects, a display type as the layer describes a picture, and the
// layer's video-mode table, made from the format model's display-type and timing rows.
// Stateless but for the one registration; any thread.

#include <cstdint>

#include "formats/IpmxCommon.h"

namespace Fpga
{
// The picture handed to the layer's mode lookup.
struct XilinxVideoInfo_t
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRate = 0;    // the layer's frame-rate code
    uint32_t colorFormat = 0;  // the layer's colour-format code
    bool interlaced = false;
};

// Whole hertz (23.98 and 29.97 round up); XVIDC_FR_UNKNOWN (22) for a rate outside the table.
uint32_t TranslateFrameRate(VideoFrameRate_e rate);
// XVIDC_CSF_*; XVIDC_CSF_UNKNOWN (68) for a chroma format outside the table.
uint32_t TranslateColorFormat(VideoChromaFormat_e chroma);
// Size, rate code and scan of a display type, from the format model's row (its 3840 x 2160 at
// 60 Hz fallback for a type it lacks); 0 and 69 give 0 x 0 at code 21.
XilinxVideoInfo_t TranslateVideoInfo(DisplayType_e type, VideoChromaFormat_e chroma);

// Hands the layer one video mode per display type (the mode id is the display type), with the
// first timing row the format model holds for it (the picture size alone when it holds none). The first call
// registers; later calls do nothing. Returns false (logged) when the layer refused the table.
[[nodiscard]] bool RegisterVideoModes();
}  // namespace Fpga
