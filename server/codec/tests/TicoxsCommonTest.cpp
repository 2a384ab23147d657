// JPEG XS core settings, level and sublevel names, and the codec-unit device paths.
#include "codec/TicoxsCommon.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "codec/CodecUnitDevices.h"

namespace
{

// The lookup has no failure result: a code outside the table reads as "4k-2", the same text as the
// real code 36, so a caller can't tell the two apart by name.
TEST(TicoxsCommon, LevelNames)
{
    // Matching is exact, not by range: 20 lies between 16 and 32, and rounding down would give
    // "2k-1" instead of the fallback.
    const std::pair<unsigned, std::string> cases[] = {
        {4, "1k-1"},  {16, "2k-1"}, {32, "4k-1"}, {36, "4k-2"}, {40, "4k-3"},   {48, "8k-1"},
        {52, "8k-2"}, {56, "8k-3"}, {0, "4k-2"},  {20, "4k-2"}, {0x25, "4k-2"}, {255, "4k-2"},
    };
    for (const auto& [code, name] : cases)
    {
        // The codes are kept as unsigned and narrowed only for the call, because a uint8_t
        // streamed into a failure message prints as a character.
        EXPECT_EQ(TicoxsCommon::GetLevelString(static_cast<uint8_t>(code)), name) << code;
    }
    // Pins the table's size, so an entry added without a case above fails here.
    EXPECT_EQ(TicoxsCommon::m_LevelTable.size(), 8u);
}

TEST(TicoxsCommon, SubLevelNames)
{
    // 5 and 127 sit just below the entries 6 and 128. Rounding down would give "Sublev3bpp" and
    // "Sublev12bpp"; both must take the fallback "Sublev4bpp".
    const std::pair<unsigned, std::string> cases[] = {
        {3, "Sublev2bpp"},  {4, "Sublev3bpp"},   {6, "Sublev4bpp"},   {8, "Sublev6bpp"},
        {12, "Sublev9bpp"}, {16, "Sublev12bpp"}, {128, "SublevFull"}, {0, "Sublev4bpp"},
        {5, "Sublev4bpp"},  {127, "Sublev4bpp"}, {255, "Sublev4bpp"},
    };
    for (const auto& [code, name] : cases)
    {
        EXPECT_EQ(TicoxsCommon::GetSubLevelString(static_cast<uint8_t>(code)), name) << code;
    }
    EXPECT_EQ(TicoxsCommon::m_SubLevelTable.size(), 7u);
    // The level word the system always uses, 0x2406, reads as "4k-2" / "Sublev4bpp".
    EXPECT_EQ(TicoxsCommon::GetLevelString(0x2406 >> 8), "4k-2");
    // The word holds the level in its high byte and the sublevel in its low one: 0x24 is 36, 0x06
    // is 6.
    EXPECT_EQ(TicoxsCommon::GetSubLevelString(0x2406 & 0xFF), "Sublev4bpp");
}

// The decoder's colour-mode status code counts by its low 4 bits only; the encoder's colour modes
// take the same table unmasked.
TEST(TicoxsCommon, ChromaOfColourModes)
{
    // Indexed by the code itself: 1 is 4:2:2, 2 is 4:2:0, 8 is 4:4:4, and the other codes, 0 among
    // them, fall back to RGB.
    const VideoChromaFormat_e byLowBits[16] = {
        VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_422, VIDEO_CHROMA_FORMAT_420, VIDEO_CHROMA_FORMAT_RGB,
        VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB,
        VIDEO_CHROMA_FORMAT_444, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB,
        VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_RGB,
    };
    for (uint16_t code = 0; code < 16; ++code)
    {
        EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(code), byLowBits[code]) << code;
        // Setting the upper twelve bits must change nothing: 2 becomes 0xFFF2 and still reads as
        // 4:2:0.
        EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(static_cast<uint16_t>(code | 0xFFF0)),
                  byLowBits[code])
            << code;
    }
    // The argument's type decides whether the code is masked. As uint16_t, 0x12 is cut to 2 and
    // gives 4:2:0; as an encoder mode, below, the same number matches no entry and gives RGB.
    EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(uint16_t{0x12}), VIDEO_CHROMA_FORMAT_420);
    EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(IPX_ENC_COLORMODE_YUV420), VIDEO_CHROMA_FORMAT_420);
    EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(IPX_ENC_COLORMODE_YUV444), VIDEO_CHROMA_FORMAT_444);
    EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(static_cast<ipx_enc_colormode_t>(0x12)),
              VIDEO_CHROMA_FORMAT_RGB);

    // And back to the encoder's modes: every chroma round-trips, anything else is 4:2:2.
    for (const VideoChromaFormat_e chroma :
         {VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_420, VIDEO_CHROMA_FORMAT_422, VIDEO_CHROMA_FORMAT_444})
    {
        EXPECT_EQ(TicoxsCommon::GetTranslateChromaFormat(TicoxsCommon::GetTranslateColorMode(chroma)),
                  chroma);
    }
    // A round trip would also hold if both directions swapped the same two modes, so single values
    // are pinned as well.
    EXPECT_EQ(TicoxsCommon::GetTranslateColorMode(VIDEO_CHROMA_FORMAT_RGB), IPX_ENC_COLORMODE_RGB);
    EXPECT_EQ(TicoxsCommon::GetTranslateColorMode(VIDEO_CHROMA_FORMAT_444), IPX_ENC_COLORMODE_YUV444);
    // The two directions differ in their fallback: an unknown chroma becomes 4:2:2, an unknown
    // colour mode RGB.
    for (const int chroma : {0, 5, -1})
    {
        EXPECT_EQ(TicoxsCommon::GetTranslateColorMode(static_cast<VideoChromaFormat_e>(chroma)),
                  IPX_ENC_COLORMODE_YUV422)
            << chroma;
    }
}

TEST(TicoxsCommon, EncoderSettings)
{
    struct ProfileCase
    {
        // An int, so that the rows can also hold values outside the enum, such as 0 and 5.
        int chroma;
        ipx_enc_cs_profile_t cs;
        uint16_t profile;
        const char* name;
    };
    // Chroma 2 gives 0x4240 under either core profile listed. Chroma 1, 3 and 4 give 0x4A50 with
    // FIP, while the rows with another core profile give 0x4A40. An unknown chroma gets 0x4A40
    // even with FIP, and an empty name.
    const ProfileCase profiles[] = {
        {2, IPX_ENC_CS_PROFILE_FIP, 0x4240, "High420.12"},
        {2, IPX_ENC_CS_PROFILE_JPEG_XS_HIGH, 0x4240, "High420.12"},
        {1, IPX_ENC_CS_PROFILE_FIP, 0x4A50, "High444.12"},
        {3, IPX_ENC_CS_PROFILE_FIP, 0x4A50, "High444.12"},
        {4, IPX_ENC_CS_PROFILE_FIP, 0x4A50, "High444.12"},
        {3, IPX_ENC_CS_PROFILE_JPEG_XS_HIGH, 0x4A40, "High444.12"},
        {4, IPX_ENC_CS_PROFILE_FIP_EC, 0x4A40, "High444.12"},
        {0, IPX_ENC_CS_PROFILE_FIP, 0x4A40, ""},
        {5, IPX_ENC_CS_PROFILE_FIP, 0x4A40, ""},
    };
    for (const ProfileCase& c : profiles)
    {
        const auto chroma = static_cast<VideoChromaFormat_e>(c.chroma);
        EXPECT_EQ(TicoxsCommon::GetProfile(chroma, c.cs), c.profile) << c.chroma << "/" << c.cs;
        // The name depends on the chroma alone, so 0x4A50 and 0x4A40 share "High444.12".
        EXPECT_EQ(TicoxsCommon::GetProfileString(chroma), c.name) << c.chroma;
    }
    for (const int codec : {0, 1, 2, 4, 5})
    {
        EXPECT_EQ(TicoxsCommon::GetTranslateCsProfile(static_cast<VideoCodec_e>(codec)),
                  IPX_ENC_CS_PROFILE_FIP);
    }
    EXPECT_EQ(TicoxsCommon::GetTranslateCsProfile(VIDEO_CODEC_JPEG_XS_HIGH), IPX_ENC_CS_PROFILE_JPEG_XS_HIGH);
    // Weights other than PSNR, unknown ones included, must give 0, which the encoder's
    // configuration log prints as VISUAL.
    for (const int weight : {0, 1, 3})
    {
        EXPECT_EQ(TicoxsCommon::GetTranslateWeightType(static_cast<IpmxCompressionWeight_e>(weight)), 0u);
    }
    EXPECT_EQ(TicoxsCommon::GetTranslateWeightType(IPMX_COMPRESSION_WEIGHT_PSNR), 1u);
    // Neither the first argument nor the display type changes the result: 0.5 and 16.0 with
    // different displays both give 0x2406.
    EXPECT_EQ(TicoxsCommon::GetLevel(0.5, static_cast<DisplayType_e>(1)), 0x2406);
    EXPECT_EQ(TicoxsCommon::GetLevel(16.0, DISPLAY_TYPE_3840X2160P60), 0x2406);
}

// The paths are spelled out again here, so changing a constant means changing this test too.
// EXPECT_STREQ compares the text, not the pointers.
TEST(CodecUnitDevices, Paths)
{
    EXPECT_STREQ(CodecUnitDevices::VCU_ENC_DEVICE, "/dev/allegroIP");
    EXPECT_STREQ(CodecUnitDevices::VCU_DEC_DEVICE, "/dev/allegroDecodeIP");
    EXPECT_STREQ(CodecUnitDevices::SYNC_IP_DEVICE, "/dev/xlnxsync0");
    EXPECT_STREQ(CodecUnitDevices::MEM_DEV, "/dev/mem");
}

}  // namespace
