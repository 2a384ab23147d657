#pragma once
// The video input block (input configuration, picture timing, clock configuration) and the
// generated JPEG video clock that the output clock recovery steers.

#include "drivers/IMemAdapter.h"
#include "formats/IpmxCommon.h"

namespace log4cpp
{
class Category;
}

class VideoInputFpgaHal
{
public:
    // Written to the hardware unchanged; the values belong to the FPGA.
    enum VideoCfg_e : unsigned
    {
        VIDEO_CFG_NONE = 0,
        VIDEO_CFG_UPDATE = 0x02000000,  // after every input picture update
    };

    explicit VideoInputFpgaHal(IMemAdapter& adapter);

    void SetVideoInputRegister(VideoCfg_e cfg);
    void SetVideoPictureRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetVideoClockCfg(unsigned cfg);
    // (0, reference, 0) stops the clock.
    void SetJpegVideoClock(unsigned clockHz, unsigned referenceHz, unsigned divider);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
