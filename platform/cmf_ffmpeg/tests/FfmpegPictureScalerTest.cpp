/*
 * Exercises the FFmpeg picture scaler through the interface a user sees: the module is
 * initialised, a scaler is made by name, a sink subscribes, a size and format are configured, and
 * pictures are put in. Output arrives in the sink through the subscription, while the return
 * values tell whether a call was accepted. Flat pictures are used because scaling must leave them
 * flat, which lets the colour conversion be checked without a reference image. The remaining tests
 * cover refused configurations and pictures whose buffers are smaller than their description
 * claims.
 */
#include "cmf_ffmpeg/FfmpegPictureScaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cmf/PictureScaler.h"
#include "cmf/Plugin.h"
#include "cmf/PluginFactory.h"

namespace Cmf
{
namespace Test
{
namespace
{

using Info = PictureInfo_t;

// Sets a frame rate numerator of 60 so that the scaling test can see it carried over to the
// output.
std::shared_ptr<Info> DescribeScalerPicture(Info::PixelFormat_e format, uint64_t width, uint64_t height)
{
    auto info = std::make_shared<Info>();
    info->width = width;
    info->height = height;
    info->frameRateNum = 60;
    info->pixelFormat = {format, false};
    info->scanType = Info::SCAN_TYPE_PROGRESSIVE;
    return info;
}

// Each channel of the picture filled with one value.
Picture Flat(Info::PixelFormat_e format, uint64_t width, uint64_t height, const std::vector<uint8_t>& values)
{
    // A valid time stamp, 2700 ticks of 27 MHz or 9 of 90 kHz, gives the scaling test something to
    // compare on the output.
    Picture picture(DescribeScalerPicture(format, width, height), Pcr(int64_t{2700}));
    for (size_t c = 0; c < picture.GetChannelCount(); ++c)
    {
        // Filling by bytes suits the 8-bit formats used here. The at() call throws if a caller
        // lists fewer values than the format has channels.
        std::fill(picture.GetChannel(c).begin(), picture.GetChannel(c).end(), values.at(c));
    }
    return picture;
}

// Keeps the pictures in arrival order, so a test can check both what came out and how many times.
// The scaler holds a pointer to the sink, so the sink must exist for as long as pictures are put.
class ScalerSink
{
public:
    void OnPicture(const Picture& picture) { pictures.push_back(picture); }
    std::vector<Picture> pictures;
};

// Initialises the module before asking the factory for the scaler. A fatal assertion cannot be
// used in a function that returns a value, so callers check the pointer themselves before using
// it.
std::unique_ptr<PictureScaler> MakeScaler()
{
    EXPECT_TRUE(Plugin::Instance().Initialize("ffmpeg"));
    return PluginFactory<PictureScaler>::Instance().Create("ffmpeg");
}

TEST(FfmpegPictureScalerTest, MadeByNameOnceTheModuleIsInitialised)
{
    EXPECT_FALSE(Plugin::Instance().Initialize("no-such-module"));
    ASSERT_TRUE(Plugin::Instance().Initialize("ffmpeg"));
    EXPECT_TRUE(Plugin::Instance().Initialize("ffmpeg"));  // once is enough, twice is harmless
    EXPECT_TRUE(PluginFactory<PictureScaler>::Instance().Has("ffmpeg"));
    // The cast shows that the name leads to the FFmpeg class and not just to some scaler. The
    // temporary pointer lives until the end of the full expression, so the object still exists
    // during the cast.
    EXPECT_NE(
        dynamic_cast<FfmpegPictureScaler*>(PluginFactory<PictureScaler>::Instance().Create("ffmpeg").get()),
        nullptr);
    EXPECT_EQ(PluginFactory<PictureScaler>::Instance().Create("other"), nullptr);
}

TEST(FfmpegPictureScalerTest, RefusesSizesAndFormatsItCannotMake)
{
    std::unique_ptr<PictureScaler> scaler = MakeScaler();
    ASSERT_NE(scaler, nullptr);
    ScalerSink sink;
    // Subscribed before the refused calls, so that the empty sink at the end proves that none of
    // them let a picture out.
    scaler->SubscribePicture(XP::MakeFunctor(&ScalerSink::OnPicture, &sink));
    // Not configured yet: nothing comes out.
    EXPECT_FALSE(scaler->PutPicture(Flat(Info::PIXEL_FORMAT_I422, 16, 16, {1, 2, 3})));
    EXPECT_FALSE(scaler->Configure(0, 360, {Info::PIXEL_FORMAT_I422, false}, 0));
    EXPECT_FALSE(scaler->Configure(640, 0, {Info::PIXEL_FORMAT_I422, false}, 0));
    EXPECT_FALSE(scaler->Configure(640, 360, {Info::PIXEL_FORMAT_NONE, false}, 0));
    // The packed variant has no FFmpeg format, so it must be refused although plain P210 is a
    // known format.
    EXPECT_FALSE(scaler->Configure(640, 360, {Info::PIXEL_FORMAT_P210, true}, 0));  // the codec unit's
    // One more than the largest allowed dimension, to test the limit at its edge.
    EXPECT_FALSE(
        scaler->Configure(Picture::MAX_ALLOCATED_DIMENSION + 1, 360, {Info::PIXEL_FORMAT_I422, false}, 0));
    EXPECT_TRUE(sink.pictures.empty());
}

TEST(FfmpegPictureScalerTest, ScalesAndConvertsKeepingColourAndTime)
{
    std::unique_ptr<PictureScaler> scaler = MakeScaler();
    ASSERT_NE(scaler, nullptr);
    ScalerSink sink;
    scaler->SubscribePicture(XP::MakeFunctor(&ScalerSink::OnPicture, &sink));

    struct Row_t
    {
        Picture in;
        Info::PixelFormat_e out;
        std::vector<uint8_t> expected;  // per output channel, within 2
    };
    // The first two rows scale down and the last two scale up, to the same 640 x 360. In the grey
    // row, video-range luma 126 expands to (126 - 16) * 255 / 219, which is about 128, and chroma
    // 128 means no colour.
    const Row_t rows[] = {
        // A flat 4:2:2 picture stays flat at any size.
        {Flat(Info::PIXEL_FORMAT_I422, 1920, 1080, {180, 100, 150}),
         Info::PIXEL_FORMAT_I422,
         {180, 100, 150}},
        {Flat(Info::PIXEL_FORMAT_I422, 1920, 1080, {180, 100, 150}),
         Info::PIXEL_FORMAT_I420,
         {180, 100, 150}},
        // Pure red RGB in video-range BT.601: Y 81, Cb 90, Cr 240.
        {Flat(Info::PIXEL_FORMAT_RGBP, 64, 32, {0, 0, 255}), Info::PIXEL_FORMAT_I422, {81, 90, 240}},
        // YUV to planar RGB (G, B, R planes): mid grey stays grey.
        {Flat(Info::PIXEL_FORMAT_I444, 64, 32, {126, 128, 128}), Info::PIXEL_FORMAT_RGBP, {128, 128, 128}},
    };
    for (const Row_t& row : rows)
    {
        SCOPED_TRACE(GetPictureInfoString(*row.in.GetInfo()) + " to format " + std::to_string(row.out));
        // One scaler serves all the rows, so the sink is emptied to make the count below cover
        // this row alone. It also means that Configure has to work on a scaler that has already
        // produced pictures.
        sink.pictures.clear();
        ASSERT_TRUE(scaler->Configure(640, 360, {row.out, false}, 0));
        ASSERT_TRUE(scaler->PutPicture(row.in));
        ASSERT_EQ(sink.pictures.size(), 1u);
        const Picture& out = sink.pictures[0];
        EXPECT_EQ(out.GetInfo()->width, 640u);
        EXPECT_EQ(out.GetInfo()->height, 360u);
        EXPECT_EQ(out.GetInfo()->pixelFormat.format, row.out);
        EXPECT_EQ(out.GetInfo()->frameRateNum, 60u);
        EXPECT_EQ(out.GetPts(), row.in.GetPts());
        // Fatal, because the loop below indexes the expected values by output channel.
        ASSERT_EQ(out.GetChannelCount(), row.expected.size());
        for (size_t c = 0; c < out.GetChannelCount(); ++c)
        {
            // If the smallest and the largest byte are both within 2 of the expected value, so is
            // everything between them, which checks the whole channel with two comparisons.
            const auto [low, high] = std::minmax_element(out.GetChannel(c).begin(), out.GetChannel(c).end());
            EXPECT_NEAR(*low, row.expected[c], 2) << "channel " << c;
            EXPECT_NEAR(*high, row.expected[c], 2) << "channel " << c;
        }
    }
}

TEST(FfmpegPictureScalerTest, NeverReadsPastAShortPicture)
{
    std::unique_ptr<PictureScaler> scaler = MakeScaler();
    ASSERT_NE(scaler, nullptr);
    ScalerSink sink;
    scaler->SubscribePicture(XP::MakeFunctor(&ScalerSink::OnPicture, &sink));
    ASSERT_TRUE(scaler->Configure(64, 36, {Info::PIXEL_FORMAT_I422, false}, 0));

    // A full 4:2:2 picture of 128 x 72, then the same channels under descriptions they cannot
    // hold: one line too few in a plane, line sizes shorter than a line, a larger picture.
    const Picture good = Flat(Info::PIXEL_FORMAT_I422, 128, 72, {16, 128, 128});
    // The intact picture must pass first. This shows that the refusals below come from the altered
    // pictures and not from the configuration.
    ASSERT_TRUE(scaler->PutPicture(good));
    auto shortChannel = [&](size_t plane)
    {
        std::array<Picture::Channel_t, 3> channels = {good.GetChannel(0), good.GetChannel(1),
                                                      good.GetChannel(2)};
        // One byte less is enough to leave the last line incomplete: 128 x 72 luma bytes are 9216,
        // and the replacement falls short by one.
        channels[plane] = Picture::Channel_t(good.GetChannelSize(plane) - 1);
        return Picture(good.GetInfo(), Pcr(), channels, {128, 64, 64});
    };
    // The larger sizes fail by arithmetic: 73 lines of 128 need 9344 bytes where 72 lines hold
    // 9216, and RGB24 needs 384 x 72 = 27648. The line size 127 is one short of a 128-byte line.
    // The last three rows have no channel data, an unknown format number and no content at all.
    const Picture bad[] = {
        shortChannel(0),
        shortChannel(2),
        Picture(good.GetInfo(), Pcr(), {good.GetChannel(0), good.GetChannel(1), good.GetChannel(2)},
                {127, 64, 64}),
        Picture(DescribeScalerPicture(Info::PIXEL_FORMAT_I422, 128, 73), Pcr(),
                {good.GetChannel(0), good.GetChannel(1), good.GetChannel(2)}, {128, 64, 64}),
        Picture(DescribeScalerPicture(Info::PIXEL_FORMAT_RGB24, 128, 72), Pcr(), {good.GetChannel(0), {}, {}},
                {384, 0, 0}),
        Picture(DescribeScalerPicture(Info::PIXEL_FORMAT_I422, 128, 72), Pcr(), {}, {128, 64, 64}),
        Picture(DescribeScalerPicture(static_cast<Info::PixelFormat_e>(4), 128, 72), Pcr(),
                {good.GetChannel(0), good.GetChannel(1), good.GetChannel(2)}, {128, 64, 64}),
        Picture(),
    };
    for (const Picture& picture : bad)
    {
        // An empty picture gets a fixed text, so its description is not dereferenced for the
        // message.
        EXPECT_FALSE(scaler->PutPicture(picture))
            << (picture.IsEmpty() ? "empty" : GetPictureInfoString(*picture.GetInfo()));
    }
    // The one picture is the intact one from the start, so no refused picture reached the sink.
    EXPECT_EQ(sink.pictures.size(), 1u);
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
