#pragma once
// Video description records of the video-processing layer: the 32-byte line and frame timing of
// a video mode, the stream a scaler takes or gives, and the video-mode lookup.
//
// The layer keeps no timing table of its own: the system hands it its video modes once, with
// XVidC_RegisterVideoModes, before the first lookup. Until then every lookup answers
// XVIDC_VM_NOT_SUPPORTED. A later registration replaces the earlier one.
//
// Threads: registration and lookups may come from any thread (one internal lock); a pointer from
// XVidC_GetTimingInfo stays valid until the next registration.

#include <cstddef>
#include <cstdint>

extern "C"
{
    // A video mode id; the caller of the registration chooses the ids (any value but the one below).
    typedef uint32_t XVidC_VideoMode;
    enum
    {
        XVIDC_VM_NOT_SUPPORTED = 211,
    };

    // The drivers' frame-rate codes are the rate in whole hertz; XVIDC_FR_UNKNOWN marks none.
    enum
    {
        XVIDC_FR_UNKNOWN = 22,
    };

    // Colour-format codes of a stream.
    enum
    {
        XVIDC_CSF_RGB = 0,
        XVIDC_CSF_YCRCB_444 = 1,
        XVIDC_CSF_YCRCB_422 = 2,
        XVIDC_CSF_YCRCB_420 = 3,
        XVIDC_CSF_UNKNOWN = 68,
    };

    // Horizontal in pixels, vertical in lines; the F1 fields are 0 for progressive modes.
    typedef struct
    {
        uint16_t HActive;
        uint16_t HFrontPorch;
        uint16_t HSyncWidth;
        uint16_t HBackPorch;
        uint16_t HTotal;
        uint8_t HSyncPolarity;
        uint16_t VActive;
        uint16_t F0PVFrontPorch;
        uint16_t F0PVSyncWidth;
        uint16_t F0PVBackPorch;
        uint16_t F0PVTotal;
        uint16_t F1VFrontPorch;
        uint16_t F1VSyncWidth;
        uint16_t F1VBackPorch;
        uint16_t F1VTotal;
        uint8_t VSyncPolarity;
    } XVidC_VideoTiming;

    typedef struct
    {
        uint32_t ColorFormatId;
        uint32_t ColorDepth;  // bits per component
        uint32_t PixPerClk;
        uint32_t FrameRate;  // drivers' frame-rate code
        uint8_t IsInterlaced;
        XVidC_VideoMode VmId;
        XVidC_VideoTiming Timing;
    } XVidC_VideoStream;

    // One registered video mode: looked up by its picture size (Width, and Height with the lines of
    // both fields for an interlaced mode), frame-rate code and scan. The timing may differ from the
    // picture size (pixel-repeated modes carry twice the width on the line).
    typedef struct
    {
        XVidC_VideoMode VmId;
        uint32_t Width;
        uint32_t Height;
        uint32_t FrameRate;
        uint8_t IsInterlaced;
        XVidC_VideoTiming Timing;
    } XVidC_VideoTimingMode;

    // Copies the table; count 0 (or a null table) empties it. Ids of XVIDC_VM_NOT_SUPPORTED are
    // refused: returns 0 on success, non-zero (nothing stored) otherwise.
    int XVidC_RegisterVideoModes(const XVidC_VideoTimingMode* modes, size_t count);

    // The first registered mode of that size, rate and scan; XVIDC_VM_NOT_SUPPORTED when none.
    XVidC_VideoMode XVidC_GetVideoModeId(uint32_t width, uint32_t height, uint32_t frameRate,
                                         uint8_t isInterlaced);

    // The mode's timing; null for an id that is not registered.
    const XVidC_VideoTiming* XVidC_GetTimingInfo(XVidC_VideoMode id);
}

static_assert(sizeof(XVidC_VideoTiming) == 32, "the timing record is 32 bytes");
