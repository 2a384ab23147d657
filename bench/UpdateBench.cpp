// The authenticity check of a 64 MiB firmware package signed by the build's test signer: the
// archive's index, the signature over its manifest against the trust store, and the SHA-256 of
// every member. The check runs on the thread that delivers the op, so it must stay well under
// a second (target: 500 ms).
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "testing/TestBoardRoot.h"
#include "testing/TestUpdatePackage.h"
#include "update/CPackageSignature.h"
#include "xp/CTarBall.h"

namespace
{

void BM_SignedPackageCheck(benchmark::State& state)
{
    const size_t innerBytes = static_cast<size_t>(state.range(0)) << 20;
    std::string inner(innerBytes, '\0');
    std::mt19937_64 random(58);
    for (size_t i = 0; i + 8 <= inner.size(); i += 8)
    {
        const uint64_t word = random();
        inner.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
    }
    TestUpdatePackage package;
    package.Set("version", TestUpdatePackage::Version("1.1.0", "QV-RLT-4", "quorvale_b"));
    package.Set("quorvale_b.tgz", inner);
    package.Set("update.sh", "#!/bin/sh\nexit 0\n");
    inner.clear();
    TestBoardRoot board(TestBoardRoot::Tree_e::SimulatedBoard, "qvl-update-bench");
    if (!package.Sign() || !package.Write(board.Host("/mnt/upload/fw.tar")))
    {
        state.SkipWithError("the package could not be built");
        return;
    }
    const CPackageSignature signature;
    if (!signature.HasTrustStore())
    {
        state.SkipWithError("the board has no trust store");
        return;
    }
    for (auto _ : state)
    {
        const XP::CTarBall tar("/mnt/upload/fw.tar");
        const bool authentic = tar.IsFileOk() && signature.Check(tar);
        benchmark::DoNotOptimize(authentic);
        if (!authentic)
        {
            state.SkipWithError("the package was refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(innerBytes));
}
BENCHMARK(BM_SignedPackageCheck)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
