// The codec-unit decoder's producers: queueing a ring block's 1008 bytes (PutFragment) and a
// 20 kB access unit (PutAu) for the decode thread; the target is under 2 us each besides the
// copy. The decoder is not configured, so nothing takes the packets: a full queue is replaced
// outside the timing.

#include <benchmark/benchmark.h>

#include <memory>

#include "codec/VcuDecoder.h"

namespace
{

template <class Put>
void RunPuts(benchmark::State& state, size_t size, Put put)
{
    auto decoder = std::make_unique<VcuDecoder>(Vcu::CODEC_AVC);
    uint32_t queued = 0;
    for (auto _ : state)
    {
        if (queued == VcuDecoder::MAX_QUEUE_SIZE)
        {
            state.PauseTiming();
            decoder = std::make_unique<VcuDecoder>(Vcu::CODEC_AVC);
            queued = 0;
            state.ResumeTiming();
        }
        put(*decoder);
        ++queued;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_PutFragment(benchmark::State& state)
{
    const Cmf::Fragment fragment(XP::CSlice<unsigned char>(1008), Cmf::Pcr(3600, 0), false);
    RunPuts(state, fragment.GetSize(), [&](VcuDecoder& decoder) { decoder.PutFragment(fragment); });
}
BENCHMARK(BM_PutFragment);

void BM_PutAu(benchmark::State& state)
{
    const Cmf::VideoAccessUnit unit(
        Cmf::AccessUnit(XP::CSlice<unsigned char>(20000), Cmf::Pcr(3600, 0), Cmf::Pcr(3600, 0)),
        Cmf::VideoCodecInfo_t());
    RunPuts(state, unit.GetSize(), [&](VcuDecoder& decoder) { decoder.PutAu(unit); });
}
BENCHMARK(BM_PutAu);

}  // namespace

BENCHMARK_MAIN();
