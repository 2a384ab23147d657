#pragma once
// A daemon in side A of a namespace pair (testing/NetnsPair.h): lays a copy of the simulated
// board whose only network adapter is eth0, the side's veth end, and fills the harness options
// that start quorvaled on it inside that side. Traffic the unit sends then reaches side B only.
//
//   NetnsPair pair;
//   CSF::CDaemonHarness::Options options;
//   ASSERT_TRUE(NetnsDaemonBoard::Lay(pair, folder.Path() + "/board", options));
//   options.daemonPath = QVL_DAEMON_PATH;
//   ASSERT_TRUE(daemon.Start(options)) << daemon.Log();

#include <functional>
#include <memory>
#include <string>

#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

class NetnsPair;

class NetnsDaemonBoard
{
public:
    // False, with a test failure saying why, when the board could not be laid.
    [[nodiscard]] static bool Lay(const NetnsPair& pair, const std::string& boardDir,
                                  CSF::CDaemonHarness::Options& options);
    // Lays the board and starts the daemon and qvlctl of those paths on it in side A; null, with
    // a test failure carrying the daemon's output, when either step failed. prepareBoard, when
    // given, writes the test's own files under the board's root before the first start.
    [[nodiscard]] static std::unique_ptr<CSF::CDaemonHarness> Start(
        const NetnsPair& pair, const std::string& boardDir, const std::string& daemonPath,
        const std::string& qvlctlPath, std::function<void(const std::string& root)> prepareBoard = {});
};
