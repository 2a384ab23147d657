// The output side: building one AVI InfoFrame, one derivation of the output format (reads,
// seven writes and the settings handed on) and one run of the HDMI output's 2000 ms status job
// (the output chip's hot plug, the MIPI port status and eight writes), on the simulated board's
// chips and the data-model engine.
#include <benchmark/benchmark.h>

#include <memory>

#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/HdmiOutput.h"
#include "video/OutputController.h"
#include "video/tests/HdmiOutputTestPeer.h"

class OutputBenchPeer
{
public:
    static void UpdateVars(OutputController& c) { c.UpdateVars(); }
    static HdmiOutput& Hdmi(OutputController& c) { return *c.m_HdmiOutputs.front(); }
};

namespace
{

// A receiver showing an IP stream. Nothing runs the schedule: the benchmark runs the job itself.
struct Unit
{
    Unit() : bench(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.Set("inputselectionActiveSrc", ".0", "3");
        bench.Set("videowallVideoOutputFormat", ".1", "41");
        output = std::make_unique<OutputController>(bench.Server(), bench.Schedule(), drivers.IpFpga(),
                                                    drivers.Mipi(), drivers.Lt9611uxc(), drivers.Lt86121ex(),
                                                    drivers.DanteAudio());
    }

    ControllerTestBench bench;
    std::unique_ptr<OutputController> output;
};

void BM_BuildAviPacket(benchmark::State& state)
{
    HdmiOutput::AviPayLoad_t payload;
    payload.chromaFormat = VIDEO_CHROMA_FORMAT_422;
    payload.colorimetry = COLORIMETRY_DCI_P3_THEATRE;
    payload.activeFormatAspect = 8;
    payload.vic = 16;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(HdmiOutput::BuildAviPacket(payload));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAviPacket)->Unit(benchmark::kNanosecond);

void BM_OutputControllerUpdateVars(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
    {
        OutputBenchPeer::UpdateVars(*unit.output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputControllerUpdateVars)->Unit(benchmark::kMicrosecond);

void BM_HdmiOutputUpdateStatus(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
    {
        HdmiOutputTestPeer::UpdateStatus(OutputBenchPeer::Hdmi(*unit.output));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HdmiOutputUpdateStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
