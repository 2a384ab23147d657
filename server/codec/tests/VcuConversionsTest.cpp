// The conversions between the media framework's and the codec unit's numbering, checked case by
// case against the codec unit's own tables where it has them (FourCCs, picture formats); the
// copies between memory pictures and codec-unit buffers on plain memory; and the free CMA size.
#include "codec/VcuConversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "cmf/tests/Printers.h"
#include "codecunit/AlAllocator.h"
#include "codecunit/AlBuffer.h"
#include "codecunit/AlMetaData.h"
#include "codecunit/AlPixMapBuffer.h"
#include "codecunit/PixMapBufPool.h"
#include "testing/TestBoardRoot.h"

namespace
{
using Cmf::PictureInfo_t;
using Cmf::VideoCodecInfo_t;

// The casts let the tables and loops below work in plain numbers, including numbers the
// conversions have to answer with their fallback value.
VideoCodecInfo_t::Profile_e Profile(int value)
{
    return static_cast<VideoCodecInfo_t::Profile_e>(value);
}

VideoCodecInfo_t::Level_e Level(int value)
{
    return static_cast<VideoCodecInfo_t::Level_e>(value);
}

PictureInfo_t::PixelFormat_e Format(int value)
{
    return static_cast<PictureInfo_t::PixelFormat_e>(value);
}

// The loop runs past both ends of the two sets and through the gaps between them, so a profile
// accepted by mistake fails as surely as one refused by mistake. A profile added to the
// conversions has to be added to a set and to the table of codes as well.
TEST(VcuCodecSettings, ProfilesAreCheckedPerCodecAndConverted)
{
    // The two sets share no number. The check on the sum of the two counts relies on that: a
    // profile in both sets would count 2 and fail even if it converted properly.
    const std::set<int> avc = {7, 8, 9, 11, 12, 13, 25, 26};
    const std::set<int> hevc = {15, 16, 17, 18, 19, 20, 21, 23};
    for (int profile = -1; profile <= 40; ++profile)
    {
        SCOPED_TRACE(profile);
        EXPECT_EQ(CheckVcuCodecProfile(Profile(profile), true), avc.count(profile) == 1);
        EXPECT_EQ(CheckVcuCodecProfile(Profile(profile), false), hevc.count(profile) == 1);
        // The conversion is not told the codec, so a code other than -1 means that one of the two
        // codecs knows the profile. The checks above it do take the codec, with true for H.264.
        const int32_t code = ConvertVideoProfileToVcuProfile(Profile(profile));
        EXPECT_EQ(code != -1, avc.count(profile) + hevc.count(profile) == 1);
        if (code != -1)
        {
            // An H.265 code carries the codec unit's H.265 flag, an H.264 code never does.
            EXPECT_EQ((static_cast<uint32_t>(code) & AL_PROFILE_HEVC) != 0, hevc.count(profile) == 1);
        }
    }
    // Exact codes, where the loop above looks at no more than the H.265 flag. Profiles 20 and 23
    // share 0x1D08004, so a code cannot be turned back into one profile. The four entries with -1
    // are gaps inside the range the sets span.
    const std::pair<int, int32_t> codes[] = {
        {7, 66},         {8, 0x242},      {9, 77},         {11, 100},       {12, 110},
        {13, 122},       {15, 0x1000001}, {16, 0x1FA0004}, {17, 0x1000002}, {18, 0x1DA0004},
        {19, 0x1F08004}, {20, 0x1D08004}, {21, 0x1D20004}, {23, 0x1D08004}, {25, 0x86E},
        {26, 0x87A},     {10, -1},        {14, -1},        {22, -1},        {24, -1},
    };
    for (const auto& [profile, code] : codes)
    {
        EXPECT_EQ(ConvertVideoProfileToVcuProfile(Profile(profile)), code) << profile;
    }
}

// The conversion covers more than the two checks accept: levels 22 to 24 are refused for both
// codecs and still convert to 60, 61 and 62. A caller therefore cannot take a nonzero result as
// proof that the codec allows the level.
TEST(VcuCodecSettings, LevelsAreCheckedPerCodecAndConvertedToTenTimesTheirNumber)
{
    const std::set<int> avc = {5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    const std::set<int> hevc = {5, 10, 11, 13, 14, 16, 17, 19, 20};
    // Indexed by level minus 5: level 14 reads codes[9], which is 31 for level 3.1. The 0 in
    // second place belongs to level 6, which neither codec accepts.
    const int codes[] = {10, 0, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
    for (int level = -1; level <= 30; ++level)
    {
        SCOPED_TRACE(level);
        EXPECT_EQ(CheckVcuCodecLevel(Level(level), true), avc.count(level) == 1);
        EXPECT_EQ(CheckVcuCodecLevel(Level(level), false), hevc.count(level) == 1);
        // The range test keeps the index within the 20 entries, from 0 for level 5 to 19 for level
        // 24. Levels outside expect 0, the conversion's answer for an unknown level.
        const int expected = level >= 5 && level <= 24 ? codes[level - 5] : 0;
        EXPECT_EQ(ConvertVideoLevelToVcuLevel(Level(level)), expected);
    }
}

TEST(VcuCodecSettings, TierScanChromaAndSliceQp)
{
    EXPECT_EQ(ConvertVideoTierToVcuTier(VideoCodecInfo_t::TIER_HIGH), 1);
    EXPECT_EQ(ConvertVideoTierToVcuTier(VideoCodecInfo_t::TIER_MAIN), 0);
    EXPECT_EQ(ConvertVideoTierToVcuTier(VideoCodecInfo_t::TIER_NONE), 0);
    // Scan types 1 and 2 both become progressive, so the conversion loses the difference between
    // them. Numbers outside 1 to 3 give the unknown mode and not a guess.
    const std::pair<int, AL_ESequenceMode> scans[] = {{0, AL_SM_UNKNOWN},     {1, AL_SM_PROGRESSIVE},
                                                      {2, AL_SM_PROGRESSIVE}, {3, AL_SM_INTERLACED},
                                                      {4, AL_SM_UNKNOWN},     {-1, AL_SM_UNKNOWN}};
    for (const auto& [scan, mode] : scans)
    {
        EXPECT_EQ(ConvertVideoScanTypeToVcuSequenceMode(static_cast<PictureInfo_t::ScanType_e>(scan)), mode)
            << scan;
    }
    // The unknown chroma 4 falls back to 4:0:0, the same answer as for 0, so the result alone does
    // not tell an unknown value from monochrome.
    const std::pair<int, e_ChromaMode> chromas[] = {{0, AL_CHROMA_4_0_0},
                                                    {1, AL_CHROMA_4_2_0},
                                                    {2, AL_CHROMA_4_2_2},
                                                    {3, AL_CHROMA_4_4_4},
                                                    {4, AL_CHROMA_4_0_0}};
    for (const auto& [chroma, mode] : chromas)
    {
        EXPECT_EQ(ConvertVideoChromaToVcuChroma(static_cast<PictureInfo_t::ChromaFormat_e>(chroma)), mode)
            << chroma;
    }

    // One row of inputs for the highest QP allowed in a slice, with the result expected in the
    // last field.
    struct Qp_t
    {
        e_SliceType slice;
        bool highQuality;
        bool autoBitrate;
        uint32_t bitrate;
        uint32_t qp;
    };
    const Qp_t qps[] = {
        {AL_SLICE_I, false, false, 0, 40},        {AL_SLICE_I, false, true, 90000000, 40},
        {AL_SLICE_I, true, false, 0, 51},         {AL_SLICE_P, true, false, 25000000, 51},
        {AL_SLICE_P, true, false, 25000001, 35},  {AL_SLICE_B, true, false, 25000001, 35},
        {AL_SLICE_B, true, true, 0, 35},          {AL_SLICE_P, false, true, 90000000, 51},
        {AL_SLICE_B, false, false, 25000001, 51},
    };
    for (const Qp_t& c : qps)
    {
        EXPECT_EQ(CaculateMaxQp(c.slice, c.highQuality, c.autoBitrate, c.bitrate), c.qp)
            << c.slice << " " << c.highQuality << " " << c.autoBitrate << " " << c.bitrate;
    }
}

// Every format code and flag: the FourCC, and what the codec unit's own table says that FourCC
// is, against the framework's chroma and depth of the format.
TEST(VcuPixelFormats, FourCCsMatchTheCodecUnitsDescriptionOfThem)
{
    // Planar formats have a FourCC only when unpacked, semi-planar ones with either flag. Format 0
    // packed therefore expects 0, format 8 packed a real code.
    const std::set<int> planar = {0, 2, 3, 5};
    const std::set<int> semiPlanar = {8, 9, 10, 11};
    for (int code = -1; code <= 14; ++code)
    {
        for (bool packed : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << "format " << code << " packed " << packed);
            const PictureInfo_t::PixelFormat_t format{Format(code), packed};
            const TFourCC fourCC = GetVideoFormatFourCC(format);
            const bool expected = semiPlanar.count(code) == 1 || (planar.count(code) == 1 && !packed);
            // An assertion and not an expectation: the lines below look the FourCC up, which makes
            // no sense once its presence is already wrong.
            ASSERT_EQ(fourCC != 0, expected);
            if (fourCC == 0)
            {
                continue;
            }
            AL_TPicFormat described;
            // The description is filled through the reference, so its fields may be read only
            // after the lookup succeeded.
            ASSERT_TRUE(AL_GetPicFormat(fourCC, described));
            EXPECT_EQ(described.uBitDepth, Cmf::GetPictureBitDepth(format));
            // The two enumerations are different types, and the casts compare their numbers. This
            // holds as long as both count the chroma formats alike, from 0 for 4:0:0 to 3 for
            // 4:4:4.
            EXPECT_EQ(static_cast<int>(described.eChromaMode),
                      static_cast<int>(Cmf::GetPictureChroma(format)));
            EXPECT_EQ(described.eChromaOrder == AL_C_ORDER_SEMIPLANAR, semiPlanar.count(code) == 1);
            // The packed flag matters at 10 bits only: format 9 packed is described as packed,
            // while format 8, which has 8 bits, is not, whatever the flag says.
            EXPECT_EQ(described.b10bPacked, packed && described.uBitDepth == 10);
        }
    }
    // A FourCC keeps its first character in the lowest byte, so the hexadecimal digits read
    // backwards: 0x30323449 is 49 34 32 30 in memory, "I420". The packed flag changes the code
    // itself: packed P010 becomes "XV15".
    EXPECT_EQ(GetVideoFormatFourCC({PictureInfo_t::PIXEL_FORMAT_P010, true}), 0x35315658U);
    EXPECT_EQ(GetVideoFormatFourCC({PictureInfo_t::PIXEL_FORMAT_P210, false}), 0x30313250U);
    EXPECT_EQ(GetVideoFormatFourCC({PictureInfo_t::PIXEL_FORMAT_I420, false}), 0x30323449U);
}

TEST(VcuPixelFormats, PictureAndFrameBufferFormatsFollowTheCodecUnitsCodes)
{
    // Indexed by the format number, 0 to 13. The value 0x88 at 1, 4 and 7 is also what the numbers
    // -1 and 14 give below, so it is the answer for formats without a code of their own.
    const uint32_t picFormats[] = {0x188, 0x88,  0x1AA, 0x288, 0x88,  0x2AA, 0x388,
                                   0x88,  0x188, 0x1AA, 0x288, 0x2AA, 0x288, 0x2AA};
    for (int code = 0; code <= 13; ++code)
    {
        EXPECT_EQ(ConvertVideoFormatToVcuPicFormat(Format(code)), picFormats[code]) << code;
    }
    EXPECT_EQ(ConvertVideoFormatToVcuPicFormat(Format(14)), 0x88U);
    EXPECT_EQ(ConvertVideoFormatToVcuPicFormat(Format(-1)), 0x88U);
    // Where the framework knows the format, the code is the codec unit's of its chroma and depth.
    for (int code : {0, 2, 3, 5, 6, 8, 9, 10, 11})
    {
        const uint32_t depth = Cmf::GetPictureBitDepth(Format(code));
        const e_ChromaMode chroma = ConvertVideoChromaToVcuChroma(Cmf::GetPictureChroma(Format(code)));
        EXPECT_EQ(ConvertVideoFormatToVcuPicFormat(Format(code)), AL_GetPicFormatCode(chroma, depth)) << code;
    }

    // Semi-planar formats 8 to 11 have a memory layout here. Planar format 0 is a valid picture
    // format and still gives the unknown colour format, so callers have to expect that for more
    // than bad numbers.
    const std::pair<int, XVidC_ColorFormat> memory[] = {
        {8, XVIDC_CSF_MEM_Y_UV8_420}, {9, XVIDC_CSF_MEM_Y_UV10_420}, {10, XVIDC_CSF_MEM_Y_UV8},
        {11, XVIDC_CSF_MEM_Y_UV10},   {0, XVIDC_CSF_UNKNOWN},        {12, XVIDC_CSF_UNKNOWN},
        {-1, XVIDC_CSF_UNKNOWN}};
    for (const auto& [code, format] : memory)
    {
        EXPECT_EQ(ConvertPixelFormatToXilinxColorFormat(Format(code)), format) << code;
    }
}

// The hardware argument comes back as the packed flag of the format, also when the format itself
// is -1. The depth is checked for 4:2:0 and 4:2:2 alone: a wrong depth there prints a message,
// while 4:4:4 and 4:0:0 give -1 silently.
TEST(VcuPixelFormats, DecodedChromaAndDepthGiveSemiPlanarFormats)
{
    struct Case_t
    {
        e_ChromaMode mode;
        uint8_t depth;
        bool hardware;
        int format;
        const char* printed;
    };
    const Case_t cases[] = {
        {AL_CHROMA_4_2_0, 8, true, 8, ""},
        {AL_CHROMA_4_2_0, 10, false, 9, ""},
        {AL_CHROMA_4_2_2, 8, false, 10, ""},
        {AL_CHROMA_4_2_2, 10, true, 11, ""},
        {AL_CHROMA_4_2_0, 12, true, -1, "Unsupported bit depth 12\n"},
        {AL_CHROMA_4_2_2, 0, false, -1, "Unsupported bit depth 0\n"},
        {AL_CHROMA_4_4_4, 8, true, -1, ""},
        {AL_CHROMA_4_0_0, 10, false, -1, ""},
    };
    for (const Case_t& c : cases)
    {
        // The depth is a uint8_t, which a stream would print as a character; the braces turn it
        // into a number.
        SCOPED_TRACE(::testing::Message() << c.mode << " " << int{c.depth});
        ::testing::internal::CaptureStdout();
        const PictureInfo_t::PixelFormat_t format = ConvertToPicturePixelFormat(c.mode, c.depth, c.hardware);
        // Fetching the text also ends the capture, so it has to happen once in each round before
        // the next capture starts.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(format, (PictureInfo_t::PixelFormat_t{Format(c.format), c.hardware}));
    }
}

// The values differ from field to field, so a conversion that swaps two fields, such as minimum
// and maximum luminance or x and y, cannot pass unnoticed.
Hdr10Meta_t FullHdr10()
{
    Hdr10Meta_t meta;
    meta.masteringDisplayValid = true;
    meta.displayPrimaries = {{{13250, 34500}, {7500, 3000}, {34000, 16000}}};
    meta.whitePoint = {15635, 16450};
    meta.minDisplayMasteringLuminance = 50;
    meta.maxDisplayMasteringLuminance = 10000000;
    meta.contentLightLevelValid = true;
    meta.maxContentLightLevel = 1000;
    meta.maxPicAverageLightLevel = 400;
    return meta;
}

TEST(VcuHdr10, ThereAndBackKeepsWhatIsPresent)
{
    const Hdr10Meta_t full = FullHdr10();
    const AL_t_HDRSEIs seis = ConvertHdr10MetaToXilinxHdr10Meta(full);
    EXPECT_TRUE(seis.bHasMDCV);
    EXPECT_EQ(seis.tMDCV.uMaxDisplayMasteringLuminance, 10000000U)
        << "the codec unit's record holds maximum first";
    EXPECT_EQ(seis.tMDCV.uMinDisplayMasteringLuminance, 50U);
    EXPECT_EQ(seis.tMDCV.tDisplayPrimaries[2].x, 34000);
    EXPECT_EQ(seis.tMDCV.tWhitePoint.y, 16450);
    EXPECT_EQ(seis.tCLL.uMaxPicAverageLightLevel, 400);
    EXPECT_FALSE(seis.bHasATC || seis.bHasST2094_10 || seis.bHasST2094_40);
    EXPECT_EQ(ConvertXilinxHdr10MetaToHdr10Meta(seis), full);

    // Without the mastering display the colour and luminance words come back 0, the light levels
    // stay; without either nothing but zeros comes back.
    Hdr10Meta_t noMastering = full;
    // Only the flag is cleared; the colours and luminances stay in the source. That shows the
    // conversion goes by the flag and not by the values: they must come back as 0, while the light
    // levels 1000 and 400 survive.
    noMastering.masteringDisplayValid = false;
    Hdr10Meta_t expected = noMastering;
    expected.displayPrimaries = {};
    expected.whitePoint = {};
    expected.minDisplayMasteringLuminance = 0;
    expected.maxDisplayMasteringLuminance = 0;
    EXPECT_EQ(ConvertXilinxHdr10MetaToHdr10Meta(ConvertHdr10MetaToXilinxHdr10Meta(noMastering)), expected);
    Hdr10Meta_t none = full;
    none.masteringDisplayValid = false;
    none.contentLightLevelValid = false;
    EXPECT_EQ(ConvertXilinxHdr10MetaToHdr10Meta(ConvertHdr10MetaToXilinxHdr10Meta(none)), Hdr10Meta_t());

    // A decoder record with stale values behind clear flags gives none of them.
    AL_t_HDRSEIs stale = seis;
    stale.bHasMDCV = false;
    stale.bHasCLL = false;
    // Set to show that a kind of metadata the record can announce but the framework's structure
    // does not receive leaves the result at its defaults.
    stale.bHasATC = true;
    EXPECT_EQ(ConvertXilinxHdr10MetaToHdr10Meta(stale), Hdr10Meta_t());
}

// The size is taken from a line that starts with the name, holds a plain decimal number and ends
// in the unit kB. A missing unit, a minus sign, letters in the number or a value too big for 32
// bits (4294967296 is one more than fits) gives 0, the same as a missing line.
TEST(VcuMemory, CmaFreeComesFromTheFirstLineThatNamesIt)
{
    struct Case_t
    {
        const char* meminfo;
        uint32_t expected;
    };
    const Case_t cases[] = {
        {"MemTotal:        4012345 kB\nCmaTotal:        1048576 kB\nCmaFree:          262144 kB\n", 262144},
        {"CmaFree: 1 kB\nCmaFree: 2 kB\n", 1},
        {"MemTotal:        4012345 kB\nMemFree:          100 kB\n", 0},
        {"CmaFree:          262144\n", 0},
        {"CmaFree:          -5 kB\n", 0},
        {"CmaFree:          4294967296 kB\n", 0},
        {"CmaFree:          12ab kB\n", 0},
        {"", 0},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.meminfo);
        // A new root for each case, gone at the end of the round, so no case can read the text of
        // the one before.
        TestBoardRoot root(TestBoardRoot::Tree_e::Empty);
        root.Write("/proc/meminfo", c.meminfo);
        EXPECT_EQ(GetCmaFreeSizeFromSystem(), c.expected);
    }
    {
        // The inner block ends this empty root before the simulated board's root is set up below.
        TestBoardRoot root(TestBoardRoot::Tree_e::Empty);
        EXPECT_EQ(GetCmaFreeSizeFromSystem(), 0U) << "no /proc/meminfo";
    }
    TestBoardRoot board(TestBoardRoot::Tree_e::SimulatedBoard);
    EXPECT_EQ(GetCmaFreeSizeFromSystem(), 917504U);
}

// Ordinary memory buffers of the codec unit laid out as its sources: one chunk, the luma plane
// then the chroma plane(s), pitch = width.
class SwPictureCopy : public ::testing::Test
{
protected:
    static constexpr int32_t WIDTH = 64;
    static constexpr int32_t HEIGHT = 32;
    // 2048 bytes. With 4:2:0 chroma a whole frame takes 3072, the numbers that the expected
    // messages below contain.
    static constexpr size_t LUMA = size_t{WIDTH} * HEIGHT;

    // The pool has to outlive its buffer, so the fixture keeps it and the caller gets a pointer
    // whose deleter drops the reference and does not free memory. Test locals go before the
    // fixture's members, which gives the right order. The 0xEE filling is the mark that Unchanged
    // looks for.
    std::shared_ptr<AL_TBuffer> Buffer(TFourCC fourCC, size_t size,
                                       const std::vector<AL_TPlaneDescription>& planes)
    {
        PixMapBufPool& pool = *m_Pools.emplace_back(std::make_unique<PixMapBufPool>());
        pool.SetFormat({WIDTH, HEIGHT}, fourCC);
        pool.AddChunk(size, planes);
        if (!pool.Init(AL_GetDefaultAllocator(), 1, "sw-copy"))
        {
            // A function that returns a value cannot use the ASSERT macros, so it records the
            // failure and returns null.
            ADD_FAILURE() << "pool";
            return nullptr;
        }
        AL_TBuffer* buffer = pool.GetBuffer();
        AL_Buffer_MemSet(buffer, 0xEE);
        return std::shared_ptr<AL_TBuffer>(buffer, AL_Buffer_Unref);
    }

    // The sizes are bytes per channel and need not suit the format: the refusal test passes wrong
    // ones on purpose. There must be no more of them than MAX_CHANNELS, since the array is indexed
    // unchecked.
    static Cmf::Picture Picture(PictureInfo_t::PixelFormat_e format, const std::vector<size_t>& sizes)
    {
        auto info = std::make_shared<PictureInfo_t>();
        info->width = WIDTH;
        info->height = HEIGHT;
        info->pixelFormat = {format, false};
        std::array<Cmf::Picture::Channel_t, Cmf::Picture::MAX_CHANNELS> channels;
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            channels[i] = Cmf::Picture::Channel_t(sizes[i]);
            for (size_t b = 0; b < sizes[i]; ++b)
            {
                // The step of 7 runs through 256 values before repeating, and 31 per channel
                // shifts the start: channel 0 begins with 0, channel 1 with 31, channel 2 with 62.
                // Swapped Cb and Cr planes would show.
                channels[i][b] = static_cast<unsigned char>(b * 7 + i * 31);
            }
        }
        return Cmf::Picture(info, Cmf::Pcr(), channels, {WIDTH, WIDTH, WIDTH});
    }

    // Looks at the whole buffer, including room behind the planes, not just at the part a picture
    // would fill.
    static bool Unchanged(const std::shared_ptr<AL_TBuffer>& buffer)
    {
        const uint8_t* data = AL_Buffer_GetData(buffer.get());
        return std::all_of(data, data + AL_Buffer_GetSize(buffer.get()), [](uint8_t b) { return b == 0xEE; });
    }

    // One pool of one buffer per Buffer call, the last one last.
    std::vector<std::unique_ptr<PixMapBufPool>> m_Pools;
};

// The planes' places come from the buffer's description, not from the channel sizes: the I420
// buffer has Cb at 2048 and Cr at 2560, ends its picture at 3072 and has 4096 bytes in all.
TEST_F(SwPictureCopy, SemiPlanarAndPlanarChannelsLandInTheirPlanes)
{
    std::shared_ptr<AL_TBuffer> nv12 = Buffer(AL_FourCC('N', 'V', '1', '2'), LUMA * 3 / 2,
                                              {{AL_PLANE_Y, 0, WIDTH}, {AL_PLANE_UV, LUMA, WIDTH}});
    const Cmf::Picture picture = Picture(PictureInfo_t::PIXEL_FORMAT_NV12, {LUMA, LUMA / 2});
    ASSERT_TRUE(GetVcuFrameFromSwPicture(picture, nv12)) << "equal sizes are accepted";
    const uint8_t* data = AL_Buffer_GetData(nv12.get());
    EXPECT_EQ(std::memcmp(data, picture.GetChannel(0).GetData(), LUMA), 0);
    EXPECT_EQ(std::memcmp(data + LUMA, picture.GetChannel(1).GetData(), LUMA / 2), 0);
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(nv12.get()).iWidth, WIDTH);
    nv12.reset();

    // I420: Cb then Cr planes with half pitches, in a buffer with room to spare.
    std::shared_ptr<AL_TBuffer> i420 = Buffer(
        AL_FourCC('I', '4', '2', '0'), LUMA * 2,
        {{AL_PLANE_Y, 0, WIDTH}, {AL_PLANE_Cb, LUMA, WIDTH / 2}, {AL_PLANE_Cr, LUMA * 5 / 4, WIDTH / 2}});
    const Cmf::Picture planar = Picture(PictureInfo_t::PIXEL_FORMAT_I420, {LUMA, LUMA / 4, LUMA / 4});
    ASSERT_TRUE(GetVcuFrameFromSwPicture(planar, i420));
    data = AL_Buffer_GetData(i420.get());
    EXPECT_EQ(std::memcmp(data + LUMA, planar.GetChannel(1).GetData(), LUMA / 4), 0);
    EXPECT_EQ(std::memcmp(data + LUMA * 5 / 4, planar.GetChannel(2).GetData(), LUMA / 4), 0);
    EXPECT_EQ(data[LUMA * 3 / 2], 0xEE) << "nothing past the last plane";
}

TEST_F(SwPictureCopy, RefusedPicturesLeaveTheBufferUntouched)
{
    std::shared_ptr<AL_TBuffer> nv12 = Buffer(AL_FourCC('N', 'V', '1', '2'), LUMA * 3 / 2,
                                              {{AL_PLANE_Y, 0, WIDTH}, {AL_PLANE_UV, LUMA, WIDTH}});
    struct Case_t
    {
        const char* what;
        Cmf::Picture picture;
        const char* printed;
    };
    // The messages also fix the order of the checks. The NV16 picture has 4096 bytes and would be
    // too large as well, yet the FourCC is what gets reported. Next comes the total, 2048 + 1025 =
    // 3073 against 3072, then each channel against the room from its plane to the end: 1024 + 2048
    // fits in total, but the plane at 2048 leaves 1024.
    const Case_t cases[] = {
        {"another FourCC", Picture(PictureInfo_t::PIXEL_FORMAT_NV16, {LUMA, LUMA}),
         "Error: the picture fourcc 3631564e is not the expected 3231564e\n"},
        {"larger than the buffer", Picture(PictureInfo_t::PIXEL_FORMAT_NV12, {LUMA, LUMA / 2 + 1}),
         "Error: dst buffer size 3072 is less than the src buffer size 3073\n"},
        // The totals fit, but the chroma channel would run past the buffer from its plane.
        {"a channel larger than its plane", Picture(PictureInfo_t::PIXEL_FORMAT_NV12, {LUMA / 2, LUMA}),
         "Error: channel 1 of 2048 bytes does not fit in plane 3 (1024 bytes to the end)\n"},
        {"an empty picture", Cmf::Picture(), "Error: no picture or no buffer to copy it into\n"},
    };
    // One buffer serves the whole table, which works because each refusal must leave it as it was.
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(GetVcuFrameFromSwPicture(c.picture, nv12));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_TRUE(Unchanged(nv12));
    }
    ::testing::internal::CaptureStdout();
    // The picture would be accepted, so the null buffer alone causes the refusal. That something
    // is printed is required here, not its wording.
    EXPECT_FALSE(
        GetVcuFrameFromSwPicture(Picture(PictureInfo_t::PIXEL_FORMAT_NV12, {LUMA, LUMA / 2}), nullptr));
    EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
}

TEST_F(SwPictureCopy, DecodedFramesAsViewsAndHardwarePicturesAsCopies)
{
    // A 4:2:0 frame with padded lines (pitch 96) as the decoder lays it out.
    constexpr int32_t PITCH = 96;
    constexpr size_t PADDED = size_t{PITCH} * HEIGHT;
    // The pitch of 96 makes the luma plane 3072 bytes and the buffer 4608, while the picture in it
    // stays 64 pixels wide, so each line ends in 32 bytes of padding.
    std::shared_ptr<AL_TBuffer> frame = Buffer(AL_FourCC('N', 'V', '1', '2'), PADDED * 3 / 2,
                                               {{AL_PLANE_Y, 0, PITCH}, {AL_PLANE_UV, PADDED, PITCH}});
    uint8_t* data = AL_Buffer_GetData(frame.get());
    for (size_t i = 0; i < PADDED * 3 / 2; ++i)
    {
        // With a step of 13, neighbouring lines start with different values, so a copy that moved
        // on by 64 bytes instead of 96 would not match.
        data[i] = static_cast<uint8_t>(i * 13);
    }
    t_InfoDecode info;
    info.tDim = {WIDTH, HEIGHT};

    const Cmf::Picture view = ConvertVcuFrameToSwPicture(frame.get(), &info);
    ASSERT_FALSE(view.IsEmpty());
    EXPECT_FALSE(view.GetInfo()->pixelFormat.packed);
    EXPECT_EQ(view.GetChannel(0).GetData(), data) << "no copy";
    // A view describes the memory as it is, so its channel sizes include the padding: 3072 and
    // 1536, not the 2048 and 1024 that the copy further down has.
    EXPECT_EQ(view.GetChannelSize(0), PADDED);
    EXPECT_EQ(view.GetChannel(1).GetData(), data + PADDED);
    EXPECT_EQ(view.GetChannelSize(1), PADDED / 2);
    EXPECT_EQ(view.GetLineSize(1), static_cast<uint32_t>(PITCH));
    EXPECT_FALSE(view.GetPts().IsValid());

    ::testing::internal::CaptureStdout();
    // The view has a software picture's format and no codec-unit buffer behind it, so the way back
    // from hardware pictures refuses it with an empty picture.
    EXPECT_TRUE(ConvertHwPictureToSwPicture(view).IsEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Not Vcu HW frame\n");

    const Cmf::Picture hardware = ConvertVcuFrameToHwPicture(frame.get(), &info);
    ASSERT_FALSE(hardware.IsEmpty());
    EXPECT_EQ(GetVcuFrameFromHwPicture(hardware), GetVcuPicInfoFromHwPicture(hardware)->vcuBuffer);
    ::testing::internal::CaptureStdout();
    const Cmf::Picture copy = ConvertHwPictureToSwPicture(hardware);
    // Each line gives width, height, the bytes copied without padding and the pitch of the source.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "plane0: 64x32=2048, 96\nplane1: 64x16=1024, 96\n");
    ASSERT_FALSE(copy.IsEmpty());
    EXPECT_EQ(copy.GetInfo()->pixelFormat,
              (PictureInfo_t::PixelFormat_t{PictureInfo_t::PIXEL_FORMAT_NV12, false}));
    EXPECT_EQ(copy.GetLineSize(0), static_cast<uint32_t>(WIDTH));
    // Counts differing lines over both planes, so a broken copy gives one failure with a number
    // and not one for each of the 48 lines.
    size_t wrong = 0;
    for (int line = 0; line < HEIGHT; ++line)
    {
        wrong += std::memcmp(copy.GetChannel(0).GetData() + line * WIDTH, data + line * PITCH, WIDTH) != 0;
    }
    // 4:2:0 has half the lines in chroma, 16 here, but each is still 64 bytes wide because Cb and
    // Cr alternate in it.
    for (int line = 0; line < HEIGHT / 2; ++line)
    {
        wrong += std::memcmp(copy.GetChannel(1).GetData() + line * WIDTH, data + PADDED + line * PITCH,
                             WIDTH) != 0;
    }
    EXPECT_EQ(wrong, 0U);
}

TEST_F(SwPictureCopy, FramesThatCannotBeDescribedGiveEmptyPicturesAndKeepNoReference)
{
    std::shared_ptr<AL_TBuffer> frame = Buffer(AL_FourCC('N', 'V', '1', '2'), LUMA * 3 / 2,
                                               {{AL_PLANE_Y, 0, WIDTH}, {AL_PLANE_UV, LUMA, WIDTH}});
    t_InfoDecode info;
    info.tDim = {WIDTH, HEIGHT};
    // A depth that has no picture format, so both conversions have to give up after they were
    // handed the buffer. Each prints its own pair of messages.
    info.uBitDepthY = 12;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ConvertVcuFrameToHwPicture(frame.get(), &info).IsEmpty());
    EXPECT_TRUE(ConvertVcuFrameToSwPicture(frame.get(), &info).IsEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Unsupported bit depth 12\nUnsupported pixel format\nUnsupported bit depth 12\nUnsupported "
              "pixel format\n");

    // Back to a valid depth, so that the missing metadata is the sole reason for the next refusal.
    info.uBitDepthY = 8;
    AL_TMetaData* pixmap = AL_Buffer_GetMetaData(frame.get(), AL_META_TYPE_PIXMAP);
    ASSERT_TRUE(AL_Buffer_RemoveMetaData(frame.get(), pixmap));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ConvertVcuFrameToHwPicture(frame.get(), &info).IsEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Request VCU encoder buffer failed: pixmap meta not found");
    // The same object taken off above goes back on, so the buffer returns to its pool with the
    // metadata it came with.
    EXPECT_TRUE(AL_Buffer_AddMetaData(frame.get(), pixmap));

    // Only the test's own reference is left: dropping it gives the buffer back to the pool.
    frame.reset();
    // The pool holds a single buffer, so it can hand one out again only if neither refused
    // conversion kept a reference. Without the non-blocking mode a leaked reference would make the
    // test wait instead of fail.
    AL_TBuffer* again = m_Pools.back()->GetBuffer(AL_BUF_MODE_NONBLOCK);
    EXPECT_NE(again, nullptr);
    AL_Buffer_Unref(again);
}
}  // namespace
