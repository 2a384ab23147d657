// One keyboard report through the HID relay: from the simulated source interface, through the
// relay thread, to the gadget node the host computer reads. The median should stay well under
// 1 ms (run with --benchmark_repetitions=10 for the median).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "sim/models/SimUsbBus.h"
#include "testing/TestBoardRoot.h"
#include "usb/HidFunction.h"

namespace
{

void BM_HidReportToGadgetNode(benchmark::State& state)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::SimulatedBoard, "qvl-hidbench");
    // The outermost braces make a JSON array, here with a single object in it.
    const nlohmann::json models = {{{"name", "usb"}, {"type", "usbbus"}}};
    root.Write(SimBoard::kDescriptionPath, nlohmann::json{{"models", models}}.dump());
    SimBoard board(root.Root());
    std::string error;
    if (!board.Start() || !board.ModelAs<SimUsbBus>("usb")->Plug("1-1.2", "keyboard", error) ||
        ::mkfifo(root.Host("/dev/hidg0").c_str(), 0660) != 0)
    {
        state.SkipWithError("the simulated board does not start");
        return;
    }
    HW::CHardwareSeam::Install(&board);
    // Opening a FIFO for reading with O_NONBLOCK returns at once though no writer exists yet. The
    // read end is there before the relay starts.
    const int node = ::open(root.Host("/dev/hidg0").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    {
        // The inner block destroys the relay before the node is closed and the board is taken out
        // of the seam.
        HidFunction relay("/dev/hidg0", "/dev/hidraw0");
        SimUsbBus& bus = *board.ModelAs<SimUsbBus>("usb");
        const std::vector<uint8_t> report = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
        uint8_t received[8];
        // After this error the timed loop runs no pass, and control still reaches the clean-up
        // below.
        if (node < 0 || !relay.Enable())
            state.SkipWithError("the relay does not start");
        for (auto _ : state)
        {
            bus.FeedHidReport("1-1.2", 0, report);
            size_t got = 0;
            // A FIFO is a byte stream, so a report may arrive in pieces, say 3 bytes and then 5;
            // the pass ends once all 8 are in.
            while (got < sizeof(received))
            {
                pollfd ready = {node, POLLIN, 0};
                if (::poll(&ready, 1, 5000) <= 0)
                {
                    state.SkipWithError("no report reached the gadget node");
                    break;
                }
                const ssize_t n = ::read(node, received + got, sizeof(received) - got);
                // A failed read returns -1, which must not be cast into the unsigned sum; it adds
                // nothing.
                got += n > 0 ? static_cast<size_t>(n) : 0;
            }
        }
        relay.Disable();
    }
    if (node >= 0)
        ::close(node);
    // The board is a local object, so the global seam must drop its pointer before the function
    // returns.
    HW::CHardwareSeam::Install(nullptr);
}
// Wall-clock time is the measure because the relay works on its own thread while this one sleeps
// in poll; this thread's CPU time would miss most of the delay.
BENCHMARK(BM_HidReportToGadgetNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
