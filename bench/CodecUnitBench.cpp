// The codec unit's control software stand-in: a buffer taken from a pool and given back (the
// target is under 1 us), a decoder's source pool set up, and the encoder at 1080p NV12 as the system's simple mode drives it (20
// Mbit/s low latency, 8 slices with per-slice output; the target is at least 60 frames per second
// on one core for H.264: run it under `taskset -c N`; items_per_second is frames per second), and
// the same encoding against the ffmpeg command line with the same encoder and preset.
//
// The source frames are ffmpeg's testsrc2 (30 frames, NV12), made into the build tree's clip cache
// the first time the benchmark runs; each picture is copied into its source buffer as the frame writer would
// fill it, so the figure includes that copy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "cmf/tests/MediaClips.h"
#include "codecunit/AlBufPool.h"
#include "codecunit/tests/CodecUnitBoard.h"
#include "codecunit/tests/EncoderRig.h"

namespace
{

constexpr int FRAMES = 30;
// The frames of one pass: the clip's, a few in a smoke run.
int PassFrames()
{
    return BenchSmokeRun() ? 4 : FRAMES;
}

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// The clip's path; empty when ffmpeg could not make it.
const std::string& Frames1080pPath()
{
    static const std::string path = []
    {
        // A run that failed half-way leaves no clip: the benchmark then reports the error.
        std::string error;
        return Cmf::Test::MakeCachedClip("bench-testsrc2-1080p-nv12-" + std::to_string(FRAMES) + ".raw",
                                         {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v",
                                          std::to_string(FRAMES), "-pix_fmt", "nv12", "-f", "rawvideo"},
                                         error);
    }();
    return path;
}

const std::vector<uint8_t>& Frames1080p()
{
    static const std::vector<uint8_t> frames =
        Frames1080pPath().empty() ? std::vector<uint8_t>() : Cmf::Test::ReadBytes(Frames1080pPath());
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

// A decoder's source pool of plain memory as each new stream sets it up (two buffers of 4 MiB):
// it runs on the receive ring's thread, so it delays the new stream (the target is under 1 ms).
void BM_DecoderSourcePoolSetUp(benchmark::State& state)
{
    for (auto _ : state)
    {
        AL_TBufPool pool;
        const AL_TBufPoolConfig config{2, 0x400000, "bench_dec_src", nullptr};
        if (!AL_BufPool_Init(&pool, AL_GetDefaultAllocator(), &config))
        {
            state.SkipWithError("pool");
            return;
        }
        AL_BufPool_Deinit(&pool);
    }
}
BENCHMARK(BM_DecoderSourcePoolSetUp)->Unit(benchmark::kMicrosecond);

// The system's simple mode at 1080p: 20 Mbit/s low latency, 8 slices with per-slice output.
EncodeSetup_t Setup1080p(bool hevc)
{
    EncodeSetup_t setup;
    setup.hevc = hevc;
    setup.profile = hevc ? AL_PROFILE_HEVC_MAIN : AL_PROFILE_AVC_HIGH;
    setup.width = WIDTH;
    setup.height = HEIGHT;
    setup.level = hevc ? 41 : 42;
    setup.bitRate = 20000000;
    setup.gopLength = 120;
    setup.freqIdr = 120;
    setup.slices = 8;
    setup.perSlice = true;
    return setup;
}

// The pass's frames (PassFrames) once through the rig, flushed; empty, or what failed.
std::string EncodePass(EncoderRig& rig, const std::vector<uint8_t>& frames, uint32_t& index)
{
    const size_t frameBytes = WIDTH * HEIGHT * 3 / 2;
    for (int i = 0; i < PassFrames(); ++i)
    {
        const uint8_t* frame = frames.data() + i * frameBytes;
        if (!rig.Encode([&](AL_TBuffer* b) { EncoderRig::FillNv12(b, frame, WIDTH, HEIGHT, false); },
                        index++))
        {
            return "encode";
        }
    }
    return rig.Flush() ? std::string() : "flush";
}

bool HaveFrames(benchmark::State& state)
{
    if (Frames1080p().size() != static_cast<size_t>(WIDTH * HEIGHT * 3 / 2) * FRAMES)
    {
        state.SkipWithError("ffmpeg could not make the frames");
        return false;
    }
    return true;
}

void BM_Encoder1080pNv12(benchmark::State& state)
{
    if (!HaveFrames(state))
    {
        return;
    }
    CodecUnitBoard board;
    const EncodeSetup_t setup = Setup1080p(state.range(0) != 0);
    EncoderRig rig(setup);
    if (!rig.Ok())
    {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    uint32_t index = 0;
    for (auto _ : state)
    {
        const std::string failed = EncodePass(rig, Frames1080p(), index);
        if (!failed.empty())
        {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PassFrames());
    state.SetLabel(setup.hevc ? "H.265 x265 ultrafast" : "H.264 x264 superfast");
}
BENCHMARK(BM_Encoder1080pNv12)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(BenchSmokeRun() ? 0.001 : 3);

// The stand-in against the ffmpeg command line with the same encoder, preset, tuning, single
// thread, slices, level and bit rate on the same frames, LOOPS passes each per iteration (so
// ffmpeg's start weighs little). Counters: both rates in frames per second and "ratio", the
// stand-in's rate over ffmpeg's (the goal is at least 0.9).
// The passes of one iteration: LOOPS, one in a smoke run.
constexpr int LOOPS = 8;
int Loops()
{
    return BenchSmokeRun() ? 1 : LOOPS;
}

std::vector<std::string> FfmpegCommand(bool hevc)
{
    std::vector<std::string> command = {"ffmpeg",
                                        "-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-nostdin",
                                        "-stream_loop",
                                        std::to_string(Loops() - 1),
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "nv12",
                                        "-video_size",
                                        "1920x1080",
                                        "-framerate",
                                        "60",
                                        "-i",
                                        Frames1080pPath(),
                                        "-frames:v",
                                        std::to_string(PassFrames() * Loops()),
                                        "-threads",
                                        "1",
                                        "-tune",
                                        "zerolatency",
                                        "-b:v",
                                        "20M",
                                        "-g",
                                        "120"};
    if (hevc)
    {
        command.insert(command.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                       "log-level=none:pools=1:frame-threads=1:slices=8:level-idc=4.1"});
    }
    else
    {
        command.insert(command.end(),
                       {"-c:v", "libx264", "-preset", "superfast", "-slices", "8", "-level", "4.2"});
    }
    command.insert(command.end(), {"-f", "null", "-"});
    return command;
}

void BM_StandInToFfmpegRatio(benchmark::State& state)
{
    if (!HaveFrames(state))
    {
        return;
    }
    const bool hevc = state.range(0) != 0;
    const std::vector<std::string> command = FfmpegCommand(hevc);
    using Clock = std::chrono::steady_clock;
    Clock::duration standIn{};
    Clock::duration ffmpeg{};
    for (auto _ : state)
    {
        // ffmpeg runs while no board is laid: the board's root would take its host paths.
        const Clock::time_point before = Clock::now();
        if (!Cmf::Test::RunTool(command, false, 600000))
        {
            state.SkipWithError("the ffmpeg command line failed");
            return;
        }
        ffmpeg += Clock::now() - before;

        CodecUnitBoard board;
        EncoderRig rig(Setup1080p(hevc));
        if (!rig.Ok())
        {
            state.SkipWithError(rig.Error().c_str());
            return;
        }
        uint32_t index = 0;
        const Clock::time_point start = Clock::now();
        for (int pass = 0; pass < Loops(); ++pass)
        {
            const std::string failed = EncodePass(rig, Frames1080p(), index);
            if (!failed.empty())
            {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        standIn += Clock::now() - start;
    }
    const double frames = static_cast<double>(state.iterations()) * PassFrames() * Loops();
    const double standInFps = frames / std::chrono::duration<double>(standIn).count();
    const double ffmpegFps = frames / std::chrono::duration<double>(ffmpeg).count();
    state.counters["standin_fps"] = standInFps;
    state.counters["ffmpeg_fps"] = ffmpegFps;
    state.counters["ratio"] = standInFps / ffmpegFps;
    state.SetLabel(hevc ? "H.265 x265 ultrafast" : "H.264 x264 superfast");
}
BENCHMARK(BM_StandInToFfmpegRatio)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(BenchSmokeRun() ? 1 : 2);

}  // namespace

BENCHMARK_MAIN();
