/*
 * Prepares a copy of the simulated board for a daemon in side A of a namespace pair and, on
 * request, starts that daemon. Start lets Lay fill in the board folder and the launcher, then adds
 * the program paths and the hook itself; a caller of Lay alone has to set the paths before it
 * starts its harness. A step that fails records a test failure and passes false or null up.
 */
#include "testing/system/NetnsDaemonBoard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "testing/NetnsPair.h"
#include "testing/TestBoardRoot.h"

bool NetnsDaemonBoard::Lay(const NetnsPair& pair, const std::string& boardDir,
                           CSF::CDaemonHarness::Options& options)
{
    if (!TestBoardRoot::CopySimulatedBoard(boardDir))
    {
        ADD_FAILURE() << "cannot copy the simulated board to " << boardDir;
        return false;
    }
    const std::string description = boardDir + "/etc/quorvale/simboard.json";
    std::ifstream in(description, std::ios::binary);
    // With exceptions off, a missing or malformed file gives a discarded value, which the check
    // below reports as a test failure instead of a throw.
    const nlohmann::json json =
        nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (json.is_discarded() || !json.contains("network") || json["network"].empty())
    {
        ADD_FAILURE() << description << " lists no network adapter";
        return false;
    }
    nlohmann::json laid = json;
    laid["network"] = nlohmann::json::array({json["network"][0]});
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // daemon reads it.
    std::ofstream(description) << laid.dump(2);
    options.boardDir = boardDir;
    options.launcher = CSF::CDaemonHarness::InNamespace(pair.NameA());
    return true;
}

std::unique_ptr<CSF::CDaemonHarness> NetnsDaemonBoard::Start(const NetnsPair& pair, const std::string& boardDir,
                                                             const std::string& daemonPath,
                                                             const std::string& qvlctlPath,
                                                             std::function<void(const std::string& root)> prepareBoard)
{
    CSF::CDaemonHarness::Options options;
    if (!Lay(pair, boardDir, options))
    {
        return nullptr;
    }
    options.daemonPath = daemonPath;
    options.qvlctlPath = qvlctlPath;
    if (prepareBoard)
    {
        options.prepareBoard = std::move(prepareBoard);
    }
    auto daemon = std::make_unique<CSF::CDaemonHarness>();
    if (!daemon->Start(options))
    {
        ADD_FAILURE() << "the daemon did not start in " << pair.NameA() << ":\n" << daemon->Log();
        return nullptr;
    }
    return daemon;
}
