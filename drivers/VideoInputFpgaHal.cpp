/*
 * Writes the video input settings and the JPEG clock parameters to FPGA registers. Nothing is
 * cached: the one setting that shares its register, the clock configuration, reads the current
 * value back first. The methods are independent of each other and take no lock.
 */
#include "drivers/VideoInputFpgaHal.h"

#include <log4cpp/Category.hh>

#include "drivers/IpmxFpgaHal.h"

namespace
{
constexpr unsigned REG_INPUT_CFG = 0x9002C;
constexpr unsigned REG_INPUT_CLOCK_CFG = 0x90030;
constexpr unsigned REG_INPUT_TIMING = 0x90150;
constexpr unsigned REG_JPEG_CLOCK = 0x91A30;
constexpr unsigned REG_JPEG_REFERENCE = 0x91A34;
constexpr unsigned REG_JPEG_DIVIDER = 0x91A38;
constexpr unsigned CLOCK_CFG_MASK = 0xFFU << 4;
}  // namespace

VideoInputFpgaHal::VideoInputFpgaHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("quorvale.videoInputFpgaHal")), m_Adapter(adapter)
{
}

void VideoInputFpgaHal::SetVideoInputRegister(VideoCfg_e cfg)
{
    m_Adapter.Write(REG_INPUT_CFG, static_cast<unsigned>(cfg));
}

void VideoInputFpgaHal::SetVideoPictureRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    IpmxFpgaHal::WriteTimingBlock(m_Adapter, REG_INPUT_TIMING, timing);
}

void VideoInputFpgaHal::SetVideoClockCfg(unsigned cfg)
{
    // Replaces bits 4-11 only; cfg is cut to 8 bits, so 0x12 is stored as 0x120.
    const unsigned value = m_Adapter.Read(REG_INPUT_CLOCK_CFG);
    m_Adapter.Write(REG_INPUT_CLOCK_CFG, (value & ~CLOCK_CFG_MASK) | (cfg & 0xFFU) << 4);
}

void VideoInputFpgaHal::SetJpegVideoClock(unsigned clockHz, unsigned referenceHz, unsigned divider)
{
    // Clock and reference must be written before the load bit below is raised. A divider of 5
    // writes 0x51 and then 0x50.
    m_Adapter.Write(REG_JPEG_CLOCK, clockHz);
    m_Adapter.Write(REG_JPEG_REFERENCE, referenceHz);
    // Bit 0 loads the new frequency; the divider field keeps its value after the strobe.
    m_Adapter.Write(REG_JPEG_DIVIDER, (divider & 0xFFU) << 4 | 1U);
    m_Adapter.Write(REG_JPEG_DIVIDER, (divider & 0xFFU) << 4);
}
