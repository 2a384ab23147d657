#pragma once
// ctest runs every benchmark once as a smoke test, with QVL_BENCH_SMOKE set (see qvl_benchmark):
// that run only shows the measurement still works, so a benchmark whose own iterations,
// repetitions or measuring time make that run long (seconds) takes the least of each there.

#include <cstdlib>

inline bool BenchSmokeRun()
{
    return std::getenv("QVL_BENCH_SMOKE") != nullptr;
}
