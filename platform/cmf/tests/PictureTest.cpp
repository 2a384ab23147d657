/*
 * Checks picture descriptions, the pictures that carry them with their sample buffers, and the
 * codec description that embeds one. A picture built from a description alone derives its
 * channels, line sizes and buffer sizes from the pixel format and dimensions; one built from given
 * channels takes them as they are. The tests then follow what copies share: the description and
 * the buffers are common to plain copies, while the time stamp belongs to each copy. Tables hold
 * expected sizes as literal numbers, so the layout arithmetic is not repeated here.
 */
#include "cmf/Picture.h"

#include <gtest/gtest.h>

#include "cmf/VideoAccessUnit.h"
#include "cmf/VideoCodecInfo.h"
#include "cmf/tests/Printers.h"

namespace Cmf
{
namespace Test
{
namespace
{

using Info = PictureInfo_t;

TEST(PictureInfoTest, ChromaAndBitDepthOfEveryCode)
{
    struct Row_t
    {
        int32_t code;
        Info::ChromaFormat_e chroma;
        uint32_t depth;
    };
    // The codes are plain integers so that values without an enumerator can be tried too. Codes 7
    // and 14 have a bit depth but no chroma format, so the two lookups must not be treated as
    // failing together.
    const Row_t rows[] = {
        {-1, Info::CHROMA_FORMAT_UNKNOWN, 0}, {0, Info::CHROMA_FORMAT_420, 8},
        {1, Info::CHROMA_FORMAT_UNKNOWN, 0},  {2, Info::CHROMA_FORMAT_420, 10},
        {3, Info::CHROMA_FORMAT_422, 8},      {4, Info::CHROMA_FORMAT_UNKNOWN, 0},
        {5, Info::CHROMA_FORMAT_422, 10},     {6, Info::CHROMA_FORMAT_444, 8},
        {7, Info::CHROMA_FORMAT_UNKNOWN, 8},  {8, Info::CHROMA_FORMAT_420, 8},
        {9, Info::CHROMA_FORMAT_420, 10},     {10, Info::CHROMA_FORMAT_422, 8},
        {11, Info::CHROMA_FORMAT_422, 10},    {12, Info::CHROMA_FORMAT_422, 8},
        {13, Info::CHROMA_FORMAT_422, 10},    {14, Info::CHROMA_FORMAT_UNKNOWN, 8},
        {99, Info::CHROMA_FORMAT_UNKNOWN, 0},
    };
    for (const Row_t& row : rows)
    {
        const auto format = static_cast<Info::PixelFormat_e>(row.code);
        EXPECT_EQ(GetPictureChroma(format), row.chroma) << row.code;
        EXPECT_EQ(GetPictureBitDepth(format), row.depth) << row.code;
        // The packed flag changes the layout, not the sampling.
        EXPECT_EQ(GetPictureChroma(Info::PixelFormat_t{format, true}), row.chroma) << row.code;
        EXPECT_EQ(GetPictureBitDepth(Info::PixelFormat_t{format, true}), row.depth) << row.code;
    }
    // The reverse lookup, from sampling and depth to a planar format. A pair without a planar
    // format, such as 4:4:4 at 10 bits, gives NONE rather than the nearest match.
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_420, 8), Info::PIXEL_FORMAT_I420);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_420, 10), Info::PIXEL_FORMAT_I0AL);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_422, 8), Info::PIXEL_FORMAT_I422);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_422, 10), Info::PIXEL_FORMAT_I2AL);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_444, 8), Info::PIXEL_FORMAT_I444);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_444, 10), Info::PIXEL_FORMAT_NONE);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_420, 12), Info::PIXEL_FORMAT_NONE);
    EXPECT_EQ(GetPlanarPixelFormat(Info::CHROMA_FORMAT_UNKNOWN, 8), Info::PIXEL_FORMAT_NONE);
}

TEST(PictureInfoTest, DescriptionStrings)
{
    // One description is changed step by step, so each expected string also carries the values set
    // earlier; the last one still says psf from the step before.
    Info info;
    EXPECT_EQ(GetPictureInfoString(info), "0x0 0/1fps sar 1:1 no format scan unknown");
    info.width = 1920;
    info.height = 1080;
    info.frameRateNum = 60000;
    info.frameRateDen = 1001;
    info.pixelFormat = {Info::PIXEL_FORMAT_NV16, false};
    info.scanType = Info::SCAN_TYPE_PROGRESSIVE;
    EXPECT_EQ(GetPictureInfoString(info), "1920x1080 60000/1001fps sar 1:1 NV16 progressive");
    // The packed flag can change the printed name: packed P210 prints as XV20, while packed I420
    // keeps its name and gains the word packed. A code without a name prints as its number.
    info.pixelFormat = {Info::PIXEL_FORMAT_P210, true};
    info.scanType = Info::SCAN_TYPE_INTERLACED;
    EXPECT_EQ(GetPictureInfoString(info), "1920x1080 60000/1001fps sar 1:1 XV20 interlaced");
    info.pixelFormat = {Info::PIXEL_FORMAT_I420, true};
    info.scanType = Info::SCAN_TYPE_PROGRESSIVE_SEGMENTED;
    EXPECT_EQ(GetPictureInfoString(info), "1920x1080 60000/1001fps sar 1:1 I420 packed psf");
    info.pixelFormat = {static_cast<Info::PixelFormat_e>(4), false};
    info.sampleAspectNum = 16;
    info.sampleAspectDen = 15;
    EXPECT_EQ(GetPictureInfoString(info), "1920x1080 60000/1001fps sar 16:15 format 4 psf");
}

// A description the codec unit's pictures use: recognised by its dynamic type, compared by its
// base fields.
struct HardwareInfo_t : Info
{
    // Not part of the comparison, which sees the base fields alone.
    uint32_t lumaAddress = 0;
};

TEST(PictureInfoTest, DerivedDescriptionsAreRecognisedAndComparedByTheBase)
{
    // The picture holds the description through a pointer to the base, and the cast back must find
    // the derived type. A plain description must give null, which is how the two are told apart.
    auto hardware = std::make_shared<HardwareInfo_t>();
    hardware->width = 1280;
    hardware->lumaAddress = 0x7B000000;
    const Picture picture(hardware, Pcr());
    EXPECT_NE(std::dynamic_pointer_cast<HardwareInfo_t>(picture.GetInfo()), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<HardwareInfo_t>(Picture(std::make_shared<Info>(), Pcr()).GetInfo()),
              nullptr);

    Info plain;
    plain.width = 1280;
    // Equal although one side is a derived record with an address set: width is the only base
    // field changed from its default, and it matches.
    EXPECT_TRUE(plain == *picture.GetInfo());
    plain.scanType = Info::SCAN_TYPE_INTERLACED;
    EXPECT_TRUE(plain != *picture.GetInfo());
}

TEST(PictureTest, AllocatesTheLayoutOfEachMemoryFormat)
{
    struct Row_t
    {
        Info::PixelFormat_e format;
        uint64_t width, height;
        // Bytes per line and bytes in total for each channel; 0 marks a channel the format does
        // not have.
        std::array<uint32_t, 3> lines;
        std::array<size_t, 3> sizes;
    };
    // For I420 at 641x361 the chroma planes are 321 by 181, so 58101 bytes each. Formats with two
    // channels interleave the chroma, so NV12 keeps a 1920-byte chroma line over 540 rows. Y210
    // stores pixel pairs in 8 bytes: 641 pixels need 321 pairs, a line of 2568 bytes.
    const Row_t rows[] = {
        {Info::PIXEL_FORMAT_I420, 1920, 1080, {1920, 960, 960}, {2073600, 518400, 518400}},
        {Info::PIXEL_FORMAT_I420, 641, 361, {641, 321, 321}, {231401, 58101, 58101}},  // odd sizes round up
        {Info::PIXEL_FORMAT_I0AL, 1920, 1080, {3840, 1920, 1920}, {4147200, 1036800, 1036800}},
        {Info::PIXEL_FORMAT_I422, 1920, 1080, {1920, 960, 960}, {2073600, 1036800, 1036800}},
        {Info::PIXEL_FORMAT_I2AL, 1280, 720, {2560, 1280, 1280}, {1843200, 921600, 921600}},
        {Info::PIXEL_FORMAT_I444, 640, 480, {640, 640, 640}, {307200, 307200, 307200}},
        {Info::PIXEL_FORMAT_NV12, 1920, 1080, {1920, 1920, 0}, {2073600, 1036800, 0}},
        {Info::PIXEL_FORMAT_P010, 1920, 1080, {3840, 3840, 0}, {4147200, 2073600, 0}},
        {Info::PIXEL_FORMAT_NV16, 1920, 1080, {1920, 1920, 0}, {2073600, 2073600, 0}},
        {Info::PIXEL_FORMAT_P210, 1920, 1080, {3840, 3840, 0}, {4147200, 4147200, 0}},
        {Info::PIXEL_FORMAT_YUY2, 640, 480, {1280, 0, 0}, {614400, 0, 0}},
        {Info::PIXEL_FORMAT_Y210, 641, 2, {2568, 0, 0}, {5136, 0, 0}},
        {Info::PIXEL_FORMAT_RGBP, 641, 3, {641, 641, 641}, {1923, 1923, 1923}},
        {Info::PIXEL_FORMAT_RGB24, 641, 3, {1923, 0, 0}, {5769, 0, 0}},
    };
    for (const Row_t& row : rows)
    {
        SCOPED_TRACE(row.format);
        auto info = std::make_shared<Info>();
        info->width = row.width;
        info->height = row.height;
        info->pixelFormat = {row.format, false};
        const Picture picture(info, Pcr(int64_t{300}));
        EXPECT_EQ(picture.GetInfo(), info);
        // 300 ticks of 27 MHz are one tick of the 90 kHz base.
        EXPECT_EQ(picture.GetPts().GetBase(), 1u);
        for (size_t c = 0; c < Picture::MAX_CHANNELS; ++c)
        {
            EXPECT_EQ(picture.GetLineSize(c), row.lines[c]) << "channel " << c;
            EXPECT_EQ(picture.GetChannelSize(c), row.sizes[c]) << "channel " << c;
        }
        // The expected count follows from the last channel with a size, since used channels come
        // first without gaps.
        EXPECT_EQ(picture.GetChannelCount(), row.sizes[2] != 0 ? 3u : row.sizes[1] != 0 ? 2u : 1u);
        EXPECT_EQ(picture.GetChannel(0)[0], 0);
    }
}

TEST(PictureTest, AllocatesNothingWhereItMustNot)
{
    auto describe = [](Info::PixelFormat_e format, bool packed, uint64_t width, uint64_t height)
    {
        auto info = std::make_shared<Info>();
        info->width = width;
        info->height = height;
        info->pixelFormat = {format, packed};
        return info;
    };
    // In the last row width times height is 2^80, which wraps to 0 in 64 bits, so the dimensions
    // have to be limited before they are multiplied.
    const std::shared_ptr<Info> none[] = {
        describe(Info::PIXEL_FORMAT_P210, true, 1920, 1080),   // the codec unit's buffer holds it
        describe(Info::PIXEL_FORMAT_NONE, false, 1920, 1080),  // no format
        describe(static_cast<Info::PixelFormat_e>(4), false, 1920, 1080),
        describe(Info::PIXEL_FORMAT_NV12, false, 0, 1080),
        describe(Info::PIXEL_FORMAT_NV12, false, 40000, 1080),  // beyond any picture
        describe(Info::PIXEL_FORMAT_NV12, false, uint64_t{1} << 40, uint64_t{1} << 40),
    };
    for (const auto& info : none)
    {
        const Picture picture(info, Pcr());
        // A picture with a description is not empty even when it has no channels; code that reads
        // samples must check the channel count, not IsEmpty.
        EXPECT_FALSE(picture.IsEmpty());
        EXPECT_EQ(picture.GetChannelCount(), 0u) << GetPictureInfoString(*info);
    }
    // The final argument turns allocation off for a description that is otherwise complete.
    EXPECT_EQ(Picture(describe(Info::PIXEL_FORMAT_NV12, false, 64, 64), Pcr(), false).GetChannelCount(), 0u);
    const Picture empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetInfo(), nullptr);
    EXPECT_FALSE(empty.GetPts().IsValid());
}

TEST(PictureTest, ChannelsAsGivenAndSharedByCopies)
{
    unsigned char frame[64] = {};
    auto info = std::make_shared<Info>();
    // The view refers to the caller's array without copying it, so the array must outlive the
    // picture and its plain copies. The description is blank here: channel count and line size
    // come from the arguments, not from a format.
    const Picture lent(info, Pcr(), {Picture::Channel_t::View(frame, sizeof(frame)), {}, {}}, {16, 0, 0});
    EXPECT_EQ(lent.GetChannel(0).GetData(), frame);
    EXPECT_EQ(lent.GetChannelCount(), 1u);
    EXPECT_EQ(lent.GetLineSize(0), 16u);

    auto nv12 = std::make_shared<Info>();
    nv12->width = 4;
    nv12->height = 2;
    nv12->pixelFormat = {Info::PIXEL_FORMAT_NV12, false};
    Picture picture(nv12, Pcr());
    Picture copy = picture;
    // A write through one copy shows in the other, because plain copies share their sample
    // buffers.
    copy.GetChannel(1)[0] = 0x80;
    EXPECT_EQ(picture.GetChannel(1)[0], 0x80);
    EXPECT_EQ(copy.GetInfo(), picture.GetInfo());
    // The time stamp is held per picture, so stamping a copy leaves the original invalid.
    copy.SetPts(Pcr(int64_t{9}));
    EXPECT_FALSE(picture.GetPts().IsValid());
}

TEST(PictureTest, CopiesWithFlagsShareOnlyWhatTheyAreNotToldToCopy)
{
    unsigned char frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto info = std::make_shared<Info>();
    info->width = 4;
    const Picture lent(info, Pcr(int64_t{3}), {Picture::Channel_t::View(frame, sizeof(frame)), {}, {}},
                       {8, 0, 0});
    struct Row_t
    {
        bool copyInfo;
        bool copyChannels;
    };
    // All four combinations run, so each flag is shown to act independently of the other.
    for (const Row_t row : {Row_t{false, false}, Row_t{true, false}, Row_t{false, true}, Row_t{true, true}})
    {
        SCOPED_TRACE(std::to_string(row.copyInfo) + std::to_string(row.copyChannels));
        const Picture copy(lent, row.copyInfo, row.copyChannels);
        // Pointer equality tells sharing from copying; the next check compares the contents, which
        // must match in both cases.
        EXPECT_EQ(copy.GetInfo() == lent.GetInfo(), !row.copyInfo);
        EXPECT_EQ(*copy.GetInfo(), *lent.GetInfo());
        EXPECT_EQ(copy.GetChannel(0).GetData() == frame, !row.copyChannels);
        // Channels compare by their bytes, not their address: this holds even where the line above
        // found a different buffer.
        EXPECT_EQ(copy.GetChannel(0), lent.GetChannel(0));  // same bytes either way
        EXPECT_EQ(copy.GetLineSize(0), 8u);
        EXPECT_EQ(copy.GetPts(), lent.GetPts());
        EXPECT_EQ(copy.GetChannelCount(), 1u);
    }
    // A copied frame stays as it was when the buffer is written again.
    const Picture snapshot(lent, true, true);
    frame[0] = 99;
    EXPECT_EQ(snapshot.GetChannel(0)[0], 1);
}

TEST(VideoCodecInfoTest, ComparesEveryFieldAndPrintsNumbers)
{
    VideoCodecInfo_t a;
    // The defaults describe nothing yet, but the frame rate denominator is 1, so the rate reads
    // 0/1 and never has a zero divisor.
    EXPECT_EQ(a.picture.pixelFormat.format, Info::PIXEL_FORMAT_NONE);
    EXPECT_EQ(a.picture.frameRateDen, 1u);
    VideoCodecInfo_t b = a;
    EXPECT_TRUE(a == b);
    b.tier = VideoCodecInfo_t::TIER_HIGH;
    EXPECT_TRUE(a != b);
    // Reset first, so that the nested frame rate is the only difference and the inequality proves
    // the picture takes part in the comparison.
    b = a;
    b.picture.frameRateNum = 25;
    EXPECT_TRUE(a != b);

    a.kind = VideoCodecInfo_t::KIND_AVC_HEVC;
    a.profile = VideoCodecInfo_t::PROFILE_MH_MAIN10;
    a.level = VideoCodecInfo_t::LEVEL_4_1;
    a.tier = VideoCodecInfo_t::TIER_MAIN;
    // Profile and level both print as 17 by coincidence: PROFILE_MH_MAIN10 and LEVEL_4_1 have the
    // same number in separate enumerations.
    EXPECT_EQ(GetVideoCodecInfoString(a),
              "kind 3 profile 17 level 17 tier 1 0x0 0/1fps sar 1:1 no format scan unknown");

    // Frame types keep the framework's numbers.
    EXPECT_EQ(VideoAccessUnit(AccessUnit(), a, VideoAccessUnit::FRAME_TYPE_I).GetFrameType(), 3);
    EXPECT_EQ(VideoAccessUnit(AccessUnit(), a, VideoAccessUnit::FRAME_TYPE_B).GetFrameType(), 1);
    EXPECT_EQ(VideoAccessUnit(AccessUnit(), a, VideoAccessUnit::FRAME_TYPE_P).GetFrameType(), 2);
    EXPECT_EQ(VideoAccessUnit(AccessUnit(), a).GetCodecInfo(), a);
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
