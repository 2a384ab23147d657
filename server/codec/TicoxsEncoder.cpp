/*
 * Brings up the JPEG XS encoder core and reads its rate counters. Configure logs the settings
 * through PrintConfig, then hands the configuration, the header and the start to the core control
 * library in that order, stopping at the first refusal. Reset and GetStatus bypass the library and
 * use the register window. Nothing of the configuration is kept in the object, so after a reset
 * the owner has to pass the settings again to send them.
 */
#include "codec/TicoxsEncoder.h"

#include <log4cpp/Category.hh>

#include "codec/TicoxsCommon.h"
#include "xp/CThread.h"

TicoxsEncoder::TicoxsEncoder(IMemAdapter& window)
    : m_Log(log4cpp::Category::getInstance("qvl.ticoxsencoder")), m_Window(window)
{
}

bool TicoxsEncoder::Configure(const Config_t& config)
{
    // Logged before the first library call, so that a configuration the core refuses is in the log
    // as well.
    PrintConfig(config);
    // The mode and profile numbers are cast to the library's types without a range check here; a
    // refusal shows up in the result alone.
    int result = ipx_enc_send_cfg(
        CORE_OFFSET, config.width, config.height, static_cast<ipx_enc_colormode_t>(config.colorMode),
        static_cast<uint16_t>(config.colorDepth), config.budget, config.weightType,
        static_cast<ipx_enc_cs_profile_t>(config.csProfile), config.profile, config.level);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_enc_send_cfg %ux%u gave %d", config.width, config.height, result);
        return false;
    }
    // The core takes the header length modulo 64 words; a longer header is cut as it would be.
    const uint32_t lengthBytes = static_cast<uint32_t>(config.header.GetLength() % 64) * 4;
    // A header of 70 words gives 70 % 64 = 6 words, 24 bytes; one of exactly 64 words gives 0
    // bytes. The load comes before the start, so the header is in place when the core begins to
    // encode.
    result = ipx_enc_load_pre_header(CORE_OFFSET, config.header.GetData(), lengthBytes, 1, 26);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_enc_load_pre_header of %u bytes gave %d", lengthBytes, result);
        return false;
    }
    result = ipx_enc_start(CORE_OFFSET);
    if (result != 0)
    {
        m_Log.error("Configure(): ipx_enc_start gave %d", result);
        return false;
    }
    return true;
}

void TicoxsEncoder::Reset()
{
    // A and B go into reset together and stay there for both sleeps, 300 ms; C follows after the
    // first sleep and is held for 200 ms.
    m_Window.Write(REG_RESET_A, 0);
    m_Window.Write(REG_RESET_A, 1);
    m_Window.Write(REG_RESET_B, 0);
    m_Window.Write(REG_RESET_B, 1);
    // A sleep cut short by a cancel still releases the core below.
    (void)XP::CThread::Sleep(RESET_FIRST_MS);
    m_Window.Write(REG_RESET_C, 0);
    m_Window.Write(REG_RESET_C, 1);
    (void)XP::CThread::Sleep(RESET_SECOND_MS);
    m_Window.Write(REG_RESET_A, 0);
    m_Window.Write(REG_RESET_B, 0);
    m_Window.Write(REG_RESET_C, 0);
}

void TicoxsEncoder::GetStatus(Status_t& status) const
{
    // Each counter has its own unit: a word of 1000000 means 144000000 bit/s at the input but
    // 64000000 bit/s at the output.
    status.inputRate = IpmxCommon::GetRateFromWord(m_Window.Read(REG_INPUT_RATE), INPUT_RATE_UNIT);
    status.outputRate = IpmxCommon::GetRateFromWord(m_Window.Read(REG_OUTPUT_RATE), OUTPUT_RATE_UNIT);
}

void TicoxsEncoder::PrintConfig(const Config_t& config) const
{
    static const char* const kName = "PrintConfig";
    m_Log.debug("%s() image width: %u", kName, config.width);
    m_Log.debug("%s() image height: %u", kName, config.height);
    // A mode without a name here leaves no line in the log and is still sent to the core. The
    // weight type and the codestream profile below behave the same way.
    switch (config.colorMode)
    {
        case IPX_ENC_COLORMODE_RGB:
            m_Log.debug("%s() The color mode: RGB", kName);
            break;
        case IPX_ENC_COLORMODE_YUV422:
            m_Log.debug("%s() The color mode: YUV422", kName);
            break;
        case IPX_ENC_COLORMODE_YUV420:
            m_Log.debug("%s() The color mode: YUV420", kName);
            break;
        case IPX_ENC_COLORMODE_YUV444:
            m_Log.debug("%s() The color mode: YUV444", kName);
            break;
        default:
            break;
    }
    m_Log.debug("%s() The color depth: %u", kName, config.colorDepth);
    m_Log.debug("%s() The budget size: %u", kName, config.budget);
    if (config.weightType == 0)
    {
        m_Log.debug("%s() The weight type: VISUAL", kName);
    }
    else if (config.weightType == 1)
    {
        m_Log.debug("%s() The weight type: PSNR", kName);
    }
    switch (config.csProfile)
    {
        case IPX_ENC_CS_PROFILE_FIP:
            m_Log.debug("%s() The cs profile: FIP", kName);
            break;
        case IPX_ENC_CS_PROFILE_FIP_EC:
            m_Log.debug("%s() The cs profile: FIP EC", kName);
            break;
        case IPX_ENC_CS_PROFILE_JPEG_XS_HIGH:
            m_Log.debug("%s() The cs profile: JPEG XS HIGH", kName);
            break;
        default:
            break;
    }
    m_Log.debug("%s() The profile: 0x%x", kName, static_cast<unsigned>(config.profile));
    m_Log.debug("%s() The level: 0x%x", kName, static_cast<unsigned>(config.level));
}
