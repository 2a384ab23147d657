// The maintenance jobs' hot spots:
// - one SoC temperature reading from the board-root IIO file: seek, size, read and convert. It
//   runs on the main schedule every 5 s beside every controller's jobs (target: under 20 us);
// - the checksum list of a firmware tree: 1 000 files of 64 KiB checked against md5sum's list,
//   as an installation does before the tree may take over (target: under 500 ms).
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "maintenance/AmsControl.h"
#include "maintenance/CImageUpdate.h"
#include "maintenance/Temperature.h"
#include "testing/ChildProcess.h"
#include "testing/TestBoardRoot.h"

namespace
{

void BM_GetTempValue(benchmark::State& state)
{
    TestBoardRoot board(TestBoardRoot::Tree_e::SimulatedBoard, "qvl-temp-bench");
    board.Write(Temperature::SENSOR_FILE, "41206\n");
    AmsControl sensor(Temperature::SENSOR_FILE);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(sensor.GetTempValue());
    }
    if (sensor.GetTempValue() < 39.0)
    {
        state.SkipWithError("the sensor file was not read");
    }
}
BENCHMARK(BM_GetTempValue)->Unit(benchmark::kMicrosecond);

void BM_ValidateMd5sFile(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    constexpr size_t FILE_BYTES = 64u << 10;
    TestBoardRoot board(TestBoardRoot::Tree_e::Empty, "qvl-md5s-bench");
    std::mt19937_64 random(59);
    std::string content(FILE_BYTES, '\0');
    for (int i = 0; i < files; ++i)
    {
        for (size_t j = 0; j + 8 <= content.size(); j += 8)
        {
            const uint64_t word = random();
            content.replace(j, 8, reinterpret_cast<const char*>(&word), 8);
        }
        board.Write("/rfs/quorvale_b/lib/f" + std::to_string(i), content);
    }
    ChildProcess md5sum;
    if (md5sum.Run({"sh", "-c", "cd \"$1\" && find quorvale_b -type f -print0 | xargs -0 md5sum > md5s", "sh",
                    board.Host("/rfs")}) != 0)
    {
        state.SkipWithError("md5sum failed");
        return;
    }
    for (auto _ : state)
    {
        const bool valid = CImageUpdate::ValidateMd5sFile("/rfs/md5s", "/rfs/");
        benchmark::DoNotOptimize(valid);
        if (!valid)
        {
            state.SkipWithError("the list was refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * files *
                            static_cast<int64_t>(FILE_BYTES));
}
BENCHMARK(BM_ValidateMd5sFile)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
