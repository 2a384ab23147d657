// One scaler configuration in crop-and-scale mode (the video wall's commit without the data
// model): stop, region, crop window, both streams, reset, the two scalers' sizes and start, the
// mode switches and the frame-buffer switch, through the FPGA window into the simulated board.
// The budget is 20 us per configuration.
//
// The video path controller's commit (output timing, clock, source selection, scaler) on a
// receiver that switches seamlessly, so the generator keeps running and its 200 ms reset pulse
// stays out: budget 50 us. Most of it is the HDMI 5 V switch, a GPIO value file written through
// the board root. The HDR router's periodic refresh of an HDMI source that reports no change:
// budget 10 us.
//
// One redraw of the on-screen display, two lines on a 1920 x 1080 output: render, save the
// bitmap, read it back, copy it into the overlay buffer. Budget 20 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "drivers/FpgaMemAdapter.h"
#include "processing/OsdGenerator.h"
#include "processing/VpssController.h"
#include "processing/tests/ProcessingTestPeers.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLt8668sx.h"
#include "testing/system/BenchDrivers.h"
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

void BM_ProcessingCommitConfig(benchmark::State& state)
{
    ControllerTestBench bench;
    BoardDrivers& drivers = BenchDrivers();
    bench.Set("inputselectionSeamlessSwitchingState", ".0", "1");
    bench.StartClock();
    ProcessingController controller(CSF::COid(".1"), bench.Server(), bench.Schedule(), drivers.Mipi(),
                                    drivers.IpmxFpga(), drivers.Lt86121ex());
    // The first commit changes the output format and so pulses the reset.
    if (!bench.Settle())
    {
        state.SkipWithError("the first commit did not settle");
        return;
    }
    for (auto _ : state)
    {
        ProcessingControllerTestPeer::Commit(controller);
        // The selection posts its OSD and video-output jobs; run them outside the figure.
        state.PauseTiming();
        static_cast<void>(bench.Settle());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessingCommitConfig)->Unit(benchmark::kMicrosecond);

void BM_HdrRefreshWithoutChange(benchmark::State& state)
{
    ControllerTestBench bench;
    BoardDrivers& drivers = BenchDrivers();
    bench.Board().ModelAs<SimLt8668sx>("lt8668sx")->SetHdrInfoFrame({});
    bench.Set("hdmiinputConnectionStatus", ".1", "1");
    bench.StartClock();
    HdrController hdr(bench.Server(), bench.Schedule(), drivers.Lt8668sx(), drivers.Lt86121ex(),
                      drivers.IpmxFpga());
    bench.Set("inputselectionPrimary", ".0", "1");
    // The forced first refresh and the chip's change report are taken before the figure.
    if (!bench.Settle() || !bench.Advance(4000))
    {
        state.SkipWithError("the first refreshes did not settle");
        return;
    }
    for (auto _ : state)
    {
        HdrControllerTestPeer::Refresh(hdr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HdrRefreshWithoutChange)->Unit(benchmark::kMicrosecond);

void BM_OsdDisplayTwoLines(benchmark::State& state)
{
    ControllerTestBench bench;
    BoardDrivers& drivers = BenchDrivers();
    bench.Set(
        "outputVideoFormat", ".0",
        std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920X1080, VIDEO_FRAME_RATE_60)));
    bench.Set("nmosName", ".0", "Conference Room 4");
    bench.Set("nmosLastConnectId", ".0", ".1.1");
    static_cast<void>(bench.Engine().CreateList("NmosDeviceStream", CSF::COid(".0"), nullptr));
    CSF::CParam peer;
    peer.Set("nmosdevicestreamUnicastIp", CSF::CParam("192.168.20.31"));
    peer.Set("nmosdevicestreamName", CSF::CParam("Lectern Camera"));
    static_cast<void>(bench.Engine().InsertRow("NmosDeviceStream", CSF::COid(".0"), CSF::COid(".1.1"), peer));
    bench.StartClock();
    OsdGenerator osd(bench.Engine(), drivers.Lt8668sx());
    osd.EnableOsd(true);
    if (!osd.HasFont() || FpgaMemAdapter::Instance().Read(0x9A150) != 1)
    {
        state.SkipWithError("the OSD did not show");
        return;
    }
    for (auto _ : state)
    {
        osd.DisplayOsd(true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OsdDisplayTwoLines)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
