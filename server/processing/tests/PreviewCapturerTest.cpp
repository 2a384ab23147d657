// The preview capture in process, on the simulated board: the registers it programs, the ready
// poll against the preview model holding its busy bits, and the planes it makes of a packed
// 4:2:2 frame that ffmpeg wrote, checked against ffmpeg's own planar conversion of the frame.
#include "processing/PreviewCapturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmf/tests/MediaTools.h"
#include "processing/tests/PreviewTestBench.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimPreviewCapture.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockPump.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

using Info = Cmf::PictureInfo_t;

Info Describe(Info::PixelFormat_e format, uint64_t width, uint64_t height)
{
    Info info;
    info.width = width;
    info.height = height;
    info.pixelFormat = {format, false};
    return info;
}

// ffmpeg's testsrc2 frame packed (as the FPGA writes it) and planar, made before any bench puts
// its board root and run policy in the way of ffmpeg.
struct Clips_t
{
    std::string packed;
    std::string planar;
};
Clips_t& Clips()
{
    static Clips_t clips;
    return clips;
}
class ClipEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The packed frame is ffmpeg's repacking of the planar one: testsrc2 converted to each
        // layout directly would differ in its chroma filtering.
        Clips().planar = Cmf::Test::MakeClip("preview-testsrc2-1080.yuv422p",
                                             {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1",
                                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv422p"});
        if (!Clips().planar.empty())
        {
            Clips().packed =
                Cmf::Test::MakeClip("preview-testsrc2-1080-repacked.yuyv",
                                    {"-f", "rawvideo", "-pix_fmt", "yuv422p", "-s", "1920x1080", "-i",
                                     Clips().planar, "-f", "rawvideo", "-pix_fmt", "yuyv422"});
        }
    }
};
const auto* const s_Environment = ::testing::AddGlobalTestEnvironment(new ClipEnvironment);

class PreviewCapturerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bench = MakePreviewBench(model);
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override { bench.reset(); }

    uint32_t Register(uint64_t offset) { return bench->Board().Fpga().Peek(offset); }

    // RequestPicture on a thread of its own under the standing manual clock: true when it
    // returned without the clock moving (it never slept).
    bool RequestsWithoutSleeping(PreviewCapturer& capturer, Cmf::Picture& out, bool& result)
    {
        std::atomic<bool> done{false};
        std::thread worker(
            [&]
            {
                result = capturer.RequestPicture(out);
                done = true;
            });
        const bool returned = Eventually([&] { return done.load(); });
        while (!done)
        {
            XP::CClock::Advance(PreviewCapturer::READY_POLL_MS);  // let a sleeping poll go
        }
        worker.join();
        return returned;
    }

    std::unique_ptr<ControllerTestBench> bench;
    SimPreviewCapture* model = nullptr;
};

TEST_F(PreviewCapturerTest, StrideOfEachWidth)
{
    const std::pair<unsigned, unsigned> rows[] = {{1, 16},      {9, 32},      {1280, 2560},
                                                  {1366, 2736}, {1920, 3840}, {2048, 4096}};
    for (const auto& [width, stride] : rows)
    {
        EXPECT_EQ(PreviewCapturer::GetStride(width), stride) << width;
    }
}

TEST_F(PreviewCapturerTest, ProgramsTheBufferAndTheFrameGeometry)
{
    bench->Board().Fpga().Poke(0x9A120, 0);
    bench->Board().Fpga().Poke(0x9A124, 0);
    PreviewCapturer capturer;
    EXPECT_EQ(Register(0x9A120), 0x7E000000u);
    EXPECT_EQ(Register(0x9A124), 8u);
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I422, 1920, 1080), false);
    EXPECT_EQ(Register(0x9A128), 3840u | 1080u << 16 | 1u << 28);
    // The half-size picture of a 3840 x 2160 source.
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I422, 1920, 1080), true);
    EXPECT_EQ(Register(0x9A128), 3840u | 1080u << 16 | 2u << 28);
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I422, 1366, 768), false);
    EXPECT_EQ(Register(0x9A128), 2736u | 768u << 16 | 1u << 28);
}

TEST_F(PreviewCapturerTest, PlanesOfAPackedFrameEqualFfmpegsPlanarConversion)
{
    const std::string packed = Clips().packed;
    const std::string planar = Clips().planar;
    ASSERT_FALSE(packed.empty());
    ASSERT_FALSE(planar.empty());
    std::string error;
    ASSERT_TRUE(model->SetSourceFile(packed, 1920, 1080, error)) << error;

    bench->StartClock();
    PreviewCapturer capturer;
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I422, 1920, 1080), false);
    const uint64_t before = model->Requests();
    Cmf::Picture picture;
    bool captured = false;
    ASSERT_TRUE(RequestsWithoutSleeping(capturer, picture, captured)) << "the first ready read slept";
    ASSERT_TRUE(captured);
    EXPECT_EQ(model->Requests(), before + 1);
    ASSERT_EQ(picture.GetChannelCount(), 3u);
    EXPECT_EQ(picture.GetInfo()->pixelFormat.format, Info::PIXEL_FORMAT_I422);

    const std::vector<uint8_t> expected = Cmf::Test::ReadBytes(planar);
    ASSERT_EQ(expected.size(), size_t{1920} * 1080 * 2);
    size_t offset = 0;
    for (size_t c = 0; c < 3; ++c)
    {
        const Cmf::Picture::Channel_t& plane = picture.GetChannel(c);
        ASSERT_EQ(offset + plane.GetLength() <= expected.size(), true);
        EXPECT_EQ(std::memcmp(plane.GetData(), expected.data() + offset, plane.GetLength()), 0)
            << "plane " << c;
        offset += plane.GetLength();
    }
    EXPECT_EQ(offset, expected.size());

    // The picture is a copy: the next frame the FPGA writes leaves it as it was.
    const uint8_t first = picture.GetChannel(0)[0];
    model->SetSourcePattern();
    Cmf::Picture next;
    ASSERT_TRUE(RequestsWithoutSleeping(capturer, next, captured));
    EXPECT_EQ(picture.GetChannel(0)[0], first);
    EXPECT_EQ(next.GetChannel(0)[0], 180);  // the white bar
}

TEST_F(PreviewCapturerTest, TimeOutsLoggedOncePerRunAndTheOutputKept)
{
    LogCapture log("qvl.previewcapturer");
    PreviewCapturer capturer;
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I422, 64, 32), false);
    const uint64_t before = model->Requests();
    Cmf::Picture out;
    {
        const ManualClockPump pump(PreviewCapturer::READY_POLL_MS);
        ASSERT_TRUE(capturer.RequestPicture(out));  // a run of time-outs begins after a success
        log.Clear();
        model->HoldBusy(true);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_FALSE(capturer.RequestPicture(out));
        }
        EXPECT_EQ(out.GetInfo()->width, 64u);
        EXPECT_EQ(log.Count("wait data ready timeout"), 1u);
        EXPECT_EQ(log.Count("data ready"), 1u);  // the time-out line only
        model->HoldBusy(false);
        EXPECT_TRUE(capturer.RequestPicture(out));
        EXPECT_TRUE(capturer.RequestPicture(out));
    }
    EXPECT_EQ(model->Requests(), before + 6);
    EXPECT_EQ(log.Count("wait data ready timeout"), 1u);
    EXPECT_EQ(log.Count("data ready"), 2u);
}

TEST_F(PreviewCapturerTest, RefusedPicturesLoggedOnceAndTheOutputKept)
{
    const LogCapture log("qvl.previewcapturer");
    PreviewCapturer capturer;
    const Cmf::Picture kept(std::make_shared<Info>(Describe(Info::PIXEL_FORMAT_I420, 2, 2)), Cmf::Pcr());
    Cmf::Picture out = kept;
    // A run of refusals begins after a success.
    ASSERT_TRUE(capturer.GetTranslatePicture(
        Cmf::Picture(std::make_shared<Info>(Describe(Info::PIXEL_FORMAT_RGB24, 2, 2)), Cmf::Pcr()), out));
    out = kept;

    // Code 0 (4:2:0) from the FPGA's buffer, however often.
    bench->StartClock();
    capturer.PreparePicture(Describe(Info::PIXEL_FORMAT_I420, 64, 32), false);
    for (int i = 0; i < 3; ++i)
    {
        bool captured = true;
        ASSERT_TRUE(RequestsWithoutSleeping(capturer, out, captured));
        EXPECT_FALSE(captured);
    }
    EXPECT_EQ(log.Count("GetTranslatePicture Unsupport pixel format(0)"), 1u);
    EXPECT_EQ(out.GetInfo(), kept.GetInfo());

    // A plane 0 shorter or longer than line size x height: the size message, still once in the
    // same run of failures; then once more after a good conversion.
    auto packed = [](size_t length)
    {
        return Cmf::Picture(std::make_shared<Info>(Describe(Info::PIXEL_FORMAT_I422, 8, 4)), Cmf::Pcr(),
                            {Cmf::Picture::Channel_t(length), {}, {}}, {16, 0, 0});
    };
    EXPECT_FALSE(capturer.GetTranslatePicture(packed(63), out));
    EXPECT_EQ(log.Count("is not dismatch"), 0u);  // the run began with the format message
    EXPECT_TRUE(capturer.GetTranslatePicture(packed(64), out));
    EXPECT_EQ(out.GetChannelSize(0), 32u);
    out = kept;
    EXPECT_FALSE(capturer.GetTranslatePicture(packed(65), out));
    EXPECT_FALSE(capturer.GetTranslatePicture(packed(63), out));
    EXPECT_EQ(log.Count("GetTranslatePicture Input picture size(65) is not dismatch lineSize(16) height(4)"),
              1u);
    EXPECT_EQ(log.Count("is not dismatch"), 1u);
    EXPECT_EQ(out.GetInfo(), kept.GetInfo());
    EXPECT_FALSE(capturer.GetTranslatePicture(Cmf::Picture(), out));
}

TEST_F(PreviewCapturerTest, RgbPassesOnAndOddLineSizesStayInsideTheBuffer)
{
    PreviewCapturer capturer;
    Cmf::Picture out;
    const Cmf::Picture rgb(std::make_shared<Info>(Describe(Info::PIXEL_FORMAT_RGB24, 4, 2)), Cmf::Pcr());
    ASSERT_TRUE(capturer.GetTranslatePicture(rgb, out));
    EXPECT_EQ(out.GetChannel(0).GetData(), rgb.GetChannel(0).GetData());

    // Lines of 5 bytes hold two whole pixels: the fifth byte (and the next line) is never read
    // as a chroma byte of a third.
    std::vector<unsigned char> bytes = {10, 1, 11, 2, 99, 20, 3, 21, 4, 98};
    const Cmf::Picture odd(std::make_shared<Info>(Describe(Info::PIXEL_FORMAT_I422, 3, 2)), Cmf::Pcr(),
                           {Cmf::Picture::Channel_t::View(bytes.data(), bytes.size()), {}, {}}, {5, 0, 0});
    ASSERT_TRUE(capturer.GetTranslatePicture(odd, out));
    EXPECT_EQ(out.GetChannel(0),
              Cmf::Picture::Channel_t(std::vector<unsigned char>{10, 11, 20, 21, 0, 0}.data(), 6));
    EXPECT_EQ(out.GetChannel(1), Cmf::Picture::Channel_t(std::vector<unsigned char>{1, 3, 0, 0}.data(), 4));
    EXPECT_EQ(out.GetChannel(2), Cmf::Picture::Channel_t(std::vector<unsigned char>{2, 4, 0, 0}.data(), 4));
}

}  // namespace
