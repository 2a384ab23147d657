// What an idle unit costs: quorvaled (the build's, on its device models) on a board laid as
// ./run.sh lays it, with the shipped log configuration, no stream and no source, as receiver and
// as transmitter. After a settling time the daemon's CPU time and each thread's wake-ups
// (voluntary context switches) are read from /proc over the measuring window:
//   cpu_percent    the daemon's share of one core
//   wakeups_per_s  all threads' wake-ups a second
//   busiest_*      the thread with the most CPU time in the window (its name in the label)
// QVL_IDLE_SECONDS sets the window (default 60 s), QVL_IDLE_SETTLE_SECONDS the settling time
// (default 15 s); QVL_IDLE_THREADS=1 also lists every thread that woke in the window on stderr,
// most wake-ups first. A sanitizer build costs several times a plain one: compare figures of one kind.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

struct ThreadSample_t
{
    std::string name;
    unsigned long long ticks = 0;    // user + system, in clock ticks
    unsigned long long wakeups = 0;  // voluntary context switches
};

unsigned EnvSeconds(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? static_cast<unsigned>(std::atoi(text)) : fallback;
}

// Every thread of the process, by thread id.
std::map<std::string, ThreadSample_t> SampleThreads(pid_t pid)
{
    std::map<std::string, ThreadSample_t> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        ThreadSample_t sample;
        std::ifstream stat(folder + "/" + tid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        sample.name = text.substr(open + 1, close - open - 1);
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields after the name: state is 3; utime 14 and stime 15.
        for (int index = 3; index <= 15 && fields >> field; ++index)
        {
            if (index == 14 || index == 15)
                sample.ticks += std::stoull(field);
        }
        std::ifstream status(folder + "/" + tid + "/status");
        for (std::string line; std::getline(status, line);)
        {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sample.wakeups = std::stoull(line.substr(line.find(':') + 1));
        }
        threads[tid] = sample;
    }
    ::closedir(dir);
    return threads;
}

// Each thread that woke or ran in the window: its wake-ups a second and its share of one core.
void ListThreads(const std::map<std::string, ThreadSample_t>& before,
                 const std::map<std::string, ThreadSample_t>& after, double tick, double seconds,
                 const char* unit)
{
    struct Row_t
    {
        std::string tid;
        std::string name;
        double wakeups;
        double cpu;
    };
    std::vector<Row_t> rows;
    for (const auto& [tid, sample] : after)
    {
        const auto old = before.find(tid);
        const ThreadSample_t base = old == before.end() ? ThreadSample_t{} : old->second;
        const double wakeups = static_cast<double>(sample.wakeups - base.wakeups) / seconds;
        const double cpu = 100.0 * static_cast<double>(sample.ticks - base.ticks) / tick / seconds;
        if (wakeups > 0.0 || cpu > 0.0)
            rows.push_back({tid, sample.name, wakeups, cpu});
    }
    std::sort(rows.begin(), rows.end(), [](const Row_t& a, const Row_t& b) { return a.wakeups > b.wakeups; });
    std::fprintf(stderr, "%s threads (wake-ups/s, %% of one core):\n", unit);
    for (const Row_t& row : rows)
        std::fprintf(stderr, "  %-8s %-16s %8.2f %6.2f\n", row.tid.c_str(), row.name.c_str(), row.wakeups, row.cpu);
}

void IdleUnit(benchmark::State& state, bool transmitter)
{
    CSF::CDaemonHarness daemon;
    CSF::CDaemonHarness::Options options;
    options.daemonPath = QVL_DAEMON_PATH;
    options.shippedLogging = true;
    if (!daemon.Start(options) || (transmitter && !daemon.BecomeTransmitter()))
    {
        state.SkipWithError("quorvaled did not start");
        return;
    }
    const unsigned settle = EnvSeconds("QVL_IDLE_SETTLE_SECONDS", 15);
    const unsigned window = EnvSeconds("QVL_IDLE_SECONDS", 60);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (auto _ : state)
    {
        const auto before = SampleThreads(daemon.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(window));
        const auto after = SampleThreads(daemon.Pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        unsigned long long ticks = 0;
        unsigned long long wakeups = 0;
        ThreadSample_t busiest;
        unsigned long long busiestTicks = 0;
        unsigned long long busiestWakeups = 0;
        for (const auto& [tid, sample] : after)
        {
            const auto old = before.find(tid);
            const ThreadSample_t base = old == before.end() ? ThreadSample_t{} : old->second;
            const unsigned long long threadTicks = sample.ticks - base.ticks;
            ticks += threadTicks;
            wakeups += sample.wakeups - base.wakeups;
            if (threadTicks > busiestTicks || busiest.name.empty())
            {
                busiest = sample;
                busiestTicks = threadTicks;
                busiestWakeups = sample.wakeups - base.wakeups;
            }
        }
        if (EnvSeconds("QVL_IDLE_THREADS", 0) != 0)
            ListThreads(before, after, tick, seconds, transmitter ? "transmitter" : "receiver");
        state.counters["cpu_percent"] = 100.0 * static_cast<double>(ticks) / tick / seconds;
        state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
        state.counters["busiest_cpu_percent"] = 100.0 * static_cast<double>(busiestTicks) / tick / seconds;
        state.counters["busiest_wakeups_per_s"] = static_cast<double>(busiestWakeups) / seconds;
        state.SetLabel("busiest thread " + busiest.name);
    }
    static_cast<void>(daemon.Stop());
}

void BM_IdleReceiver(benchmark::State& state)
{
    IdleUnit(state, false);
}
void BM_IdleTransmitter(benchmark::State& state)
{
    IdleUnit(state, true);
}
BENCHMARK(BM_IdleReceiver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleTransmitter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
