// One SoC temperature reading from the board-root IIO file: seek, size, read and convert. It
// runs on the main schedule every 5 s beside every controller's jobs (target: under 20 us).
#include <benchmark/benchmark.h>

#include "maintenance/AmsControl.h"
#include "maintenance/Temperature.h"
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

}  // namespace

BENCHMARK_MAIN();
