// Input selection in process, on the simulated board under the manual clock: the active
// selection at start, the picture of the active input and what reaches the FPGA, the receiver's
// switching registers, the connection status of the primary input, the test mode and the audio
// status of each audio source.
#include "video/InputController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/video/tests/BenchControllers.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterHooks.h"
#include "sim/SimRegisterSpace.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

constexpr unsigned REG_PICTURE_FORMAT = 0x90150;
constexpr unsigned REG_INPUT_CONFIG = 0x9002C;
constexpr unsigned REG_SWITCHING_CODE = 0x9A07C;
constexpr unsigned REG_FRAME_BUFFER_SWITCH = 0x9A084;
constexpr unsigned REG_SWITCHING_CONTROL = 0x9A098;
constexpr unsigned REG_SWITCHING_DISPLAY = 0x9A0AC;

class InputControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Input.reset();
        m_Hooks.DetachAll();
        m_Bench.reset();
    }

    // The bench in the unit mode with the values the unit's root or clients would have written
    // before the controller starts.
    void Build(UnitMode_e mode, const std::vector<std::vector<std::string>>& stored = {})
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        SimRegisterSpace& fpga = m_Bench->Board().Fpga();
        for (unsigned reg :
             {REG_PICTURE_FORMAT, REG_SWITCHING_CODE, REG_SWITCHING_CONTROL, REG_SWITCHING_DISPLAY})
        {
            fpga.Poke(reg, 0);
        }
        m_Hooks.Bind(fpga);
        ASSERT_TRUE(
            m_Hooks.Word(REG_INPUT_CONFIG, nullptr, [this](uint64_t, uint32_t) { ++m_PictureWrites; }));
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Input = MakeBenchInputController(*m_Bench, drivers);
        ASSERT_TRUE(m_Bench->Settle());
    }

    std::string Get(const std::string& name) { return m_Bench->Get(name, ".0"); }
    // The active picture as published: format/timing standard/chroma/depth.
    std::string Picture()
    {
        return Get("inputselectionActiveVideoFormat") + "/" + Get("inputselectionActiveVideoTimingStandard") +
               "/" + Get("inputselectionActiveVideoChromaFormat") + "/" +
               Get("inputselectionActiveVideoColorDepth");
    }
    uint32_t Register(unsigned offset) { return m_Bench->Board().Fpga().Peek(offset); }

    std::unique_ptr<ControllerTestBench> m_Bench;
    SimRegisterHooks m_Hooks;
    std::atomic<unsigned> m_PictureWrites{0};
    std::unique_ptr<InputController> m_Input;
};

// An active selection that is neither 1 nor 2 becomes 1, published, and the primary is active.
TEST_F(InputControllerTest, StartCorrectsTheActiveSelection)
{
    for (const char* stored : {"", "7", "0"})
    {
        SCOPED_TRACE(std::string("inputSelectionActive \"") + stored + "\"");
        Build(UNIT_MODE_TRANSMITTER, {{"inputSelectionActive", ".0", stored},
                                      {"inputselectionPrimary", ".0", "3"},
                                      {"inputselectionSecondary", ".0", "2"}});
        EXPECT_EQ(Get("inputSelectionActive"), "1");
        ASSERT_TRUE(m_Bench->Advance(200));
        EXPECT_EQ(Get("inputselectionActiveSrc"), "3");
        TearDown();
    }
}

// A receiver whose primary input is not connected shows the idle picture with the CTA-861
// timing and writes it to the FPGA once, however many status runs follow.
TEST_F(InputControllerTest, ReceiverWithoutItsInputWritesTheIdlePictureOnce)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionPrimary", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}});
    ASSERT_TRUE(m_Bench->Advance(400));
    m_PictureWrites = 0;
    m_Bench->Set("ipmxinputConnectionStatus", ".1.1.1.1", "2");
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_EQ(Get("inputselectionActiveInputStatus"), "2");
    EXPECT_EQ(Picture(), "60/1/3/2");
    EXPECT_EQ(m_PictureWrites, 1u);
    // 4:2:2 (FPGA code 1) at 10 bits.
    EXPECT_EQ(Register(REG_PICTURE_FORMAT), 0xA1u);
}

// The connection notice of the other IP group's row is not the primary's: the status stays what
// the selected group's row said, and no warning (both rows report on every receiver).
TEST_F(InputControllerTest, ConnectionNoticeOfTheOtherIpGroupPublishesNothing)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionPrimary", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}});
    LogCapture warnings("qvl.InputController", log4cpp::Priority::WARN);
    m_Bench->Set("ipmxinputConnectionStatus", ".1.1.1.1", "1");
    ASSERT_TRUE(m_Bench->Settle());
    ASSERT_EQ(Get("inputselectionActiveInputStatus"), "1");
    m_Bench->Set("ipmxinputConnectionStatus", ".2.1.1.1", "2");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Get("inputselectionActiveInputStatus"), "1");
    EXPECT_EQ(warnings.Count("unsupport inst"), 0u);
}

// A primary that names no input shows the idle picture.
TEST_F(InputControllerTest, UnknownPrimaryShowsTheIdlePicture)
{
    Build(UNIT_MODE_TRANSMITTER, {{"inputselectionPrimary", ".0", "1"}});
    ASSERT_TRUE(m_Bench->ClientSet({{"inputselectionPrimary", ".0", "9"}}).Success());
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(Get("inputselectionActiveSrc"), "9");
    EXPECT_EQ(Picture(), "60/0/3/2");
    EXPECT_EQ(Get("inputselectionActiveInputStatus"), "0");
}

// The receiver's switching registers follow each committed transaction.
TEST_F(InputControllerTest, ReceiverSwitchingRegistersFollowTheConfiguration)
{
    Build(UNIT_MODE_RECEIVER, {{"inputselectionPrimary", ".0", "3"}, {"inputselectionIpGroup", ".0", "1"}});
    EXPECT_EQ(Register(REG_SWITCHING_CONTROL) & 0x4u, 0x4u);
    EXPECT_EQ(Register(REG_SWITCHING_CODE), 0x21u);
    EXPECT_EQ(Register(REG_SWITCHING_DISPLAY), 1u);
    struct Case
    {
        std::vector<std::vector<std::string>> writes;
        uint32_t code;
        uint32_t display;
        uint32_t frameBuffer;
    };
    const Case cases[] = {
        {{{"inputselectionSeamlessSwitchingState", ".0", "1"},
          {"inputselectionSwitchingDisplay", ".0", "2"},
          {"inputselectionIpGroup", ".0", "2"}},
         1,
         0,
         1},
        // The H.264/H.265 group's code whatever the fast state.
        {{{"inputselectionFastSwitchingState", ".0", "1"}}, 1, 0, 1},
        {{{"inputselectionIpGroup", ".0", "1"}}, 5, 0, 1},
        {{{"inputselectionSeamlessSwitchingState", ".0", "2"},
          {"inputselectionFastSwitchingState", ".0", "2"}},
         0x21,
         1,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.writes.front().at(0));
        ASSERT_TRUE(m_Bench->ClientSet(c.writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(Register(REG_SWITCHING_CODE), c.code);
        EXPECT_EQ(Register(REG_SWITCHING_DISPLAY), c.display);
        EXPECT_EQ(Register(REG_FRAME_BUFFER_SWITCH), c.frameBuffer);
    }
}

// The test mode replaces the measured picture; a notice "false" changes nothing.
TEST_F(InputControllerTest, TestModeReplacesThePictureAndIgnoresFalse)
{
    Build(UNIT_MODE_TRANSMITTER, {{"inputselectionPrimary", ".0", "4"},
                                  {"testmodeencodeVideoFormat", ".1", "16"},
                                  {"testmodeencodeVideoChromaFormat", ".1", "4"},
                                  {"testmodeencodeVideoColorDepth", ".1", "1"}});
    ASSERT_TRUE(m_Bench->Advance(200));
    ASSERT_EQ(Picture(), "60/0/3/2");
    m_Bench->Set("testmodeencodeEnable", ".1", "1");
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(Picture(), "16/0/4/1");
    m_Bench->Set("testmodeencodeEnable", ".1", "false");
    ASSERT_TRUE(m_Bench->Advance(400));
    EXPECT_EQ(Picture(), "16/0/4/1");
    m_Bench->Set("testmodeencodeEnable", ".1", "2");
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(Picture(), "60/0/3/2");
}

// The audio status of each source, published in one run: source type/rate/bit depth/channels/
// layout/channels of the layout.
TEST_F(InputControllerTest, AudioStatusFollowsTheSelectedSource)
{
    struct Case
    {
        const char* name;
        UnitMode_e mode;
        std::vector<std::vector<std::string>> stored;
        const char* expected;
    };
    const Case cases[] = {
        {"HdmiInput",
         UNIT_MODE_TRANSMITTER,
         {{"inputselectionAudioSource", ".0", "1"},
          {"hdmiinputAudioSourceType", ".1", "5"},
          {"hdmiinputAudioChannelSamples", ".1", "44100"},
          {"hdmiinputAudioBitDepth", ".1", "1"},
          {"hdmiinputAudioChannelNumber", ".1", "6"},
          {"hdmiinputAudioChannelLayout", ".1", "11"},
          {"hdmiinputAudioChannelNumberLayout", ".1", "6"}},
         "5/2/1/6/11/6"},
        {"HdmiInputWithoutRate",
         UNIT_MODE_TRANSMITTER,
         {{"inputselectionAudioSource", ".0", "1"}, {"hdmiinputAudioChannelSamples", ".1", "0"}},
         "0/0/0/0/0/0"},
        {"IpStreamOnATransmitter",
         UNIT_MODE_TRANSMITTER,
         {{"inputselectionAudioSource", ".0", "4"}},
         "3/3/3/2/0/2"},
        {"CompressedIpStream",
         UNIT_MODE_RECEIVER,
         {{"inputselectionAudioSource", ".0", "4"},
          {"st2110inputaudioMode", ".1", "2"},
          {"st2110inputaudioSampleRate", ".1", "5"},
          {"st2110inputaudioBitDepth", ".1", "2"},
          {"st2110inputaudioChannelLayout", ".1", "19"}},
         "2/5/2/8/19/8"},
        {"PcmIpStream",
         UNIT_MODE_RECEIVER,
         {{"inputselectionAudioSource", ".0", "4"},
          {"st2110inputaudioMode", ".1", "3"},
          {"st2110inputaudioChannelLayout", ".1", "3"}},
         "3/3/3/4/3/4"},
        {"Analog", UNIT_MODE_RECEIVER, {{"inputselectionAudioSource", ".0", "3"}}, "3/3/3/2/0/2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> stored = c.stored;
        stored.push_back({"inputselectionPrimary", ".0", "3"});  // the HDMI input publishes nothing
        Build(c.mode, stored);
        ASSERT_TRUE(m_Bench->Advance(200));
        EXPECT_EQ(Get("inputselectionAudioSourceType") + "/" + Get("inputselectionAudioSampleRate") + "/" +
                      Get("inputselectionAudioBitDepth") + "/" + Get("inputselectionAudioChannelNumber") +
                      "/" + Get("inputselectionAudioChannelLayout") + "/" +
                      Get("inputselectionAudioChannelNumberLayout"),
                  c.expected);
        TearDown();
    }
}

}  // namespace
