// The codec unit's control software stand-in: a buffer taken from a pool and given back (the
// target is under 1 us), and the encoder at 1080p NV12 as the system's simple mode drives it (20
// Mbit/s low latency, 8 slices with per-slice output; the target is at least 60 frames per second
// on one core for H.264: run it under `taskset -c N`). items_per_second is frames per second.
//
// The source frames are ffmpeg's testsrc2 (30 frames, NV12), made into the build tree's clip cache
// the first time the benchmark runs; each picture is copied into its source buffer as the frame writer would
// fill it, so the figure includes that copy.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cmf/tests/MediaClips.h"
#include "codecunit/AlBufPool.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/EncoderRig.h"

namespace
{

constexpr int FRAMES = 30;
constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

const std::vector<uint8_t>& Frames1080p()
{
    static const std::vector<uint8_t> frames = []
    {
        // A run that failed half-way leaves no clip: the benchmark then reports the error.
        std::string error;
        const std::string path =
            Cmf::Test::MakeCachedClip("bench-testsrc2-1080p-nv12-" + std::to_string(FRAMES) + ".raw",
                                      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v",
                                       std::to_string(FRAMES), "-pix_fmt", "nv12", "-f", "rawvideo"},
                                      error);
        return path.empty() ? std::vector<uint8_t>() : Cmf::Test::ReadBytes(path);
    }();
    return frames;
}

void BM_BufPoolGetAndUnref(benchmark::State& state)
{
    const auto mode = static_cast<AL_EBufMode>(state.range(0));
    AL_TBufPool pool;
    const AL_TBufPoolConfig config{16, 4096, "bench", AL_StreamMetaData_Create(404)};
    if (!AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config))
    {
        state.SkipWithError("pool");
        return;
    }
    for (auto _ : state)
    {
        AL_TBuffer* buffer = AL_BufPool_GetBuffer(&pool, mode);
        benchmark::DoNotOptimize(buffer);
        AL_Buffer_Unref(buffer);
    }
}
BENCHMARK(BM_BufPoolGetAndUnref)->Arg(AL_BUF_MODE_BLOCK)->Arg(AL_BUF_MODE_NONBLOCK);

void BM_Encoder1080pNv12(benchmark::State& state)
{
    const std::vector<uint8_t>& frames = Frames1080p();
    const size_t frameBytes = WIDTH * HEIGHT * 3 / 2;
    if (frames.size() != frameBytes * FRAMES)
    {
        state.SkipWithError("ffmpeg could not make the frames");
        return;
    }
    CodecUnitBoard board;
    EncodeSetup_t setup;
    setup.hevc = state.range(0) != 0;
    setup.profile = setup.hevc ? AL_PROFILE_HEVC_MAIN : AL_PROFILE_AVC_HIGH;
    setup.width = WIDTH;
    setup.height = HEIGHT;
    setup.level = setup.hevc ? 41 : 42;
    setup.bitRate = 20000000;
    setup.gopLength = 120;
    setup.freqIdr = 120;
    setup.slices = 8;
    setup.perSlice = true;
    EncoderRig rig(setup);
    if (!rig.Ok())
    {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    uint32_t index = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < FRAMES; ++i)
        {
            const uint8_t* frame = frames.data() + i * frameBytes;
            if (!rig.Encode([&](AL_TBuffer* b) { EncoderRig::FillNv12(b, frame, WIDTH, HEIGHT, false); },
                            index++))
            {
                state.SkipWithError("encode");
                return;
            }
        }
        if (!rig.Flush())
        {
            state.SkipWithError("flush");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES);
    state.SetLabel(setup.hevc ? "H.265 x265 ultrafast" : "H.264 x264 superfast");
}
BENCHMARK(BM_Encoder1080pNv12)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
