// The audio routing's commit with every mark set but the analog port's (its direction sequences
// settle for 200 ms by design): the sources of the four sinks, the IP audio selection, the FPGA's
// IP audio engine, the HDMI output's audio mode, InfoFrame, chip mode and rate, the output state
// and the four volumes, on the simulated board's chips (the output chip answering its mailbox
// at once) and the data-model engine. A receiver and a transmitter, both with Dante.
//
// The Dante controllers' audio path, run once per bridge chunk (32 frames at the most, up to
// 1500 times a second at 48 kHz): one 32-frame block of 8 channels into the FPGA's Dante
// window with its announcement, and one out of the output ring (target: under 2 us each).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "audio/AudioController.h"
#include "audio/DanteAudioInput.h"
#include "audio/DanteAudioOutput.h"
#include "sim/SimBoard.h"
#include "sim/models/SimLt86121ex.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"

class AudioBenchPeer
{
public:
    static bool OutputOn(AudioController& c)
    {
        std::lock_guard<std::mutex> lock(c.m_Mutex);
        return c.m_State.outputState != 2;
    }
    static void CommitEveryMark(AudioController& c)
    {
        {
            std::lock_guard<std::mutex> lock(c.m_Mutex);
            c.m_Marks = AudioController::MARK_DIGITAL | AudioController::MARK_OUTPUT_STATE |
                        AudioController::MARK_VOLUMES;
        }
        c.CommitConfig();
    }
};

namespace
{

// The start runs on the bench's schedule (the first commit's analog sequence settles on the
// manual clock); then the benchmark runs the commit itself, on its own thread.
struct Unit
{
    explicit Unit(UnitMode_e mode) : bench(ControllerTestBench::Options{mode, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.Board().ModelAs<SimLt86121ex>("lt86121ex")->SetAckPolls(0);
        bench.Set("outputState", ".0", "1");
        bench.StartClock();
        audio = std::make_unique<AudioController>(".1", bench.Server(), bench.Schedule(), drivers.IpmxFpga(),
                                                  drivers.DigitalAudio(), drivers.AnalogAudio(),
                                                  drivers.DanteAudio());
        started = bench.Settle() && AudioBenchPeer::OutputOn(*audio);
    }

    ControllerTestBench bench;
    std::unique_ptr<AudioController> audio;
    bool started = false;
};

void BM_AudioCommitEveryMark(benchmark::State& state)
{
    Unit unit(static_cast<UnitMode_e>(state.range(0)));
    if (!unit.started)
    {
        state.SkipWithError("the controller did not start with the output on");
        return;
    }
    for (auto _ : state)
    {
        AudioBenchPeer::CommitEveryMark(*unit.audio);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioCommitEveryMark)
    ->ArgName("unitMode")
    ->Arg(UNIT_MODE_RECEIVER)
    ->Arg(UNIT_MODE_TRANSMITTER)
    ->Unit(benchmark::kMicrosecond);

constexpr unsigned DANTE_FRAMES = 32;
constexpr unsigned DANTE_CHANNELS = 8;

// The controllers as built on the unit, their bridge workers stopped (never enabled): the
// benchmark calls their audio subscribers as the workers would.
struct DanteUnit
{
    DanteUnit() : bench(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""})
    {
        BoardDrivers& drivers = BenchDrivers();
        bench.StartClock();
        input = std::make_unique<DanteAudioInput>(bench.Server(), ".1", bench.Schedule(), drivers.IpFpga(),
                                                  drivers.DanteAudio());
        output =
            std::make_unique<DanteAudioOutput>(bench.Server(), ".1", bench.Schedule(), drivers.DanteAudio());
        started = bench.Settle();
        DanteAudio::AudioMetadata_t metadata;
        metadata.channels = DANTE_CHANNELS;
        output->GetAudioMetadata(metadata);
    }

    ControllerTestBench bench;
    std::unique_ptr<DanteAudioInput> input;
    std::unique_ptr<DanteAudioOutput> output;
    bool started = false;
};

void BM_DanteAudioInputBlock(benchmark::State& state)
{
    DanteUnit unit;
    if (!unit.started)
    {
        state.SkipWithError("the controllers did not start");
        return;
    }
    const std::vector<XP::CSlice<int>> blocks = {XP::CSlice<int>(DANTE_FRAMES * DANTE_CHANNELS)};
    for (auto _ : state)
    {
        unit.input->GetAudioData(0, blocks);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DanteAudioInputBlock)->Unit(benchmark::kMicrosecond);

void BM_DanteAudioOutputBlock(benchmark::State& state)
{
    DanteUnit unit;
    if (!unit.started)
    {
        state.SkipWithError("the controllers did not start");
        return;
    }
    std::vector<XP::CSlice<int>> blocks;
    for (auto _ : state)
    {
        blocks.clear();
        unit.output->GetAudioData(DANTE_FRAMES, blocks);
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DanteAudioOutputBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
