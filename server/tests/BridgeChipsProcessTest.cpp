// quorvaled on the simulated board with its three HDMI bridge chips: the drivers find the
// chips, read their firmware versions and leave the flash alone when the firmware files in
// "/srv/lontium/" carry the versions the chips run; a board without a chip still starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/Eventually.h"
#include "testing/TempFolder.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

namespace fs = std::filesystem;

// Every log line on the console, so the harness collects the drivers' debug lines.
const char* const kConsoleLog =
    "log4cpp.rootCategory=DEBUG, console\n"
    "log4cpp.appender.console=ConsoleAppender\n"
    "log4cpp.appender.console.layout=PatternLayout\n"
    "log4cpp.appender.console.layout.ConversionPattern=%-5p %c: %m%n\n";

// A small firmware image as Intel HEX: one 16-byte record and the end record.
const char* const kFirmwareHex = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";

class BridgeChipsProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestBoardRoot::CopySimulatedBoard(m_Board));
        std::ofstream(m_Board + "/etc/log4cpp/server-log4cpp.init", std::ios::trunc) << kConsoleLog;
    }

    // The board's chips run 1.5 (receiver), 2.1.1 (transmitter) and 1.7 (output chip).
    void AddFirmwareFiles() const
    {
        fs::create_directories(m_Board + "/srv/lontium");
        for (const char* name : {"LT8668SX_HDMI+TypeC_To_2Port_DSI_V1.5_sim.hex",
                                 "LT9611UXC_DSI_V2.1.1_sim.hex", "LT86121EX_V1.7_sim.hex"})
            std::ofstream(m_Board + "/srv/lontium/" + name) << kFirmwareHex;
    }
    void RemoveModel(const std::string& name) const
    {
        const std::string path = m_Board + "/etc/quorvale/simboard.json";
        std::ifstream in(path);
        std::string text, line;
        while (std::getline(in, line))
            if (line.find("\"name\": \"" + name + "\"") == std::string::npos)
                text += line + "\n";
        in.close();
        std::ofstream(path, std::ios::trunc) << text;
    }

    bool Start()
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        options.boardDir = m_Board;
        if (!m_Daemon.Start(options))
        {
            ADD_FAILURE() << m_Daemon.Log();
            return false;
        }
        // Its output reaches the log file in blocks: wait for what the constructor's end sets.
        return EventuallyFromProcess([&] { return m_Daemon.Get("unitServerStatus.0") == "1"; });
    }

    TempFolder m_Base{"qvl-chips"};
    const std::string m_Board = m_Base.Path() + "/board";
    CDaemonHarness m_Daemon;
};

TEST_F(BridgeChipsProcessTest, ChipsFoundAndCurrentFirmwareLeftAlone)
{
    AddFirmwareFiles();
    ASSERT_TRUE(Start());
    // The flash programmers' lines reach the console log in blocks: complete once the daemon
    // has exited.
    ASSERT_EQ(m_Daemon.Stop(), 0);
    const std::string log = m_Daemon.Log();
    EXPECT_NE(log.find("LT8668SX chip ID = 0x1901 is correct"), std::string::npos) << log;
    EXPECT_NE(log.find("LT9611UX Chip ID = 0x170493 is correct"), std::string::npos) << log;
    EXPECT_NE(log.find("LT86121EX chip ID = 0x1901e2 is correct"), std::string::npos) << log;
    EXPECT_NE(log.find("LT8668SX firmware current version=1.5, it is the latest already!"), std::string::npos)
        << log;
    EXPECT_NE(log.find("LT9611UX firmware current version=2.1.1, it is the latest already!"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("lt86121ex firmware current version=1.7, it is the latest already!"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("try to update"), std::string::npos) << log;
    EXPECT_EQ(log.find("incorrect"), std::string::npos) << log;
    // The converted images were scratch files of this run and are gone.
    for (const auto& entry : fs::directory_iterator(m_Daemon.Root() + "/tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("lt", 0), std::string::npos) << entry.path();
}

TEST_F(BridgeChipsProcessTest, BoardWithoutTheOutputChipStillStarts)
{
    RemoveModel("lt86121ex");
    ASSERT_TRUE(Start());
    ASSERT_EQ(m_Daemon.Stop(), 0);
    const std::string log = m_Daemon.Log();
    EXPECT_NE(
        log.find("ERROR qvl.lt86121excontrolhal: VerifyChipId(): LT86121EX chip ID = 0x000000 is incorrect"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("LT8668SX chip ID = 0x1901 is correct"), std::string::npos) << log;
}

}  // namespace
