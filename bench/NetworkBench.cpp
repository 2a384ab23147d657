// One pass of the port status monitor, run every 2 s on the main schedule: three adapters, each
// a PHY status read over MDIO, two select-then-read pairs in the FPGA block and five status
// writes. On the simulated board the PHY answers at once (no busy polls), so the figure is the
// pass's own cost. Should stay under 500 us.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "csf/CDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CNetworkSettings.h"
#include "csfserver/CServerOpts.h"
#include "drivers/FpgaMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "network/NetworkConnectStatus.h"
#include "network/PhyAdapter.h"
#include "sim/SimBoard.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"
#include "xp/CSchedule.h"

namespace
{

void BM_PortStatusPassOverThreeAdapters(benchmark::State& state)
{
    SimBoardRoot root("qvl-network-bench");
    const std::string description = root.Host(SimBoard::kDescriptionPath);
    std::ifstream in(description);
    nlohmann::json board = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (auto& model : board["models"])
        if (model.value("type", "") == "yt8521s")
            model["busyPolls"] = 0;
    root.Write(SimBoard::kDescriptionPath, board.dump(2));
    SimBoard sim(root.Root());
    if (!sim.Start())
    {
        state.SkipWithError("the simulated board did not start");
        return;
    }
    HW::CHardwareSeam::Install(&sim);
    {
        CSF::CServerOpts options =
            CSF::CServerOpts::FromArgs({"--root", root.Root(), "--schema-dir", QVL_SOURCE_SCHEMA_DIR});
        CSF::CCsfServer server(options);
        CSF::CDataEngine::AttachThread();
        if (!server.IsReady())
        {
            state.SkipWithError(server.Error().c_str());
        }
        else
        {
            XP::CSchedule schedule;  // never run: the pass is called here
            CSF::CNetworkSettings settings(server, schedule, "10.0.0.61", {}, {});
            PhyAdapter phy(server.GetDataEngine(), schedule);
            NetworkConnectStatus status(settings, server.GetDataEngine(), schedule,
                                        FpgaMemAdapter::Instance(), phy);
            for (auto _ : state)
                status.NetworkConnectStatusMonitor();
        }
        CSF::CDataEngine::DetachThread();
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_PortStatusPassOverThreeAdapters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
