// The PTP controller's status job, run every 200 ms on its own thread: the stack's state and
// offset, four status writes and the precise-lock hysteresis, with a stand-in stack that
// reports a locked slave whose offset moves each run. Should stay well under 50 us.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "hw/HardwareSeam.h"
#include "server/CommonInterface.h"
#include "sim/SimBoard.h"
#include "testing/TestPaths.h"
#include "testing/system/SimBoardRoot.h"
#include "transport/PtpController.h"
#include "transport/tests/FakePtpStack.h"
#include "xp/CSchedule.h"

namespace
{

void BM_PtpUpdateStatus(benchmark::State& state)
{
    SimBoardRoot root("qvl-ptp-bench");
    const std::string link = root.Host(CommonInterface::BOOT_DIR + CommonInterface::SOFT_LINK_NAME);
    std::filesystem::remove(link);
    std::filesystem::create_symlink("lite_receive.bit", link);
    SimBoard board(root.Root());
    if (!board.Start())
    {
        state.SkipWithError("the simulated board did not start");
        return;
    }
    HW::CHardwareSeam::Install(&board);
    {
        CSF::CServerOpts options =
            CSF::CServerOpts::FromArgs({"--root", root.Root(), "--schema-dir", QVL_SOURCE_SCHEMA_DIR});
        CSF::CCsfServer server(options);
        if (!server.IsReady())
        {
            state.SkipWithError(server.Error().c_str());
        }
        else
        {
            static_cast<void>(server.GetDataEngine().UpdateVar("unitMode", ".0", "1"));
            auto stack = std::make_shared<FakePtpStack>();
            stack->SetState(IMacnicaInterface::PTP_STATE_SLAVE);
            XP::CSchedule schedule;
            PtpController controller(server, schedule, stack);
            IMacnicaInterface::MacnicPtpMasterInfo_t master{};
            master.domainNumber = 127;
            master.clockIdentity = 0x0011223344556677ULL;
            stack->Announce(master, IMacnicaInterface::MACNICA_PTP_MASTER_NEW);
            int ns = 0;
            for (auto _ : state)
            {
                stack->SetOffset(0, (++ns % 2) != 0 ? 120 : -80);
                controller.UpdateStatus();
            }
        }
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_PtpUpdateStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
