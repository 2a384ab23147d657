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

bool TestBoardRoot::InstallPassThroughTools(const std::string& root)
{
    // An empty root (a board folder that could not be made) would put the stand-in over the
    // host's own tar, which then calls a stub that is not there.
    std::error_code ignored;
    if (root.empty() || fs::weakly_canonical(root, ignored) == fs::path("/"))
    {
        ADD_FAILURE() << "InstallPassThroughTools: \"" << root << "\" is no board root";
        return false;
    }
    const std::pair<const char*, const char*> tools[] = {{"/bin/tar", "tar"}};
    for (const auto& [unitPath, name] : tools)
    {
        std::string hostProgram;
        for (const char* folder : {"/usr/bin/", "/bin/"})
        {
            if (hostProgram.empty() && ::access((std::string(folder) + name).c_str(), X_OK) == 0)
            {
                hostProgram = std::string(folder) + name;
            }
        }
        if (hostProgram.empty())
        {
            ADD_FAILURE() << "InstallPassThroughTools: the host has no " << name;
            return false;
        }
        // An absolute argument after an option that names a file or folder is a unit path.
        const std::string script =
            std::string("#!/bin/sh\n") + "\"$QVL_ROOT/usr/lib/qvl-sim/stub\" " + unitPath +
            " \"$@\" || exit $?\n" +
            "reroot=\n"
            "for arg; do\n"
            "    shift\n"
            "    if [ -n \"$reroot\" ] && [ \"${arg#/}\" != \"$arg\" ]; then arg=\"$QVL_ROOT$arg\"; fi\n"
            "    case \"$arg\" in -C|-f|-[a-z]*f) reroot=1 ;; *) reroot= ;; esac\n"
            "    set -- \"$@\" \"$arg\"\n"
            "done\n"
            "exec " +
            hostProgram + " \"$@\"\n";
        const std::string hostPath = root + unitPath;
        std::error_code error;
        fs::remove(hostPath, error);
        std::ofstream(hostPath, std::ios::binary | std::ios::trunc) << script;
        fs::permissions(hostPath, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                        error);
        if (error || !fs::exists(hostPath))
        {
            ADD_FAILURE() << "InstallPassThroughTools: cannot write " << hostPath;
            return false;
        }
    }
    return true;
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
    std::vector<std::string> argv{QVL_LAY_BOARD_SCRIPT, folder, TestUpdatePackage::BuildCaCert()};
#ifdef QVL_DANTE_ENGINE
    // The board's Dante service script runs the stand-in engine the build makes.
    argv.emplace_back(QVL_DANTE_ENGINE);
#endif
    return ChildProcess::RunTool(argv);
}
