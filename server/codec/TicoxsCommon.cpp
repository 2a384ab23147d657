/*
 * Translates between the application's video enumerations and the codes of the JPEG XS cores, and
 * turns profile and level codes into text. The functions keep no state and report no error: an
 * input without a mapping gets a fallback, which differs from function to function.
 */
#include "codec/TicoxsCommon.h"

namespace
{

// The packed level word holds the level in its high byte and the sub-level in its low byte. Both
// halves must stay keys of the tables below, because the fallback lookups use at(), which throws
// on a missing key.
constexpr uint8_t kDefaultLevel = TicoxsCommon::LEVEL_4K2_SUBLEV4BPP >> 8;       // "4k-2"
constexpr uint8_t kDefaultSubLevel = TicoxsCommon::LEVEL_4K2_SUBLEV4BPP & 0xFF;  // "Sublev4bpp"

// Colour-mode codes 1 to 8 of both cores.
VideoChromaFormat_e ChromaOfColorMode(uint32_t mode)
{
    switch (mode)
    {
        case IPX_ENC_COLORMODE_YUV422:
            return VIDEO_CHROMA_FORMAT_422;
        case IPX_ENC_COLORMODE_YUV420:
            return VIDEO_CHROMA_FORMAT_420;
        case IPX_ENC_COLORMODE_YUV444:
            return VIDEO_CHROMA_FORMAT_444;
        // Takes the RGB code and every code not listed above, so an unknown mode reads as RGB.
        default:
            return VIDEO_CHROMA_FORMAT_RGB;
    }
}

}  // namespace

// Keyed by the high byte of the packed level word.
const std::map<uint8_t, std::string> TicoxsCommon::m_LevelTable = {
    {0x04, "1k-1"}, {0x10, "2k-1"}, {0x20, "4k-1"}, {0x24, "4k-2"},
    {0x28, "4k-3"}, {0x30, "8k-1"}, {0x34, "8k-2"}, {0x38, "8k-3"},
};

// Keyed by the low byte of the packed level word. The key is a code, not the bits per pixel: 6
// stands for "Sublev4bpp".
const std::map<uint8_t, std::string> TicoxsCommon::m_SubLevelTable = {
    {3, "Sublev2bpp"},  {4, "Sublev3bpp"},   {6, "Sublev4bpp"},    {8, "Sublev6bpp"},
    {12, "Sublev9bpp"}, {16, "Sublev12bpp"}, {0x80, "SublevFull"},
};

VideoChromaFormat_e TicoxsCommon::GetTranslateChromaFormat(uint16_t code)
{
    // The decoder reports more than the colour mode in the upper bits of this word.
    return ChromaOfColorMode(code & 0xF);
}

// Takes the mode unmasked, unlike the overload for the decoder's word, where 0x0123 is reduced to
// 3 first.
VideoChromaFormat_e TicoxsCommon::GetTranslateChromaFormat(ipx_enc_colormode_t mode)
{
    return ChromaOfColorMode(mode);
}

ipx_enc_colormode_t TicoxsCommon::GetTranslateColorMode(VideoChromaFormat_e chroma)
{
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
            return IPX_ENC_COLORMODE_RGB;
        case VIDEO_CHROMA_FORMAT_420:
            return IPX_ENC_COLORMODE_YUV420;
        case VIDEO_CHROMA_FORMAT_444:
            return IPX_ENC_COLORMODE_YUV444;
        // 4:2:2 and any unset or unknown format end here. The opposite direction falls back to
        // RGB, so an unknown value does not survive a round trip.
        default:
            return IPX_ENC_COLORMODE_YUV422;
    }
}

uint32_t TicoxsCommon::GetTranslateWeightType(IpmxCompressionWeight_e weight)
{
    return weight == IPMX_COMPRESSION_WEIGHT_PSNR ? 1 : 0;
}

ipx_enc_cs_profile_t TicoxsCommon::GetTranslateCsProfile(VideoCodec_e codec)
{
    // Every codec other than JPEG XS High, VIDEO_CODEC_NONE included, selects the FIP profile.
    return codec == VIDEO_CODEC_JPEG_XS_HIGH ? IPX_ENC_CS_PROFILE_JPEG_XS_HIGH : IPX_ENC_CS_PROFILE_FIP;
}

uint16_t TicoxsCommon::GetProfile(VideoChromaFormat_e chroma, ipx_enc_cs_profile_t csProfile)
{
    switch (chroma)
    {
        // 4:2:0 has a single profile here, whatever csProfile says; only the other three formats
        // tell FIP from High.
        case VIDEO_CHROMA_FORMAT_420:
            return PROFILE_HIGH_420_12;
        case VIDEO_CHROMA_FORMAT_RGB:
        case VIDEO_CHROMA_FORMAT_422:
        case VIDEO_CHROMA_FORMAT_444:
            return csProfile == IPX_ENC_CS_PROFILE_FIP ? PROFILE_FIP_444 : PROFILE_HIGH_444_12;
        default:
            return PROFILE_HIGH_444_12;
    }
}

uint16_t TicoxsCommon::GetLevel(double /*bitsPerPixel*/, DisplayType_e /*type*/)
{
    return LEVEL_4K2_SUBLEV4BPP;
}

std::string TicoxsCommon::GetLevelString(uint8_t level)
{
    // A level outside the table gets the default's text: 0x05 is no key, so it reads "4k-2". The
    // caller cannot tell this from a real match.
    const auto it = m_LevelTable.find(level);
    return it != m_LevelTable.end() ? it->second : m_LevelTable.at(kDefaultLevel);
}

std::string TicoxsCommon::GetSubLevelString(uint8_t subLevel)
{
    const auto it = m_SubLevelTable.find(subLevel);
    return it != m_SubLevelTable.end() ? it->second : m_SubLevelTable.at(kDefaultSubLevel);
}

std::string TicoxsCommon::GetProfileString(VideoChromaFormat_e chroma)
{
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
        case VIDEO_CHROMA_FORMAT_422:
        case VIDEO_CHROMA_FORMAT_444:
            return "High444.12";
        case VIDEO_CHROMA_FORMAT_420:
            return "High420.12";
        // An unset or unknown format gives an empty string, where the level texts fall back to a
        // default, so callers must cope with empty text.
        default:
            return std::string();
    }
}
