// What one peer poll costs the node once the answers are in: the report of 16 peers with six
// sender streams each (JPEG XS video and L24 audio, one leg, tags), built from cached answers
// and compared with the last report. The target is under 2 ms a report.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nmos/NmosConnectionApi.h"
#include "nmos/NmosPeers.h"
#include "nmos/NmosUuid.h"

namespace
{

using nlohmann::json;

// Packs the three numbers into fixed bytes, peer first, kind fourth and index last, so equal
// arguments give the same id on each call. 0x40 and 0x80 set the version 4 and variant bits. Each
// number is cut to 8 bits, so ids stay distinct only below 256.
std::string Uuid(int peer, int kind, int index)
{
    return Nmos::NmosUuid::Format({uint8_t(peer), 0, 0, uint8_t(kind), 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0,
                                   uint8_t(index)});
}

// The records refer to each other by id: device to node, sender to device and flow. Kinds 1 to 4
// keep node, device, sender and flow ids apart even where the index is equal.
Nmos::NmosPeers::Answers_t PeerAnswers(int peer)
{
    Nmos::NmosPeers::Answers_t answers;
    answers.address = "10.0.0." + std::to_string(peer + 1);
    answers.port = 8181;
    const std::string node = Uuid(peer, 1, 0);
    const std::string device = Uuid(peer, 2, 0);
    answers.self = {{"id", node},
                    {"label", "peer-" + std::to_string(peer)},
                    {"interfaces", json::array({{{"name", "eth0"}, {"port_id", "02-00-00-00-00-01"}}})}};
    answers.devices.push_back({{"id", device},
                               {"node_id", node},
                               {"tags", {{"deviceNmosName", {"PEER"}}, {"deviceSupportKvm", {"1"}}}}});
    for (int i = 0; i < 6; ++i)
    {
        // Even indexes are video and odd ones audio: 0, 2 and 4 against 1, 3 and 5, three of each.
        const bool video = i % 2 == 0;
        const std::string sender = Uuid(peer, 3, i);
        const std::string flow = Uuid(peer, 4, i);
        answers.flows.push_back({{"id", flow},
                                 {"format", video ? "urn:x-nmos:format:video" : "urn:x-nmos:format:audio"},
                                 {"media_type", video ? "video/jxsv" : "audio/L24"}});
        answers.senders.push_back({{"id", sender},
                                   {"device_id", device},
                                   {"flow_id", flow},
                                   {"interface_bindings", {"eth0"}},
                                   {"tags", {{"streamInst", {"1.1.1.1"}}, {"streamMode", {"2"}}}}});
        // Keyed by the sender's id, which ties the leg to its sender.
        answers.active[sender] = {
            {"transport_params",
             json::array({{{"destination_ip", "239.1.0." + std::to_string(i + 1)}, {"destination_port", 5004}}})}};
    }
    return answers;
}

void BM_PeerReportOf16Peers(benchmark::State& state)
{
    // Filled before the timed loop, so making the JSON answers is not measured.
    std::vector<Nmos::NmosPeers::Answers_t> cached;
    for (int peer = 0; peer < 16; ++peer)
    {
        cached.push_back(PeerAnswers(peer));
    }
    // Empty at first, so only the first pass compares against a report without devices.
    Nmos::NmosBroadcaster::P2pStatus_t last;
    for (auto _ : state)
    {
        Nmos::NmosBroadcaster::P2pStatus_t status;
        for (const auto& answers : cached)
        {
            Nmos::NmosBroadcaster::DeviceInfo_t device;
            std::string why;
            if (!Nmos::NmosPeers::Build(answers, device, why))
            {
                state.SkipWithError(why.c_str());
                return;
            }
            // The peer number in the node id keeps the 16 keys apart; equal keys would overwrite
            // each other and shrink the report.
            status.devices[Nmos::NmosConnectionApi::DottedId(answers.self["id"].get<std::string>())] =
                std::move(device);
        }
        // Must come before the move, which gives up the contents of status. DoNotOptimize keeps
        // the unused result from being optimised away.
        benchmark::DoNotOptimize(status == last);
        last = std::move(status);
    }
}
BENCHMARK(BM_PeerReportOf16Peers)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
