// The precise scheduler's lateness on the real clock at the test generator's load: one picture
// stream at 29.97 Hz (33366 µs) and two sound streams of 1024 samples at 48 kHz (21333 µs),
// each callback posting its successor as the generator's streams do. Lateness is the clock
// reading a callback starts at minus its due time; the target is a p99 under 2 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "cmf/PreciseScheduler.h"
#include "xp/Time.h"

namespace
{

constexpr uint64_t RUN_US = 3000000;  // per iteration

class Load
{
public:
    // Starts the three streams now; returns when each has passed RUN_US.
    std::vector<uint64_t> Run()
    {
        const uint64_t start = XP::Time::GetTicks1M();
        for (uint64_t period : {uint64_t{33366}, uint64_t{21333}, uint64_t{21333}})
        {
            Post(start, period, start);
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Done.wait(lock, [&] { return m_Finished == 3; });
        return m_LatenessUs;
    }

private:
    void Post(uint64_t due, uint64_t period, uint64_t start)
    {
        Cmf::PreciseScheduler::GetInstance().ScheduleEvent(
            [this, due, period, start](unsigned long nowUs)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_LatenessUs.push_back(nowUs - due);
                if (due - start >= RUN_US)
                {
                    ++m_Finished;
                    m_Done.notify_all();
                    return;
                }
                Post(due + period, period, start);
            },
            due);
    }

    std::mutex m_Mutex;  // guards the three below
    std::condition_variable m_Done;
    std::vector<uint64_t> m_LatenessUs;
    int m_Finished = 0;
};

double Percentile(std::vector<uint64_t> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return static_cast<double>(
        values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))]);
}

void BM_PreciseSchedulerLateness(benchmark::State& state)
{
    std::vector<uint64_t> all;
    for (auto _ : state)
    {
        Load load;
        const std::vector<uint64_t> lateness = load.Run();
        all.insert(all.end(), lateness.begin(), lateness.end());
    }
    state.counters["callbacks"] = static_cast<double>(all.size());
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["max_us"] = Percentile(all, 1.0);
}
BENCHMARK(BM_PreciseSchedulerLateness)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
