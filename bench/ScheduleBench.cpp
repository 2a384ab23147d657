// Throughput of the schedule's queue: posting, cancelling and running events.
#include <benchmark/benchmark.h>

#include <vector>

#include "xp/CSchedule.h"

namespace
{

void BM_AddEventAndRunDue(benchmark::State& state)
{
    XP::CSchedule schedule("bench");
    const auto batch = static_cast<int>(state.range(0));
    int64_t runs = 0;
    XP::CSchedule::Functor_t event = [&runs] { ++runs; };
    for (auto _ : state)
    {
        for (int i = 0; i < batch; ++i)
        {
            schedule.AddEvent(event, 0);
        }
        benchmark::DoNotOptimize(schedule.RunDueEvents());
    }
    state.SetItemsProcessed(runs);
}
BENCHMARK(BM_AddEventAndRunDue)->Arg(1)->Arg(64)->Arg(1024);

// The commit pattern: every transaction cancels the pending commit and posts a new one.
void BM_CancelAndRepost(benchmark::State& state)
{
    XP::CSchedule schedule("bench");
    XP::CSchedule::Functor_t event = [] {};
    // Other work queued behind, as on a busy main schedule.
    std::vector<XP::CSchedule::CEvent> background;
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i)
    {
        background.push_back(schedule.AddEvent(event, 1000 + i, true));
    }
    XP::CSchedule::CEvent commit = schedule.AddEvent(event, 0);
    for (auto _ : state)
    {
        commit.Cancel();
        commit = schedule.AddEvent(event, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CancelAndRepost)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
