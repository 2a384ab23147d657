// The receiver's export pass, run once a second while the control link is up: one pass over 8
// listed devices, already bound and not imported (so no bind reaches the kernel side), with the
// message built from it. Should stay well under 100 us.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "csf/CDataEngine.h"
#include "csf/CServerDataEngine.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/TestBoardRoot.h"
#include "testing/TestPaths.h"
#include "usb/UsbControlLink.h"
#include "usb/UsbIpServer.h"
#include "xp/CSchedule.h"

// Fills the server's device table directly, so the pass has entries without any device arriving.
// It stays outside the unnamed namespace, where a friend declaration in a header can name it.
class UsbIpServerTestPeer
{
public:
    explicit UsbIpServerTestPeer(UsbIpServer& server) : m_Server(server) {}
    void AddExported(const std::string& busId)
    {
        UsbIpServer::Device_t device;
        device.busId = busId;
        device.selected = true;
        device.bound = true;
        device.score = 1;
        std::lock_guard<std::mutex> lock(m_Server.m_DevicesMutex);
        // A bus id already in the table keeps its old entry, because emplace does not overwrite.
        m_Server.m_Devices.emplace(busId, device);
    }
    // Each call runs a fresh export pass and formats its result, so both costs are in the timing.
    std::string Message() { return UsbControlLink::BuildMessage(m_Server.ExportPass()); }

private:
    UsbIpServer& m_Server;
};

namespace
{

void BM_ExportPassOverEightDevices(benchmark::State& state)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty, "qvl-usbipserver-bench");
    // The description and the GPIO file are written before the board starts on this root.
    root.Write(SimBoard::kDescriptionPath, R"({"models": []})");
    root.Write("/sys/class/gpio/gpio350/value", "0\n");
    SimBoard board(root.Root());
    if (!board.Start())
    {
        state.SkipWithError("the simulated board did not start");
        return;
    }
    // From here on there is no early return: a failed engine open only marks the run as skipped,
    // so the detach and the seam reset below are still reached.
    HW::CHardwareSeam::Install(&board);
    CSF::CDataEngine::AttachThread();
    {
        CSF::CServerDataEngine engine;
        std::string error;
        if (!engine.Open({{QVL_SOURCE_SCHEMA_DIR}, ""}, error))
        {
            state.SkipWithError(error.c_str());
        }
        else
        {
            XP::CSchedule schedule;
            UsbIpServer server(engine, schedule);
            UsbIpServerTestPeer peer(server);
            // The eight ids must differ, or the table would hold fewer devices than the
            // benchmark's name promises.
            for (const char* busId :
                 {"1-1.1", "1-1.2", "1-1.3", "1-1.4", "1-1.1.1", "1-1.1.2", "1-1.2.1", "1-1.2.2"})
                peer.AddExported(busId);
            for (auto _ : state)
                benchmark::DoNotOptimize(peer.Message());
        }
    }
    // The inner scope has ended by now, so the server, the schedule and the engine are destroyed,
    // in that order, while the thread is still attached and the board installed.
    CSF::CDataEngine::DetachThread();
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_ExportPassOverEightDevices)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
