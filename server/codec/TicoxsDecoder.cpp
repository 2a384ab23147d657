/*
 * Drives the JPEG XS decoder core along two paths: the core control library takes stop,
 * configuration and start, while the register window serves reset and status. Configure feeds the
 * line times from GetLineTimes into the configuration call between the stop and the start.
 * GetStatus turns raw register words into sizes, rates and flags. The object keeps no copy of the
 * configuration or the status, so each call works from its arguments and the registers alone.
 */
#include "codec/TicoxsDecoder.h"

#include <log4cpp/Category.hh>

#include "codec/TicoxsCommon.h"
#include "xp/CThread.h"

namespace
{
constexpr uint32_t PROFILE_NONE = 0;
}  // namespace

// For 2160 lines at 60 frames there are 129600 lines per second, so the results are 1543 and 1929
// cycles, fractions dropped. From 3815 lines per second up both quotients fit in 16 bits.
void TicoxsDecoder::GetLineTimes(uint32_t height, uint32_t frameRate, uint16_t& cycles200,
                                 uint16_t& cycles250)
{
    // The product in 64 bits: a 32-bit one could wrap to 0 and divide by it.
    const uint64_t linesPerSecond = uint64_t{height} * frameRate;
    if (linesPerSecond == 0)
    {
        cycles200 = 0;
        cycles250 = 0;
        return;
    }
    // Cut to 16 bits as the core's registers take them.
    cycles200 = static_cast<uint16_t>(CLOCK_200_HZ / linesPerSecond);
    cycles250 = static_cast<uint16_t>(CLOCK_250_HZ / linesPerSecond);
}

TicoxsDecoder::TicoxsDecoder(IMemAdapter& window)
    : m_Log(log4cpp::Category::getInstance("ticoxsdecoder")), m_Window(window)
{
}

bool TicoxsDecoder::Configure(const Config_t& config)
{
    m_Log.debug("%s()", "Configure");
    // Once this stop has succeeded, a refusal further down returns with the core stopped, not
    // running on its old configuration.
    int result = ipx_dec_stop(CORE_OFFSET);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_dec_stop gave %d", result);
        return false;
    }
    uint16_t cycles200 = 0;
    uint16_t cycles250 = 0;
    GetLineTimes(config.height, config.frameRate, cycles200, cycles250);
    result = ipx_dec_send_cfg(CORE_OFFSET, static_cast<uint16_t>(config.width), config.height, cycles200,
                              cycles250, config.firstSetting, config.secondSetting, config.thirdSetting);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_dec_send_cfg %ux%u at %u gave %d", config.width, config.height,
                    config.frameRate, result);
        return false;
    }
    result = ipx_dec_start(CORE_OFFSET);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_dec_start gave %d", result);
        return false;
    }
    return true;
}

void TicoxsDecoder::Reset()
{
    // Writing 0 before 1 gives a rising edge whatever the register held. A stays at 1 through both
    // sleeps, B through the second one only.
    m_Window.Write(REG_RESET_A, 0);
    m_Window.Write(REG_RESET_A, 1);
    // A sleep cut short by a cancel still releases the core below.
    (void)XP::CThread::Sleep(RESET_FIRST_MS);
    m_Window.Write(REG_RESET_B, 0);
    m_Window.Write(REG_RESET_B, 1);
    (void)XP::CThread::Sleep(RESET_SECOND_MS);
    m_Window.Write(REG_RESET_A, 0);
    m_Window.Write(REG_RESET_B, 0);
}

bool TicoxsDecoder::GetStatus(Status_t& status) const
{
    // The registers are read one after another, so the fields can stem from slightly different
    // moments. They are filled without lock too: check the flag before relying on them.
    status.width = m_Window.Read(REG_WIDTH);
    status.height = m_Window.Read(REG_HEIGHT);
    status.colorMode = static_cast<uint16_t>(m_Window.Read(REG_COLOR_MODE));
    status.bitDepth = static_cast<uint16_t>(m_Window.Read(REG_BIT_DEPTH));
    // A profile register of 0 counts as the FIP codestream, as the FIP profile does.
    const uint32_t profile = m_Window.Read(REG_PROFILE);
    status.profileFlag = (profile == PROFILE_NONE || profile == TicoxsCommon::PROFILE_FIP_444) ? 1 : 0;
    status.frameRateWord = m_Window.Read(REG_FRAME_RATE);
    status.inputRate = IpmxCommon::GetRateFromWord(m_Window.Read(REG_INPUT_RATE), INPUT_RATE_UNIT);
    status.outputPixelRate =
        IpmxCommon::GetRateFromWord(m_Window.Read(REG_OUTPUT_PIXEL_RATE), OUTPUT_PIXEL_RATE_UNIT);
    status.errorState = m_Window.Read(REG_ERROR_STATE);
    status.errorCount = m_Window.Read(REG_ERROR_COUNT);
    status.lock = m_Window.Read(REG_LOCK) == 1;
    return status.lock;
}
