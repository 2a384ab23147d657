// The node's Node API over loopback, as an NMOS controller meets it: a GET of the senders list
// (six senders) and of one sender on a kept-alive connection from a plain socket client, and what
// the node's owner pays for a tags-only sender update while the API serves.
#include <benchmark/benchmark.h>

#include <memory>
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

}  // namespace

BENCHMARK_MAIN();
