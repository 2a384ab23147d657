// The USB helpers called on every device arrival and every "UsbDevice" row: each should take
// well under 100 ns. The transmitter's reading of one full control-link chunk (4096 bytes, 100
// announcements): under 20 us.
#include <benchmark/benchmark.h>

#include <string>

#include "usb/UsbCommon.h"
#include "usb/UsbControlLink.h"

namespace
{

void BM_GetUsbDeviceType(benchmark::State& state)
{
    uint8_t interfaceClass = 0;
    for (auto _ : state)
    {
        // The second argument cycles through 0 to 3 as the class runs from 0 to 15; class 6, for
        // instance, is paired with 2. Varying both keeps the loop from timing a single branch.
        benchmark::DoNotOptimize(GetUsbDeviceType(interfaceClass, static_cast<uint8_t>(interfaceClass & 3)));
        interfaceClass = static_cast<uint8_t>((interfaceClass + 1) % 16);
    }
}
BENCHMARK(BM_GetUsbDeviceType);

void BM_GetUsbDevicePort(benchmark::State& state)
{
    // The ids differ in bus number and depth, and are built before the loop so that string
    // construction is not timed.
    const std::string busIds[] = {"1-1.1.4", "1-1.2.3", "2-1.3"};
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(GetUsbDevicePort(busIds[i]));
        i = (i + 1) % 3;
    }
}
BENCHMARK(BM_GetUsbDevicePort);

void BM_GetOidFromBusid(benchmark::State& state)
{
    const std::string busId = "1-1.2.3";
    for (auto _ : state)
        benchmark::DoNotOptimize(GetOidFromBusid(busId));
}
BENCHMARK(BM_GetOidFromBusid);

void BM_GetBusidFromOid(benchmark::State& state)
{
    // Parsed once up front, so only the conversion back to a bus id is timed.
    const CSF::COid oid(".1.1.2.3");
    for (auto _ : state)
        benchmark::DoNotOptimize(GetBusidFromOid(oid));
}
BENCHMARK(BM_GetBusidFromOid);

void BM_ParseFullChunkOf100Announcements(benchmark::State& state)
{
    std::string chunk;
    // The pair of remainder and quotient differs for each i, so no id repeats: 0 gives 1-1.1.1 and
    // 99 gives 1-1.2.15.
    for (int i = 0; i < 100; ++i)
        chunk += "[export:1-1." + std::to_string(i % 7 + 1) + "." + std::to_string(i / 7 + 1) + "]";
    // Heartbeats of 7 bytes fill the rest and may overshoot by up to 6 bytes. The resize below
    // trims that, so the chunk can end in the middle of an announcement, as a full read from a
    // stream can.
    while (chunk.size() < UsbControlLink::MAX_CHUNK)
        chunk += "[hbeat]";
    chunk.resize(UsbControlLink::MAX_CHUNK);
    for (auto _ : state)
        benchmark::DoNotOptimize(UsbControlLink::ParseAnnouncements(chunk.data(), chunk.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ParseFullChunkOf100Announcements);

}  // namespace

BENCHMARK_MAIN();
