// A fresh unit as ./run.sh lays and starts it (the board laid by the same script, the shipped log
// configuration), as receiver and as transmitter (whose input has no picture: its encoder waits),
// in a network namespace of its own: for 20 s it logs no ERROR and no WARN line and only the few
// INFO lines of a start, and it goes quiet once started.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/ShippedBoardNetwork.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

using CSF::CDaemonHarness;

namespace
{

constexpr const char* LOG_FILE = "/var/log/quorvaled.log";
// The simulated board's first line of each start: a transmitter's run begins after it.
constexpr const char* START_MARK = "qvl.sim.SimBoard: Start(): simulated board at";
// A start's INFO lines (the board, the database, the listeners, the bridge chips' firmware):
// a few dozen at most.
constexpr size_t MAX_START_INFO_LINES = 40;
// Once started an idle unit writes at most a few lines a minute.
constexpr size_t MAX_IDLE_LINES = 3;

struct Mode_t
{
    const char* name;
    bool transmitter;
};

void PrintTo(const Mode_t& mode, std::ostream* out)
{
    *out << mode.name;
}

// The log lines of the daemon's last start, from the board's log file.
std::vector<std::string> LinesOfLastStart(const std::string& root)
{
    std::ifstream in(root + LOG_FILE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        if (line.find(START_MARK) != std::string::npos)
            lines.clear();
        lines.push_back(line);
    }
    return lines;
}

bool HasLevel(const std::string& line, const char* level)
{
    return line.find(std::string(" ") + level + " ") != std::string::npos;
}

class CleanStartProcessTest : public ::testing::TestWithParam<Mode_t>
{
};

TEST_P(CleanStartProcessTest, TwentySecondsOfAFreshUnitLogNoErrorNoWarningAndFewInfoLines)
{
    CDaemonHarness daemon;
    CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.shippedLogging = true;
    options.launcher = CDaemonHarness::InNewNamespace(SHIPPED_BOARD_NETWORK);
    ASSERT_TRUE(daemon.Start(options)) << daemon.Log();
    if (GetParam().transmitter)
    {
        ASSERT_TRUE(daemon.BecomeTransmitter()) << daemon.Log();
    }
    EXPECT_EQ(daemon.Get("unitMode.0"), GetParam().transmitter ? "2" : "1");

    // The observation window the unit is judged over: it runs, nothing is waited for.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const size_t started = LinesOfLastStart(daemon.Root()).size();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::vector<std::string> lines = LinesOfLastStart(daemon.Root());

    std::ostringstream all;
    std::vector<std::string> faults;
    size_t info = 0;
    for (const std::string& line : lines)
    {
        all << line << "\n";
        if (HasLevel(line, "ERROR") || HasLevel(line, "WARN"))
            faults.push_back(line);
        info += HasLevel(line, "INFO") ? 1 : 0;
    }
    std::ostringstream listed;
    for (const std::string& fault : faults)
        listed << fault << "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " ERROR/WARN lines:\n" << listed.str();
    EXPECT_LE(info, MAX_START_INFO_LINES) << all.str();
    EXPECT_LE(lines.size() - started, MAX_IDLE_LINES) << "lines in the last 10 s:\n" << all.str();
    // The shipped configuration keeps DEBUG out.
    EXPECT_EQ(all.str().find(" DEBUG "), std::string::npos) << all.str();
    if (GetParam().transmitter)
    {
        // No picture comes: the H.264/H.265 encoder waits and says so (2: not encoding).
        EXPECT_EQ(daemon.Get("videoencodeStatus.2"), "2");
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

INSTANTIATE_TEST_SUITE_P(UnitModes, CleanStartProcessTest,
                         ::testing::Values(Mode_t{"Receiver", false}, Mode_t{"Transmitter", true}),
                         [](const ::testing::TestParamInfo<Mode_t>& info) { return info.param.name; });

}  // namespace
