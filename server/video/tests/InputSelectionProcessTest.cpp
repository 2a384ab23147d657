// quorvaled with its input selection on a fresh simulated board, driven with qvlctl and the
// simulation's control socket: what both unit modes publish at start, the manual change-over,
// the measured HDMI picture down to the FPGA's input registers, the receiver's idle picture and
// switching registers, and the audio status of a transmitter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/IpmxCommon.h"
#include "sim/SimControlClient.h"
#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/SimHdmiSource.h"
#include "testing/system/SimRegister.h"

using CSF::CDaemonHarness;

namespace
{

constexpr unsigned REG_PICTURE_FORMAT = 0x90150;
constexpr unsigned REG_INPUT_CONFIG = 0x9002C;
constexpr unsigned REG_SWITCHING_CODE = 0x9A07C;
constexpr unsigned REG_FRAME_BUFFER_SWITCH = 0x9A084;
constexpr unsigned REG_SWITCHING_DISPLAY = 0x9A0AC;

class InputSelectionProcessTest : public ::testing::Test
{
protected:
    // Starts the daemon (a transmitter when asked: the unit mode is set and the unit restarted
    // on the transmitter's image) and connects to its board.
    void Start(bool transmitter)
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        if (transmitter)
        {
            BecomeTransmitter();
        }
        else
        {
            WaitForStatus();
        }
    }
    // Sets the unit mode 2 and restarts the unit on the transmitter's image.
    void BecomeTransmitter()
    {
        m_Sim.Close();
        // The receiver's start wrote its marker; the transmitter's start writes it anew.
        ASSERT_TRUE(EventuallyFromProcess([&] { return std::filesystem::exists(StartMarker()); }));
        std::filesystem::remove(StartMarker());
        ASSERT_TRUE(m_Daemon.BecomeTransmitter()) << m_Daemon.Log();
        WaitForStatus();
    }
    // The start is over once the first status run published the active source and the server
    // has written the web switch, its last start-up step: the start-up corrections come before
    // it (a transmitter's audio source 4 becomes 1), and clients can write from the first.
    void WaitForStatus()
    {
        ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon.Root(), 30000));
        ASSERT_TRUE(EventuallyFromProcess([&] { return Value("inputselectionActiveSrc.0") != "0"; }))
            << m_Daemon.Log();
        ASSERT_TRUE(EventuallyFromProcess([&] { return std::filesystem::exists(StartMarker()); }))
            << m_Daemon.Log();
    }
    std::string StartMarker() const
    {
        return m_Daemon.Root() + "/rfs/active/var/config/container_shared_msg";
    }

    // The value qvlctl prints for one variable instance.
    std::string Value(const std::string& name) { return m_Daemon.Get(name); }
    // What qvlctl dump prints of the tables; "<refused>" when it fails.
    std::string Dump(const std::vector<std::string>& tables)
    {
        std::vector<std::string> args{"dump"};
        args.insert(args.end(), tables.begin(), tables.end());
        std::string out;
        std::string err;
        return m_Daemon.Qvlctl(args, out, err) == 0 ? out : "<refused: " + err + ">";
    }

    CDaemonHarness m_Daemon;
    SimControlClient m_Sim;
};

// Both unit modes start with the primary input active and publish the input tables.
TEST_F(InputSelectionProcessTest, BothUnitModesStartWithThePrimaryActive)
{
    Start(false);
    for (const bool transmitter : {false, true})
    {
        SCOPED_TRACE(transmitter ? "transmitter" : "receiver");
        if (transmitter)
        {
            BecomeTransmitter();
        }
        EXPECT_EQ(Value("inputSelectionActive.0"), "1");
        EXPECT_EQ(Value("inputselectionActiveSrc.0"), Value("inputselectionPrimary.0"));
        const std::string tables = Dump({"InputSelection", "HdmiInput"});
        for (const char* line :
             {"InputSelection inputselectionActiveVideoFormat.0=",
              "InputSelection inputselectionAudioSampleRate.0=", "HdmiInput hdmiinputConnectionStatus.1=",
              "HdmiInput hdmiinputHotPlugStatus.1="})
        {
            EXPECT_NE(tables.find(line), std::string::npos) << line << " in\n" << tables;
        }
        // A status variable is the unit's: a client may not write it.
        std::string out;
        std::string err;
        EXPECT_NE(m_Daemon.Qvlctl({"set", "inputselectionActiveSrc.0=3"}, out, err), 0);
    }
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// Two switch-over writes in one transaction are one change-over; one write in each of two
// transactions are two, back to the primary. The active input status follows the primary
// throughout; the measured picture reaches the FPGA's input registers.
TEST_F(InputSelectionProcessTest, TransmitterChangesOverAndFollowsTheMeasuredPicture)
{
    Start(true);
    ASSERT_TRUE(m_Daemon.Set({"inputselectionPrimary.0=1", "inputselectionSecondary.0=2"}));
    ASSERT_TRUE(m_Daemon.Set({"inputSelectionManualSwitchover.0=1", "inputSelectionManualSwitchover.0=1"}));
    EXPECT_TRUE(m_Daemon.Reaches("inputSelectionActive.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveSrc.0", "2"));
    ASSERT_TRUE(m_Daemon.Set({"inputSelectionManualSwitchover.0=1"}));
    EXPECT_TRUE(m_Daemon.Reaches("inputSelectionActive.0", "1"));
    ASSERT_TRUE(m_Daemon.Set({"inputSelectionManualSwitchover.0=x"}));
    EXPECT_TRUE(m_Daemon.Reaches("inputSelectionActive.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveSrc.0", "2"));

    // The chip sees 1920x1080 at 60 Hz, 4:2:2 at 10 bits, read on a status run within 5 s.
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_1080P60));
    ASSERT_TRUE(
        m_Sim.Call({{"model", "lt8668sx"}, {"op", "i2c.write"}, {"register", 0xE0A1}, {"data", {2, 1}}}));
    const DisplayType_e fullHd =
        IpmxCommon::GetTranslateVideoFormat({1920, 1080, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
    EXPECT_TRUE(m_Daemon.Reaches("hdmiinputVideoFormat.1", std::to_string(fullHd)));
    EXPECT_TRUE(m_Daemon.Reaches("hdmiinputConnectionStatus.1", "1"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "1")) << "the primary's status";
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoFormat.0", std::to_string(fullHd)));
    // The input's 4:2:2 is carried at 12 bits: FPGA chroma code 1, 12 bits.
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoChromaFormat.0", "3"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoColorDepth.0", "3"));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_PICTURE_FORMAT) == 0xC1; }))
        << SimRegister(m_Sim, REG_PICTURE_FORMAT);
    EXPECT_EQ(SimRegister(m_Sim, REG_INPUT_CONFIG), 0x2000000u);

    // The picture goes: the primary's status follows.
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_NO_PICTURE));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "2"));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// A receiver as it comes (primary input the IP stream, the IP groups at their defaults, no
// stream) reports its input not connected and shows the idle picture on the output: the input
// controller takes the connection notices of its IP group's video row.
TEST_F(InputSelectionProcessTest, AFreshReceiverReportsItsIpInputAndTheIdleOutput)
{
    Start(false);
    EXPECT_EQ(Value("inputselectionPrimary.0"), "3");
    EXPECT_EQ(Value("inputselectionIpGroup.0"), "1");
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("outputVideoFormat.0", "60"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoTimingStandard.0", "1"));
    // The notice of the IPMX group's video row is taken (the other group's row is not its own).
    EXPECT_EQ(m_Daemon.BoardLogCount("unsupport inst .1.1.1.1"), 0u);
    // A group the unit has not is refused and changes nothing.
    std::string out;
    std::string err;
    EXPECT_EQ(m_Daemon.Qvlctl({"set", "inputselectionIpGroup.0=0"}, out, err), 1);
    EXPECT_NE(err.find("0 is outside 1..2"), std::string::npos) << err;
    EXPECT_EQ(Value("inputselectionIpGroup.0"), "1");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// A receiver whose HDMI input has no picture shows the idle picture with the CTA-861 timing;
// its switching registers follow the configuration.
TEST_F(InputSelectionProcessTest, ReceiverIdlePictureAndSwitchingRegisters)
{
    Start(false);
    ASSERT_TRUE(m_Daemon.Set({"inputselectionPrimary.0=1"}));
    EXPECT_TRUE(m_Daemon.Reaches("hdmiinputConnectionStatus.1", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveInputStatus.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionActiveVideoFormat.0", "60"));
    EXPECT_EQ(Value("inputselectionActiveVideoTimingStandard.0"), "1");
    EXPECT_EQ(Value("inputselectionActiveVideoChromaFormat.0"), "3");
    EXPECT_EQ(Value("inputselectionActiveVideoColorDepth.0"), "2");
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_PICTURE_FORMAT) == 0xA1; }));

    ASSERT_TRUE(m_Daemon.Set({"inputselectionSeamlessSwitchingState.0=1",
                              "inputselectionSwitchingDisplay.0=2", "inputselectionIpGroup.0=2"}));
    EXPECT_TRUE(EventuallyFromProcess([&] { return SimRegister(m_Sim, REG_SWITCHING_DISPLAY) == 0; }));
    EXPECT_EQ(SimRegister(m_Sim, REG_FRAME_BUFFER_SWITCH), 1u);
    EXPECT_EQ(SimRegister(m_Sim, REG_SWITCHING_CODE), 1u);
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// An IP stream has no audio status on a transmitter: the fixed two-channel PCM one.
TEST_F(InputSelectionProcessTest, TransmitterAudioFromTheIpStreamIsTheFixedStatus)
{
    Start(true);
    ASSERT_TRUE(m_Daemon.Set({"inputselectionAudioSource.0=4"}));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioSourceType.0", "3"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioSampleRate.0", "3"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioBitDepth.0", "3"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioChannelNumber.0", "2"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioChannelLayout.0", "0"));
    EXPECT_TRUE(m_Daemon.Reaches("inputselectionAudioChannelNumberLayout.0", "2"));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
