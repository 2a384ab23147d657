// Data-model engine figures: status writes with a subscriber, persisted client transactions, and the
// resident memory of a large schema.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csf/IManagedEventSink.h"

namespace
{
// Measures the data-model engine inside one process, with no socket between: the time of status
// writes up to their delivery, the time of stored client transactions, and the memory one engine
// adds. Each benchmark writes its schema into a scratch folder, attaches its thread, opens an
// engine on that folder and creates the ".0" group rows before it writes to them. The scratch
// object is declared before the engine, so the engine is destroyed first and the folder goes last.
class CScratch
{
public:
    explicit CScratch(const std::string& schema)
    {
        // mkdtemp replaces the X characters in place, so it needs a string it can write to. Each
        // scratch object gets its own folder and so its own database.
        std::string tmpl = (std::filesystem::temp_directory_path() / "csf-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
        {
            std::abort();
        }
        m_Dir = tmpl;
        // The unnamed stream closes at the end of this statement, so the schema is on file before
        // any engine opens the folder.
        std::ofstream(m_Dir / "bench.schema") << schema;
    }
    ~CScratch() { std::filesystem::remove_all(m_Dir); }
    CSF::CServerDataEngine::Options_t Options() const
    {
        return {{m_Dir.string()}, (m_Dir / "bench.db").string()};
    }

private:
    std::filesystem::path m_Dir;
};

class CCountingSink : public CSF::IManagedEventSink
{
public:
    void HandleEvent(const std::string&, const CSF::COid&, const std::string&, const std::string&,
                     const CSF::CParam&) override
    {
        ++m_Count;
    }
    // A plain integer: the benchmark reads it after the loop, whose last step is WaitIdle.
    uint64_t m_Count = 0;
};

// benchA to benchJ must stay in step with the letter loop of the transaction benchmark.
// benchStatus has no persist mark, so its writes measure notification and not storage.
const char* kSchema =
    "table Bench group\n"
    "var benchStatus type=uint\n"
    "var benchA persist\nvar benchB persist\nvar benchC persist\nvar benchD persist\nvar benchE persist\n"
    "var benchF persist\nvar benchG persist\nvar benchH persist\nvar benchI persist\nvar benchJ persist\n";

long ResidentBytes()
{
    // The first two fields of statm are total and resident size in pages. With 4096-byte pages,
    // 2560 resident pages give 10485760 bytes. An unreadable file gives 0.
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}
}  // namespace

// Status writes of a changing value with one subscriber; the time includes delivering every event.
static void BM_UpdateVarOneSubscriber(benchmark::State& state)
{
    CScratch scratch(kSchema);
    CSF::CDataEngine::AttachThread();
    CSF::CServerDataEngine engine;
    std::string error;
    if (!engine.Open(scratch.Options(), error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    CCountingSink sink;
    if (!engine.CreateGroup("Bench", ".0", nullptr).Success() ||
        !engine.SubscribeVar("benchStatus", &sink, ".0").Success())
    {
        state.SkipWithError("the bench table could not be set up");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state)
    {
        // The counter goes up before each write, so the first pass writes 1 to 1000 and the next
        // starts at 1001: each write is a change.
        for (int i = 0; i < 1000; ++i)
        {
            // A refused write is logged by the engine; the delivered count below shows it.
            static_cast<void>(engine.UpdateVar("benchStatus", ".0", std::to_string(++n)));
        }
        // Waiting inside the timed loop makes the delivery of the events part of the figure.
        engine.WaitIdle();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["delivered"] = static_cast<double>(sink.m_Count);
    // The sink is declared after the engine and dies before it, so it is taken off the engine
    // here.
    static_cast<void>(engine.UnsubscribeVar("benchStatus", &sink, ".0"));
    CSF::CDataEngine::DetachThread();
}
// Wall time is used because the CPU time of this thread would leave out its wait in WaitIdle.
BENCHMARK(BM_UpdateVarOneSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client transaction of ten persisted variables, stored with synchronous FULL.
static void BM_PersistedTenVariableTxn(benchmark::State& state)
{
    CScratch scratch(kSchema);
    CSF::CDataEngine::AttachThread();
    CSF::CServerDataEngine engine;
    std::string error;
    if (!engine.Open(scratch.Options(), error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    if (!engine.CreateGroup("Bench", ".0", nullptr).Success())
    {
        state.SkipWithError("the bench table could not be set up");
        return;
    }
    std::vector<double> times;
    uint64_t n = 0;
    for (auto _ : state)
    {
        // The operations are built before the clock starts, so the percentiles cover the
        // transaction call alone.
        std::vector<CSF::COp> ops;
        std::string value = std::to_string(++n);
        for (char c = 'A'; c <= 'J'; ++c)
        {
            ops.emplace_back(std::string("bench") + c, ".0", CSF::CParam(value));
        }
        auto start = std::chrono::steady_clock::now();
        if (!engine.ExecuteClientTxn("bench", ops).Success())
        {
            state.SkipWithError("transaction refused");
            break;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (!times.empty())
    {
        // Sorting allows reading by index: with 300 samples the median is entry 150 and the p99
        // entry 297.
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
    }
    CSF::CDataEngine::DetachThread();
}
BENCHMARK(BM_PersistedTenVariableTxn)->Unit(benchmark::kMillisecond)->Iterations(300);

// Resident memory an engine adds with 5000 declared variables, each holding a value.
static void BM_Resident5000Variables(benchmark::State& state)
{
    std::string schema;
    for (int t = 0; t < 50; ++t)
    {
        std::string table = "Tab" + std::to_string(t);
        std::string prefix = "tab" + std::to_string(t);
        schema += "table " + table + " group\n";
        for (int v = 0; v < 100; ++v)
        {
            schema += "var " + prefix + "Var" + std::to_string(v) + " type=uint default=0\n";
        }
    }
    CScratch scratch(schema);
    CSF::CDataEngine::AttachThread();
    for (auto _ : state)
    {
        // Taken before the engine is constructed, so the difference includes the engine object,
        // its loaded schema and all values.
        long before = ResidentBytes();
        {
            CSF::CServerDataEngine engine;
            std::string error;
            if (!engine.Open(scratch.Options(), error))
            {
                state.SkipWithError(error.c_str());
                break;
            }
            for (int t = 0; t < 50; ++t)
            {
                std::string table = "Tab" + std::to_string(t);
                // Refusals are logged by the engine; the store's load below then has less to read.
                static_cast<void>(engine.CreateGroup(table, ".0", nullptr));
                for (int v = 0; v < 100; ++v)
                {
                    static_cast<void>(engine.UpdateVar("tab" + std::to_string(t) + "Var" + std::to_string(v),
                                                       ".0", "12345"));
                }
            }
            engine.WaitIdle();
            // Read while the engine is still alive; after the inner block its memory would be
            // released.
            state.counters["engine_MiB"] = static_cast<double>(ResidentBytes() - before) / (1024.0 * 1024.0);
            state.counters["process_MiB"] = static_cast<double>(ResidentBytes()) / (1024.0 * 1024.0);
        }
    }
    CSF::CDataEngine::DetachThread();
}
// One iteration only: memory freed by a first round can stay with the process and would hide the
// growth of a second.
BENCHMARK(BM_Resident5000Variables)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
