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
//
// One preview refresh's work on a 1920 x 1080 frame, once the FPGA has written it: the packed
// 4:2:2 frame de-interleaved into planes, scaled to 640 x 360 by the "ffmpeg" scaler and made a
// JPEG by the encode chain. Budget 60 ms on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cmf/PictureScaler.h"
#include "cmf/Plugin.h"
#include "cmf/PluginFactory.h"
#include "cmf_ffmpeg/VideoEncodeChain.h"
#include "csf/CParam.h"
#include "csf/CServerDataEngine.h"
#include "drivers/FpgaMemAdapter.h"
#include "processing/OsdGenerator.h"
#include "processing/PreviewCapturer.h"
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

void BM_PreviewRefresh1080p(benchmark::State& state)
{
    ControllerTestBench bench;
    PreviewCapturer capturer;
    auto info = std::make_shared<Cmf::PictureInfo_t>();
    info->width = 1920;
    info->height = 1080;
    info->pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_I422, false};
    // A packed frame with some detail: a ramp in luma and both chroma components.
    const uint32_t stride = PreviewCapturer::GetStride(1920);
    Cmf::Picture packed(info, Cmf::Pcr(), {Cmf::Picture::Channel_t(size_t{stride} * 1080), {}, {}},
                        {stride, 0, 0});
    for (size_t i = 0; i < packed.GetChannelSize(0); ++i)
    {
        packed.GetChannel(0)[i] = static_cast<unsigned char>(i * 7 + i / stride);
    }
    if (!Cmf::Plugin::Instance().Initialize("ffmpeg"))
    {
        state.SkipWithError("no ffmpeg plug-in");
        return;
    }
    std::unique_ptr<Cmf::PictureScaler> scaler =
        Cmf::PluginFactory<Cmf::PictureScaler>::Instance().Create("ffmpeg");
    Cmf::VideoEncodeChain chain;
    size_t bytes = 0;
    scaler->SubscribePicture(XP::MakeFunctor(&Cmf::VideoEncodeChain::PutPicture, &chain));
    chain.SubscribeAccessUnit([&bytes](const Cmf::VideoAccessUnit& unit) { bytes += unit.GetSize(); });
    if (!chain.Configure({Cmf::VideoEncodeChain::CODEC_JPEG, 0}) ||
        !scaler->Configure(640, 360, {Cmf::PictureInfo_t::PIXEL_FORMAT_I422, false}, 0))
    {
        state.SkipWithError("the scaler or the chain refused its configuration");
        return;
    }
    for (auto _ : state)
    {
        Cmf::Picture planar;
        benchmark::DoNotOptimize(capturer.GetTranslatePicture(Cmf::Picture(packed, true, true), planar));
        benchmark::DoNotOptimize(scaler->PutPicture(planar));
    }
    state.counters["jpeg_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_PreviewRefresh1080p)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
