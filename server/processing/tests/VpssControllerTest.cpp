// The scaler control in process, on the simulated board: the block's registers in a recording
// window (their order shows), the scaler subsystem's registers through the real register port
// into the board's scaler model, which takes a start only after a reset pulse.
#include "processing/VpssController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/FpgaMemAdapter.h"
#include "processing/XilinxVideoInfo.h"
#include "sim/SimBoard.h"
#include "sim/models/SimVideoScaler.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"
#include "testing/system/RecordingMemAdapter.h"

// Leaves the controller's instance as a failed Init does.
class VpssControllerTestPeer
{
public:
    // Replacing the whole instance with a value-initialised XVprocSs drops whatever construction
    // stored in it, while the rest of the controller keeps its state. The object stays usable, so
    // a test can still call Configure on it afterwards.
    static void FailInit(VpssController& vpss) { vpss.m_Instance = XVprocSs{}; }
};

namespace
{
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// The tests read this switch with Fpga(), because it is written through FpgaMemAdapter and does
// not show up in the writes m_Window records.
constexpr unsigned REG_FRAME_BUFFER = VpssController::REG_FRAME_BUFFER_SWITCH;

// Builds a fresh board and controller for each test. Two places are observed: m_Window holds the
// block's own writes in order, and m_Scaler shows what reached the scaler model.
class VpssControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bench comes first because the scaler model is taken from its board.
        m_Bench = std::make_unique<ControllerTestBench>();
        // A borrowed pointer: the model belongs to the board, so it must not be used after
        // TearDown has released the bench.
        m_Scaler = m_Bench->Board().ModelAs<SimVideoScaler>("videoscaler");
        ASSERT_NE(m_Scaler, nullptr);
        m_Vpss = std::make_unique<VpssController>(m_Window);
        // Construction itself writes the three bypass switches. Clearing the trace here lets a
        // test compare the exact list of writes, or expect an empty one.
        m_Window.ClearTrace();
    }
    void TearDown() override
    {
        // The controller goes before the bench, the reverse of SetUp, so that it does not outlive
        // the board it was built on.
        m_Vpss.reset();
        m_Bench.reset();
    }

    // Peeks at the board's register directly, so reading adds nothing to the recorded trace.
    uint32_t Fpga(unsigned offset) { return m_Bench->Board().Fpga().Peek(offset); }

    // 3840 x 2160 at 60 Hz scaled to 1920 x 1080.
    static VpssController::VpssConfig_t Downscale()
    {
        // The input size and both frame rates stay at the config's defaults. They amount to 3840 x
        // 2160 at 60 Hz, as the scaler input and the logged rate in the tests below show.
        VpssController::VpssConfig_t config;
        config.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
        config.outputWidth = 1920;
        config.outputHeight = 1080;
        config.mode = VpssController::VPSS_MODE_SCALE;
        return config;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimVideoScaler* m_Scaler = nullptr;
    RecordingMemAdapter m_Window;
    std::unique_ptr<VpssController> m_Vpss;
};

TEST_F(VpssControllerTest, ConstructionRegistersTheOwnerAndBypasses)
{
    // A second controller with its own window, since the trace of the fixture's controller was
    // already cleared in SetUp.
    RecordingMemAdapter window;
    // The fixture's controller has registered this owner already, so its flag can be raised before
    // the second controller registers it again.
    FpgaMemAdapter::Instance().WriteCommonSwitchReg(REG_FRAME_BUFFER, VpssController::SWITCH_OWNER, true);
    VpssController vpss(window);
    // These are the bypass values: the same three writes close the list that a bypass Configure
    // produces in the next test.
    EXPECT_EQ(window.Writes(), (Writes{{0x9A040, 0}, {0x9A080, 1}, {0x9A08C, 0}}));
    // Registered anew at level false: the flag stays, and only a write of the owner changes it.
    FpgaMemAdapter::Instance().WriteCommonSwitchReg(REG_FRAME_BUFFER, VpssController::SWITCH_OWNER, false);
    EXPECT_EQ(Fpga(REG_FRAME_BUFFER), 0U);
}

// Bypass: the region goes off (its enable written last), the switches take the bypass values,
// no stream reaches the scaler, and the frame buffer follows the frame-rate comparison alone.
TEST_F(VpssControllerTest, BypassWritesTheRegionAndSwitchesOnly)
{
    // Starts are compared with a count taken beforehand, not with zero, so the check does not
    // depend on what happened during setup.
    const uint32_t startsBefore = m_Scaler->State(SimVideoScaler::HORIZONTAL).starts;
    // The input rate stays at its default of 60 Hz. An output of 60 therefore needs no frame
    // buffer, while 50 differs and switches it on.
    for (uint32_t outputRate : {VIDEO_FRAME_RATE_60, VIDEO_FRAME_RATE_50})
    {
        SCOPED_TRACE("output frame rate " + std::to_string(outputRate));
        // The expected list is exact, so the writes of the previous rate have to be dropped first.
        m_Window.ClearTrace();
        VpssController::VpssConfig_t config;
        config.outputFrameRate = outputRate;
        EXPECT_TRUE(m_Vpss->Configure(config));
        // The size word holds the width in the low 16 bits and the height above them: 3840 | 2160
        // << 16 is 0x08700F00. The shift binds tighter than the or.
        EXPECT_EQ(m_Window.Writes(), (Writes{{0x9A0F4, 3840 | 2160 << 16},
                                             {0x9A0F8, 0},
                                             {0x9A0FC, 0},
                                             {0x9A0F0, 0},
                                             {0x9A040, 0},
                                             {0x9A080, 1},
                                             {0x9A08C, 0}}));
        EXPECT_EQ(Fpga(REG_FRAME_BUFFER), outputRate == VIDEO_FRAME_RATE_60 ? 0U : 1U);
    }
    EXPECT_EQ(m_Scaler->State(SimVideoScaler::HORIZONTAL).starts, startsBefore);
}

TEST_F(VpssControllerTest, CropWindowIsRoundedDownToFour)
{
    LogCapture log("quorvale.vpsscontroller");
    // The low two bits of each value are dropped: 6 becomes 4, 3 becomes 0, 1922 becomes 1920 and
    // 1081 becomes 1080. With y at 0 the position word is simply 4, and the size word is
    // 0x04380780.
    EXPECT_TRUE(m_Vpss->UpdateInputParam(6, 3, 1922, 1081, VIDEO_FRAME_RATE_60, VIDEO_CHROMA_FORMAT_RGB));
    EXPECT_EQ(m_Window.Writes(), (Writes{{0x9A044, 4}, {0x9A048, 1920 | 1080 << 16}}));
    EXPECT_TRUE(log.Contains("VPSS input original values: x: 6, y: 3, w: 1922, h: 1081"));
    EXPECT_TRUE(log.Contains("VPSS input adjusted values: x: 4, y: 0, w: 1920, h: 1080"));
}

// Scaling 3840 x 2160 to 1920 x 1080 reaches the scaler model: the horizontal scaler halves the
// width, the vertical one the height, both with step 2.0 (0x20000), and both were started.
TEST_F(VpssControllerTest, ScaleProgramsBothScalersAndStartsThem)
{
    EXPECT_TRUE(m_Vpss->Configure(Downscale()));
    const SimVideoScaler::Scaler_t h = m_Scaler->State(SimVideoScaler::HORIZONTAL);
    const SimVideoScaler::Scaler_t v = m_Scaler->State(SimVideoScaler::VERTICAL);
    EXPECT_TRUE(h.running);
    EXPECT_TRUE(v.running);
    // The width is scaled first, so this stage still puts out all 2160 lines. Its 1920 x 2160
    // result is the input expected of the vertical stage below. The step is input over output in
    // 16.16 fixed point: 3840 * 65536 / 1920 = 0x20000.
    EXPECT_EQ(std::vector<uint32_t>({h.inputWidth, h.inputHeight, h.outputWidth, h.outputHeight, h.step}),
              std::vector<uint32_t>({3840, 2160, 1920, 2160, 0x20000}));
    EXPECT_EQ(std::vector<uint32_t>({v.inputWidth, v.inputHeight, v.outputWidth, v.outputHeight, v.step}),
              std::vector<uint32_t>({1920, 2160, 1920, 1080, 0x20000}));
    EXPECT_EQ(h.colorFormat, 0U);  // RGB
    // Scaling clears the switch that bypass sets to 1, and does so with a single write.
    EXPECT_EQ(m_Window.WritesTo(0x9A080), std::vector<unsigned>({0}));
}

// The frame buffer: crop and scale always, scale with a region, or a change of frame rate.
TEST_F(VpssControllerTest, FrameBufferFollowsModeRegionAndRates)
{
    struct Case
    {
        uint32_t mode;
        uint32_t regionEnable;
        uint32_t outputRate;
        uint32_t expected;
    };
    // In the region column 1 means on and 2 means off. The fourth row differs from the first in
    // its rate alone, 30 against an input of 60, and that is enough to need the buffer. The last
    // row shows that a region does not count in bypass.
    const Case cases[] = {
        {VpssController::VPSS_MODE_SCALE, 2, VIDEO_FRAME_RATE_60, 0},
        {VpssController::VPSS_MODE_SCALE, 1, VIDEO_FRAME_RATE_60, 1},
        {VpssController::VPSS_MODE_CROP_SCALE, 2, VIDEO_FRAME_RATE_60, 1},
        {VpssController::VPSS_MODE_SCALE, 2, VIDEO_FRAME_RATE_30, 1},
        {VpssController::VPSS_MODE_BYPASS, 1, VIDEO_FRAME_RATE_60, 0},
    };
    // One controller runs through the whole table, so the closing 0 also shows that the flag
    // raised by the row before is taken back.
    for (const Case& c : cases)
    {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " region " + std::to_string(c.regionEnable) +
                     " rate " + std::to_string(c.outputRate));
        VpssController::VpssConfig_t config = Downscale();
        config.mode = c.mode;
        config.region.enable = c.regionEnable;
        config.outputFrameRate = c.outputRate;
        EXPECT_TRUE(m_Vpss->Configure(config));
        EXPECT_EQ(Fpga(REG_FRAME_BUFFER), c.expected);
        // The trace keeps growing across the cases, so the last write to the enable register is
        // the one belonging to this case.
        EXPECT_EQ(m_Window.WritesTo(0x9A0F0).back(), c.regionEnable == 1 ? 1U : 0U);
    }
}

// The switch has two owners: the register reads 1 while either flag is set.
TEST_F(VpssControllerTest, FrameBufferSwitchIsSharedWithTheInput)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // Registers a second owner beside the controller's own, giving the switch two independent
    // flags.
    fpga.RegisterCommonSwitchReg(REG_FRAME_BUFFER, "InputController", false);
    // One flag changes from row to row. The last row lowers the input's flag while the controller
    // still holds its own, so the register has to stay at 1.
    const std::pair<bool, bool> flags[] = {{false, false}, {true, false}, {true, true}, {false, true}};
    for (const auto& [input, vpss] : flags)
    {
        fpga.WriteCommonSwitchReg(REG_FRAME_BUFFER, "InputController", input);
        VpssController::VpssConfig_t config;
        // Crop and scale needs the buffer whatever the rates are, and bypass at equal rates does
        // not, so the mode alone sets the controller's flag.
        config.mode = vpss ? VpssController::VPSS_MODE_CROP_SCALE : VpssController::VPSS_MODE_BYPASS;
        m_Vpss->ConfigFrameBuffer(config);
        EXPECT_EQ(Fpga(REG_FRAME_BUFFER), input || vpss ? 1U : 0U) << input << " " << vpss;
    }
    // The adapter is a singleton reached through Instance(), so the input's flag is put back to
    // false and not left raised in it.
    fpga.WriteCommonSwitchReg(REG_FRAME_BUFFER, "InputController", false);
}

TEST_F(VpssControllerTest, ModeOutsideTheEnumerationWritesNothing)
{
    // SetUp has cleared the construction writes, so an empty trace means that this call left the
    // switches as they were.
    m_Vpss->ConfigVpss(3);
    EXPECT_TRUE(m_Window.Writes().empty());
}

// After a failed Init the layer is left alone; the block's own registers are still written.
TEST_F(VpssControllerTest, FailedInitSkipsTheScalerButWritesTheBlock)
{
    LogCapture log("quorvale.vpsscontroller");
    VpssControllerTestPeer::FailInit(*m_Vpss);
    // An accepted start raises starts and a refused one raises IgnoredStarts. Both must stand
    // still to show that no start was attempted at all.
    const uint32_t startsBefore = m_Scaler->State(SimVideoScaler::HORIZONTAL).starts;
    const uint32_t ignoredBefore = m_Scaler->IgnoredStarts();
    // Plants a marker in a scaler register. A stream setup that got through to the hardware would
    // overwrite it.
    m_Bench->Board().Fpga().Poke(0x400000 + 0x10, 0xDEAD);
    VpssController::VpssConfig_t config = Downscale();
    config.mode = VpssController::VPSS_MODE_CROP_SCALE;
    // Configure still reports success here, so its result does not tell a caller that the scaler
    // was skipped; the log entry and Start do.
    EXPECT_TRUE(m_Vpss->Configure(config));
    EXPECT_EQ(m_Window.WritesTo(0x9A040), std::vector<unsigned>({1}));
    EXPECT_EQ(m_Window.WritesTo(0x9A08C), std::vector<unsigned>({1}));
    EXPECT_EQ(m_Window.WritesTo(0x9A0F0), std::vector<unsigned>({0}));
    EXPECT_EQ(Fpga(REG_FRAME_BUFFER), 1U);
    EXPECT_EQ(Fpga(0x400000 + 0x10), 0xDEADU);  // no scaler register written
    EXPECT_EQ(m_Scaler->State(SimVideoScaler::HORIZONTAL).starts, startsBefore);
    EXPECT_EQ(m_Scaler->IgnoredStarts(), ignoredBefore);
    // Counted before Start is called below, so the single entry comes from Configure.
    EXPECT_EQ(log.Count("VPSS not initialised"), 1U);
    EXPECT_FALSE(m_Vpss->Start());
}

// A size without a standard mode is described by its active size alone and still scaled.
TEST_F(VpssControllerTest, NonStandardOutputGoesOn)
{
    LogCapture log("quorvale.vpsscontroller");
    VpssController::VpssConfig_t config = Downscale();
    // 1366 is not a multiple of four. It must arrive at the scaler unchanged, because the rounding
    // applied to the crop window does not apply to the output size.
    config.outputWidth = 1366;
    config.outputHeight = 768;
    EXPECT_TRUE(m_Vpss->Configure(config));
    EXPECT_TRUE(log.Contains("VPSS non-standard stream w: 1366, h: 768, fps: 60, intf: 0"));
    // The vertical scaler is the last stage, so its output carries both the final width and the
    // final height.
    const SimVideoScaler::Scaler_t v = m_Scaler->State(SimVideoScaler::VERTICAL);
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.outputWidth, 1366U);
    EXPECT_EQ(v.outputHeight, 768U);
}

// The model pushes back: the same streams started without the reset pulse are ignored.
TEST_F(VpssControllerTest, StartWithoutResetIsIgnoredByTheScaler)
{
    // Drives the scaler layer directly, without the controller, so that the reset can be left out
    // on purpose.
    XVprocSs instance{};
    XVprocSs_Config* config = XVprocSs_LookupConfig(0);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(XVprocSs_CfgInitialize(&instance, config, config->BaseAddress), 0);
    // The streams are zeroed and given just their active sizes, which is enough for the layer to
    // program the scalers.
    XVidC_VideoStream in{};
    in.Timing.HActive = 1920;
    in.Timing.VActive = 1080;
    XVidC_VideoStream out = in;
    out.Timing.HActive = 1280;
    out.Timing.VActive = 720;
    XVprocSs_SetVidStreamIn(&instance, &in);
    XVprocSs_SetVidStreamOut(&instance, &out);
    XVprocSs_Stop(&instance);
    const uint32_t ignoredBefore = m_Scaler->IgnoredStarts();
    // The layer returns 0 although neither start took effect. Its result cannot reveal a missing
    // reset; the model's state has to be checked.
    ASSERT_EQ(XVprocSs_SetSubsystemConfig(&instance), 0);
    EXPECT_FALSE(m_Scaler->State(SimVideoScaler::HORIZONTAL).running);
    // Two refusals, one for the horizontal and one for the vertical scaler.
    EXPECT_EQ(m_Scaler->IgnoredStarts(), ignoredBefore + 2);

    // The instance keeps its streams across the reset, so the same configuration call is simply
    // repeated, and this time it is accepted.
    XVprocSs_Reset(&instance);
    ASSERT_EQ(XVprocSs_SetSubsystemConfig(&instance), 0);
    EXPECT_TRUE(m_Scaler->State(SimVideoScaler::VERTICAL).running);
    // 1080 * 65536 / 720 = 98304, or 0x18000: a step of 1.5 input lines per output line.
    EXPECT_EQ(m_Scaler->State(SimVideoScaler::VERTICAL).step, 1080U * 65536 / 720);
}

TEST(FpgaTranslateTest, FrameRateAndColourCodes)
{
    // The rates are raw integers so that values without a rate of their own, 0 and 12, can be
    // tried too; both give 22. Several rates share a code, such as 1 and 2 with 24, so a code
    // cannot be turned back into one rate.
    const std::pair<int32_t, uint32_t> rates[] = {{1, 24}, {2, 24}, {3, 25},  {4, 30},   {5, 30}, {6, 50},
                                                  {7, 60}, {8, 60}, {9, 100}, {10, 120}, {0, 22}, {12, 22}};
    for (const auto& [rate, code] : rates)
    {
        EXPECT_EQ(Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(rate)), code) << rate;
    }
    // Here 0 and 5 are the values without a colour code, and both give 68.
    const std::pair<int32_t, uint32_t> chromas[] = {{1, 0}, {2, 3}, {3, 2}, {4, 1}, {0, 68}, {5, 68}};
    for (const auto& [chroma, code] : chromas)
    {
        EXPECT_EQ(Fpga::TranslateColorFormat(static_cast<VideoChromaFormat_e>(chroma)), code) << chroma;
    }
}

// Every display type's size, rate code and scan finds a mode with the format model's row; a
// size no format has does not.
TEST(FpgaTranslateTest, EveryDisplayTypeFindsItsMode)
{
    // The lookups below depend on the registered modes, so the test stops if registration fails.
    ASSERT_TRUE(Fpga::RegisterVideoModes());
    for (int32_t type = DISPLAY_TYPE_FIRST; type <= DISPLAY_TYPE_LAST; ++type)
    {
        SCOPED_TRACE("display type " + std::to_string(type));
        const IpmxCommon::VideoInfo_t info =
            IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type));
        const uint32_t code = Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
        const uint8_t interlaced = info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? 1 : 0;
        const XVidC_VideoMode id = XVidC_GetVideoModeId(info.width, info.height, code, interlaced);
        ASSERT_NE(id, static_cast<XVidC_VideoMode>(XVIDC_VM_NOT_SUPPORTED));
        // The mode id is used as a display type again. It may differ from the type the loop
        // started with when two types agree in size, rate code and scan, so the properties are
        // compared and not the ids.
        const IpmxCommon::VideoInfo_t found =
            IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(id));
        EXPECT_EQ(found.width, info.width);
        EXPECT_EQ(found.height, info.height);
        // Compares codes, not rates, because two different rates may share one code.
        EXPECT_EQ(Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(found.frameRate)), code);
        const XVidC_VideoTiming* timing = XVidC_GetTimingInfo(id);
        ASSERT_NE(timing, nullptr);
        if (timing->HTotal == 0)
        {
            continue;  // no line timing in the format model: the picture size alone
        }
        // Porches, sync and active part must add up to the whole line, so a single mistyped number
        // in the table breaks the sum. The next check does the same for the lines of field 0.
        EXPECT_EQ(timing->HFrontPorch + timing->HSyncWidth + timing->HBackPorch + timing->HActive,
                  timing->HTotal);
        EXPECT_EQ(timing->F0PVFrontPorch + timing->F0PVSyncWidth + timing->F0PVBackPorch + timing->VActive,
                  timing->F0PVTotal);
    }
    // The size NonStandardOutputGoesOn relies on: it must stay unknown even after the modes are
    // registered.
    EXPECT_EQ(XVidC_GetVideoModeId(1366, 768, 60, 0), static_cast<XVidC_VideoMode>(XVIDC_VM_NOT_SUPPORTED));
}

TEST(FpgaTranslateTest, VideoInfoOfDisplayTypes)
{
    struct Case
    {
        int32_t type;
        uint32_t width, height, rate;
        bool interlaced;
    };
    // Types 0 and 69 give an empty picture with rate 21, while 99 gives 3840 x 2160 at 60, so
    // values beyond the known types do not share one fallback.
    const Case cases[] = {
        {0, 0, 0, 21, false},        {69, 0, 0, 21, false},       {1, 640, 480, 50, false},
        {5, 720, 480, 30, true},     {32, 1920, 1080, 25, true},  {42, 1920, 1080, 60, false},
        {59, 3840, 2160, 60, false}, {68, 4096, 2160, 60, false}, {99, 3840, 2160, 60, false}};
    for (const Case& c : cases)
    {
        const Fpga::XilinxVideoInfo_t info =
            Fpga::TranslateVideoInfo(static_cast<DisplayType_e>(c.type), VIDEO_CHROMA_FORMAT_444);
        // The colour code is 1 in every row, even for the empty pictures: it follows the chroma
        // argument and not the display type.
        EXPECT_EQ(std::vector<uint32_t>({info.width, info.height, info.frameRate, info.colorFormat}),
                  std::vector<uint32_t>({c.width, c.height, c.rate, 1}))
            << c.type;
        EXPECT_EQ(info.interlaced, c.interlaced) << c.type;
    }
}
}  // namespace
