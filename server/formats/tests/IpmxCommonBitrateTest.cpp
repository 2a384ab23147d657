// Bits per pixel and bit rates, aspect regions, the greatest common divisor and the JPEG XS
// video-support header.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "formats/IpmxCommon.h"
#include "formats/tests/DisplayTypeCodes.h"

namespace
{

// Checks the arithmetic that turns display types and sample formats into bit rates, picture
// regions and JPEG XS header bytes. PixelRate multiplies width, height and frame rate without
// blanking, so 3840 x 2160 at 60 is 497664000, the divisor written out in the bit rate cases. Most
// cases hold plain integers that are cast to the enumerations, which lets unlisted codes reach the
// fallbacks. The header tests flatten the returned words with HeaderBytes and compare single
// bytes. No state is shared between tests.
uint32_t PixelRate(DisplayType_e type)
{
    const auto info = IpmxCommon::GetTranslateVideoInfo(type);
    return info.width * info.height *
           IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
}

TEST(IpmxCommonBitrate, OutputBppAndBitrate)
{
    struct Case
    {
        int mode, requested, bpp, type;
        double outBpp;  // -1: both outputs left as they were
        unsigned outMbps;
    };
    // Mode 6 takes the bits per pixel from its code, and codes 0 and 17 fall back to 1.0. Modes 1
    // to 3 choose a value by format, and mode 4 clamps the requested Mbit/s and derives the bits
    // per pixel from it. The Mbit/s are cut, not rounded: 497664000 x 0.5 is 248.8 million,
    // reported as 248.
    const Case cases[] = {
        {6, 0, 11, 42, 4.0, 497},
        {6, 0, 0, 42, 1.0, 124},
        {6, 0, 17, 60, 1.0, 497},
        {1, 0, 0, 60, 0.5, 248},
        {2, 0, 0, 60, 1.0, 497},
        {3, 0, 0, 45, 3.0, 597},
        {1, 0, 0, 23, 3.0, 165},
        {3, 0, 0, 3, 12.0, 221},
        {1, 0, 0, 4, -1, 0},
        {2, 0, 0, 10, -1, 0},
        {3, 0, 0, 1, -1, 0},
        {0, 0, 3, 60, -1, 0},
        {5, 500, 3, 60, -1, 0},
        {7, 500, 3, 60, -1, 0},
        {-1, 500, 3, 60, -1, 0},
        {4, 1000, 0, 60, 800.0e6 / 497664000, 800},
        {4, 500, 0, 60, 500.0e6 / 497664000, 500},
        {4, 100, 0, 60, 248.0e6 / 497664000, 248},
        {4, -1, 0, 23, 706.0e6 / 55296000, 706},
        // Display types outside the table take the rules of display type 60.
        {1, 0, 0, 0, 0.5, 248},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", type " + std::to_string(c.type));
        // The starting values equal the columns of the untouched cases, so the same two
        // comparisons serve cases that write the outputs and cases that must not.
        double outBpp = -1;
        unsigned outMbps = 0;
        IpmxCommon::GetOutputBppAndBitrateMbps(static_cast<VideoBitrateMode_e>(c.mode), c.requested,
                                               static_cast<VideoBpp_e>(c.bpp), Type(c.type), outBpp, outMbps);
        EXPECT_DOUBLE_EQ(outBpp, c.outBpp);
        EXPECT_EQ(outMbps, c.outMbps);
    }
}

TEST(IpmxCommonBitrate, ModesRankAndBoundsHoldForEveryFormat)
{
    for (const auto& [type, info] : IpmxCommon::m_FormatInfo)
    {
        SCOPED_TRACE(type);
        // A value still at -1 after the loop means the mode wrote nothing for this format.
        double bpp[3] = {-1, -1, -1};
        for (int mode = 1; mode <= 3; ++mode)
        {
            unsigned mbps = 0;
            IpmxCommon::GetOutputBppAndBitrateMbps(static_cast<VideoBitrateMode_e>(mode), 0, VIDEO_BPP_NONE,
                                                   type, bpp[mode - 1], mbps);
        }
        // Mode 1 stands for all three here: if it wrote a value, modes 2 and 3 must have written
        // larger ones.
        if (bpp[0] >= 0)
        {
            EXPECT_LT(bpp[0], bpp[1]);
            EXPECT_LT(bpp[1], bpp[2]);
        }
        else
        {
            // Only the slowest formats fall between the ranges.
            EXPECT_LT(PixelRate(type), 18432000u);
        }
        // Requests of 0 and of the largest int fall outside every range, so they return the
        // format's own limits, such as 248 and 800 for type 60.
        const unsigned lower = IpmxCommon::GetTranslateBitrateMbps(0, type);
        const unsigned upper = IpmxCommon::GetTranslateBitrateMbps(std::numeric_limits<int>::max(), type);
        EXPECT_LE(200u, lower);
        EXPECT_LE(lower, upper);
        EXPECT_LE(upper, 800u);
    }
}

TEST(IpmxCommonBitrate, ClampedBitrate)
{
    struct Case
    {
        int requested, type;
        unsigned mbps;
    };
    // Requests inside the range pass unchanged (210 for type 4), lower ones rise to the minimum,
    // and -1 asks for the maximum instead of counting as a small number. Type 0 is not in the
    // table and gets the 800 of type 60.
    const Case cases[] = {
        {0, 60, 248},    {100, 60, 248}, {1000, 60, 800}, {500, 60, 500}, {-1, 60, 800}, {0, 23, 200},
        {5000, 23, 706}, {-1, 23, 706},  {1000, 4, 235},  {0, 4, 200},    {210, 4, 210}, {5000, 0, 800},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(c.requested, Type(c.type)), c.mbps)
            << c.requested << " for type " << c.type;
    }
}

TEST(IpmxCommonBitrate, UncompressedBitrateNeverWraps)
{
    struct Case
    {
        unsigned pixelRate;
        int depth, chroma;
        unsigned rate;
    };
    // The rate is pixels x bits x samples per pixel: 100 pixels at 10 bits 4:2:0 is 100 x 10 x 1.5
    // = 1500. Depth code 0 counts as 10 bits, chroma codes 1 and 4 as three samples, and the
    // unknown chroma code 5 gives 0. Results too large for an unsigned stop at its maximum.
    const Case cases[] = {
        {100, 2, 2, 1500},
        {100, 1, 3, 1600},
        {100, 3, 5, 0},
        {100, 3, 1, 3600},
        {100, 0, 4, 3000},
        {101, 1, 2, 1212},
        // The product leaves 32 bits although the result fits: 200 MHz at 10 bits 4:2:0.
        {200000000, 2, 2, 3000000000u},
        {100000000, 3, 4, 3600000000u},
        // 2160p60 at 10 bits 4:2:2 (9.95 Gbit/s) is more than an unsigned can hold.
        {497664000, 2, 3, std::numeric_limits<unsigned>::max()},
        {std::numeric_limits<unsigned>::max(), 3, 1, std::numeric_limits<unsigned>::max()},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IpmxCommon::GetTranslateBitrate(c.pixelRate, static_cast<VideoColorDepth_e>(c.depth),
                                                  static_cast<VideoChromaFormat_e>(c.chroma)),
                  c.rate)
            << c.pixelRate << " " << c.depth << " " << c.chroma;
    }
}

TEST(IpmxCommonBitrate, AspectRegions)
{
    using Region = IpmxCommon::VideoAspectRatioInfo_t;
    using Res = IpmxCommon::VideoFmtResolution_e;
    // The region is scaled to fit and the rest becomes bars: 675 of 720 lines leave 45, and the
    // odd line makes them 22 and 23.
    EXPECT_EQ(IpmxCommon::GetTranslateVideoAspectRatioInfo(Res(17), Res(5)),
              (Region{1280, 675, 0, 0, 22, 23}));
    EXPECT_EQ(IpmxCommon::GetTranslateVideoAspectRatioInfo(Res(13), Res(16)),
              (Region{3840, 1620, 0, 0, 270, 270}));
    EXPECT_EQ(IpmxCommon::GetTranslateVideoAspectRatioInfo(Res(12), Res(10)),
              (Region{864, 1080, 528, 528, 0, 0}));
    // Pairs without a region return an all-default one. Codes 5, 10 and 16 are all 16:9 sizes, so
    // scaling between them needs no bars.
    for (const auto& [input, output] :
         {std::pair{10, 5}, {0, 11}, {5, 16}, {16, 10}, {14, 5}, {0, 0}, {-1, 5}, {18, 5}})
    {
        EXPECT_EQ(IpmxCommon::GetTranslateVideoAspectRatioInfo(Res(input), Res(output)), Region{})
            << input << " -> " << output;
    }
    // Every region fills its output frame and keeps its input's proportions within a line.
    const std::map<int, std::pair<unsigned, unsigned>> sizes = {
        {5, {1280, 720}}, {10, {1920, 1080}}, {16, {3840, 2160}}};
    ASSERT_EQ(IpmxCommon::m_VideoAspectRatioInfo.size(), 14u);
    for (const auto& [input, outputs] : IpmxCommon::m_VideoAspectRatioInfo)
    {
        ASSERT_EQ(outputs.size(), 3u);
        unsigned inW = 0, inH = 0;
        // The region table holds resolution codes only, so the input size is looked up through a
        // display type that has that resolution. If none had it, the size would stay 0 and the
        // ratio check below would fail.
        for (const auto& [type, info] : IpmxCommon::m_FormatInfo)
        {
            if (IpmxCommon::GetTranslateVideoResolution(type) == input)
            {
                inW = info.width;
                inH = info.height;
            }
        }
        for (const auto& [output, r] : outputs)
        {
            SCOPED_TRACE(std::to_string(input) + " -> " + std::to_string(output));
            // An output code other than the three listed makes at() throw, which fails the test.
            const auto [outW, outH] = sizes.at(output);
            EXPECT_EQ(r.width + r.left + r.right, outW);
            EXPECT_EQ(r.height + r.top + r.bottom, outH);
            // Rounding the height by one line shifts the ratio by about ratio / height, roughly
            // 0.0028 for 1280 x 675. The 1e-9 absorbs floating-point error at that limit.
            EXPECT_NEAR(double(r.width) / r.height, double(inW) / inH, double(inW) / inH / r.height + 1e-9);
        }
    }
}

TEST(IpmxCommonBitrate, GreatestCommonDivisor)
{
    // With one zero the other number is the result, and two zeros give 0 rather than a division by
    // zero. The shifted row needs a 64-bit unsigned long; its operands have no bits in the low 32.
    const std::array<std::array<unsigned long, 3>, 7> cases = {{
        {12, 8, 4},
        {7, 0, 7},
        {0, 7, 7},
        {0, 0, 0},
        {148500000, 148351648, 32},
        {3ul << 40, 5ul << 40, 1ul << 40},
        {1, 1, 1},
    }};
    for (const auto& c : cases)
    {
        EXPECT_EQ(IpmxCommon::GetGreatestCommonDivisor(c[0], c[1]), c[2]) << c[0] << " " << c[1];
    }
}

std::array<uint8_t, 60> HeaderBytes(const XP::CSlice<unsigned>& words)
{
    std::array<uint8_t, 60> bytes{};
    EXPECT_EQ(words.GetLength(), 15u);
    // The length is tested again because a failed EXPECT does not stop the function, and the copy
    // would read past a shorter slice. ASSERT cannot be used in a function that returns a value.
    if (words.GetLength() == 15)
    {
        std::memcpy(bytes.data(), words.GetData(), bytes.size());
    }
    return bytes;
}

TEST(IpmxCommonHeader, WholeHeaderOf2160p60At10Bits422)
{
    XP::CSlice<unsigned> out;
    ASSERT_TRUE(IpmxCommon::ConstructCodeStreamHeaderData(
        600, Type(60), 0, 0x4A40, 0x2406, VIDEO_CHROMA_FORMAT_422, 10, COLORIMETRY_BT709, out));
    // Box sizes are big-endian and include their own 8-byte head: the outer 0x2A is 8 + 22 + 12 =
    // 42, and the 18-byte colour box after it brings the header to 60. The rate 600 appears as
    // 0x0258.
    const std::array<uint8_t, 60> expected = {
        0x00, 0x00, 0x00, 0x2A, 'j',  'p',  'v',  's',  0x00, 0x00, 0x00, 0x16, 'j',  'p',  'v',
        'i',  0x00, 0x00, 0x02, 0x58, 0x01, 0x00, 0x00, 0x3C, 0x80, 0x90, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0C, 'j',  'x',  'p',  'l',  0x4A, 0x40, 0x24, 0x06, 0x00, 0x00, 0x00,
        0x12, 'c',  'o',  'l',  'r',  0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
    };
    EXPECT_EQ(HeaderBytes(out), expected);
}

TEST(IpmxCommonHeader, FieldsFollowFormatSamplingAndColorimetry)
{
    struct Case
    {
        int type, chroma;
        unsigned short depth;
        int colorimetry;
        std::array<uint8_t, 4> frat;
        std::array<uint8_t, 2> schar;
        std::array<uint8_t, 6> colour;
    };
    // The second sampling byte holds depth - 1 in its high half and the chroma code in its low
    // half: 8 bits with chroma 4 gives 0x71. Only four bits of the depth survive, so 17 gives 0
    // and depth 0 gives F. An unknown chroma clears the whole byte. Colorimetry 0, 9 and 13 get
    // the same 1, 1, 1 as code 3.
    const Case cases[] = {
        {33, 3, 10, 3, {0x42, 0, 0, 0x1E}, {0x80, 0x90}, {0, 1, 0, 1, 0, 1}},
        {32, 4, 8, 2, {0x41, 0, 0, 0x19}, {0x80, 0x71}, {0, 5, 0, 6, 0, 5}},
        {1, 1, 12, 10, {0x01, 0, 0, 0x32}, {0x80, 0xB2}, {0, 9, 0, 14, 0, 9}},
        {53, 2, 8, 0, {0x02, 0, 0, 0x18}, {0x80, 0x73}, {0, 1, 0, 1, 0, 1}},
        {0, 0, 10, 13, {0x01, 0, 0, 0x3C}, {0x80, 0x00}, {0, 1, 0, 1, 0, 1}},
        {69, 3, 0, 9, {0x01, 0, 0, 0x3C}, {0x80, 0xF0}, {0, 1, 0, 1, 0, 1}},
        {41, 3, 17, 3, {0x02, 0, 0, 0x3C}, {0x80, 0x00}, {0, 1, 0, 1, 0, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", chroma " + std::to_string(c.chroma));
        XP::CSlice<unsigned> out;
        // Every byte of these arguments is different, so a swapped byte order or a field at the
        // wrong offset cannot pass unnoticed.
        ASSERT_TRUE(IpmxCommon::ConstructCodeStreamHeaderData(
            0x01020304, Type(c.type), 0xA0B0C0D0, 0x1122, 0x3344, static_cast<VideoChromaFormat_e>(c.chroma),
            c.depth, static_cast<Colorimetry_e>(c.colorimetry), out));
        const auto b = HeaderBytes(out);
        EXPECT_EQ((std::array<uint8_t, 4>{b[16], b[17], b[18], b[19]}), (std::array<uint8_t, 4>{1, 2, 3, 4}));
        EXPECT_EQ((std::array<uint8_t, 4>{b[20], b[21], b[22], b[23]}), c.frat);
        EXPECT_EQ((std::array<uint8_t, 2>{b[24], b[25]}), c.schar);
        EXPECT_EQ((std::array<uint8_t, 4>{b[26], b[27], b[28], b[29]}),
                  (std::array<uint8_t, 4>{0xA0, 0xB0, 0xC0, 0xD0}));
        EXPECT_EQ((std::array<uint8_t, 4>{b[38], b[39], b[40], b[41]}),
                  (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ((std::array<uint8_t, 6>{b[53], b[54], b[55], b[56], b[57], b[58]}), c.colour);
    }
}

TEST(IpmxCommonHeader, ByteOrderConversion)
{
    XP::CSlice<unsigned> out(2);
    out[0] = 7;
    // Shares the array of `out`, which makes it visible below whether a conversion writes into
    // that array or replaces it.
    const XP::CSlice<unsigned> sharer = out;
    EXPECT_FALSE(IpmxCommon::ConvertBigLittleByteData(XP::CSlice<unsigned>(), out));
    EXPECT_EQ(out.GetData(), sharer.GetData());  // untouched

    XP::CSlice<unsigned> in(300);
    for (size_t i = 0; i < in.GetLength(); ++i)
    {
        // From index 254 on the product exceeds 32 bits and the cast keeps the low part, which
        // still gives varied words to swap.
        in[i] = static_cast<unsigned>(0x01020304u * (i + 1));
    }
    ASSERT_TRUE(IpmxCommon::ConvertBigLittleByteData(in, out));
    ASSERT_EQ(out.GetLength(), 300u);
    for (size_t i = 0; i < in.GetLength(); ++i)
    {
        EXPECT_EQ(out[i], __builtin_bswap32(in[i])) << i;
    }
    // Only `out` moved to the new array; a slice that shared the old one keeps it.
    EXPECT_NE(out.GetData(), sharer.GetData());
    EXPECT_EQ(sharer.GetLength(), 2u);
    EXPECT_EQ(sharer[0], 7u);
    // A count of 1 shows that `out` gave up its reference to the old array.
    EXPECT_EQ(sharer.GetRefCount(), 1);
    // Converting a slice into itself.
    XP::CSlice<unsigned> self(1);
    self[0] = 0xAABBCCDD;
    // Input and output are the same slice here, so the words must be read before `out` is
    // replaced.
    ASSERT_TRUE(IpmxCommon::ConvertBigLittleByteData(self, self));
    EXPECT_EQ(self[0], 0xDDCCBBAAu);
}

}  // namespace

TEST(IpmxCommonBitrate, RateCountersSaturate)
{
    constexpr uint32_t MAX = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(IpmxCommon::GetRateFromWord(6250, 64), 400000u);
    // The largest word count that still fits: 29826161 x 144 = 4294967184, which is 111 below the
    // maximum. One more word passes it, so the next line expects the maximum instead of a small
    // wrapped number.
    EXPECT_EQ(IpmxCommon::GetRateFromWord(MAX / 144, 144), MAX / 144 * 144);
    EXPECT_EQ(IpmxCommon::GetRateFromWord(MAX / 144 + 1, 144), MAX);
    EXPECT_EQ(IpmxCommon::GetRateFromWord(MAX, 4), MAX);
}
