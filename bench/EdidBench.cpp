// The EDID library: the summary of one 256-byte EDID (the six texts a row shows) and the
// listing of the folders at start with 500 uploads beside the shipped EDIDs (each file read,
// summarised and inserted as a row of the data model), on the simulated board.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "video/EdidController.h"
#include "video/tests/EdidBuilder.h"

class EdidBenchPeer
{
public:
    static void InitializeEdidList(EdidController& c) { c.InitializeEdidList(); }
};

namespace
{

constexpr size_t UPLOADS = 500;

void BM_GetInfoFromEdid(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = EdidBuilder().Bytes();
    const XP::CSlice<unsigned char> image = EdidBuilder::Slice(bytes);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(EdidController::GetInfoFromEdid(image));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInfoFromEdid)->Unit(benchmark::kMicrosecond);

// A transmitter (only it lists) with 500 uploads, each a monitor of its own product code.
// Nothing runs the schedule: the start-up restore never programs the chip here.
struct Library
{
    Library() : bench(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""})
    {
        for (size_t i = 0; i < UPLOADS; ++i)
        {
            const std::vector<uint8_t> bytes = EdidBuilder().ProductCode(static_cast<uint16_t>(i)).Bytes();
            std::ofstream(bench.Root() + "/srv/edid/upload/monitor-" + std::to_string(i) + ".bin",
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        BoardDrivers& drivers = BenchDrivers();
        edid = std::make_unique<EdidController>(CSF::COid(".1"), bench.Server(), bench.Schedule(),
                                                drivers.Lt8668sx(), drivers.Lt9611uxc());
    }

    ControllerTestBench bench;
    std::unique_ptr<EdidController> edid;
};

void BM_ListEdidFolders(benchmark::State& state)
{
    Library library;
    for (auto _ : state)
    {
        EdidBenchPeer::InitializeEdidList(*library.edid);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * UPLOADS));
}
BENCHMARK(BM_ListEdidFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
