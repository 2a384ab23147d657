// The JPEG XS decoder's status read, which the decoder controller makes every 200 ms:
// IpmxDecoder::GetStatus with its eleven register reads and the translations, on the simulated
// board's window with a running, locked decoder core model (goal: under 2 us).

#include <benchmark/benchmark.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "codec/IpmxDecoder.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/MemAdapter.h"
#include "hw/HardwareSeam.h"
#include "sim/SimBoard.h"
#include "testing/ManualClockPump.h"
#include "testing/TestBoardRoot.h"

namespace
{

void BM_IpmxDecoderGetStatus(benchmark::State& state)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty, "qvl-bench-jpegxs");
    root.Write(SimBoard::kDescriptionPath,
               nlohmann::json{{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                              {"models", {{{"name", "xsdec"}, {"type", "jpegxsdecoder"}}}}}
                   .dump());
    SimBoard board(root.Root());
    if (!board.Start())
    {
        state.SkipWithError("the simulated board did not start");
        return;
    }
    HW::CHardwareSeam::Install(&board);
    {
        MemAdapter window(FpgaMemAdapter::FPGA_BASE, FpgaMemAdapter::FPGA_SIZE);
        IpmxFpgaHal hal(window);
        IpmxDecoder decoder(hal, window);
        decoder.SetNativeFormat(DISPLAY_TYPE_3840X2160P60);
        decoder.SetNativeChromaFormat(VIDEO_CHROMA_FORMAT_422);
        decoder.SetNativeColorDepth(VIDEO_COLOR_DEPTH_10);
        decoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
        decoder.SetFormatMode(MODE_AUTO);
        decoder.SetState(true);
        {
            ManualClockPump pump;  // the core's 300 ms reset passes at once
            decoder.CommitConfig();
        }
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        if (status.status != 1)
        {
            state.SkipWithError("the decoder core model does not decode");
        }
        else
        {
            for (auto _ : state)
            {
                VideoDecoder::Status_t current;
                decoder.GetStatus(current);
                benchmark::DoNotOptimize(current);
            }
        }
    }
    HW::CHardwareSeam::Install(nullptr);
}
BENCHMARK(BM_IpmxDecoderGetStatus);

}  // namespace

BENCHMARK_MAIN();
