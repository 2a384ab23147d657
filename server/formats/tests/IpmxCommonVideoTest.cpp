// Display types, frame rates, depths, chroma and the media framework's picture codes.

#include <gtest/gtest.h>

#include <string>

#include "formats/IpmxCommon.h"
#include "formats/tests/DisplayTypeCodes.h"

namespace
{

using Info = IpmxCommon::VideoInfo_t;
using Picture = Cmf::PictureInfo_t;

// Lets the case tables give frame rates as plain numbers, including codes without a meaning such
// as 42 or -1.
VideoFrameRate_e Rate(int v)
{
    return static_cast<VideoFrameRate_e>(v);
}

TEST(IpmxCommonVideo, DisplayTypeTableAndItsFallback)
{
    // Together these three checks prove that the table has no gaps: 68 distinct keys between 1 and
    // 68 must be every number in that range.
    ASSERT_EQ(IpmxCommon::m_FormatInfo.size(), 68u);
    EXPECT_EQ(IpmxCommon::m_FormatInfo.begin()->first, 1);
    EXPECT_EQ(IpmxCommon::m_FormatInfo.rbegin()->first, 68);

    struct Case
    {
        int type;
        Info info;
        int sizeClass;
    };
    // An Info is width, height, frame rate code and scan type, where 1 is interlaced and 2
    // progressive. Numbers outside 1 to 68 give the row and size class of type 60, the same type
    // the timing lookups fall back to.
    const Case cases[] = {
        {1, {640, 480, 6, 2}, 0},     {4, {720, 480, 4, 1}, 1},       {10, {720, 576, 3, 1}, 2},
        {32, {1920, 1080, 3, 1}, 10}, {45, {2304, 2880, 4, 2}, 12},   {60, {3840, 2160, 8, 2}, 16},
        {68, {4096, 2160, 8, 2}, 17}, {0, {3840, 2160, 8, 2}, 16},    {69, {3840, 2160, 8, 2}, 16},
        {-1, {3840, 2160, 8, 2}, 16}, {1000, {3840, 2160, 8, 2}, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoInfo(Type(c.type)), c.info);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoResolution(Type(c.type)), c.sizeClass);
    }
}

TEST(IpmxCommonVideo, EveryRowIsFoundBackAndItsClassMatchesItsSize)
{
    for (const auto& [type, info] : IpmxCommon::m_FormatInfo)
    {
        SCOPED_TRACE(type);
        // The way back from the row to its type only works while no two types have the same size,
        // rate and scan, so a duplicate row would fail here.
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(info), type);
        const auto sizeClass = IpmxCommon::GetTranslateVideoResolution(type);
        // Rows of one size share a class, and classes grow with the size.
        for (const auto& [other, otherInfo] : IpmxCommon::m_FormatInfo)
        {
            const bool sameSize = otherInfo.width == info.width && otherInfo.height == info.height;
            // Compares in both directions: rows of equal size in different classes fail, and so do
            // rows of different sizes that share one class.
            EXPECT_EQ(IpmxCommon::GetTranslateVideoResolution(other) == sizeClass, sameSize) << other;
        }
    }
}

TEST(IpmxCommonVideo, FormatFromResolutionAndRate)
{
    struct Case
    {
        Info info;
        int type;
    };
    // The scan type alone separates 32 from 37. The reverse lookup has no fallback row: a
    // combination that is not in the table gives 0.
    const Case byInfo[] = {
        {{1920, 1080, 3, 1}, 32}, {{1920, 1080, 3, 2}, 37}, {{1920, 1080, 9, 2}, 0}, {{0, 0, 0, 0}, 0}};
    for (const Case& c : byInfo)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(c.info), c.type);
    }

    struct ResCase
    {
        int resolution, rate, type;
        Info info;
    };
    // Codes 1, 2 and 3 select 720, 1080 and 2160 lines, and the other codes tried, 0 and 7, also
    // give 3840x2160. The scan is 2 throughout, so an interlaced type such as 32 is not reached
    // this way. The rate is copied unchecked into the Info, even 42, and the type then becomes 0
    // because no row matches.
    const ResCase byResolution[] = {
        {1, 8, 23, {1280, 720, 8, 2}},   {2, 6, 40, {1920, 1080, 6, 2}}, {3, 8, 60, {3840, 2160, 8, 2}},
        {7, 8, 60, {3840, 2160, 8, 2}},  {0, 1, 53, {3840, 2160, 1, 2}}, {3, 9, 0, {3840, 2160, 9, 2}},
        {2, 42, 0, {1920, 1080, 42, 2}},
    };
    for (const ResCase& c : byResolution)
    {
        SCOPED_TRACE(std::to_string(c.resolution) + "/" + std::to_string(c.rate));
        const auto res = static_cast<VideoResolution_e>(c.resolution);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoInfo(res, Rate(c.rate)), c.info);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(res, Rate(c.rate)), c.type);
    }
}

TEST(IpmxCommonVideo, FrameRateCodes)
{
    struct Case
    {
        int code;
        unsigned hertz, num, den;
    };
    // The hertz value is the nominal whole rate, so codes 1 and 2 both give 24 and only the ratio
    // tells them apart. Codes 0 and 11 show the two different fallbacks: 60 hertz from one
    // function, the ratio 0/0 from the other.
    const Case cases[] = {
        {1, 24, 24000, 1001},   {2, 24, 24000, 1000},    {3, 25, 25000, 1000}, {4, 30, 30000, 1001},
        {5, 30, 30000, 1000},   {6, 50, 50000, 1000},    {7, 60, 60000, 1001}, {8, 60, 60000, 1000},
        {9, 100, 100000, 1000}, {10, 120, 120000, 1000}, {0, 60, 0, 0},        {11, 60, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(Rate(c.code)), c.hertz);
        // Starting from 7 shows that codes 0 and 11 really write 0/0 and do not just leave the
        // variables alone.
        unsigned num = 7, den = 7;
        IpmxCommon::GetTranslateFrameRateRatio(Rate(c.code), num, den);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
        // The exact ratio is recognised as its own code.
        if (c.num != 0)
        {
            EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(num, den), c.code);
        }
    }
    // Codes from 12 and negative codes leave the caller's values.
    for (const int code : {12, 1000, -1})
    {
        // Two different start values, so that swapped outputs would be noticed as well.
        unsigned num = 7, den = 9;
        IpmxCommon::GetTranslateFrameRateRatio(Rate(code), num, den);
        EXPECT_EQ(num, 7u);
        EXPECT_EQ(den, 9u);
    }
}

TEST(IpmxCommonVideo, MeasuredFrameRate)
{
    struct Case
    {
        unsigned num, den;
        int code;
    };
    // The cases fit a rate taken in hundredths of a hertz, rounded down, and then sorted into
    // ranges: 60000/1001 becomes 5994 and gives code 7. The neighbouring values mark the limits:
    // code 1 covers 2374 to 2398 and 2399 is already code 2, 5996 is code 7 and 5997 code 8, and
    // code 10 ends at 12120. Values between the ranges, such as 2430 or 2600, give 0, and so does
    // a zero denominator.
    const Case cases[] = {
        {60000, 1001, 7},
        {25, 1, 3},
        {30, 1, 5},
        {60, 0, 0},
        {2440, 100, 0},
        {2430, 100, 0},
        {26, 1, 0},
        {2374, 100, 1},
        {2373, 100, 0},
        {2398, 100, 1},
        {2399, 100, 2},
        {12120, 100, 10},
        {12121, 100, 0},
        {0, 1, 0},
        {0, 0, 0},
        {5997, 100, 8},
        {5996, 100, 7},
        // Large numerators stay exact in 64 bits: 4294967295 * 100 / 71582789 = 5999.99...
        {4294967295u, 71582789, 8},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(c.num, c.den), c.code) << c.num << "/" << c.den;
    }
}

TEST(IpmxCommonVideo, DecoderCoreFrameRateStatusWord)
{
    // Bits 31-30 interlace mode, 29-24 whole hertz, 15-0 divisor code (1 = 1000, 2 = 1001).
    auto word = [](unsigned mode, unsigned hertz, unsigned divisor)
    { return mode << 30 | (hertz & 0x3F) << 24 | (divisor & 0xFFFF); };
    struct Case
    {
        unsigned word;
        int scan, rate;
    };
    // The scan comes from the mode alone: 0 gives 2, 1 gives 1, and modes 2 and 3 give 0 while the
    // rate is still read. The divisor is accepted as a code or written out, so 2 and 1001 both
    // turn 60 hertz into rate 7. A zero divisor, zero hertz or a rate that fits no code gives rate
    // 0. Six bits end at 63, so 100 and 120 hertz cannot be expressed.
    const Case cases[] = {
        {word(0, 60, 2), 2, 7},
        {word(0, 25, 1), 2, 3},
        {word(1, 30, 2), 1, 4},
        {word(1, 25, 1), 1, 3},
        {word(2, 60, 1), 0, 8},
        {word(3, 60, 1), 0, 8},
        {word(0, 60, 0), 2, 0},
        {word(0, 0, 1), 2, 0},
        {word(0, 60, 1000), 2, 8},
        {word(0, 60, 1001), 2, 7},
        {word(0, 63, 1), 2, 0},
        {word(0, 24, 2), 2, 1},
        // Bits 23-16 are not used.
        {word(0, 50, 1) | 0x00FF0000, 2, 6},
    };
    for (const Case& c : cases)
    {
        // 99 is not an expected result in any case, so an output that the function left unwritten
        // would fail the comparison.
        VideoScanType_e scan = static_cast<VideoScanType_e>(99);
        VideoFrameRate_e rate = static_cast<VideoFrameRate_e>(99);
        IpmxCommon::GetTranslateScanTypeAndFrameRate(c.word, scan, rate);
        EXPECT_EQ(scan, c.scan) << std::hex << c.word;
        EXPECT_EQ(rate, c.rate) << std::hex << c.word;
    }
}

TEST(IpmxCommonVideo, DepthChromaAndBitsPerPixel)
{
    // The argument type picks the direction of GetTranslateColorDepth: the enum gives bits, an
    // unsigned short gives the code. The fallbacks differ, so the two are not inverse for unknown
    // input: code 0 gives 10 bits, and 10 bits give code 2.
    const std::pair<int, unsigned short> depthToBits[] = {{1, 8},  {2, 10}, {3, 12},
                                                          {0, 10}, {4, 10}, {-3, 10}};
    for (const auto& [code, bits] : depthToBits)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateColorDepth(static_cast<VideoColorDepth_e>(code)), bits) << code;
    }
    const std::pair<unsigned short, int> bitsToDepth[] = {{8, 1}, {10, 2}, {12, 3}, {9, 0}, {0, 0}, {16, 0}};
    for (const auto& [bits, code] : bitsToDepth)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateColorDepth(bits), code) << bits;
    }
    // Only code 3 changes: 12 bits are lowered to 10. Everything else passes through, even a code
    // without a meaning such as 7.
    const std::pair<int, int> supported[] = {{3, 2}, {2, 2}, {1, 1}, {0, 0}, {7, 7}};
    for (const auto& [in, out] : supported)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateSupportedColorDepth(static_cast<VideoColorDepth_e>(in)), out);
    }
    // Chroma formats outside 1 to 4 give 1, the same value as format 3.
    const std::pair<int, unsigned> chroma[] = {{1, 3}, {2, 0}, {3, 1}, {4, 2}, {0, 1}, {5, 1}, {-1, 1}};
    for (const auto& [in, code] : chroma)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateChromaFormatValue(static_cast<VideoChromaFormat_e>(in)), code)
            << in;
    }
    // The comparison is exact although 0.8, 1.2 and 1.7 have no exact binary form. It holds while
    // the function returns the same double constants; a float or a computed value could miss by
    // the last bits. Codes outside 1 to 16 give 1.0.
    const std::pair<int, double> bpp[] = {{1, 0.5},   {2, 0.8},  {3, 1.0},  {4, 1.2},   {5, 1.5},
                                          {6, 1.7},   {7, 2.0},  {8, 2.5},  {9, 3.0},   {10, 3.5},
                                          {11, 4.0},  {12, 6.0}, {13, 8.0}, {14, 10.0}, {15, 12.0},
                                          {16, 16.0}, {0, 1.0},  {17, 1.0}, {-5, 1.0}};
    for (const auto& [code, value] : bpp)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateBitspixel(static_cast<VideoBpp_e>(code)), value) << code;
    }
}

TEST(IpmxCommonVideo, PictureFrameworkCodes)
{
    struct Case
    {
        int chroma, depth;
        bool packed;
        int format;
    };
    // Chroma 2 needs a depth of 1 or 2 and otherwise gives -1. Chroma 3 has no such failure: depth
    // 2 gives 11 and the other depths give 10. The remaining chroma formats give -1 at the depths
    // tried. The packed flag has no influence on the format and is handed through even when the
    // format is -1.
    const Case pixel[] = {
        {2, 1, false, 8},  {2, 2, false, 9},  {2, 2, true, 9},   {2, 3, true, -1},
        {2, 0, false, -1}, {3, 2, true, 11},  {3, 1, false, 10}, {3, 3, true, 10},
        {3, 0, false, 10}, {1, 1, false, -1}, {4, 1, false, -1}, {0, 2, true, -1},
    };
    for (const Case& c : pixel)
    {
        const auto f = IpmxCommon::ConvertToPicturePixelFormat(
            static_cast<VideoChromaFormat_e>(c.chroma), static_cast<VideoColorDepth_e>(c.depth), c.packed);
        EXPECT_EQ(f.format, c.format) << c.chroma << "/" << c.depth;
        EXPECT_EQ(f.packed, c.packed);
    }
    // The framework's numbers 1 to 3 are one lower than the ones used here, and anything outside
    // that range becomes 0.
    const std::pair<int, int> chroma[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {-1, 0}};
    for (const auto& [in, out] : chroma)
    {
        EXPECT_EQ(IpmxCommon::ConvertPictureChromaToIpmxChroma(static_cast<Picture::ChromaFormat_e>(in)),
                  out);
    }
    // Two of the framework's scan types, 1 and 2, merge into scan 2, so the mapping cannot be
    // reversed. Unknown values become 0.
    const std::pair<int, int> scan[] = {{0, 0}, {1, 2}, {2, 2}, {3, 1}, {4, 0}, {100, 0}, {-1, 0}};
    for (const auto& [in, out] : scan)
    {
        EXPECT_EQ(IpmxCommon::ConvertPictureScanTypeToIpmxScanType(static_cast<Picture::ScanType_e>(in)),
                  out);
    }
}

}  // namespace
