// quorvaled with its media controllers on a fresh simulated board, driven with qvlctl: the
// tables a receiver and a transmitter publish, a unit mode the FPGA image contradicts, a build
// without compressed audio, and the NDI rows' rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

namespace fs = std::filesystem;

class MediaControllersProcessTest : public ::testing::Test
{
protected:
    // Starts the daemon and waits for the end of its start-up (the HTTP switch file is written
    // last), so every variable it watches is subscribed.
    void Start(CDaemonHarness::Options options = {})
    {
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
        ASSERT_TRUE(EventuallyFromProcess([&] { return fs::exists(m_Daemon.Root() + HTTP_FILE); }))
            << m_Daemon.Log();
    }

    // qvlctl's exit status; its output in m_Out, its error text in m_Err.
    int Qvlctl(const std::vector<std::string>& args) { return m_Daemon.Qvlctl(args, m_Out, m_Err); }
    // What `qvlctl dump` prints of the tables; "<refused>" when it fails.
    std::string Dump(const std::vector<std::string>& tables)
    {
        std::vector<std::string> args{"dump"};
        args.insert(args.end(), tables.begin(), tables.end());
        return Qvlctl(args) == 0 ? m_Out : "<refused>";
    }

    static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    static constexpr const char* HTTP_FILE = "/rfs/active/var/config/container_shared_msg";
    // The tables only a receiver or only a transmitter has (the audio services with compressed
    // audio).
    const std::vector<std::string> RECEIVER_TABLES{"St2110InputAudio", "AudioDecode", "TestModeDecode"};
    const std::vector<std::string> TRANSMITTER_TABLES{"St2110OutputAudio", "AudioEncode", "TestModeEncode"};

    CDaemonHarness m_Daemon;
    std::string m_Out;
    std::string m_Err;
};

TEST_F(MediaControllersProcessTest, ReceiverAndTransmitterPublishTheirTablesAndStopCleanly)
{
    Start();
    const std::string common = Dump({"InputSelection", "Igmp", "Output"});
    for (const char* line : {"InputSelection inputSelectionActive.0=1\n", "Igmp igmpVersion.1=2\n",
                             "Output outputState.0=1\n", "Output outputVideoFormat.0="})
    {
        EXPECT_NE(common.find(line), std::string::npos) << line << " in\n" << common;
    }
    EXPECT_NE(Dump(RECEIVER_TABLES).find("TestModeDecode testmodedecodeEnable.1=2\n"), std::string::npos);
    EXPECT_EQ(Dump(TRANSMITTER_TABLES), "");
    // Written while their owners are still to come.
    EXPECT_EQ(Qvlctl({"set", "st2110inputaudioSampleRate.1=5"}), 0) << m_Err;

    ASSERT_EQ(Qvlctl({"set", "unitMode.0=2"}), 0) << m_Err;
    // The daemon points the image link at the transmitter's image for the next start.
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            std::error_code error;
            return fs::read_symlink(m_Daemon.Root() + "/rfs/active/boot/system.bit", error) ==
                   "lite_transmit.bit";
        }))
        << m_Daemon.Log();
    ASSERT_TRUE(m_Daemon.Restart()) << m_Daemon.Log();
    ASSERT_EQ(Qvlctl({"get", "unitMode.0"}), 0) << m_Err;
    EXPECT_EQ(m_Out, "unitMode.0=2\n");
    EXPECT_NE(Dump({"InputSelection", "Igmp", "Output"}).find("Igmp igmpVersion.1=2\n"), std::string::npos);
    EXPECT_NE(Dump(TRANSMITTER_TABLES).find("St2110OutputAudio st2110outputaudioPacketInterval.1=1\n"),
              std::string::npos);
    EXPECT_EQ(Dump(RECEIVER_TABLES), "");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// A unit mode the FPGA image contradicts is invalid: no mode's own tables, and the unit runs
// and stops like any other.
TEST_F(MediaControllersProcessTest, InvalidUnitModeStartsWithoutEitherModesTables)
{
    CDaemonHarness::Options options;
    options.prepareBoard = [](const std::string& root)
    {
        const std::string link = root + "/rfs/active/boot/system.bit";
        fs::remove(link);
        fs::create_symlink("lite_transmit.bit", link);
    };
    Start(options);
    EXPECT_NE(Dump({"InputSelection", "Igmp", "Output"}).find("Output outputState.0=1\n"), std::string::npos);
    EXPECT_EQ(Dump(RECEIVER_TABLES), "");
    EXPECT_EQ(Dump(TRANSMITTER_TABLES), "");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// The feature file decides: a build without compressed audio has no audio decoder.
TEST_F(MediaControllersProcessTest, BuildWithoutCompressedAudioHasNoAudioDecoder)
{
    CDaemonHarness::Options options;
    options.prepareBoard = [](const std::string& root)
    {
        WriteFile(root + "/usr/share/subsystems/baseFeatures.json",
                  R"({"BaseFeatures": {"Ipmx": {"Feature_e": 1, "SupportState": "Supported"},
                      "AvcHevc": {"Feature_e": 2, "SupportState": "Supported"},
                      "CompressedAudio": {"Feature_e": 4, "SupportState": "Unsupported"}}})");
    };
    Start(options);
    EXPECT_EQ(Dump({"AudioDecode"}), "");
    EXPECT_NE(Dump({"TestModeDecode"}), "");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

// An NDI row needs its texts: every refusal names the text, stores nothing, and a transaction
// is checked only on what it writes.
TEST_F(MediaControllersProcessTest, NdiRowsNeedTheirTexts)
{
    Start();
    struct Case
    {
        std::vector<std::string> args;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        // Other tables pass both rules.
        {{"set", "igmpVersion.1=3", "outputState.0=2"}, nullptr},
        // The name is tested first.
        {{"row-create", "NdiInput", ".1.1", "ndiinputName=", "ndiinputSourceUrl="},
         "The ndi input name cannot be empty"},
        {{"row-create", "NdiInput", ".1.1", "ndiinputName=Camera 1", "ndiinputSourceUrl="},
         "The ndi input source url cannot be empty"},
        {{"row-create", "NdiOutput", ".1.1", "ndioutputStreamName="},
         "The ndi output stream name cannot be empty"},
        {{"row-create", "NdiOutput", ".1.1", "ndioutputStreamName=Studio"}, nullptr},
        {{"row-create", "NdiInput", ".1.1", "ndiinputName=Camera 1", "ndiinputSourceUrl=ndi://10.0.0.9/cam1"},
         nullptr},
        {{"set", "ndiinputSourceUrl.1.1="}, "The ndi input source url cannot be empty"},
        {{"set", "ndioutputStreamName.1.1="}, "The ndi output stream name cannot be empty"},
        // A row made without texts is not tested again for the texts it still lacks.
        {{"row-create", "NdiInput", ".1.2"}, nullptr},
        {{"set", "ndiinputSourceUrl.1.2=ndi://10.0.0.9/cam2"}, nullptr},
        {{"set", "ndiinputName.1.2="}, "The ndi input name cannot be empty"},
    };
    for (const Case& c : cases)
    {
        std::string command;
        for (const std::string& arg : c.args)
        {
            command += " " + arg;
        }
        SCOPED_TRACE(command);
        const int status = Qvlctl(c.args);
        if (c.refusal == nullptr)
        {
            EXPECT_EQ(status, 0) << m_Err;
        }
        else
        {
            EXPECT_EQ(status, 1);
            EXPECT_NE(m_Err.find(c.refusal), std::string::npos) << m_Err;
        }
    }
    EXPECT_EQ(Dump({"NdiInput", "NdiOutput"}),
              "NdiInput ndiinputName.1.1=Camera 1\n"
              "NdiInput ndiinputRowStatus.1.1=4\n"
              "NdiInput ndiinputSourceUrl.1.1=ndi://10.0.0.9/cam1\n"
              "NdiInput ndiinputName.1.2=\n"
              "NdiInput ndiinputRowStatus.1.2=4\n"
              "NdiInput ndiinputSourceUrl.1.2=ndi://10.0.0.9/cam2\n"
              "NdiOutput ndioutputRowStatus.1.1=4\n"
              "NdiOutput ndioutputStreamName.1.1=Studio\n");
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
