/*
 * Turns each ipx_* call into a list of register offset and value pairs plus one command code, and
 * passes both to Command(), which does all the register access. Nothing is remembered between
 * calls: the configuration and run state live in the core, so the order of calls matters there and
 * not here. A core has to be configured before it is started, and a running decoder stopped before
 * it is configured again. Each failure is logged where it is found and comes back as -1.
 */
#include "jpegxscore/IpxCore.h"

#include <memory>
#include <utility>
#include <vector>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"

namespace
{

constexpr uint32_t REG_COMMAND = 0x000;
constexpr uint32_t REG_STATUS = 0x004;
constexpr uint32_t REG_CORE_ID = 0x008;
constexpr uint32_t REG_CONFIG = 0x080;
constexpr uint32_t REG_HEADER_LENGTH = 0x0C0;
constexpr uint32_t REG_HEADER_FIRST = 0x0C4;
constexpr uint32_t REG_HEADER_SECOND = 0x0C8;
constexpr uint32_t REG_HEADER_WORDS = 0x100;
constexpr uint32_t CORE_WINDOW = 0x200;

constexpr uint32_t COMMAND_LOAD_CONFIG = 1;
constexpr uint32_t COMMAND_START = 2;
constexpr uint32_t COMMAND_STOP = 3;
constexpr uint32_t COMMAND_LOAD_HEADER = 4;

constexpr uint32_t STATUS_BUSY = 1U << 0;
constexpr uint32_t STATUS_REJECTED = 1U << 8;

constexpr uint32_t ENCODER_ID = 0x49505845;
constexpr uint32_t DECODER_ID = 0x49505844;
// Tied to CORE_WINDOW: header words start at 0x100, so 256 bytes end exactly at 0x200, the end of
// the mapped window.
constexpr uint32_t MAX_HEADER_BYTES = 256;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qvl.jpegxscore.IpxCore");
}

// One command to one core: its configuration words, then the command, with the waits around it.
int Command(const char* function, uint32_t core, uint32_t coreId,
            const std::vector<std::pair<uint32_t, uint32_t>>& words, uint32_t command)
{
    // Mapped afresh for each command and released on every return path. IPX_FPGA_BASE is 64 bits
    // wide, so the sum is too: 0x93000 gives 0x80093000.
    const std::unique_ptr<HW::IRegisterWindow> window =
        HW::CHardwareSeam::MapWindow("/dev/mem", IPX_FPGA_BASE + core, CORE_WINDOW);
    if (window == nullptr)
    {
        Log().error("%s: cannot map the core at 0x%x", function, core);
        return -1;
    }
    // Checked before the first write, so a command for the wrong kind of core leaves its registers
    // untouched.
    const uint32_t id = window->Read32(REG_CORE_ID);
    if (id != coreId)
    {
        Log().error("%s: the core at 0x%x is 0x%08x, not 0x%08x", function, core, id, coreId);
        return -1;
    }
    // The limit counts register reads, with no sleep between them, so the longest wait depends on
    // how fast a read is.
    const auto idle = [&window]
    {
        for (uint32_t poll = 0; poll < IPX_BUSY_POLLS; ++poll)
        {
            if ((window->Read32(REG_STATUS) & STATUS_BUSY) == 0)
            {
                return true;
            }
        }
        return false;
    };
    if (!idle())
    {
        Log().error("%s: the core at 0x%x stays busy", function, core);
        return -1;
    }
    // The words go in before the command because the core latches them when it takes it. A later
    // failure does not restore the old values.
    for (const auto& [offset, value] : words)
    {
        window->Write32(offset, value);
    }
    window->Write32(REG_COMMAND, command);
    // The verdict is read only once the core is idle again. A timeout here returns -1 although the
    // core may still have taken the command.
    if (!idle())
    {
        Log().error("%s: the core at 0x%x stays busy after command %u", function, core, command);
        return -1;
    }
    if ((window->Read32(REG_STATUS) & STATUS_REJECTED) != 0)
    {
        Log().error("%s: the core at 0x%x refused command %u", function, core, command);
        return -1;
    }
    return 0;
}

}  // namespace

int ipx_enc_send_cfg(uint32_t core, uint32_t width, uint32_t height, ipx_enc_colormode_t colorMode,
                     uint16_t colorDepth, uint32_t budget, uint32_t weightType,
                     ipx_enc_cs_profile_t csProfile, uint16_t profile, uint16_t level)
{
    // The position in the array selects the register: level, at index 8, goes to 0x080 + 4 * 8 =
    // 0x0A0. Reordering the values would misconfigure the core without an error here.
    const uint32_t values[] = {width,      height,  static_cast<uint32_t>(colorMode),
                               colorDepth, budget,  weightType,
                               csProfile,  profile, level};
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (uint32_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
    {
        words.emplace_back(REG_CONFIG + 4 * i, values[i]);
    }
    return Command("ipx_enc_send_cfg", core, ENCODER_ID, words, COMMAND_LOAD_CONFIG);
}

int ipx_enc_load_pre_header(uint32_t core, const uint32_t* header, uint32_t lengthBytes,
                            uint32_t firstSetting, uint32_t secondSetting)
{
    // A null header is accepted only with length 0; then just the length and the two settings are
    // written.
    if ((header == nullptr && lengthBytes != 0) || lengthBytes % 4 != 0 || lengthBytes > MAX_HEADER_BYTES)
    {
        Log().error("ipx_enc_load_pre_header(): a header of %u bytes does not fit the core's %u", lengthBytes,
                    MAX_HEADER_BYTES);
        return -1;
    }
    std::vector<std::pair<uint32_t, uint32_t>> words = {{REG_HEADER_LENGTH, lengthBytes},
                                                        {REG_HEADER_FIRST, firstSetting},
                                                        {REG_HEADER_SECOND, secondSetting}};
    // 24 bytes give 6 words, at 0x100 to 0x114.
    for (uint32_t i = 0; i < lengthBytes / 4; ++i)
    {
        words.emplace_back(REG_HEADER_WORDS + 4 * i, header[i]);
    }
    return Command("ipx_enc_load_pre_header", core, ENCODER_ID, words, COMMAND_LOAD_HEADER);
}

int ipx_enc_start(uint32_t core)
{
    // No words to write: the core starts with the configuration it latched earlier.
    return Command("ipx_enc_start", core, ENCODER_ID, {}, COMMAND_START);
}

int ipx_dec_stop(uint32_t core)
{
    return Command("ipx_dec_stop", core, DECODER_ID, {}, COMMAND_STOP);
}

int ipx_dec_send_cfg(uint32_t core, uint16_t width, uint32_t height, uint16_t lineTime200,
                     uint16_t lineTime250, uint8_t firstSetting, uint16_t secondSetting, uint8_t thirdSetting)
{
    // In register order as for the encoder, with the narrower arguments widened to 32 bits;
    // thirdSetting, at index 6, goes to 0x098.
    const uint32_t values[] = {width,        height,        lineTime200, lineTime250,
                               firstSetting, secondSetting, thirdSetting};
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (uint32_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
    {
        words.emplace_back(REG_CONFIG + 4 * i, values[i]);
    }
    return Command("ipx_dec_send_cfg", core, DECODER_ID, words, COMMAND_LOAD_CONFIG);
}

int ipx_dec_start(uint32_t core)
{
    return Command("ipx_dec_start", core, DECODER_ID, {}, COMMAND_START);
}
