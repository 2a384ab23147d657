// The HDMI/USB-C input in process, on the simulated board's chips under the manual clock: what
// it publishes before and at a chip read, how a receiver and a transmitter switch the receive
// path and the chip, the USB-C and HDMI hot-plug debouncing, the chip watchdog, economy mode
// and the EDID re-apply.
#include "video/HdmiInputSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimRegisterHooks.h"
#include "sim/models/SimAudioInterface.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimMipiBridge.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

constexpr unsigned REG_AUDIO_RX = 0x90688;
const char* const INPUT_INSTANCE = ".1";

// 1920x1080 at 60 Hz as the CTA-861 timing gives it, 4:2:2 at 10 bits.
const SimLt8668sx::Timing FULL_HD_60{1920, 1080, 2200, 1125, 148500};
constexpr uint8_t CHIP_DEPTH_10 = 2;
constexpr uint8_t CHIP_CHROMA_422 = 1;

class HdmiInputSourceTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Input.reset();
        m_Hooks.DetachAll();
        m_Bench.reset();
    }

    // The bench in the unit mode, with the active input and a quiet board (nothing plugged, no
    // picture, no format on the MIPI ports, 48 kHz audio); then the input under test.
    void Build(UnitMode_e mode, InputType_e active)
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, ""});
        SimBoard& board = m_Bench->Board();
        m_Chip = board.ModelAs<SimLt8668sx>("lt8668sx");
        m_MipiModel = board.ModelAs<SimMipiBridge>("mipibridge");
        m_AudioModel = board.ModelAs<SimAudioInterface>("audiointerface");
        ASSERT_NE(m_Chip, nullptr);
        ASSERT_NE(m_MipiModel, nullptr);
        ASSERT_NE(m_AudioModel, nullptr);
        m_Chip->SetTiming({});
        m_Chip->SetRegisters(0xE0A1, {0, 0});
        m_Chip->SetHotPlug(false, false);
        m_MipiModel->SetPortFormat(0, 0);
        m_MipiModel->SetPortFormat(1, 0);
        m_AudioModel->SetPcmRate(48000);
        m_Hooks.Bind(board.Fpga());
        ASSERT_TRUE(m_Hooks.Word(REG_AUDIO_RX, nullptr, [this](uint64_t, uint32_t) { ++m_AudioRxWrites; }));
        m_Bench->Set("inputselectionPrimary", ".0", std::to_string(active));
        m_Bench->Set("inputSelectionActive", ".0", "1");
        g_usbConnectStatus = true;

        m_Drivers = &BenchDrivers();
        m_Bench->StartClock();
        m_Input = std::make_unique<HdmiInputSource>(m_Bench->Server(), INPUT_INSTANCE, m_Bench->Schedule(),
                                                    m_Drivers->Lt8668sx(), m_Drivers->Mipi(),
                                                    m_Drivers->DigitalAudio());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void ShowFullHd()
    {
        m_Chip->SetTiming(FULL_HD_60);
        m_Chip->SetRegisters(0xE0A1, {CHIP_DEPTH_10, CHIP_CHROMA_422});
    }
    // A notice as the variable's owner writes it.
    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Bench->Set(name, instance, value);
        ASSERT_TRUE(m_Bench->Settle());
    }
    std::string Get(const std::string& name) { return m_Bench->Get(name, INPUT_INSTANCE); }
    nlohmann::json MipiState() { return m_MipiModel->HandleControl({{"op", "mipi.state"}}); }
    bool AudioRxOpen() { return m_Bench->Board().Fpga().Peek(REG_AUDIO_RX) == 1; }

    std::unique_ptr<ControllerTestBench> m_Bench;
    BoardDrivers* m_Drivers = nullptr;
    SimLt8668sx* m_Chip = nullptr;
    SimMipiBridge* m_MipiModel = nullptr;
    SimAudioInterface* m_AudioModel = nullptr;
    SimRegisterHooks m_Hooks;
    std::atomic<unsigned> m_AudioRxWrites{0};
    LogCapture m_Log{"qvl.HdmiInputSource.1"};
    std::unique_ptr<HdmiInputSource> m_Input;
};

// Until the tenth status run the record is the start one, with the live audio rate; the chip
// read then gives the measured format, and a read without a measured rate says "no audio". The
// runs come at 0.5, 1 and 1.5 s, then, restarted by the commit of the hot-plug report at 2 s,
// from 2.5 s on: the tenth at 5.5 s.
TEST_F(HdmiInputSourceTest, PublishesTheStartRecordUntilTheTenthRunThenTheChipsMeasurement)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    ShowFullHd();
    m_AudioModel->SetPcmRate(44100);
    ASSERT_TRUE(m_Bench->Advance(5000));
    EXPECT_EQ(Get("hdmiinputVideoFormat"), "68");
    EXPECT_EQ(Get("hdmiinputVideoChromaFormat"), "3");
    EXPECT_EQ(Get("hdmiinputVideoBitDepth"), "2");
    EXPECT_EQ(Get("hdmiinputConnectionStatus"), "0");
    EXPECT_EQ(Get("hdmiinputAudioChannelSamples"), "44100");

    ASSERT_TRUE(m_Bench->Advance(500));
    const DisplayType_e fullHd =
        IpmxCommon::GetTranslateVideoFormat({1920, 1080, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
    ASSERT_NE(fullHd, DISPLAY_TYPE_NONE);
    EXPECT_EQ(Get("hdmiinputVideoFormat"), std::to_string(fullHd));
    EXPECT_EQ(Get("hdmiinputVideoTimingStandard"), std::to_string(VIDEO_TIMING_STANDARD_CTA861));
    EXPECT_EQ(Get("hdmiinputVideoChromaFormat"), "3");
    EXPECT_EQ(Get("hdmiinputVideoBitDepth"), "2");
    EXPECT_EQ(Get("hdmiinputConnectionStatus"), "1");
    EXPECT_EQ(Get("hdmiinputAudioSourceType"), "3");

    m_AudioModel->SetPcmRate(0);
    ASSERT_TRUE(m_Bench->Advance(5000));
    EXPECT_EQ(Get("hdmiinputAudioSourceType"), "1");
    EXPECT_EQ(Get("hdmiinputAudioChannelSamples"), "0");
}

// A receiver loops the local input through while it is the active source: moving to it from
// the IP stream switches the chip on once, moving back closes the receive path and switches the
// chip off once.
TEST_F(HdmiInputSourceTest, ReceiverSwitchesTheChipOnlyWhenTheSourceMovesToOrFromTheIpStream)
{
    Build(UNIT_MODE_RECEIVER, INPUT_TYPE_IP_STREAM);
    EXPECT_EQ(m_Log.Count("receiver chip off"), 1u) << "the first commit for the IP stream";
    Notice("inputselectionActiveSrc", ".0", "3");
    m_Log.Clear();

    Notice("inputselectionActiveSrc", ".0", "1");
    EXPECT_EQ(m_Log.Count("receiver chip on"), 1u);
    EXPECT_EQ(m_Log.Count("receiver chip off"), 0u);
    EXPECT_EQ(MipiState()["rxOpen"], true);
    EXPECT_EQ(MipiState()["bypass"], true) << "looped through to the output";
    EXPECT_TRUE(AudioRxOpen());
    // Another notice that changes the receive path, or the other local connector, switches
    // nothing.
    Notice("inputselectionActiveVideoChromaFormat", ".0", "4");
    Notice("inputselectionActiveSrc", ".0", "2");
    Notice("inputselectionActiveSrc", ".0", "1");
    EXPECT_EQ(m_Log.Count("receiver chip on"), 1u);
    EXPECT_EQ(m_Log.Count("receiver chip off"), 0u);

    Notice("inputselectionActiveSrc", ".0", "3");
    EXPECT_EQ(m_Log.Count("receiver chip off"), 1u);
    EXPECT_EQ(m_Log.Count("receiver chip on"), 1u);
    EXPECT_EQ(MipiState()["rxOpen"], false);
    EXPECT_FALSE(AudioRxOpen());
}

class HdmiInputSourceModeTest : public HdmiInputSourceTest, public ::testing::WithParamInterface<UnitMode_e>
{
};

// outputState 2 closes both receivers whatever the unit mode.
TEST_P(HdmiInputSourceModeTest, OutputStateTwoClosesBothReceivers)
{
    Build(GetParam(), INPUT_TYPE_HDMI);
    ASSERT_EQ(MipiState()["rxOpen"], true);
    ASSERT_TRUE(AudioRxOpen());
    Notice("outputState", ".0", "2");
    EXPECT_EQ(MipiState()["rxOpen"], false);
    EXPECT_FALSE(AudioRxOpen());
    Notice("outputState", ".0", "1");
    EXPECT_EQ(MipiState()["rxOpen"], true);
    EXPECT_TRUE(AudioRxOpen());
}

INSTANTIATE_TEST_SUITE_P(UnitModes, HdmiInputSourceModeTest,
                         ::testing::Values(UNIT_MODE_RECEIVER, UNIT_MODE_TRANSMITTER),
                         [](const ::testing::TestParamInfo<UnitMode_e>& info)
                         { return info.param == UNIT_MODE_RECEIVER ? "Receiver" : "Transmitter"; });

// The USB-C line is sampled every second and 200 ms after a change; a line that changes on every
// sample is taken as it is on the sixth.
TEST_F(HdmiInputSourceTest, UsbcLineChangingOnEverySampleIsTakenOnTheSixth)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_USBC);
    Notice("inputselectionRestoreEnable", ".0", "2");  // no watchdog work between the samples
    const uint64_t gaps[] = {1000, 200, 200, 200, 200, 200};
    for (int sample = 1; sample <= 6; ++sample)
    {
        SCOPED_TRACE(sample);
        const bool line = sample % 2 == 1;
        m_Chip->SetHotPlug(false, line);
        EXPECT_TRUE(g_usbConnectStatus) << "not taken before the sample";
        ASSERT_TRUE(m_Bench->Advance(gaps[sample - 1]));
    }
    EXPECT_FALSE(g_usbConnectStatus) << "the sixth sample (0) is taken";
}

// A hot-plug change of the selected connector is reported on the run after it was first seen.
TEST_F(HdmiInputSourceTest, HdmiHotPlugChangeIsReportedOneRunAfterItIsSeen)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    Notice("inputselectionRestoreEnable", ".0", "2");
    ASSERT_TRUE(m_Bench->Advance(2000));
    ASSERT_EQ(m_Log.Count("hotPlugState=0"), 1u) << "nothing plugged: reported at the second run";
    const unsigned commits = m_AudioRxWrites;

    m_Chip->SetHotPlug(true, false);
    ASSERT_TRUE(m_Bench->Advance(1000));  // seen
    EXPECT_EQ(m_Log.Count("hotPlugState=1"), 0u);
    EXPECT_EQ(m_AudioRxWrites, commits);
    ASSERT_TRUE(m_Bench->Advance(1000));  // reported
    EXPECT_EQ(m_Log.Count("hotPlugState=1"), 1u);
    EXPECT_EQ(m_AudioRxWrites, commits + 1) << "the report re-applies the receive path once";
    ASSERT_TRUE(m_Bench->Advance(500));
    EXPECT_EQ(Get("hdmiinputHotPlugStatus"), "1");
}

// A plugged connector without a picture: a chip reset every 12 s, four times; the fifth time
// the watchdog gives up with 120 seconds and resets no more.
TEST_F(HdmiInputSourceTest, WatchdogResetsTheChipFourTimesThenGivesUp)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    m_Chip->SetHotPlug(true, false);
    LogCapture warnings("qvl.HdmiInputSource.1", log4cpp::Priority::WARN);
    std::vector<int64_t> resets;
    for (int step = 0; step < 700 && resets.size() < 4; ++step)
    {
        ASSERT_TRUE(m_Bench->Advance(100));
        if (warnings.Count("Need to restore input, reset lt8668sx!") > resets.size())
        {
            resets.push_back(m_Bench->ElapsedMs());
        }
    }
    ASSERT_EQ(resets.size(), 4u);
    // The first period also holds the MIPI transmitter resets and the colorimetry reads they
    // ask for, each a short sleep of the chip.
    EXPECT_GE(resets[0], 12000);
    EXPECT_LE(resets[0], 13000);
    for (size_t i = 1; i < resets.size(); ++i)
    {
        // Each period also holds the reset pulse (200 ms).
        EXPECT_NEAR(resets[i] - resets[i - 1], 12000, 600) << "between reset " << i << " and " << i + 1;
    }
    EXPECT_EQ(warnings.Count("Unable to restore"), 0u);
    ASSERT_TRUE(m_Bench->Advance(12500));
    EXPECT_EQ(warnings.Count("Unable to restore the LT8668 for 120 seconds"), 1u);
    ASSERT_TRUE(m_Bench->Advance(30000));
    EXPECT_EQ(warnings.Count("Need to restore input"), 4u);
    EXPECT_EQ(warnings.Count("Unable to restore"), 1u);
}

// The MIPI transmitter is reset for a format the chip reported while the MIPI ports see none,
// not for the start record published before the chip was first read.
TEST_F(HdmiInputSourceTest, MipiTransmitterIsResetOnlyForAFormatTheChipReported)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    LogCapture warnings("qvl.HdmiInputSource.1", log4cpp::Priority::WARN);
    ASSERT_TRUE(m_Bench->Advance(4500));
    ASSERT_EQ(Get("hdmiinputVideoFormat"), "68");
    EXPECT_EQ(warnings.Count("reset mipi tx"), 0u);

    ShowFullHd();
    ASSERT_TRUE(m_Bench->Advance(2000));
    ASSERT_NE(Get("hdmiinputVideoFormat"), "68");
    EXPECT_GE(warnings.Count("The lt8668 input abnormal, reset mipi tx"), 1u);
}

// Economy mode stops the status and hot-plug jobs: the published values stay while the input
// changes; leaving it brings them back.
TEST_F(HdmiInputSourceTest, EconomyModeStopsBothJobsAndKeepsTheValues)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    ASSERT_TRUE(m_Bench->Advance(1000));
    ASSERT_EQ(Get("hdmiinputAudioChannelSamples"), "48000");
    const std::string hotPlug = Get("hdmiinputHotPlugStatus");

    Notice("unitEconomyMode", ".0", "1");
    EXPECT_EQ(MipiState()["rxOpen"], false);
    m_AudioModel->SetPcmRate(96000);
    m_Chip->SetHotPlug(!std::stoi(hotPlug), false);
    ASSERT_TRUE(m_Bench->Advance(10000));
    EXPECT_EQ(Get("hdmiinputAudioChannelSamples"), "48000");
    EXPECT_EQ(Get("hdmiinputHotPlugStatus"), hotPlug);

    Notice("unitEconomyMode", ".0", "2");
    EXPECT_EQ(MipiState()["rxOpen"], true);
    ASSERT_TRUE(m_Bench->Advance(500));
    EXPECT_EQ(Get("hdmiinputAudioChannelSamples"), "96000");
}

// The EDID library's "1" re-applies the receive path each time; any other value nothing.
TEST_F(HdmiInputSourceTest, EdidUpdateFlagOneReappliesEachTime)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    const unsigned commits = m_AudioRxWrites;
    Notice("edidUpdateFlag", ".1", "1");
    Notice("edidUpdateFlag", ".1", "1");
    EXPECT_EQ(m_AudioRxWrites, commits + 2);
    Notice("edidUpdateFlag", ".1", "0");
    EXPECT_EQ(m_AudioRxWrites, commits + 2);
}

// Notices read by the enumeration rule ignore 0 and "false"; by the flag rule "false" is 0.
TEST_F(HdmiInputSourceTest, NoticeValuesFollowTheirLabelsRule)
{
    Build(UNIT_MODE_TRANSMITTER, INPUT_TYPE_HDMI);
    ASSERT_EQ(MipiState()["rxOpen"], true);
    // outputState is a flag with 0 included: "false" is 0, which is not 2: the path stays open.
    Notice("outputState", ".0", "false");
    EXPECT_EQ(MipiState()["rxOpen"], true);
    Notice("outputState", ".0", "2");
    EXPECT_EQ(MipiState()["rxOpen"], false);
    Notice("outputState", ".0", "1");
    // The active source is an enumeration: "abc", "", "false" leave the HDMI input selected
    // (its commit would otherwise stop the status job), "TRUE" is 1.
    const unsigned commits = m_AudioRxWrites;
    for (const char* ignored : {"abc", "", "false", "0"})
    {
        Notice("inputselectionActiveSrc", ".0", ignored);
    }
    EXPECT_EQ(m_AudioRxWrites, commits) << "ignored notices commit nothing";
    Notice("inputselectionActiveSrc", ".0", "TRUE");
    m_AudioModel->SetPcmRate(32000);
    ASSERT_TRUE(m_Bench->Advance(500));
    EXPECT_EQ(Get("hdmiinputAudioChannelSamples"), "32000") << "still the HDMI input";
}

TEST(HdmiInputStatusTest, EqualityLeavesOutTimingColorimetryAndConnection)
{
    HdmiInputSource::HdmiInputStatus_t a;
    HdmiInputSource::HdmiInputStatus_t b;
    b.timingStandard = VIDEO_TIMING_STANDARD_CVT;
    b.colorimetry = COLORIMETRY_BT2020;
    b.connectionStatus = LOCK_LOCKED;
    EXPECT_EQ(a, b);
    b.audioSampleRate = 44100;
    EXPECT_NE(a, b);
}

// A chip without a picture measures nothing: no format, and not connected.
TEST(HdmiInputStatusTest, NoMeasurementIsNotConnected)
{
    const HdmiInputSource::HdmiInputStatus_t status = HdmiInputSource::GetTranslateStatus({});
    EXPECT_EQ(status.videoFormat, DISPLAY_TYPE_NONE);
    EXPECT_EQ(status.connectionStatus, LOCK_UNLOCKED);
}

}  // namespace
