// The NMOS node's tables through quorvaled on a simulated board in the host's namespace (only
// loopback is used): the port check of its HTTP API, and remote profiles fetched by the board's
// wget from loopback HTTP servers, processed by the upload row "Profile" and applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "testing/Eventually.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/VariableWatcher.h"

namespace
{

using CSF::CDaemonHarness;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string PROFILE_ROW = CSF::COid::Str2Oid("Profile", false);
const std::string PORT_REFUSAL = "The public port like 21,22,80,139,445,5353 are not supported";

class NmosTablesProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CDaemonHarness::Options options;
        options.daemonPath = QVL_DAEMON_PATH;
        ASSERT_TRUE(m_Daemon.Start(options)) << m_Daemon.Log();
    }

    // The board's wget calls so far, one line each.
    std::vector<std::string> WgetCalls() const
    {
        std::vector<std::string> calls;
        std::ifstream log(m_Daemon.Root() + "/var/log/stub-calls.log");
        for (std::string line; std::getline(log, line);)
        {
            if (line.rfind("/usr/bin/wget", 0) == 0)
            {
                calls.push_back(line);
            }
        }
        return calls;
    }

    // The files the downloads left in the upload folder, ".keep" aside.
    std::vector<std::string> Uploads() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_Daemon.Root() + "/mnt/upload"))
        {
            if (entry.path().filename() != ".keep")
            {
                names.push_back(entry.path().filename());
            }
        }
        return names;
    }

    CDaemonHarness m_Daemon;
};

// The node's API never takes a well-known public port; any other port, and a transaction
// without nmosPort, passes. A text is refused by the variable's type.
TEST_F(NmosTablesProcessTest, TheNodePortRefusesPublicPorts)
{
    for (const char* port : {"80", "21", "22", "139", "445", "5353", "abc"})
    {
        std::string out;
        std::string err;
        EXPECT_EQ(m_Daemon.Qvlctl({"set", std::string("nmosPort.0=") + port}, out, err), 1) << port;
        if (std::string(port) != "abc")
        {
            EXPECT_THAT(err, HasSubstr(PORT_REFUSAL)) << port;
        }
        EXPECT_EQ(m_Daemon.Get("nmosPort.0"), "8181") << port;
    }
    for (const char* port : {"23", "8080"})
    {
        EXPECT_TRUE(m_Daemon.Set({std::string("nmosPort.0=") + port}));
        EXPECT_EQ(m_Daemon.Get("nmosPort.0"), port);
    }
    EXPECT_TRUE(m_Daemon.Set({"nmosManualPort.0=80"})) << "only the node's own port is checked";
}

// Three alternatives, one of which serves the profile: it is downloaded, processed and applied
// under the file's name without extension. None serving: the status says so once, after the
// last failure. Paths refused as a whole run no wget; an empty brace group fetches nothing.
TEST_F(NmosTablesProcessTest, RemoteProfilesAreFetchedProcessedAndApplied)
{
    const TempFolder empty("qvl-nmos-empty");
    const TempFolder served("qvl-nmos-profile");
    std::ofstream(served.Path() + "/office.json") << R"({"values": {"nmosGroupName": {".0": "Office"}}})";
    const LoopbackHttpServer missing1(empty.Path());
    const LoopbackHttpServer profile(served.Path());
    const LoopbackHttpServer missing2(empty.Path());
    const std::string ports = std::to_string(missing1.Port()) + "," + std::to_string(profile.Port()) + "," +
                              std::to_string(missing2.Port());

    VariableWatcher status(m_Daemon, "uploadFileStatus" + PROFILE_ROW);
    ASSERT_TRUE(m_Daemon.Set({"nmosRemoteProfileFtpPath.0=http://127.0.0.1:{" + ports + "}/office.json"}));
    // Started, then taken by the processing.
    EXPECT_EQ(status.Next(2), (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(m_Daemon.Reaches("nmosGroupName.0", "Office")) << m_Daemon.Log();
    EXPECT_TRUE(m_Daemon.Reaches("profileApplyProfileState.0", "2"));
    EXPECT_EQ(m_Daemon.Get("uploadFileName" + PROFILE_ROW), "office.json");
    EXPECT_EQ(m_Daemon.Get("uploadFilePath" + PROFILE_ROW), "/mnt/upload/office.json");
    EXPECT_EQ(WgetCalls().size(), 3u);
    EXPECT_TRUE(EventuallyFromProcess([&] { return Uploads().empty(); })) << "no attempt's file stays";

    // None serves: "3" once, after the third failure.
    ASSERT_TRUE(
        m_Daemon.Set({"nmosRemoteProfileFtpPath.0=http://127.0.0.1:{" + std::to_string(missing1.Port()) +
                      "," + std::to_string(missing2.Port()) + ",1}/gone.json"}));
    EXPECT_EQ(status.Next(2), (std::vector<std::string>{"0", "3"}));
    EXPECT_TRUE(status.Silent(1500));
    EXPECT_EQ(WgetCalls().size(), 6u);

    // Refused as a whole: nothing runs, nothing lands outside the upload folder.
    for (const char* path : {"http://h/$(touch x)", "-O/etc/passwd", "file:///etc/shadow", "{a,,b}"})
    {
        ASSERT_TRUE(m_Daemon.Set({std::string("nmosRemoteProfileFtpPath.0=") + path})) << path;
        EXPECT_EQ(status.Next(2), (std::vector<std::string>{"0", "3"})) << path;
    }
    ASSERT_TRUE(m_Daemon.Set({"nmosRemoteProfileFtpPath.0={}"}));
    EXPECT_EQ(status.Next(1), std::vector<std::string>{"0"});
    EXPECT_TRUE(status.Silent(1000));
    EXPECT_EQ(WgetCalls().size(), 6u);
    EXPECT_TRUE(Uploads().empty());
    EXPECT_FALSE(fs::exists(m_Daemon.Root() + "/x"));
    EXPECT_EQ(m_Daemon.Stop(), 0) << m_Daemon.Log();
}

}  // namespace
