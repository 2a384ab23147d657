// The Dante service control against a stand-in init script that records its calls and exits as
// a test says, and the rewrite of the service's configuration file.
#include "audio/DanteDep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "csf/CParam.h"
#include "testing/LogCapture.h"
#include "testing/TestBoardRoot.h"

namespace
{

// Every test gets its own empty board root holding only the script, so calls and statuses do not
// leak between tests. m_Dep is declared last: it is built after the root and the log capture and
// destroyed before them.
class DanteDepTest : public testing::Test
{
protected:
    DanteDepTest()
    {
        // The script records its word and exits with the number in its status file (0 without).
        m_Board.Write(DanteDep::SCRIPT, "#!/bin/sh\necho \"$1\" >>" + m_Board.Host("/calls") +
                                            "\nstatus=$(cat " + m_Board.Host("/status") +
                                            " 2>/dev/null)\nexit ${status:-0}\n");
        EXPECT_EQ(chmod(m_Board.Host(DanteDep::SCRIPT).c_str(), 0755), 0);
    }

    // The script reads the status file at each run, so a test can change the outcome between two
    // commands.
    void ExitWith(int status) { m_Board.Write("/status", std::to_string(status) + "\n"); }
    // One word per line in the order of the runs. The file is only appended to, so each
    // expectation covers the whole test so far.
    std::string Calls() const { return m_Board.Read("/calls"); }

    // Parsed rather than raw, so comparisons look at the values and not at the layout the rewrite
    // chose.
    CSF::CParam Config() const
    {
        CSF::CParam config;
        EXPECT_TRUE(config.FromJson(m_Board.Read(DanteDep::CONFIG_FILE)));
        return config;
    }

    TestBoardRoot m_Board{TestBoardRoot::Tree_e::Empty, "qvl-dante-dep"};
    LogCapture m_Log{"qvl.DanteDep"};
    DanteDep m_Dep;
};

TEST_F(DanteDepTest, StartAndStopRunTheScriptOnlyWhenTheyChangeSomething)
{
    // A new DanteDep counts as stopped, so this logs but does not run the script.
    m_Dep.Stop();
    EXPECT_EQ(Calls(), "");
    EXPECT_TRUE(m_Log.Contains("Stop:93 DEP has stoped"));

    m_Dep.Start();
    // The first start set the flag, so the second adds no line.
    m_Dep.Start();
    EXPECT_EQ(Calls(), "start\n");
    EXPECT_TRUE(m_Log.Contains("Start:74 DEP has started"));

    // A restart of a started service runs both commands, stop first, which adds two lines.
    m_Dep.Restart();
    EXPECT_EQ(Calls(), "start\nstop\nstart\n");
}

TEST_F(DanteDepTest, AFailedCommandKeepsTheStateItFound)
{
    ExitWith(2);
    m_Dep.Start();
    EXPECT_TRUE(m_Log.Contains("Start()82: Failed to run command:/etc/init.d/dante start"));
    ExitWith(0);
    m_Dep.Start();  // the failed start left the flag clear: it runs again
    ExitWith(2);
    m_Dep.Stop();
    EXPECT_TRUE(m_Log.Contains("Stop()101: Failed to run command:/etc/init.d/dante stop"));
    // The failed stop left the flag set: a restart's start only logs.
    m_Dep.Restart();
    // Start with exit 2, start with exit 0, stop with exit 2, then the restart's own stop, failing
    // again: four lines and no third start.
    EXPECT_EQ(Calls(), "start\nstart\nstop\nstop\n");
}

TEST_F(DanteDepTest, OnlyACheckExitingWithOneMeansStopped)
{
    const struct
    {
        int status;
        bool running;
    } cases[] = {{1, false}, {0, true}, {3, true}};
    for (const auto& c : cases)
    {
        ExitWith(c.status);
        EXPECT_EQ(m_Dep.IsRunning(), c.running) << c.status;
    }
    // A script that cannot run at all leaves the service taken as running.
    ASSERT_EQ(std::remove(m_Board.Host(DanteDep::SCRIPT).c_str()), 0);
    EXPECT_TRUE(m_Dep.IsRunning());
}

TEST_F(DanteDepTest, TheConfigurationFileChangesOnlyInItsTwoValues)
{
    m_Board.Write(
        DanteDep::CONFIG_FILE,
        R"({"product": {"devicePrefix": "DEP", "model": "x"}, "network": {"interfaces": ["eth0", "eth2"],)"
        R"( "speed": 1000}, "audio": {"rx": 8}})");
    ASSERT_TRUE(m_Dep.UpdateConfigFile({"ABC", "eth1"}));
    CSF::CParam expected;
    ASSERT_TRUE(expected.FromJson(
        R"({"product": {"devicePrefix": "ABC", "model": "x"}, "network": {"interfaces": ["eth1", "eth2"],)"
        R"( "speed": 1000}, "audio": {"rx": 8}})"));
    // Only the first interface is replaced: eth0 becomes eth1, while eth2 and the unrelated keys
    // stay.
    EXPECT_EQ(Config(), expected);
}

TEST_F(DanteDepTest, AFileWithoutTheValuesIsStillWrittenUnchanged)
{
    // In turn: the prefix missing and the list empty, both values of the wrong type, and no
    // sections at all.
    const char* const files[] = {
        R"({"product": {"model": "x"}, "network": {"interfaces": []}})",
        R"({"product": "DEP", "network": {"interfaces": "eth0"}})",
        R"({})",
    };
    for (const char* file : files)
    {
        m_Board.Write(DanteDep::CONFIG_FILE, file);
        EXPECT_TRUE(m_Dep.UpdateConfigFile({"ABC", "eth1"})) << file;
        CSF::CParam expected;
        ASSERT_TRUE(expected.FromJson(file));
        EXPECT_EQ(Config(), expected) << file;
    }
}

TEST_F(DanteDepTest, AMissingOrBrokenFileIsNeitherWrittenNorCreated)
{
    EXPECT_FALSE(m_Dep.UpdateConfigFile({"ABC", "eth1"}));
    EXPECT_FALSE(m_Board.Exists(DanteDep::CONFIG_FILE));
    EXPECT_TRUE(m_Log.Contains("UpdateConfigFile()38: Failed to DeserializeFile"));

    // The first text is cut off; the second is valid JSON, but an array instead of an object.
    for (const char* broken : {"{\"product\": ", "[\"eth0\"]"})
    {
        m_Board.Write(DanteDep::CONFIG_FILE, broken);
        EXPECT_FALSE(m_Dep.UpdateConfigFile({"ABC", "eth1"})) << broken;
        EXPECT_EQ(m_Board.Read(DanteDep::CONFIG_FILE), broken);
    }
}

}  // namespace
