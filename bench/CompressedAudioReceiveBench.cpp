// The compressed-audio road of a receiver, step by step: one frame of three slots read out of
// the receive ring and joined (budget 20 us), AAC decoding in the decode chain (budget: 20 times
// real time on one core, the "realtime" counter), and one 1024-frame stereo block into the
// playback window (budget 100 us), on a board of plain memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/AudioFragmentInput.h"
#include "audio/AudioSoundOutput.h"
#include "audio/tests/AudioRingTestBoard.h"
#include "cmf/tests/MediaClips.h"
#include "cmf_ffmpeg/AudioDecodeChain.h"
#include "testing/system/LockedMemAdapter.h"

namespace
{

constexpr uint32_t FRAMES = 1024;
constexpr uint32_t CHANNELS = 2;
constexpr uint32_t RATE = 48000;
constexpr size_t FRAME_BYTES = 1200;  // three slots

void BM_RingFrameOfThreeSlots(benchmark::State& state)
{
    AudioRingTestBoard board;
    LockedMemAdapter registers;
    AudioFragmentInput input(registers);
    size_t bytes = 0;
    input.SubscribeFragment([&bytes](const Cmf::Fragment& fragment) { bytes += fragment.GetSize(); });
    uint8_t* ring = board.Memory(AudioFragmentInput::RBUF_DDR_BASE, AudioFragmentInput::RBUF_DDR_SIZE);
    std::vector<uint8_t> frame(FRAME_BYTES, 0x5A);
    const uint8_t adts[] = {0xFF,
                            0xF1,
                            0x4C,
                            0x80 | (FRAME_BYTES >> 11),
                            (FRAME_BYTES >> 3) & 0xFF,
                            ((FRAME_BYTES & 7) << 5) | 0x1F,
                            0xFC};
    std::memcpy(frame.data(), adts, sizeof adts);
    for (unsigned s = 0; s < 3; ++s)
    {
        std::memcpy(ring + s * 512 + 16, frame.data() + s * 496,
                    std::min<size_t>(496, FRAME_BYTES - s * 496));
    }
    unsigned cc = 0;
    for (auto _ : state)
    {
        // Counters that follow one another, as the FPGA's do: no error line in the measure.
        for (unsigned s = 0; s < 3; ++s)
        {
            cc = (cc + 1) % 64;
            ring[s * 512 + 15] = static_cast<uint8_t>(cc << 2 | (s + 1));
            static_cast<void>(input.ReadBlock(s));
        }
        // The trace of the register fake would grow without end.
        registers.ClearWrites();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RingFrameOfThreeSlots)->Unit(benchmark::kMicrosecond);

void BM_AacDecode(benchmark::State& state)
{
    std::string error;
    const std::string clip = Cmf::Test::AacToneClip(error);
    if (clip.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<uint8_t> stream = Cmf::Test::ReadBytes(clip);
    std::vector<Cmf::Fragment> frames;
    for (size_t at = 0; at + 7 <= stream.size();)
    {
        const size_t length =
            size_t(stream[at + 3] & 3) << 11 | size_t(stream[at + 4]) << 3 | stream[at + 5] >> 5;
        if (length < 7 || at + length > stream.size())
        {
            break;
        }
        frames.emplace_back(XP::CSlice<unsigned char>(stream.data() + at, length), Cmf::Pcr(0, 0), false);
        at += length;
    }
    Cmf::AudioDecodeChain chain;
    size_t samples = 0;
    chain.SubscribeSound([&samples](const Cmf::Sound& sound) { samples += sound.GetSampleCount(); });
    if (frames.empty() || !chain.SetCodec(Cmf::AudioCodecInfo_t::CODEC_AAC_ADTS))
    {
        state.SkipWithError("no frames or no decoder");
        return;
    }
    size_t n = 0;
    for (auto _ : state)
    {
        chain.PutFragment(frames[n % frames.size()]);
        ++n;
    }
    // Seconds of sound decoded per second: 20 or more is the budget.
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(samples) / RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AacDecode)->Unit(benchmark::kMicrosecond);

void BM_PlaybackBlock(benchmark::State& state)
{
    AudioRingTestBoard board;
    LockedMemAdapter registers;
    AudioSoundOutput output(registers);
    output.Start();
    Cmf::Sound block(Cmf::SoundInfo_t{Cmf::SoundInfo_t::LAYOUT_PLANAR_32, RATE}, CHANNELS, FRAMES,
                     Cmf::Pcr(0, 0));
    for (uint32_t c = 0; c < CHANNELS; ++c)
    {
        for (uint32_t f = 0; f < FRAMES; ++f)
        {
            block.GetChannel(c)[f] = static_cast<float>(f) / FRAMES - 0.5f;
        }
    }
    for (auto _ : state)
    {
        output.ReceiveSound(block);
        registers.ClearWrites();
    }
}
BENCHMARK(BM_PlaybackBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
