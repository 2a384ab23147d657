#pragma once
// Translations between the system's format codes and the JPEG XS core settings, and the names
// of the JPEG XS levels and sublevels that the encoder and decoder status report. Stateless:
// the tables are built at program load and never change, so any thread may call anything. No
// operation reports an error: a code it does not know gives the default its comment names.

#include <cstdint>
#include <map>
#include <string>

#include "codec/VideoCoderTypes.h"
#include "formats/IpmxCommon.h"
#include "jpegxscore/IpxCore.h"

class TicoxsCommon
{
public:
    // JPEG XS profiles as the cores take them.
    static constexpr uint16_t PROFILE_HIGH_420_12 = 0x4240;
    static constexpr uint16_t PROFILE_HIGH_444_12 = 0x4A40;
    static constexpr uint16_t PROFILE_FIP_444 = 0x4A50;  // RGB, 4:2:2 and 4:4:4 with the FIP codestream
    // Level 0x24 "4k-2" in the high byte, sublevel 0x06 "Sublev4bpp" in the low one: the only
    // level word the system uses.
    static constexpr uint16_t LEVEL_4K2_SUBLEV4BPP = 0x2406;

    // Level code (high byte of the core's level word) and sublevel code (low byte) to name.
    static const std::map<uint8_t, std::string> m_LevelTable;
    static const std::map<uint8_t, std::string> m_SubLevelTable;

    TicoxsCommon() {}
    ~TicoxsCommon() {}

    // The decoder core's colour-mode status code; only its low 4 bits count (0x12 is 4:2:0).
    // 1 4:2:2, 2 4:2:0, 8 4:4:4; 3 to 7 and everything else RGB.
    static VideoChromaFormat_e GetTranslateChromaFormat(uint16_t code);
    // The same table for the encoder's colour modes, unmasked; a mode outside 1..8 gives RGB.
    static VideoChromaFormat_e GetTranslateChromaFormat(ipx_enc_colormode_t mode);
    // RGB 0, 4:2:0 2, 4:2:2 1, 4:4:4 8; any other chroma the 4:2:2 mode.
    static ipx_enc_colormode_t GetTranslateColorMode(VideoChromaFormat_e chroma);
    // 1 (PSNR) for weight 2, 0 (visual) for every other.
    static uint32_t GetTranslateWeightType(IpmxCompressionWeight_e weight);
    // The high-profile codestream for codec 3, FIP for every other value.
    static ipx_enc_cs_profile_t GetTranslateCsProfile(VideoCodec_e codec);
    // 4:2:0 PROFILE_HIGH_420_12; RGB, 4:2:2 and 4:4:4 PROFILE_FIP_444 with the FIP codestream and
    // PROFILE_HIGH_444_12 with any other; any other chroma PROFILE_HIGH_444_12.
    static uint16_t GetProfile(VideoChromaFormat_e chroma, ipx_enc_cs_profile_t csProfile);
    // Always LEVEL_4K2_SUBLEV4BPP, whatever the rate and format.
    static uint16_t GetLevel(double bitsPerPixel, DisplayType_e type);
    // The name of an exact code; "4k-2", the level the system always uses, for any other.
    static std::string GetLevelString(uint8_t level);
    // The name of an exact code; "Sublev4bpp", the sublevel the system always uses, for any other.
    static std::string GetSubLevelString(uint8_t subLevel);
    // "High444.12" for RGB, 4:2:2 and 4:4:4, "High420.12" for 4:2:0, empty for any other chroma.
    static std::string GetProfileString(VideoChromaFormat_e chroma);
};
