// The decode controller's 200 ms status job: the active H.264/H.265 decoder's status and the
// fourteen status writes, on the simulated board and the data-model engine.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/DecoderController.h"
#include "codec/tests/DecoderTestPeers.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

// A receiver decoding an IP stream of group 2, its commit applied. Nothing runs the schedule:
// the benchmark runs the job itself.
struct Unit
{
    Unit()
    {
        bench.Set("inputselectionActiveSrc", ".0", "3");
        bench.Set("inputselectionIpGroup", ".0", "2");
        bench.Set("videodecodeState", ".1", "1");
        controller =
            std::make_unique<DecoderController>(CSF::COid(".1"), bench.Server(), bench.Schedule(), hal);
        DecoderControllerTestPeer::ApplyUpdates(*controller);
    }

    ControllerTestBench bench{ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""}};
    IpmxFpgaHal hal{FpgaMemAdapter::Instance()};
    std::unique_ptr<DecoderController> controller;
};

void BM_DecoderControllerUpdateStatus(benchmark::State& state)
{
    Unit unit;
    for (auto _ : state)
    {
        DecoderControllerTestPeer::UpdateStatus(*unit.controller);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecoderControllerUpdateStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
