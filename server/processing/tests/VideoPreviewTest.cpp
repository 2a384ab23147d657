// The video preview in process on a transmitter's simulated board under the manual clock: the
// picture info each input format gives, the output size each aspect lock gives, the state
// switching the capture thread, and the refreshes with their debounce, checked on the preview
// model's requests, the published status and the JPEG the preview wrote (ffprobe).
#include "processing/VideoPreview.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmf/tests/MediaTools.h"
#include "formats/IpmxCommon.h"
#include "processing/tests/PreviewTestBench.h"
#include "sim/SimBoard.h"
#include "sim/models/SimPreviewCapture.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CClock.h"

namespace
{

namespace fs = std::filesystem;
using Info = Cmf::PictureInfo_t;

DisplayType_e Format(uint32_t width, uint32_t height, VideoFrameRate_e rate, VideoScanType_e scan)
{
    return IpmxCommon::GetTranslateVideoFormat(
        IpmxCommon::VideoInfo_t{width, height, static_cast<uint32_t>(rate), static_cast<uint32_t>(scan)});
}

class VideoPreviewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bench = MakePreviewBench(model);
        ASSERT_NE(model, nullptr);
        preview = bench->Root() + VideoPreview::DIR_PATH + "videopreview.jpeg";
        bench->Set("inputselectionActiveVideoFormat", ".0",
                   std::to_string(Format(1920, 1080, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE)));
        bench->Set("inputselectionActiveInputStatus", ".0", "1");
        bench->StartClock();
        ASSERT_TRUE(bench->Settle());
    }
    void TearDown() override
    {
        unit.reset();
        bench.reset();
    }

    void Build()
    {
        unit = std::make_unique<VideoPreview>(bench->Engine());
        ASSERT_TRUE(bench->Settle());
        // The bench's threads that wait on the clock while it is settled; the capture thread is
        // not among them until a state of 1 starts it.
        idleWaiters = XP::CClock::GetWaitingCount();
    }
    // The size in the preview's baseline frame header; 0 x 0 when the file is no JPEG. (The
    // process test has ffprobe read the pictures; here ffprobe would run under the board root.)
    VideoPreview::Size_t JpegSize() const
    {
        const std::vector<uint8_t> bytes = Cmf::Test::ReadBytes(preview);
        if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        {
            return {};
        }
        for (size_t at = 2; at + 9 < bytes.size();)
        {
            if (bytes[at] != 0xFF)
            {
                return {};
            }
            const size_t length = size_t{bytes[at + 2]} << 8 | bytes[at + 3];
            if (bytes[at + 1] == 0xC0)
            {
                return {uint64_t{bytes[at + 7]} << 8 | bytes[at + 8],
                        uint64_t{bytes[at + 5]} << 8 | bytes[at + 6]};
            }
            at += 2 + length;
        }
        return {};
    }
    // Moves the clock one refresh period on, and further in small steps until `happened`. The
    // period starts once the refresh before has written its picture and the capture thread
    // sleeps: the clock waits for that, so the period is not taken from a clock already moved
    // on while the thread was still encoding. Should the thread take its deadline late all the
    // same (the count of waiters is the bench's, not the thread's own), the small steps reach
    // it.
    [[nodiscard]] bool NextRefresh(const std::function<bool()>& happened)
    {
        static_cast<void>(WaitersAtLeast(idleWaiters + 1));
        if (!bench->Advance(VideoPreview::UPDATE_INTERVAL))
        {
            return false;
        }
        for (int step = 0; step < 40; ++step)
        {
            if (Eventually(happened, std::chrono::milliseconds(300)))
            {
                return true;
            }
            if (!bench->Advance(100))
            {
                return false;
            }
        }
        return Eventually(happened);
    }
    void Write(const std::string& name, const std::string& value)
    {
        ASSERT_TRUE(bench->ClientSet({{name, ".1", value}}).Success()) << name << "=" << value;
        ASSERT_TRUE(bench->Settle());
    }

    std::unique_ptr<ControllerTestBench> bench;
    std::unique_ptr<VideoPreview> unit;
    SimPreviewCapture* model = nullptr;
    std::string preview;
    size_t idleWaiters = 0;
};

TEST_F(VideoPreviewTest, PictureInfoOfEachInputFormat)
{
    Build();
    struct Row_t
    {
        DisplayType_e format;
        uint64_t width, height;
        bool half;
        Info::ScanType_e scan;
        uint64_t rateNum, rateDen;
    };
    const Row_t rows[] = {
        {Format(3840, 2160, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE), 1920, 1080, true,
         Info::SCAN_TYPE_PROGRESSIVE, 60000, 1000},
        {Format(4096, 2160, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE), 2048, 1080, true,
         Info::SCAN_TYPE_PROGRESSIVE, 60000, 1000},
        {Format(1920, 1080, VIDEO_FRAME_RATE_59_94, VIDEO_SCAN_TYPE_PROGRESSIVE), 1920, 1080, false,
         Info::SCAN_TYPE_PROGRESSIVE, 60000, 1001},
        {Format(1920, 1080, VIDEO_FRAME_RATE_25, VIDEO_SCAN_TYPE_INTERLACED), 1920, 1080, false,
         Info::SCAN_TYPE_INTERLACED, 25000, 1000},
        // Not set: the fallback, 3840 x 2160 at 60 Hz.
        {DISPLAY_TYPE_NONE, 1920, 1080, true, Info::SCAN_TYPE_PROGRESSIVE, 60000, 1000},
    };
    for (const Row_t& row : rows)
    {
        SCOPED_TRACE(row.format);
        unit->UpdatePictureInfoWithDisplayType(row.format);
        const Info info = unit->GetPictureInfo();
        EXPECT_EQ(info.width, row.width);
        EXPECT_EQ(info.height, row.height);
        EXPECT_EQ(unit->IsHalfSize(), row.half);
        EXPECT_EQ(info.scanType, row.scan);
        EXPECT_EQ(info.frameRateNum, row.rateNum);
        EXPECT_EQ(info.frameRateDen, row.rateDen);
        EXPECT_EQ(info.pixelFormat.format, Info::PIXEL_FORMAT_I422);
    }
    // The notice of the input selection does the same.
    bench->Set("inputselectionActiveVideoFormat", ".0",
               std::to_string(Format(3840, 2160, VIDEO_FRAME_RATE_50, VIDEO_SCAN_TYPE_PROGRESSIVE)));
    ASSERT_TRUE(bench->Settle());
    EXPECT_EQ(unit->GetPictureInfo().width, 1920u);
    EXPECT_TRUE(unit->IsHalfSize());
}

TEST_F(VideoPreviewTest, OutputSizeOfEachAspectLock)
{
    Info input;
    input.width = 1920;
    input.height = 1080;
    struct Row_t
    {
        uint32_t lock;
        uint64_t width, height;
        VideoPreview::Size_t expected;
    };
    const Row_t rows[] = {
        {1, 640, 0, {640, 360}},   {1, 251, 999, {251, 142}}, {2, 0, 360, {640, 360}},
        {2, 999, 251, {446, 251}}, {0, 320, 320, {320, 320}}, {7, 320, 320, {320, 320}},
    };
    for (const Row_t& row : rows)
    {
        VideoPreview::PreviewOutInfo_t out;
        out.aspectLock = row.lock;
        out.width = row.width;
        out.height = row.height;
        const VideoPreview::Size_t size = VideoPreview::GetScaledSize(input, out);
        EXPECT_EQ(size.width, row.expected.width) << row.lock << " " << row.width << "x" << row.height;
        EXPECT_EQ(size.height, row.expected.height) << row.lock << " " << row.width << "x" << row.height;
    }
    // RGB pictures are scaled to planar RGB, the others keep their format.
    Build();
    EXPECT_EQ(unit->GetOutputInfo().pixelFormat, Info::PIXEL_FORMAT_I422);
    unit->UpdatePictureInfoWithChromaFormat(VIDEO_CHROMA_FORMAT_RGB);
    EXPECT_EQ(unit->GetOutputInfo().pixelFormat, Info::PIXEL_FORMAT_RGBP);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_420), Info::PIXEL_FORMAT_I420);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_444), Info::PIXEL_FORMAT_I444);
    EXPECT_EQ(VideoPreview::GetPixelFormat(VIDEO_CHROMA_FORMAT_NONE), Info::PIXEL_FORMAT_NONE);
}

TEST_F(VideoPreviewTest, StateRunsOrPausesTheCaptureThread)
{
    // A missing folder is made at the start.
    fs::remove_all(fs::path(preview).parent_path());
    Build();
    EXPECT_TRUE(fs::is_directory(fs::path(preview).parent_path()));
    EXPECT_FALSE(unit->IsCapturing());  // the schema's default: 2
    const std::pair<std::string, bool> rows[] = {{"true", true}, {"false", false}, {"1", true},
                                                 {"0", false},   {"1", true},      {"2", false}};
    for (const auto& [value, running] : rows)
    {
        Write("videopreviewState", value);
        EXPECT_EQ(unit->IsCapturing(), running) << value;
    }
}

TEST_F(VideoPreviewTest, StartsCapturingWhenTheStoredStateIsOneAndReplacesAnOldPicture)
{
    // The row and its values outlive the preview, as they do a restart.
    Build();
    unit.reset();
    Write("videopreviewState", "1");
    Write("videopreviewWidth", "640");
    // An old picture from before the start is gone before the first refresh.
    std::ofstream(preview) << "old";
    const uint64_t before = model->Requests();
    Build();
    EXPECT_TRUE(unit->IsCapturing());
    ASSERT_TRUE(Eventually([&] { return model->Requests() == before + 1 && fs::exists(preview); }));
    EXPECT_EQ(JpegSize(), (VideoPreview::Size_t{640, 360}));
}

// A link planted at the temporary file's path is removed, never written through: the file it
// names keeps its content and the preview is a plain file of its own. A missing folder is made
// writable by the daemon only, whatever the umask.
TEST_F(VideoPreviewTest, TheTemporaryFileIsNeverWrittenThroughALink)
{
    const fs::path folder = fs::path(preview).parent_path();
    fs::remove_all(folder);
    const mode_t umask = ::umask(0);
    Build();
    ::umask(umask);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_write, fs::perms::none);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::group_write, fs::perms::none);

    const std::string target = bench->Root() + "/rfs/active/etc/planted-target";
    std::ofstream(target) << "untouched";
    fs::create_symlink("/rfs/active/etc/planted-target", folder / "videopreview.temp");
    const uint64_t before = model->Requests();
    Write("videopreviewState", "1");
    ASSERT_TRUE(Eventually([&] { return model->Requests() == before + 1 && fs::exists(preview); }));
    std::string text;
    std::getline(std::ifstream(target), text);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(preview)));
    EXPECT_NE(JpegSize().width, 0u);
}

TEST_F(VideoPreviewTest, AChangedInputStatusCostsOneRefresh)
{
    const LogCapture log("qvl.videopreview");
    Build();
    const uint64_t before = model->Requests();
    Write("videopreviewState", "1");
    ASSERT_TRUE(Eventually([&] { return model->Requests() == before + 1; }));

    // 1 -> 2 -> 1 within one period: the next refresh only waits, the one after publishes 1
    // and takes a picture.
    bench->Set("inputselectionActiveInputStatus", ".0", "2");
    ASSERT_TRUE(bench->Settle());
    bench->Set("inputselectionActiveInputStatus", ".0", "1");
    ASSERT_TRUE(bench->Settle());
    ASSERT_TRUE(NextRefresh([&] { return log.Count("wait some time for debouncing") == 1; }));
    EXPECT_EQ(model->Requests(), before + 1);
    ASSERT_TRUE(NextRefresh([&] { return model->Requests() == before + 2; }));
    EXPECT_EQ(log.Count("input source ok"), 1u);
    EXPECT_EQ(bench->Get("videopreviewStatus", ".1"), "1");

    // Input lost: published after the waiting refresh, and no frame is requested.
    bench->Set("inputselectionActiveInputStatus", ".0", "2");
    ASSERT_TRUE(bench->Settle());
    ASSERT_TRUE(NextRefresh([&] { return log.Count("wait some time for debouncing") == 2; }));
    EXPECT_EQ(bench->Get("videopreviewStatus", ".1"), "1");
    ASSERT_TRUE(NextRefresh([&] { return log.Count("input source failure") == 1; }));
    EXPECT_EQ(bench->Get("videopreviewStatus", ".1"), "2");
    EXPECT_FALSE(Eventually([&] { return model->Requests() != before + 2; }, std::chrono::milliseconds(300)));
}

TEST_F(VideoPreviewTest, ASizeWrittenAppliesAtTheNextRefresh)
{
    Build();
    Write("videopreviewWidth", "640");
    const uint64_t before = model->Requests();
    Write("videopreviewState", "1");
    ASSERT_TRUE(Eventually([&] { return model->Requests() == before + 1 && fs::exists(preview); }));
    ASSERT_TRUE(bench->ClientSet({{"videopreviewAspectLock", ".1", "2"}, {"videopreviewHeight", ".1", "240"}})
                    .Success());
    ASSERT_TRUE(bench->Settle());
    ASSERT_TRUE(NextRefresh(
        [&] {
            return JpegSize() == VideoPreview::Size_t{426, 240};
        }))
        << JpegSize().width << "x" << JpegSize().height << " after " << model->Requests() - before
        << " frames";
    EXPECT_EQ(model->Requests(), before + 2);
}

}  // namespace
