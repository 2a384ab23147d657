// The Dante bridge's hot spots:
// - one Transfer of a 16-sample period with 8 channels, receiver and sender each (target: under
//   5 us each); it runs once per engine period, 3000 times a second at 48 kHz;
// - both workers against an engine ticking 3000 periods a second in real time: the CPU their
//   threads take, as a counter in percent of one core (target: under 5 %).
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/dante/DanteAudioReceiver.h"
#include "audio/dante/DanteAudioSender.h"
#include "sim/dante-engine/SimDanteEngine.h"
#include "testing/TestBoardRoot.h"
#include "xp/CHostPolicy.h"

namespace
{

// The engine's segments under a name of this run's own, read by the bridge from the board.
struct Setup
{
    Setup()
    {
        XP::CHostPolicy policy;
        policy.realTimeThreads = false;
        XP::CHostPolicy::Install(policy);
        board.Write(DanteAudio::SEGMENT_NAME_FILE, name + "\n");
        SimDanteEngine::Options options;
        options.name = name;
        options.txChannels = 8;
        options.rxChannels = 8;
        engine = std::make_unique<SimDanteEngine>(options);
        engine->Tick(3000);  // a full ring of samples to read
    }
    ~Setup() { XP::CHostPolicy::Install(XP::CHostPolicy()); }

    TestBoardRoot board{TestBoardRoot::Tree_e::Empty, "qvl-dante-bench"};
    std::string name = "QvlDb" + std::to_string(::getpid());
    std::unique_ptr<SimDanteEngine> engine;
};

// The bridge classes with their connection made by hand, so the benchmark thread runs the
// loop's callbacks without a worker.
template <class Bridge>
class Connected : public Bridge
{
public:
    bool Connect()
    {
        if (this->m_Buffers.connect(this->GetSegmentName(), false) != 0)
        {
            return false;
        }
        this->Reset();
        return true;
    }
};

void BM_ReceiverTransfer(benchmark::State& state)
{
    Setup setup;
    Connected<DanteAudioReceiver> receiver;
    size_t samples = 0;
    receiver.SubscribeAudio(
        DanteAudioReceiver::AudioFunctor_t([&](unsigned long, const std::vector<XP::CSlice<int>>& blocks)
                                           { samples += blocks[0].GetLength(); }));
    if (!receiver.Connect())
    {
        state.SkipWithError("no connection to the engine");
        return;
    }
    for (auto _ : state)
    {
        receiver.Transfer(1);
    }
    benchmark::DoNotOptimize(samples);
    if (samples != static_cast<size_t>(state.iterations()) * 16 * 8)
    {
        state.SkipWithError("the receiver did not hand on every sample");
    }
}
BENCHMARK(BM_ReceiverTransfer)->Unit(benchmark::kMicrosecond);

void BM_SenderTransfer(benchmark::State& state)
{
    Setup setup;
    Connected<DanteAudioSender> sender;
    sender.SubscribeAudio(
        DanteAudioSender::AudioFunctor_t([](unsigned frames, std::vector<XP::CSlice<int>>& blocks)
                                         { blocks.emplace_back(size_t{frames} * 8); }));
    if (!sender.Connect())
    {
        state.SkipWithError("no connection to the engine");
        return;
    }
    for (auto _ : state)
    {
        sender.Transfer(1);
    }
}
BENCHMARK(BM_SenderTransfer)->Unit(benchmark::kMicrosecond);

// CPU time in ns of this process's threads with the given name (/proc schedstat).
uint64_t ThreadCpuNs(const std::string& name)
{
    uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
    {
        return 0;
    }
    while (const dirent* entry = readdir(tasks))
    {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::ifstream(dir + "/comm") >> comm;
        if (comm == name)
        {
            uint64_t ns = 0;
            std::ifstream(dir + "/schedstat") >> ns;
            total += ns;
        }
    }
    closedir(tasks);
    return total;
}

void BM_WorkersAt3000PeriodsPerSecond(benchmark::State& state)
{
    Setup setup;
    DanteAudioReceiver receiver;
    DanteAudioSender sender;
    std::atomic<size_t> received{0};
    receiver.SubscribeAudio(
        DanteAudioReceiver::AudioFunctor_t([&](unsigned long, const std::vector<XP::CSlice<int>>& blocks)
                                           { received += blocks[0].GetLength(); }));
    sender.SubscribeAudio(
        DanteAudioSender::AudioFunctor_t([](unsigned frames, std::vector<XP::CSlice<int>>& blocks)
                                         { blocks.emplace_back(size_t{frames} * 8); }));
    receiver.Start();
    sender.Start();
    double cpuPercent = 0;
    for (auto _ : state)
    {
        const uint64_t cpuBefore = ThreadCpuNs("AudioReceive") + ThreadCpuNs("AudioSend");
        const auto start = std::chrono::steady_clock::now();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int period = 0; period < 3000; ++period)
        {
            next.tv_nsec += 333333;
            if (next.tv_nsec >= 1000000000)
            {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            setup.engine->Tick(1);
        }
        const double elapsed =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        const uint64_t cpuAfter = ThreadCpuNs("AudioReceive") + ThreadCpuNs("AudioSend");
        cpuPercent = 100.0 * static_cast<double>(cpuAfter - cpuBefore) / elapsed;
    }
    state.counters["cpu_percent_of_one_core"] = cpuPercent;
    receiver.Stop();
    sender.Stop();
    setup.engine->SetActive(false);
    if (received.load() == 0)
    {
        state.SkipWithError("the receiver moved nothing");
    }
}
BENCHMARK(BM_WorkersAt3000PeriodsPerSecond)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
