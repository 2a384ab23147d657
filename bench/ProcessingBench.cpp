// One scaler configuration in crop-and-scale mode (the video wall's commit without the data
// model): stop, region, crop window, both streams, reset, the two scalers' sizes and start, the
// mode switches and the frame-buffer switch, through the FPGA window into the simulated board.
// The budget is 20 us per configuration.
#include <benchmark/benchmark.h>

#include "drivers/FpgaMemAdapter.h"
#include "processing/VpssController.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
void BM_VpssConfigureCropScale(benchmark::State& state)
{
    ControllerTestBench bench;
    VpssController vpss(FpgaMemAdapter::Instance());
    VpssController::VpssConfig_t config;
    config.cropX = 1920;
    config.cropY = 1080;
    config.inputWidth = 1920;
    config.inputHeight = 1080;
    config.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
    config.outputWidth = 1920;
    config.outputHeight = 1080;
    config.mode = VpssController::VPSS_MODE_CROP_SCALE;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(vpss.Configure(config));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VpssConfigureCropScale)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
