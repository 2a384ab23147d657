/*
 * Drives the encode chain with pictures and judges the JPEG access units it hands to a subscribed
 * sink. One test feeds it configurations and pictures it must refuse, one puts a picture scaler in
 * front of it, and one runs through several pixel formats. The chain has to be subscribed to and
 * configured before a picture can yield a unit. Units are written to a temporary folder so that
 * ffprobe and ffmpeg, run as separate tools, can confirm what was encoded.
 */
#include "cmf_ffmpeg/VideoEncodeChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cmf/PictureScaler.h"
#include "cmf/Plugin.h"
#include "cmf/PluginFactory.h"
#include "cmf/tests/MediaTools.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace Cmf
{
namespace Test
{
namespace
{

using Info = PictureInfo_t;
using Chain = VideoEncodeChain;

// Keeps a copy of each unit in order of arrival, so tests can count and compare them after the
// calls return.
class UnitSink
{
public:
    void OnUnit(const VideoAccessUnit& unit) { units.push_back(unit); }
    std::vector<VideoAccessUnit> units;
};

std::shared_ptr<Info> DescribeEncoderPicture(Info::PixelFormat_e format, uint64_t width, uint64_t height)
{
    auto info = std::make_shared<Info>();
    info->width = width;
    info->height = height;
    info->pixelFormat = {format, false};
    return info;
}

// One 1920 x 1080 testsrc2 frame as planar 4:2:2, the format the preview hands on.
const char* const SOURCE_CLIP = "testsrc2-1080-yuv422p.yuv";
std::string MakeSourceClip()
{
    return MakeClip(SOURCE_CLIP, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1", "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "yuv422p"});
}

// Fills the picture plane by plane from a headerless planar file. A short file fails the test but
// still returns a picture, since a gtest ASSERT cannot be used in a function that returns a value.
Picture LoadI422(const std::string& path, uint64_t width, uint64_t height)
{
    Picture picture(DescribeEncoderPicture(Info::PIXEL_FORMAT_I422, width, height), Pcr(int64_t{0}));
    const std::vector<uint8_t> bytes = ReadBytes(path);
    // Start of the current plane in the file. For 1920 x 1080 in 4:2:2 the planes start at 0,
    // 2073600 and 3110400, and the file ends at 4147200.
    size_t offset = 0;
    for (size_t c = 0; c < 3; ++c)
    {
        const size_t size = picture.GetChannelSize(c);
        EXPECT_GE(bytes.size(), offset + size);
        // The expectation above does not stop the function, so this check keeps the copy from
        // reading past the end of the bytes.
        if (bytes.size() >= offset + size)
        {
            std::memcpy(picture.GetChannel(c).GetData(), bytes.data() + offset, size);
        }
        offset += size;
    }
    return picture;
}

std::string WriteUnit(const TempFolder& folder, const VideoAccessUnit& unit, const std::string& name)
{
    const std::string path = folder.Path() + "/" + name;
    // The stream is a temporary: it is closed, and its bytes flushed, at the end of this
    // statement, before a tool opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(unit.GetData()), static_cast<std::streamsize>(unit.GetSize()));
    return path;
}

// "codec_name=mjpeg" and the rest of ffprobe's stream lines.
std::string Probe(const std::string& path)
{
    return RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt",
                    "-of", "default=noprint_wrappers=1", path})
        .value_or("ffprobe failed (tools/install-deps installs it)");
}

std::string Dump(const LogCapture& log)
{
    std::string text;
    for (const std::string& line : log.Lines())
    {
        text += line + "\n";
    }
    return text;
}

TEST(VideoEncodeChainTest, RefusesWhatItCannotEncode)
{
    Chain chain;
    UnitSink sink;
    chain.SubscribeAccessUnit(XP::MakeFunctor(&UnitSink::OnUnit, &sink));
    Picture picture(DescribeEncoderPicture(Info::PIXEL_FORMAT_I422, 64, 32), Pcr());
    chain.PutPicture(picture);  // not configured
    // The first two rows carry quality 0, which JPEG accepts further down, so it is the codec that
    // gets them refused. The last two have a valid codec and a quality outside the accepted
    // values.
    const Chain::Config_t refused[] = {
        {Chain::CODEC_NONE, 0},
        {static_cast<Chain::Codec_e>(2), 0},
        {Chain::CODEC_JPEG, 1},
        {Chain::CODEC_JPEG, Chain::MAX_JPEG_QSCALE + 1},
    };
    for (const Chain::Config_t& config : refused)
    {
        EXPECT_FALSE(chain.Configure(config)) << config.codec << " " << config.quality;
    }
    // A refused configuration must leave the chain unconfigured, so this picture gives nothing
    // either.
    chain.PutPicture(picture);
    ASSERT_TRUE(chain.Configure({Chain::CODEC_JPEG, 0}));
    chain.PutPicture(Picture());
    chain.PutPicture(Picture(DescribeEncoderPicture(Info::PIXEL_FORMAT_I422, 64, 32), Pcr(), {},
                             {64, 32, 32}));  // no bytes
    chain.PutPicture(
        Picture(DescribeEncoderPicture(Info::PIXEL_FORMAT_P210, 64, 32), Pcr(), false));  // no layout
    // Covers all five pictures put so far: two without a configuration, then an empty one, one
    // without bytes and one without a layout.
    EXPECT_TRUE(sink.units.empty());
    // The picture that was dropped twice now passes, which shows that the configuration made the
    // difference and that bad pictures do not stall the chain.
    chain.PutPicture(picture);
    EXPECT_EQ(sink.units.size(), 1u);
}

// The preview's road: a 1080p frame scaled by the "ffmpeg" scaler to 640 x 360 and made one
// JPEG, checked by ffprobe and against ffmpeg's own scaling of the same frame.
TEST(VideoEncodeChainTest, OneJpegPerPictureCloseToFfmpegsOwnScaling)
{
    const std::string source = MakeSourceClip();
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(Plugin::Instance().Initialize("ffmpeg"));
    std::unique_ptr<PictureScaler> scaler = PluginFactory<PictureScaler>::Instance().Create("ffmpeg");
    ASSERT_NE(scaler, nullptr);
    Chain chain;
    UnitSink sink;
    scaler->SubscribePicture(XP::MakeFunctor(&Chain::PutPicture, &chain));
    chain.SubscribeAccessUnit(XP::MakeFunctor(&UnitSink::OnUnit, &sink));
    ASSERT_TRUE(chain.Configure({Chain::CODEC_JPEG, 0}));
    ASSERT_TRUE(scaler->Configure(640, 360, {Info::PIXEL_FORMAT_I422, false}, 0));

    const Picture frame = LoadI422(source, 1920, 1080);
    // The same frame goes in twice so that the two units can be compared byte for byte. Both are
    // expected in the sink without any flush.
    ASSERT_TRUE(scaler->PutPicture(frame));
    ASSERT_TRUE(scaler->PutPicture(frame));
    ASSERT_EQ(sink.units.size(), 2u);
    const VideoAccessUnit& unit = sink.units[0];
    EXPECT_EQ(unit.GetCodecInfo().kind, VideoCodecInfo_t::KIND_JPEG);
    EXPECT_EQ(unit.GetCodecInfo().picture.width, 640u);
    EXPECT_EQ(unit.GetFrameType(), VideoAccessUnit::FRAME_TYPE_I);
    EXPECT_EQ(unit.GetPts(), frame.GetPts());
    // Fixed quality: the same picture gives the same bytes.
    EXPECT_EQ(unit.GetSlice(), sink.units[1].GetSlice());

    const TempFolder folder("qvl-jpeg");
    const std::string jpeg = WriteUnit(folder, unit, "preview.jpeg");
    EXPECT_EQ(Probe(jpeg), "codec_name=mjpeg\nwidth=640\nheight=360\npix_fmt=yuvj422p\n");
    // Input 0 is the JPEG and input 1 the raw source, which needs its format and size spelled out
    // because it has no header. The filter scales the source to 640 x 360 first, as psnr compares
    // pictures of equal size.
    const std::optional<std::string> psnr = RunTool(
        {"ffmpeg", "-hide_banner", "-nostats", "-i", jpeg, "-f", "rawvideo", "-pix_fmt", "yuv422p", "-s",
         "1920x1080", "-i", source, "-lavfi", "[1:v]scale=640:360[ref];[0:v][ref]psnr", "-f", "null", "-"},
        true);
    ASSERT_TRUE(psnr.has_value()) << "ffmpeg failed (tools/install-deps installs it)";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*psnr, match, std::regex("average:([0-9.]+)"))) << *psnr;
    // In decibels: for 8-bit samples, 30 dB is a mean squared error of about 65 (255 squared
    // divided by 1000).
    EXPECT_GT(std::stod(match[1].str()), 30.0) << *psnr;
}

TEST(VideoEncodeChainTest, KeepsTheChromaOfThePictureAndGivesRgbFullChroma)
{
    Chain chain;
    UnitSink sink;
    chain.SubscribeAccessUnit(XP::MakeFunctor(&UnitSink::OnUnit, &sink));
    ASSERT_TRUE(chain.Configure({Chain::CODEC_JPEG, 0}));
    // Formats with 4:2:0 or 4:2:2 chroma keep it. RGB has no subsampled chroma, so it is expected
    // as 4:4:4.
    const std::pair<Info::PixelFormat_e, std::string> rows[] = {
        {Info::PIXEL_FORMAT_I420, "yuvj420p"}, {Info::PIXEL_FORMAT_NV12, "yuvj420p"},
        {Info::PIXEL_FORMAT_I444, "yuvj444p"}, {Info::PIXEL_FORMAT_RGB24, "yuvj444p"},
        {Info::PIXEL_FORMAT_RGBP, "yuvj444p"}, {Info::PIXEL_FORMAT_I2AL, "yuvj422p"},
    };
    const TempFolder folder("qvl-jpeg");
    const LogCapture chainLog("qvl.cmf_ffmpeg.VideoEncodeChain");
    const LogCapture converterLog("qvl.cmf_ffmpeg.FfmpegPictureConverter");
    for (const auto& [format, expected] : rows)
    {
        SCOPED_TRACE(format);
        // Without this, the count below would include the units of earlier rows.
        sink.units.clear();
        // A picture of 66 x 34: odd chroma sizes on the way.
        chain.PutPicture(Picture(DescribeEncoderPicture(format, 66, 34), Pcr()));
        // Stops the test here on a missing unit, since the next line reads the first one; the
        // captured logs tell why it is missing.
        ASSERT_EQ(sink.units.size(), 1u) << Dump(chainLog) << Dump(converterLog);
        const std::string jpeg = WriteUnit(folder, sink.units[0], "picture.jpeg");
        EXPECT_EQ(Probe(jpeg), "codec_name=mjpeg\nwidth=66\nheight=34\npix_fmt=" + expected + "\n");
    }
}

}  // namespace
}  // namespace Test
}  // namespace Cmf
