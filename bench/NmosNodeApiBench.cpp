// The node's Node API over loopback, as an NMOS controller meets it: a GET of the senders list
// (six senders) and of one sender on a kept-alive connection from a plain socket client, and what
// the node's owner pays for a tags-only sender update while the API serves; an immediate IS-05
// activation, from the PATCH sent until its resource-status report reached the owner; a
// private-control POST from a peer unit, from the request sent until its answer is read and its
// report reached the owner.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/LoopbackTcpClient.h"
#include "xp/CHostPolicy.h"

namespace
{

// The sample node serving on a free loopback port.
struct ServedNode
{
    ServedNode()
    {
        XP::CHostPolicy policy;
        policy.loopbackOnly = true;
        XP::CHostPolicy::Install(policy);
        Nmos::NmosSampleRecords::Load(node, 0);
        node.StartNmos();
    }

    Nmos::NmosConfigurator node;
};

void GetPath(benchmark::State& state, const std::string& path)
{
    ServedNode served;
    LoopbackTcpClient client(served.node.HttpPort());
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state)
    {
        if (!client.Send(request) || client.ReadHttpBodyLength() <= 0)
        {
            state.SkipWithError("the GET failed");
            break;
        }
    }
}

void BM_GetSendersList(benchmark::State& state)
{
    GetPath(state, "/x-nmos/node/v1.3/senders/");
}
BENCHMARK(BM_GetSendersList)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_GetOneSender(benchmark::State& state)
{
    Nmos::NmosConfigurator probe;
    Nmos::NmosSampleRecords::Load(probe, 0);
    const std::string id = Nmos::NmosNodeApi::Build(probe.GetSnapshot(), 0).senders.at(0)["id"];
    GetPath(state, "/x-nmos/node/v1.3/senders/" + id);
}
BENCHMARK(BM_GetOneSender)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_TagsOnlyVideoSenderUpdate(benchmark::State& state)
{
    ServedNode served;
    auto sender = Nmos::NmosSampleRecords::VideoSender(".1");
    unsigned n = 0;
    for (auto _ : state)
    {
        sender.tags["urn:x-quorvale:streamName"] = {std::to_string(++n)};
        served.node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, true, false);
    }
}
BENCHMARK(BM_TagsOnlyVideoSenderUpdate)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// The owner's side of the reports: counts them and lets the benchmark wait for the next.
class StatusCounter
{
public:
    void OnStatus(const Nmos::NmosBroadcaster::ResourceStatus_t&) { Count(); }
    void OnPrivateCtl(const Nmos::NmosBroadcaster::PrivateCtlStatus_t&) { Count(); }

    [[nodiscard]] bool WaitFor(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Count >= count; });
    }

private:
    void Count()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Count;
        }
        m_Changed.notify_all();
    }

    std::mutex m_Mutex;  // guards m_Count
    std::condition_variable m_Changed;
    uint64_t m_Count = 0;
};

void BM_ImmediatePatchUntilItsStatus(benchmark::State& state)
{
    ServedNode served;
    StatusCounter counter;
    static_cast<void>(served.node.SubscribeInfo(XP::MakeFunctor(&StatusCounter::OnStatus, &counter)));
    const std::string id = Nmos::NmosNodeApi::Build(served.node.GetSnapshot(), 0).receivers.at(0)["id"];
    LoopbackTcpClient client(served.node.HttpPort());
    uint64_t done = 0;
    for (auto _ : state)
    {
        const std::string body = R"({"master_enable": )" + std::string(done % 2 == 0 ? "true" : "false") +
                                 R"(, "activation": {"mode": "activate_immediate"}})";
        const std::string request = "PATCH /x-nmos/connection/v1.1/single/receivers/" + id +
                                    "/staged HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!client.Send(request) || client.ReadHttpBodyLength() <= 0 || !counter.WaitFor(++done))
        {
            state.SkipWithError("the PATCH or its report failed");
            break;
        }
    }
    static_cast<void>(served.node.UnsubscribeInfo(XP::MakeFunctor(&StatusCounter::OnStatus, &counter)));
}
BENCHMARK(BM_ImmediatePatchUntilItsStatus)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_PrivateCtlPostUntilItsReport(benchmark::State& state)
{
    ServedNode served;
    served.node.SetPeerCheck([](const std::string& address) { return address == "127.0.0.1"; });
    StatusCounter counter;
    static_cast<void>(served.node.SubscribePrivateCtl(XP::MakeFunctor(&StatusCounter::OnPrivateCtl, &counter)));
    LoopbackTcpClient client(served.node.HttpPort());
    const std::string request = "POST /x-nmos-ext/privateCtl HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 13\r\n\r\nReStartVcuGop";
    uint64_t done = 0;
    for (auto _ : state)
    {
        // The answer has no body: a length of 0.
        if (!client.Send(request) || client.ReadHttpBodyLength() != 0 || !counter.WaitFor(++done))
        {
            state.SkipWithError("the POST or its report failed");
            break;
        }
    }
    static_cast<void>(
        served.node.UnsubscribePrivateCtl(XP::MakeFunctor(&StatusCounter::OnPrivateCtl, &counter)));
}
BENCHMARK(BM_PrivateCtlPostUntilItsReport)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
