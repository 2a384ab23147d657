// The video wall in process, on the simulated board under the manual clock: settings written as
// a client writes them, the decoder's variables published as the decoder does, and what the
// scaler control then wrote to the block (the board's registers) and to the scaler model.
#include "processing/VideoWall.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimVideoScaler.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
using Values = std::vector<std::vector<std::string>>;

const std::string WALL = ".1";
const std::string DECODER = ".1";

class VideoWallTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Wall.reset();
        m_Vpss.reset();
        m_Bench.reset();
    }

    // A receiver whose decoder already published `decoder`, then the wall, then one client
    // transaction of `settings`.
    void Build(const Values& decoder, const Values& settings)
    {
        m_Bench = std::make_unique<ControllerTestBench>();
        for (unsigned reg : {0x9A040U, 0x9A080U, 0x9A08CU, 0x9A0F0U, 0x9A0F4U})
        {
            m_Bench->Board().Fpga().Poke(reg, 0xFF);
        }
        for (const auto& value : decoder)
        {
            m_Bench->Set(value.at(0), DECODER, value.at(1));
        }
        m_Bench->StartClock();
        m_Vpss = std::make_unique<VpssController>(FpgaMemAdapter::Instance());
        m_Wall =
            std::make_unique<VideoWall>(CSF::COid(WALL), m_Bench->Server(), m_Bench->Schedule(), *m_Vpss);
        ASSERT_TRUE(m_Bench->Settle());
        if (!settings.empty())
        {
            Values writes;
            for (const auto& value : settings)
            {
                writes.push_back({value.at(0), WALL, value.at(1)});
            }
            ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
            ASSERT_TRUE(m_Bench->Settle());
        }
    }

    std::string Crop()
    {
        return m_Bench->Get("videowallCropX", WALL) + "/" + m_Bench->Get("videowallCropY", WALL) + "/" +
               m_Bench->Get("videowallCropWidth", WALL) + "/" + m_Bench->Get("videowallCropHeight", WALL);
    }
    // 0x9A040/0x9A080/0x9A08C.
    std::string Switches()
    {
        SimRegisterSpace& fpga = m_Bench->Board().Fpga();
        return std::to_string(fpga.Peek(0x9A040)) + "/" + std::to_string(fpga.Peek(0x9A080)) + "/" +
               std::to_string(fpga.Peek(0x9A08C));
    }
    uint32_t Register(unsigned offset) { return m_Bench->Board().Fpga().Peek(offset); }
    SimVideoScaler::Scaler_t Vertical()
    {
        return m_Bench->Board().ModelAs<SimVideoScaler>("videoscaler")->State(SimVideoScaler::VERTICAL);
    }
    std::string OutputFormat() { return m_Bench->Get("videowallVideoOutputFormat", WALL); }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<VpssController> m_Vpss;
    std::unique_ptr<VideoWall> m_Wall;
};

// A function: the format model's tables are built by another file's static initialiser.
std::string Format1080p60()
{
    return std::to_string(
        IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920X1080, VIDEO_FRAME_RATE_60));
}
const Values NATIVE_4K60 = {{"videodecodeNativeFormat", "60"}, {"videodecodeOutputFormat", "60"}};
// Mode 1, a 2 x 2 wall, the bottom-right panel, panels of 1920 x 1080 at 60 Hz.
const Values PANEL_6 = {{"videowallMode", "1"},
                        {"videowallMatrix", "2"},
                        {"videowallPanelId", "6"},
                        {"videowallPanelResolution", "2"},
                        {"videowallPanelFrameRate", "8"}};

Values With(Values base, const Values& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The bottom-right tile of a 4K picture, scaled to the 1080p60 panel.
TEST_F(VideoWallTest, PanelOfATwoByTwoWall)
{
    Build(NATIVE_4K60, PANEL_6);
    EXPECT_EQ(Crop(), "1920/1080/1920/1080");
    EXPECT_EQ(Switches(), "1/0/1");
    EXPECT_EQ(Register(0x9A044), 1920U | 1080U << 16);
    EXPECT_EQ(Register(0x9A048), 1920U | 1080U << 16);
    EXPECT_TRUE(Vertical().running);
    EXPECT_EQ(Vertical().outputWidth, 1920U);
    EXPECT_EQ(Vertical().outputHeight, 1080U);
    EXPECT_EQ(Register(0x9A084), 1U);
    EXPECT_EQ(OutputFormat(), Format1080p60());
}

// The crop window of the tile, with margins and other matrices.
TEST_F(VideoWallTest, CropWindows)
{
    struct Case
    {
        const char* what;
        Values settings;
        std::string crop;
    };
    const Case cases[] = {
        {"left and right margins 40",
         With(PANEL_6, {{"videowallLeftPixels", "40"}, {"videowallRightPixels", "40"}}),
         "1960/1080/1840/1080"},
        {"margins wider than the tile",
         {{"videowallMode", "1"},
          {"videowallMatrix", "2"},
          {"videowallLeftPixels", "1000"},
          {"videowallRightPixels", "1000"},
          {"videowallTopPixels", "30"},
          {"videowallBottomPixels", "50"}},
         "1000/30/1920/1000"},
        {"3 x 1 wall, panel 9",
         {{"videowallMode", "1"}, {"videowallMatrix", "4"}, {"videowallPanelId", "9"}},
         "2560/0/1280/2160"},
        {"1 x 3 wall, panel 3",
         {{"videowallMode", "3"}, {"videowallMatrix", "5"}, {"videowallPanelId", "3"}},
         "0/1440/3840/720"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Build(NATIVE_4K60, c.settings);
        EXPECT_EQ(Crop(), c.crop);
        EXPECT_EQ(Switches(), "1/0/1");
        TearDown();
    }
}

// Panel 3 of a 2 x 2 wall would crop below the picture: the tile is moved back inside it.
TEST_F(VideoWallTest, PanelOutsideItsMatrixIsClampedIntoThePicture)
{
    LogCapture log("qvl.videowall", log4cpp::Priority::WARN);
    Build(NATIVE_4K60, With(PANEL_6, {{"videowallPanelId", "3"}}));
    EXPECT_EQ(Crop(), "0/1080/1920/1080");
    EXPECT_EQ(Register(0x9A044), 0U | 1080U << 16);
    EXPECT_EQ(log.Count("leaves the 3840x2160 picture"), 1U);
}

// Without a wall the picture is fitted whole: bypass when the sizes agree (the region off),
// otherwise scaled, inside the aspect table's region when the decoder asks to keep the ratio.
TEST_F(VideoWallTest, FitWithoutAWall)
{
    Build(NATIVE_4K60, {{"videowallMode", "2"}});
    EXPECT_EQ(Switches(), "0/1/0");
    EXPECT_EQ(Register(0x9A0F0), 0U);
    EXPECT_EQ(OutputFormat(), "60");
    TearDown();

    // 1024 x 768 (4:3) to 1080p60 (16:9): 1440 x 1080 with bars of 240 left and right.
    Build({{"videodecodeNativeFormat", "14"},
           {"videodecodeOutputFormat", Format1080p60()},
           {"videodecodeAspectRatioMode", "1"}},
          {{"videowallMode", "2"}});
    EXPECT_EQ(Switches(), "0/0/0");
    EXPECT_EQ(Register(0x9A0F0), 1U);
    EXPECT_EQ(Register(0x9A0F4), 1440U | 1080U << 16);
    EXPECT_EQ(Register(0x9A0F8), 240U | 240U << 16);
    EXPECT_EQ(Register(0x9A084), 1U);
    EXPECT_EQ(Vertical().outputWidth, 1440U);
    TearDown();

    // Mode 0, kept by a database from before the schema's range (a client may not write it).
    Build({{"videodecodeNativeFormat", "60"},
           {"videodecodeOutputFormat", Format1080p60()},
           {"videowallMode", "0"}},
          {});
    EXPECT_EQ(Switches(), "0/1/0");
    EXPECT_EQ(OutputFormat(), Format1080p60());
}

// A wall setting outside what the wall knows is refused with the variable, the value and the
// range, and the transaction changes nothing: no setting, no commit, no register.
TEST_F(VideoWallTest, SettingsOutsideTheirRangesAreRefused)
{
    Build(NATIVE_4K60, PANEL_6);
    const std::string crop = Crop();
    const std::string format = OutputFormat();
    ASSERT_EQ(format, Format1080p60());
    const std::vector<std::vector<std::string>> refused = {{"videowallPanelFrameRate", "0", "1..8"},
                                                           {"videowallPanelFrameRate", "9", "1..8"},
                                                           {"videowallPanelResolution", "0", "1..3"},
                                                           {"videowallPanelResolution", "4", "1..3"},
                                                           {"videowallMode", "0", "1..3"},
                                                           {"videowallMode", "4", "1..3"},
                                                           {"videowallMatrix", "0", "1..5"},
                                                           {"videowallMatrix", "6", "1..5"}};
    for (const auto& c : refused)
    {
        const std::string& name = c.at(0);
        const std::string& value = c.at(1);
        SCOPED_TRACE(name + "=" + value);
        const std::string stored = m_Bench->Get(name, WALL);
        m_Bench->Board().Fpga().Poke(0x9A040, 0xFF);
        const CSF::CRet result = m_Bench->ClientSet({{"videowallPanelId", WALL, "5"}, {name, WALL, value}});
        EXPECT_FALSE(result.Success());
        EXPECT_NE(
            result.Message().find("Invalid value for " + name + ".1: " + value + " is outside " + c.at(2)),
            std::string::npos)
            << result.Message();
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(m_Bench->Get(name, WALL), stored);
        EXPECT_EQ(m_Bench->Get("videowallPanelId", WALL), "6");
        EXPECT_EQ(Crop(), crop);
        EXPECT_EQ(OutputFormat(), format);
        EXPECT_EQ(Register(0x9A040), 0xFFU) << "no commit";
    }
    // The ends of each range are taken.
    ASSERT_TRUE(m_Bench
                    ->ClientSet({{"videowallPanelFrameRate", WALL, "1"},
                                 {"videowallPanelResolution", WALL, "1"},
                                 {"videowallMode", WALL, "3"},
                                 {"videowallMatrix", WALL, "5"}})
                    .Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(OutputFormat(), std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1280X720,
                                                                                 VIDEO_FRAME_RATE_23_98)));
}

// Decoder notices: a new native format recrops; "0" and "false" are ignored and commit nothing.
TEST_F(VideoWallTest, DecoderNotices)
{
    Build({}, PANEL_6);
    EXPECT_EQ(Crop(), "1920/1080/1920/1080");  // unset native format: the 3840 x 2160 fallback
    m_Bench->Set("videodecodeNativeFormat", DECODER, Format1080p60());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Crop(), "960/540/960/540");

    for (const char* ignored : {"0", "false"})
    {
        m_Bench->Board().Fpga().Poke(0x9A040, 0xFF);
        m_Bench->Set("videodecodeNativeFormat", DECODER, ignored);
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(Register(0x9A040), 0xFFU) << ignored;
    }
}

// Both panel variables in one transaction: each is combined with the other's new value.
TEST_F(VideoWallTest, PanelResolutionAndRateInOneTransaction)
{
    Build(NATIVE_4K60, With(PANEL_6, {{"videowallPanelFrameRate", "6"}}));
    EXPECT_EQ(OutputFormat(), std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920X1080,
                                                                                 VIDEO_FRAME_RATE_50)));
    ASSERT_TRUE(m_Bench->ClientSet({{"videowallPanelResolution", WALL, "1"}}).Success());
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(OutputFormat(), std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1280X720,
                                                                                 VIDEO_FRAME_RATE_50)));
}

TEST(VideoWallTileTest, CoordinatesRunDownTheColumns)
{
    struct Case
    {
        uint32_t panel;
        unsigned x, y;
    };
    const Case cases[] = {{1, 0, 0},    {2, 0, 100},   {4, 0, 300}, {5, 10, 0},
                          {6, 10, 100}, {16, 30, 300}, {0, 0, 0},   {17, 0, 0}};
    for (const Case& c : cases)
    {
        unsigned x = 99;
        unsigned y = 99;
        VideoWall::GetCropCoordinates(c.panel, 10, 100, x, y);
        EXPECT_EQ(x, c.x) << c.panel;
        EXPECT_EQ(y, c.y) << c.panel;
    }
    unsigned width = 0;
    unsigned height = 0;
    VideoWall::GetCropResolution(DISPLAY_TYPE_3840X2160P60, VideoWall::DISPLAY_MATRIX_3X1, width, height);
    EXPECT_EQ(width, 1280U);
    EXPECT_EQ(height, 2160U);
    VideoWall::GetCropResolution(DISPLAY_TYPE_3840X2160P60, 9, width, height);
    EXPECT_EQ(width, 3840U);
}
}  // namespace
