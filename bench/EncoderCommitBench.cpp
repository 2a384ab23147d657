// One commit of the H.264/H.265 encoder after a transaction of ten "VcuEncode" writes: the
// tear-down of the pipeline plus the correction, the register writes, the memory-bandwidth script
// and the set-up of a new pipeline (1280x720p60 H.264, FPGA output on), on the simulated board.
// The codec unit's stand-in creates its codec context on the encode thread after the commit
// returned, and on this board (no DMA heap for the stand-in) not at all, so the codec start is
// not in the figure. Target: under 50 ms. The capture input's Stop wakes its thread out of its
// idle waits, so no idle period shows in the figure; the memory-bandwidth script's start is most
// of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "codec/AvcHevcEncoder.h"
#include "codec/tests/EncoderTestPeers.h"
#include "csf/COp.h"
#include "csf/CServerDataEngine.h"
#include "testing/system/ControllerTestBench.h"

namespace
{

void BM_AvcHevcEncoderCommitAfterTenWrites(benchmark::State& state)
{
    ControllerTestBench bench(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
    AvcHevcEncoder encoder(bench.Server(), bench.Schedule(), ".2");
    encoder.SetState(true);
    encoder.SetCodec(VIDEO_CODEC_H264);
    encoder.SetColorMode(VIDEO_COLOR_MODE_MANUAL);
    encoder.SetChromaFormat(VIDEO_CHROMA_FORMAT_422);
    encoder.SetColorDepth(VIDEO_COLOR_DEPTH_8);
    encoder.SetBitrateMode(VIDEO_BITRATE_MODE_AUTO);
    encoder.SetProfileMode(VIDEO_PROFILE_MODE_AUTO);
    encoder.SetFormatMode(MODE_AUTO);
    encoder.SetInputFormat(
        IpmxCommon::GetTranslateVideoFormat({1280, 720, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE}));
    encoder.CommitConfig();

    const char* const names[] = {"vcuencodeLogFreq",  "vcuencodeSliceQP",        "vcuencodeMinQPI",
                                 "vcuencodeMaxQPI",   "vcuencodeInitialDelayMs", "vcuencodeCPBSizeMs",
                                 "vcuencodeGopSize",  "vcuencodeFreqIDR",        "vcuencodeFreqRp",
                                 "vcuencodeNumSlices"};
    int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::vector<CSF::COp> ops;
        for (const char* name : names)
        {
            ops.emplace_back(name, CSF::COid(".1"), CSF::CParam(std::to_string(30 + round % 2)));
        }
        ++round;
        if (!bench.Engine().ExecuteClientTxn("root", ops, true).Success() ||
            !bench.Engine().WaitQuiet(std::chrono::seconds(10)) ||
            !AvcHevcEncoderTestPeer::ConfigChanged(encoder))
        {
            state.SkipWithError("the transaction did not reach the encoder");
            break;
        }
        state.ResumeTiming();
        encoder.CommitConfig();
    }
}
BENCHMARK(BM_AvcHevcEncoderCommitAfterTenWrites)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
