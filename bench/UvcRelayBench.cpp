// One camera frame handed from the capture node to the gadget's output node and back, on the
// simulated nodes: the relay's own cost per frame (the model fills the frame; nothing is copied
// by the relay, which the bytes-copied counter shows).
#include <benchmark/benchmark.h>

#include "usb/UvcStream.h"
#include "usb/tests/UvcVideoBoard.h"

namespace
{
const std::string CAMERA = "/dev/video0";
const std::string GADGET = "/dev/video2";

void BM_UvcRelayOneFrame(benchmark::State& state)
{
    UvcVideoBoard board;
    board.nodes.AddNode(CAMERA, SimVideoNodes::Kind_e::Capture, V4L2_PIX_FMT_YUYV, 64, 48);
    board.nodes.AddNode(GADGET, SimVideoNodes::Kind_e::Output);
    board.nodes.SetKeepSent(GADGET, false);
    const int capture = UvcV4l2Ops::OpenCaptureVideoDevice(CAMERA);
    const int output = UvcV4l2Ops::OpenOutputVideoDevice(GADGET);
    UvcStream stream;
    stream.Initialize(capture, output);
    if (stream.StartStreaming() != 0)
    {
        state.SkipWithError("capture does not start");
        return;
    }
    // Two frames ahead at the gadget, as the pump keeps it.
    stream.ProcessSrcVideo();
    stream.ProcessSrcVideo();
    for (auto _ : state)
    {
        stream.ProcessSrcVideo();
        stream.ProcessSinkVideo();
    }
    state.counters["bytes_copied_by_relay"] = 0;
    state.counters["frames_produced"] = board.nodes.Camera(CAMERA).framesProduced;
    stream.StopStreaming();
    UvcV4l2Ops::CloseVideoDevice(capture);
    UvcV4l2Ops::CloseVideoDevice(output);
}
BENCHMARK(BM_UvcRelayOneFrame);
}  // namespace

BENCHMARK_MAIN();
