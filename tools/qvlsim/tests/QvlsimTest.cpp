/*
 * Runs the qvlsim program as a child process against a simulated board that lives in the test
 * process. The fixture writes a board description, starts the board on that root and hands the
 * same root to the tool, so both meet at one control socket. The tests compare the exit status and
 * printed replies with what the board's own objects hold.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimI2cDevice.h"
#include "sim/SimRegisterSpace.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "xp/CCommandRunner.h"
#include "xp/CRootDir.h"

namespace
{

// qvlsim as a process test would run it, against a board started in this process.
class QvlsimTest : public ::testing::Test
{
protected:
    // The description has to be written before the board is made, which is given nothing but the
    // root.
    void SetUp() override
    {
        m_tree.Write(SimBoard::kDescriptionPath, R"({"uio": ["/dev/uio4"], "i2c": ["/dev/i2c-0"],
                   "models": [{"name": "chip", "type": "i2c.registers", "bus": "/dev/i2c-0", "address": "0x2B"}]})");
        m_board = std::make_unique<SimBoard>(m_root);
        ASSERT_TRUE(m_board->Start());
        // The tool runs from the build tree, not from inside the board.
        ASSERT_TRUE(XP::CRootDir::Set("/"));
    }
    void TearDown() override { m_board.reset(); }

    // Puts the program's path before the arguments; the time limit ends a run that hangs.
    XP::CCommandRunner::Result Run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), QVLSIM_PATH);
        XP::CCommandRunner::Options options;
        options.captureOutput = true;
        options.timeLimitMs = 60000;
        return XP::CCommandRunner::Run(arguments, options);
    }

    // Members are built in this order: m_root is read from m_tree, so it must stay below it.
    TestBoardRoot m_tree{TestBoardRoot::Tree_e::Empty, "qvl-qvlsim"};
    const std::string m_root = m_tree.Root();
    std::unique_ptr<SimBoard> m_board;
};

TEST_F(QvlsimTest, RequestsReachTheBoard)
{
    auto result = Run({"--root", m_root, "fpga.write", "offset=\"0x40\"", "value=7"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(m_board->Fpga().Peek(0x40), 7u);

    // Three requests over one connection; offset 64 is 0x40, so the last reads back the 7 stored
    // by the previous run.
    result = Run({"--root", m_root, R"({"op":"uio.pulse","device":"/dev/uio4"})",
                  R"({"model":"chip","op":"i2c.write","register":16,"value":66})",
                  R"({"op":"fpga.read","offset":64})"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    std::vector<nlohmann::json> replies;
    while (std::getline(lines, line))
        replies.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["count"], 1);
    EXPECT_EQ(replies[2]["value"], 7);
    EXPECT_EQ(m_board->ModelAs<SimI2cDevice>("chip")->Peek(16), 66);
}

TEST_F(QvlsimTest, ExitStatusTellsWhatWentWrong)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
    };
    // Status 1 needs an answer from the board, 2 is decided before connecting, and 3 comes from a
    // socket path where nothing listens.
    const Case cases[] = {
        {{"--root", "ROOT", "list"}, 0},
        {{"--root", "ROOT", "no.such.op"}, 1},
        {{"--root", "ROOT", "fpga.read", "offset=3"}, 1},
        {{"--root", "ROOT"}, 2},
        {{"list"}, 2},
        {{"--root", "ROOT", "fpga.read", "offset"}, 2},
        {{"--root", "ROOT", "{not json"}, 2},
        {{"--root", "ROOT", "--wait", "soon", "list"}, 2},
        {{"--socket", "/nonexistent/sim.sock", "list"}, 3},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> arguments = c.arguments;
        // The root is known only at run time, so it is filled into a copy, and a failure message
        // shows the case as written above.
        for (auto& argument : arguments)
            argument = argument == "ROOT" ? m_root : argument;
        EXPECT_EQ(Run(arguments).exitStatus, c.status) << ::testing::PrintToString(c.arguments);
    }
}

}  // namespace
