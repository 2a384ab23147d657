#include "testing/TestBoardRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "testing/ChildProcess.h"
#include "testing/TestPaths.h"
#include "testing/TestUpdatePackage.h"
#include "xp/CRootDir.h"

namespace fs = std::filesystem;

TestBoardRoot::TestBoardRoot(Tree_e tree, const std::string& prefix)
    : m_Folder(prefix, TempFolder::MemoryParent())
{
    if (tree == Tree_e::SimulatedBoard && !CopySimulatedBoard(Root()))
    {
        throw std::runtime_error("TestBoardRoot: cannot copy the simulated board to " + Root());
    }
    if (!XP::CRootDir::Set(Root()))
    {
        throw std::runtime_error("TestBoardRoot: XP refuses the root " + Root());
    }
}

TestBoardRoot::~TestBoardRoot()
{
    // "/" is always a folder.
    static_cast<void>(XP::CRootDir::Set("/"));
}

void TestBoardRoot::Write(const std::string& unitPath, const std::string& text) const
{
    std::error_code ignored;
    fs::create_directories(fs::path(Host(unitPath)).parent_path(), ignored);
    std::ofstream(Host(unitPath), std::ios::binary | std::ios::trunc) << text;
}

std::string TestBoardRoot::Read(const std::string& unitPath) const
{
    std::ifstream in(Host(unitPath), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TestBoardRoot::Exists(const std::string& unitPath) const
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(Host(unitPath), ignored));
}

std::string TestBoardRoot::LinkTarget(const std::string& unitPath) const
{
    std::error_code ignored;
    return fs::read_symlink(Host(unitPath), ignored).string();
}

std::string TestBoardRoot::SimulatedBoardDir()
{
    return QVL_SIM_BOARD_DIR;
}

bool TestBoardRoot::CopySimulatedBoard(const std::string& folder)
{
    // The script ./run.sh lays its board with: a test's board is the one a person tries. The key
    // set is made by the build (sim/update-keys.sh); a private key never enters the source tree,
    // so the board's copy gets the certificate here.
    // Without a preload library a test runs under (umockdev's takes every path below "/dev",
    // "/dev/shm" included): the board is laid on the host's own files.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_PRELOAD", QVL_LAY_BOARD_SCRIPT, folder,
                                  TestUpdatePackage::BuildCaCert()};
#ifdef QVL_DANTE_ENGINE
    // The board's Dante service script runs the stand-in engine the build makes.
    argv.emplace_back(QVL_DANTE_ENGINE);
#endif
    return ChildProcess::RunTool(argv);
}
