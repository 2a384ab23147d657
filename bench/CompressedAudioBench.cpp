// The compressed-audio road of a transmitter, step by step: one capture block (copy out of the
// PCM ring, de-interleave, conversion to float; budget 100 us), AAC encoding in the encode chain
// (budget: 20 times real time on one core, the "realtime" counter), and one slot into the
// transmit ring (budget 5 us), on a board of plain memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/AudioFragmentOutput.h"
#include "audio/AudioSoundInput.h"
#include "audio/tests/AudioRingTestBoard.h"
#include "cmf_ffmpeg/AudioEncodeChain.h"
#include "testing/system/LockedMemAdapter.h"

namespace
{

constexpr uint32_t FRAMES = 1024;
constexpr uint32_t CHANNELS = 2;
constexpr uint32_t RATE = 48000;

Cmf::Sound ToneBlock(size_t n)
{
    Cmf::Sound sound(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, RATE}, CHANNELS, FRAMES,
                     Cmf::Pcr(n * 90000, 0));
    for (uint32_t c = 0; c < CHANNELS; ++c)
    {
        for (uint32_t f = 0; f < FRAMES; ++f)
        {
            sound.GetChannel(c)[f] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1000.0 * (n * FRAMES + f) / RATE));
        }
    }
    return sound;
}

void BM_CaptureBlock(benchmark::State& state)
{
    std::vector<int32_t> ring(AudioSoundInput::RING_BYTES / 4);
    for (size_t w = 0; w < ring.size(); ++w)
    {
        ring[w] = static_cast<int32_t>(w * 2654435761U);
    }
    XP::CSlice<int> buffer(FRAMES * CHANNELS);
    Cmf::Sound block(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, RATE}, CHANNELS, FRAMES,
                     Cmf::Pcr(0, 0));
    uint32_t position = 0;
    for (auto _ : state)
    {
        std::memcpy(buffer.GetData(), reinterpret_cast<const uint8_t*>(ring.data()) + position,
                    buffer.GetLength() * 4);
        position = (position + FRAMES * CHANNELS * 4) % AudioSoundInput::RING_BYTES;
        AudioSoundInput::Deinterleave(buffer, block);
        benchmark::DoNotOptimize(AudioSoundInput::ConvertInt32ToFloat(block));
    }
}
BENCHMARK(BM_CaptureBlock)->Unit(benchmark::kMicrosecond);

void BM_AacEncode(benchmark::State& state)
{
    Cmf::AudioEncodeChain chain;
    size_t bytes = 0;
    chain.Subscribe([&bytes](const Cmf::AudioAccessUnit& unit) { bytes += unit.GetSize(); });
    Cmf::AudioEncodeChain::Config_t config;
    config.bitRate = 128000;
    if (!chain.Configure(config))
    {
        state.SkipWithError("the chain refused AAC LC at 48 kHz");
        return;
    }
    std::vector<Cmf::Sound> blocks;
    for (size_t n = 0; n < 47; ++n)
    {
        blocks.push_back(ToneBlock(n));
    }
    size_t n = 0;
    for (auto _ : state)
    {
        chain.PutSound(blocks[n % blocks.size()]);
        ++n;
    }
    // Seconds of sound coded per second: 20 or more is the budget.
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(n) * FRAMES / RATE, benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AacEncode)->Unit(benchmark::kMicrosecond);

void BM_RingSlot(benchmark::State& state)
{
    AudioRingTestBoard board;
    LockedMemAdapter registers;
    AudioFragmentOutput output(registers);
    output.Start();
    std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
    const Cmf::AudioAccessUnit unit(
        Cmf::AccessUnit(XP::CSlice<unsigned char>(bytes.data(), bytes.size()), Cmf::Pcr(0, 0),
                        Cmf::Pcr(0, 0)),
        Cmf::AudioCodecInfo_t{Cmf::AudioCodecInfo_t::CODEC_AAC_RAW, RATE, CHANNELS,
                              Cmf::AudioCodecInfo_t::BITS_PER_SAMPLE_NONE});
    for (auto _ : state)
    {
        output.ReceiveAccessUnit(unit);
        // The trace of the register fake would grow without end.
        registers.ClearWrites();
    }
}
// A typical AAC unit at 128 kbit/s fills one slot.
BENCHMARK(BM_RingSlot)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
