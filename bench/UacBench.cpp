// The descriptor parse that runs for every USB device on the bus each time the daemon asks
// whether a device has audio functions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "libuac/tests/UacFixtures.h"
#include "libuac/uac_parser.h"

namespace
{

void BM_ScanHeadset(benchmark::State& state)
{
    uac::fixtures::ConfigDescriptor config(uac::fixtures::Headset());
    for (auto _ : state)
    {
        auto ac = uac::uac_scan_config(config.get());
        benchmark::DoNotOptimize(ac);
    }
}
BENCHMARK(BM_ScanHeadset);

}  // namespace

int main(int argc, char** argv)
{
    // The parser traces each descriptor to standard error: keep the writes, drop the text.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
    {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
