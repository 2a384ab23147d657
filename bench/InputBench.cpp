// The status jobs of the input side: one run of the input selection's 200 ms job and of the
// HDMI input's 500 ms job (the chip is read on every tenth run, so the figure is the average of
// nine copies and one read), on the simulated board's chips and the data-model engine.
#include <benchmark/benchmark.h>

#include <memory>

#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/HdmiInputSource.h"
#include "video/InputController.h"

class InputBenchPeer
{
public:
    static void UpdateStatus(InputController& c) { c.UpdateStatus(); }
    static void UpdateStatus(HdmiInputSource& s) { s.UpdateStatus(); }
    static HdmiInputSource& Hdmi(InputController& c) { return *c.m_HdmiInput; }
};

namespace
{

// A transmitter with the HDMI input active. Nothing runs the schedule: the benchmark runs the
// job itself.
struct Unit
{
    Unit() : bench(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.Set("inputselectionPrimary", ".0", "1");
        bench.Set("inputselectionAudioSource", ".0", "1");
        input = std::make_unique<InputController>(
            bench.Server(), bench.Schedule(), drivers.IpFpga(), drivers.St20227Fpga(), drivers.Lt8668sx(),
            drivers.Mipi(), drivers.DigitalAudio(), drivers.DanteAudio(), drivers.VideoInputFpga());
    }

    ControllerTestBench bench;
    std::unique_ptr<InputController> input;
};

void BM_InputControllerUpdateStatus(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
    {
        InputBenchPeer::UpdateStatus(*unit.input);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputControllerUpdateStatus)->Unit(benchmark::kMicrosecond);

void BM_HdmiInputSourceUpdateStatus(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
    {
        InputBenchPeer::UpdateStatus(InputBenchPeer::Hdmi(*unit.input));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HdmiInputSourceUpdateStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
