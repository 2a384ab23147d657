#include "testing/TestBoardRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "testing/TestUpdatePackage.h"
#include "update/UpdateFiles.h"
#include "xp/CRootDir.h"

namespace fs = std::filesystem;

namespace
{

// Where the board's Dante service script finds the stand-in engine.
constexpr const char* DANTE_ENGINE_FILE = "/usr/lib/qvl-sim/dante-engine";
// The on-screen display's font: the repository carries none, so DejaVu Sans (fonts-dejavu-core)
// stands in for the unit's.
constexpr const char* OSD_FONT_SOURCE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* OSD_FONT_FILE = "/rfs/active/fonts/SourceSansPro-Regular.ttf";

}  // namespace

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
    std::error_code error;
    fs::copy(SimulatedBoardDir(), folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    if (error)
    {
        ADD_FAILURE() << "CopySimulatedBoard: " << SimulatedBoardDir() << " to " << folder << ": "
                      << error.message();
        return false;
    }
    // The key set is made by the build (sim/update-keys.sh); a private key never enters the
    // source tree, so the board's copy gets the certificate here.
    const std::string trustStore = folder + UPDATE_TRUST_FILE;
    fs::copy_file(TestUpdatePackage::BuildCaCert(), trustStore, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        ADD_FAILURE() << "CopySimulatedBoard: the test update CA " << TestUpdatePackage::BuildCaCert()
                      << " to " << trustStore << ": " << error.message()
                      << " (built by the qvl_update_keys target)";
        return false;
    }
#ifdef QVL_DANTE_ENGINE
    // The board's Dante service script runs the stand-in engine the build makes.
    const std::string engine = folder + DANTE_ENGINE_FILE;
    fs::copy_file(QVL_DANTE_ENGINE, engine, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        ADD_FAILURE() << "CopySimulatedBoard: the Dante engine " << QVL_DANTE_ENGINE << " to " << engine
                      << ": " << error.message() << " (built by the qvl-dante-engine target)";
        return false;
    }
#endif
    const std::string font = folder + OSD_FONT_FILE;
    fs::create_directories(fs::path(font).parent_path(), error);
    if (!error)
        fs::copy_file(OSD_FONT_SOURCE, font, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        ADD_FAILURE() << "CopySimulatedBoard: the OSD font " << OSD_FONT_SOURCE << " to " << font << ": "
                      << error.message() << " (fonts-dejavu-core, see tools/install-deps)";
        return false;
    }
    return true;
}
