// The data-model server's client socket: transaction round trips and watch fan-out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSmoke.h"
#include "csfclient/CCsfConnection.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CServerOpts.h"
#include "testing/TestPaths.h"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A server with the framework and alarm tables and one plain group, listening in a
// temporary folder.
class CBenchServer
{
public:
    // Builds everything in order and keeps the outcome in m_Ok instead of throwing on a refused
    // start. The schema files must be in place before the server is constructed, since it is given
    // their folder in its options.
    CBenchServer()
    {
        char pattern[] = "/tmp/csfbench-XXXXXX";
        m_Dir = ::mkdtemp(pattern);
        fs::create_directories(m_Dir + "/schema");
        fs::create_directories(m_Dir + "/board");
        for (const char* file : {"framework.schema", "alarm.schema"})
            fs::copy_file(std::string(QVL_SOURCE_SCHEMA_DIR) + "/" + file, m_Dir + "/schema/" + file);
        // The three variables have separate parts: benchValue takes the writes held in memory,
        // benchOther is only read, and benchStored is the persisted one.
        std::ofstream(m_Dir + "/schema/bench.schema")
            << "table Bench group\nvar benchValue type=uint\nvar benchOther type=uint\n"
            << "var benchStored type=uint persist\n";
        CSF::CServerOpts options =
            CSF::CServerOpts::FromArgs({"--root", m_Dir + "/board", "--schema-dir", m_Dir + "/schema"});
        m_Server = std::make_unique<CSF::CCsfServer>(options);
        // All clients of a benchmark run under one user, so the limit per user must be raised
        // along with the total. The load benchmark alone holds 61 connections: 50 watchers, 10
        // writers and one reader. The limits are set before listening starts.
        CSF::CSocketServer::Limits limits;
        limits.maxClients = 256;
        limits.maxClientsPerUid = 256;
        m_Server->SetLimits(limits);
        // The chain stops at the first failure. The ".0" row is created before listening, so no
        // client can connect and find it absent.
        m_Ok = m_Server->IsReady() &&
               m_Server->GetDataEngine().CreateGroup("Bench", CSF::COid(".0"), nullptr).Success() &&
               m_Server->StartServer() && m_Server->StartListening();
    }
    ~CBenchServer()
    {
        // The server is destroyed by hand before the folder is removed; left to the member order,
        // it would still be running while its files disappear.
        m_Server.reset();
        fs::remove_all(m_Dir);
    }
    bool Ok() const { return m_Ok; }
    CSF::CCsfServer& Server() { return *m_Server; }
    std::string Socket() const { return m_Server->SocketHostPath(); }

private:
    std::string m_Dir;
    std::unique_ptr<CSF::CCsfServer> m_Server;
    bool m_Ok = false;
};

// Returns the value at the given fraction of the sorted order without a full sort, and 0 for no
// samples. It reorders the caller's vector, which does no harm to later calls on the same samples.
double Percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    // 2000 samples and 0.99 give index 1980. A fraction of 1.0 would give 2000, one past the end,
    // so it is held to 1999, the largest value.
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

// One client writes one variable per transaction and waits for the reply: a variable held in
// memory (arg 0), or one stored in the database file (arg 1), whose commit waits for the disk.
void BM_OneWriteTransactionRoundTrip(benchmark::State& state)
{
    const std::string name = state.range(0) != 0 ? "benchStored" : "benchValue";
    CBenchServer server;
    CSF::CCsfConnection client(10000);
    if (!server.Ok() || !client.Connect(server.Socket()))
    {
        state.SkipWithError("server did not start");
        return;
    }
    std::vector<double> micros;
    uint32_t value = 0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        // The value rises with each transaction, so none of them repeats what is already stored.
        bool ok = client.Set({{"", name, ".0", std::to_string(++value)}});
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok)
        {
            state.SkipWithError(client.LastError().c_str());
            break;
        }
    }
    state.counters["median_us"] = Percentile(micros, 0.5);
    state.counters["p99_us"] = Percentile(micros, 0.99);
}
// The count is fixed so that the p99 rests on 2000 samples. In a smoke run there is one sample,
// and both counters show it.
BENCHMARK(BM_OneWriteTransactionRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(BenchSmokeRun() ? 1 : 2000);

// 50 clients watch alarmState.% while the owner side writes 10 000 alarm changes; every
// watcher must receive every change, in order.
void BM_WatchFanOut(benchmark::State& state)
{
    const int watchers = static_cast<int>(state.range(0));
    // A smoke run shows the fan-out works with a few changes.
    const int changes =
        BenchSmokeRun() ? std::min(static_cast<int>(state.range(1)), 100) : static_cast<int>(state.range(1));
    CBenchServer server;
    if (!server.Ok())
    {
        state.SkipWithError("server did not start");
        return;
    }
    // The writes go straight into the engine in this process; only the way out to the watchers
    // passes through the socket.
    CSF::CServerDataEngine& engine = server.Server().GetDataEngine();
    int64_t lost = 0;
    int64_t misordered = 0;
    int round = 0;
    for (auto _ : state)
    {
        // Each round changes every alarm: status writes notify changes only.
        const std::string value = ++round % 2 ? "3" : "1";
        // Connecting and subscribing the clients is kept out of the measured time. All watches are
        // in place before the first write, or early changes would be counted as lost.
        state.PauseTiming();
        std::vector<std::unique_ptr<CSF::CCsfConnection>> clients;
        for (int i = 0; i < watchers; ++i)
        {
            clients.push_back(std::make_unique<CSF::CCsfConnection>(30000));
            if (!clients.back()->Connect(server.Socket()) || !clients.back()->Watch({"alarmState.%"}))
            {
                state.SkipWithError("watch failed");
                return;
            }
        }
        std::atomic<int64_t> received{0};
        std::atomic<int64_t> outOfOrder{0};
        std::vector<std::thread> readers;
        for (auto& client : clients)
        {
            // The client pointer is copied into the lambda because the loop variable is gone by
            // the time the thread runs; the counters are shared by reference and outlive the
            // threads, which are joined below.
            readers.emplace_back(
                [&, c = client.get()]
                {
                    for (int expected = 0; expected < changes; ++expected)
                    {
                        CSF::CsfEvent event;
                        // Anything but one event ends this reader, and the changes it has not
                        // received count as lost.
                        if (c->NextEvent(event, 30000) != 1)
                            return;
                        ++received;
                        // The expected instance moves on with each event received, not with the
                        // number in the event. If .1.5 went missing, .1.6 would be compared with
                        // .1.5, and that event and those after it would count as out of order.
                        if (event.instance != ".1." + std::to_string(expected))
                            ++outOfOrder;
                    }
                });
        }
        state.ResumeTiming();
        CSF::CDataEngine::AttachThread();
        for (int i = 0; i < changes; ++i)
            // A refused write is logged by the engine; the readers then miss that change.
            static_cast<void>(engine.UpdateVar("alarmState", CSF::COid(".1." + std::to_string(i)), value));
        CSF::CDataEngine::DetachThread();
        // The joins lie inside the timed part, so a round lasts until the slowest watcher has
        // finished.
        for (auto& reader : readers)
            reader.join();
        state.PauseTiming();
        // With 50 watchers and 10000 changes, 500000 events are due; what the readers did not
        // count is lost.
        lost += int64_t(watchers) * changes - received.load();
        misordered += outOfOrder.load();
        // The readers held raw pointers to these clients, so they may go only after the joins.
        clients.clear();
        state.ResumeTiming();
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["misordered"] = static_cast<double>(misordered);
    // The value is the number of events due in one round; the flag multiplies it by the iterations
    // and divides by the time. It is not reduced by lost events, so read it together with the lost
    // counter.
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(int64_t(watchers) * changes),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WatchFanOut)
    ->Args({2, 100})
    ->Args({50, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchSmokeRun() ? 1 : 2)
    ->UseRealTime();

// A raw ping-pong over a Unix stream socket pair: the floor a client round trip is held against.
// Median round trip in microseconds of a message the size of a small request.
double RawPingPongMedianMicros(int rounds)
{
    int pair[2];
    // Returns 0 when there is no socket pair; the caller then leaves out the ratios.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    std::thread echo(
        [fd = pair[1]]
        {
            char buffer[256];
            ssize_t n;
            // Sends back whatever has arrived, whole message or part, until the other end is shut
            // down and recv returns 0.
            while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
                if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
        });
    const std::string message(96, 'x');
    std::vector<double> micros;
    char buffer[256];
    for (int i = 0; i < rounds; ++i)
    {
        auto start = Clock::now();
        if (::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size()))
            break;
        // A stream socket may deliver the 96 bytes in pieces, so the round trip ends only when all
        // of them are back.
        size_t got = 0;
        while (got < message.size())
        {
            ssize_t n = ::recv(pair[0], buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    // The shutdown above wakes the echo thread out of recv. The descriptors are closed after the
    // join, so the thread never works on a closed one.
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return Percentile(micros, 0.5);
}

// The round trips a user sees on a busy unit: watchers (arg 0) follow every write, writers
// (arg 1) each write one variable held in memory per transaction with a pause (arg 2, µs) between,
// and one more client reads a variable no one writes. Reported: each kind's median, p99 and
// worst round trip, and the ratio of the read's and the write's median to a raw Unix-socket
// ping-pong measured in the same run.
void BM_RoundTripsUnderLoad(benchmark::State& state)
{
    const int watchers = static_cast<int>(state.range(0));
    const int writers = static_cast<int>(state.range(1));
    const auto pause = std::chrono::microseconds(state.range(2));
    // Ten writers at 200 writes each give 2000 write samples, enough for a p99.
    const int writesEach = BenchSmokeRun() ? 20 : 200;
    CBenchServer server;
    if (!server.Ok())
    {
        state.SkipWithError("server did not start");
        return;
    }
    std::vector<double> writeMicros;
    std::vector<double> readMicros;
    std::mutex resultsMutex;
    std::atomic<int64_t> failures{0};
    for (auto _ : state)
    {
        state.PauseTiming();
        std::vector<std::unique_ptr<CSF::CCsfConnection>> watching;
        for (int i = 0; i < watchers; ++i)
        {
            watching.push_back(std::make_unique<CSF::CCsfConnection>(30000));
            if (!watching.back()->Connect(server.Socket()) || !watching.back()->Watch({"benchValue"}))
            {
                state.SkipWithError("watch failed");
                return;
            }
        }
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (auto& client : watching)
            threads.emplace_back(
                [&, c = client.get()]
                {
                    CSF::CsfEvent event;
                    // The watchers throw the events away; they are there to make the server send.
                    // A result of 0 lets the loop look at the done flag again, a negative one ends
                    // the watcher.
                    while (!done && c->NextEvent(event, 100) >= 0)
                    {
                    }
                });
        state.ResumeTiming();
        // Starts at the full number before any writer runs; counted up by the threads themselves,
        // it could still be 0 when the reader first looks, and the reader would stop at once.
        std::atomic<int> writing{writers};
        for (int w = 0; w < writers; ++w)
            threads.emplace_back(
                [&, w]
                {
                    CSF::CCsfConnection client(30000);
                    // Samples are gathered per thread and merged at the end, so the lock does not
                    // disturb the measured round trips.
                    std::vector<double> mine;
                    if (client.Connect(server.Socket()))
                        for (int i = 0; i < writesEach; ++i)
                        {
                            auto start = Clock::now();
                            // Each writer has its own range of numbers: with 200 writes each,
                            // writer 3 sends 600 to 799. No two writes of a round carry the same
                            // value, so one writer cannot turn another's write into no change.
                            if (!client.Set({{"", "benchValue", ".0", std::to_string(w * writesEach + i)}}))
                                ++failures;
                            mine.push_back(
                                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                            std::this_thread::sleep_for(pause);
                        }
                    else
                        ++failures;
                    // Reached after a failed connection as well; without that the reader loop
                    // would never see 0.
                    --writing;
                    std::lock_guard<std::mutex> lock(resultsMutex);
                    writeMicros.insert(writeMicros.end(), mine.begin(), mine.end());
                });
        {
            // The reader runs on the benchmark thread itself, so readMicros needs no lock.
            CSF::CCsfConnection reader(30000);
            std::vector<CSF::CsfVar> vars;
            if (!reader.Connect(server.Socket()))
                ++failures;
            while (writing > 0 && reader.IsConnected())
            {
                auto start = Clock::now();
                if (!reader.Get({"benchOther.0"}, vars))
                    ++failures;
                readMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                // The reader pauses a quarter as long as the writers: 1250 µs for a pause of 5000,
                // and not at all for 0.
                std::this_thread::sleep_for(pause / 4);
            }
        }
        // Set only after the reader loop has ended, so the watchers follow the writes during all
        // the measured reads.
        done = true;
        // Joins watchers and writers alike. A writer leaves the count before it merges its
        // samples, so only after this is writeMicros complete.
        for (auto& thread : threads)
            thread.join();
        state.PauseTiming();
        watching.clear();
        state.ResumeTiming();
    }
    // Measured after the load has ended, with no client left connected, so the floor is that of a
    // quiet machine.
    const double ping = RawPingPongMedianMicros(BenchSmokeRun() ? 200 : 20000);
    state.counters["failures"] = static_cast<double>(failures.load());
    state.counters["ping_us"] = ping;
    state.counters["write_median_us"] = Percentile(writeMicros, 0.5);
    state.counters["write_p99_us"] = Percentile(writeMicros, 0.99);
    state.counters["write_max_us"] = Percentile(writeMicros, 1.0);
    state.counters["read_median_us"] = Percentile(readMicros, 0.5);
    state.counters["read_p99_us"] = Percentile(readMicros, 0.99);
    state.counters["read_max_us"] = Percentile(readMicros, 1.0);
    // A ping of 0 means that nothing was measured and would be a division by zero.
    if (ping > 0)
    {
        state.counters["write_vs_ping"] = Percentile(writeMicros, 0.5) / ping;
        state.counters["read_vs_ping"] = Percentile(readMicros, 0.5) / ping;
    }
}
// Two loads: writers that go on without a pause, and writers that rest 5 ms between transactions.
BENCHMARK(BM_RoundTripsUnderLoad)
    ->Args({50, 10, 0})
    ->Args({50, 10, 5000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
