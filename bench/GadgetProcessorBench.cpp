// The gadget worker's own work in sorting a list of 8 devices into HID, camera and audio sources,
// the class queries answered by the simulated USB bus: under 1 ms. (On the unit each audio query
// takes about a second by design; that is not measured here.)
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimUsbBus.h"
#include "testing/TestBoardRoot.h"
#include "usb/GadgetProcessor.h"

namespace
{

void BM_SortEightDevices(benchmark::State& state)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::SimulatedBoard, "qvl-gadgetbench");
    const nlohmann::json models = {{{"name", "usb"}, {"type", "usbbus"}}};
    root.Write(SimBoard::kDescriptionPath, nlohmann::json{{"models", models}}.dump());
    SimBoard board(root.Root());
    if (!board.Start())
    {
        state.SkipWithError("the simulated board does not start");
        return;
    }
    SimUsbBus& bus = *board.ModelAs<SimUsbBus>("usb");
    const char* const fixtures[] = {"keyboard", "keyboard2", "mouse",   "kbdmouse",
                                    "camera",   "webcam",    "headset", "storage"};
    std::vector<UsbDeviceId_t> list;
    for (const char* fixture : fixtures)
    {
        std::string error;
        const std::string busId = "1-1." + std::to_string(list.size() + 1);
        if (!bus.Plug(busId, fixture, error))
        {
            state.SkipWithError(error.c_str());
            return;
        }
        for (const auto& device : bus.Devices())
        {
            if (device.busId == busId)
                list.push_back({device.fixture->VendorId(), device.fixture->ProductId()});
        }
    }
    HW::CHardwareSeam::Install(&board);
    log4cpp::Category& log = log4cpp::Category::getInstance("qvl.usbgdgtproc");
    for (auto _ : state)
        benchmark::DoNotOptimize(GadgetProcessor::SortDevices(list, log));
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_SortEightDevices)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
