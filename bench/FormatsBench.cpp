// The format model's hot lookups: every media class calls them on its status and commit paths.
// Each should stay well under 100 ns and allocate nothing; the "allocs" counter counts heap
// allocations per call (operator new is counted for the whole binary).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "formats/IpmxCommon.h"

namespace
{

// Constant-initialised, so it is ready before the constructor of a global object can allocate.
std::atomic<long> g_Allocations{0};

// The growth since the caller's first reading is divided by the iterations: 2000 more allocations
// over 1000 iterations show as 2. Whatever else allocates between the two readings is counted too.
void ReportAllocations(benchmark::State& state, long before)
{
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_Allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_DisplayTypeToTiming(benchmark::State& state)
{
    const long before = g_Allocations.load();
    int type = 1;
    int standard = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(IpmxCommon::GetVideoTimingInfo(
            static_cast<DisplayType_e>(type), static_cast<VideoTimingStandard_e>(standard)));
        type = type == 69 ? 0 : type + 1;  // 0 and 69 take the fallback
        // Both values step together through 70 types and 6 standards, so the pairs repeat after
        // 210 passes and each type meets three of the six standards: type 1 meets 0, 4 and 2.
        standard = standard == 5 ? 0 : standard + 1;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_DisplayTypeToTiming);

void BM_DisplayTypeToClock(benchmark::State& state)
{
    const long before = g_Allocations.load();
    int type = 1;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            IpmxCommon::GetVideoClockInfo(static_cast<DisplayType_e>(type), VIDEO_TIMING_STANDARD_CTA861));
        type = type == 69 ? 0 : type + 1;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_DisplayTypeToClock);

void BM_DisplayTypeToInfo(benchmark::State& state)
{
    const long before = g_Allocations.load();
    int type = 1;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type)));
        type = type == 69 ? 0 : type + 1;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_DisplayTypeToInfo);

// A VESA format walks all four of its rows when nothing matches: the slowest search.
void BM_TimingSearchByTotals(benchmark::State& state)
{
    const long before = g_Allocations.load();
    // The pairs take turns while the type stays 27, so the figure is the mean of four searches.
    const int totals[][2] = {{1904, 934}, {1520, 926}, {2240, 1089}, {1600, 926}};
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            IpmxCommon::GetVideoTimingStd(static_cast<DisplayType_e>(27), totals[i][0], totals[i][1]));
        i = (i + 1) % 4;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_TimingSearchByTotals);

void BM_UncompressedBitrate(benchmark::State& state)
{
    const long before = g_Allocations.load();
    // 3840 x 2160 x 60 pixels a second. The 7 added on each pass keeps the argument changing; past
    // 32 bits the unsigned sum wraps, which is well defined.
    unsigned pixelRate = 497664000;
    int chroma = 1;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(IpmxCommon::GetTranslateBitrate(pixelRate, VIDEO_COLOR_DEPTH_10,
                                                                 static_cast<VideoChromaFormat_e>(chroma)));
        chroma = chroma == 4 ? 1 : chroma + 1;
        pixelRate += 7;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_UncompressedBitrate);

void BM_EncoderBppAndBitrate(benchmark::State& state)
{
    const long before = g_Allocations.load();
    int type = 1;
    int mode = 1;
    for (auto _ : state)
    {
        double bpp = 0;
        unsigned mbps = 0;
        IpmxCommon::GetOutputBppAndBitrateMbps(static_cast<VideoBitrateMode_e>(mode), 500, VIDEO_BPP_3_0,
                                               static_cast<DisplayType_e>(type), bpp, mbps);
        // The results come back through arguments, so each needs its own guard against being
        // optimised away.
        benchmark::DoNotOptimize(bpp);
        benchmark::DoNotOptimize(mbps);
        // Stays within 1 to 68, without the two fallback values 0 and 69.
        type = type == 68 ? 1 : type + 1;
        mode = mode == 6 ? 1 : mode + 1;
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_EncoderBppAndBitrate);

}  // namespace

// Out of line, so the compiler never pairs free() with a new-expression it can see.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    // Relaxed order is enough: only the total matters, and no other data is published through it.
    // The default array and nothrow forms call this operator, so they are counted as well.
    g_Allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for a failure here, so an empty request asks for
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size))
    {
        return p;
    }
    throw std::bad_alloc();
}

// Replaced together with operator new, because its blocks come from malloc and must go back
// through free, which ignores null.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form must release the same way; free needs no size.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

BENCHMARK_MAIN();
