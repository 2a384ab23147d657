// The NMOS node's event queue: what a producer pays to queue an event (from four threads at
// once, as the library's reports, the engine's notices and the timers do), and how long an event
// waits until the event thread starts carrying it out; the tag vocabulary's lookups; a
// transmitter's sender rebuild and one tag update; a whole device build; the peer mirror of an
// unchanged report; a stream row's change from its handler to the library, and an immediate
// IS-05 activation of a receiver over loopback until its new address is stored in the data
// model.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "csf/CServerDataEngine.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosSubsystemController.h"
#include "server/tests/MediaControllerTestPeers.h"
#include "sim/SimRunPolicy.h"
#include "testing/FreeLoopbackPort.h"
#include "testing/LoopbackTcpClient.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxInputSource.h"
#include "transport/IpmxOutput.h"
#include "xp/CHostPolicy.h"

namespace
{

using Peer = NmosSubsystemControllerTestPeer;

// The bench's interface eth0 with carrier: the board's own carrier file, not the host's.
void WithCarrier(ControllerTestBench& bench)
{
    static_cast<void>(BenchDrivers());
    XP::CHostPolicy policy = SimRunPolicy().host;
    std::erase(policy.passThrough, "/sys/class/net");
    XP::CHostPolicy::Install(policy);
    const std::filesystem::path carrier = bench.Root() + "/sys/class/net/eth0/carrier";
    std::filesystem::create_directories(carrier.parent_path());
    std::ofstream(carrier) << "1\n";
}

// A started node on the bench, its interface with carrier.
struct Unit
{
    Unit()
    {
        WithCarrier(bench);
        bench.Set("nmosStartup", ".0", "0");
        bench.StartClock();
        controller = std::make_unique<NmosSubsystemController>(bench.Server(), bench.Schedule(),
                                                               BenchDrivers().IpFpga());
        Peer::Start(*controller);
    }

    ControllerTestBench bench;
    std::unique_ptr<NmosSubsystemController> controller;
};

std::unique_ptr<Unit> g_Unit;

// A variable change, the most frequent event, with the texts an encoder notice carries.
Peer::Event_t VarsEvent()
{
    Peer::Event_t event;
    event.eventKind = NmosSubsystemController::NMOS_EVENT_VARS_CHANGED;
    event.varLabel = "videoencodeOutBitrateStatus";
    event.varInstance = CSF::COid(".1");
    event.varValue = "6000001";
    return event;
}

void BM_InsertNmosEvent(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        g_Unit = std::make_unique<Unit>();
    }
    const Peer::Event_t event = VarsEvent();
    for (auto _ : state)
    {
        Peer::Insert(*g_Unit->controller, event);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        g_Unit.reset();
    }
}
// Bounded: the event thread need not keep up, and the queue holds what it has not taken.
BENCHMARK(BM_InsertNmosEvent)
    ->Threads(4)
    ->Iterations(BenchSmokeRun() ? 1 : 50000)
    ->Repetitions(BenchSmokeRun() ? 1 : 5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// From the insert until the event thread takes the event (the queue empty again).
void BM_EventToHandlerStart(benchmark::State& state)
{
    Unit unit;
    NmosSubsystemController& controller = *unit.controller;
    const Peer::Event_t event = VarsEvent();
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        Peer::Insert(controller, event);
        while (!Peer::QueuedEvents(controller).empty())
        {
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_EventToHandlerStart)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// A started transmitter with both stream groups' twelve rows made by their owners.
struct Transmitter
{
    // tables: fills tables of other owners before the node is built.
    explicit Transmitter(const std::function<void(ControllerTestBench&)>& tables = {})
    {
        WithCarrier(bench);
        bench.StartClock();
        if (tables)
        {
            tables(bench);
        }
        for (const char* group : {".1", ".2"})
        {
            static_cast<void>(bench.Engine().CreateGroup("VideoEncode", group, nullptr));
            outputs.push_back(std::make_unique<IpmxOutput>(bench.Server(), group, bench.Schedule(),
                                                           BenchDrivers().IpFpga()));
        }
        static_cast<void>(bench.Settle());
        controller = std::make_unique<NmosSubsystemController>(bench.Server(), bench.Schedule(),
                                                               BenchDrivers().IpFpga());
        Peer::Start(*controller);
        // The benchmarks run the event thread's handlers on this thread: the events of the start
        // are carried out first (on the manual clock no later ones come unless a benchmark
        // writes).
        static_cast<void>(Peer::WaitIdle(*controller, std::chrono::milliseconds(10000)));
        static_cast<void>(bench.Settle());
    }
    ~Transmitter()
    {
        controller.reset();
        outputs.clear();
    }

    ControllerTestBench bench{ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""}};
    std::vector<std::unique_ptr<IpmxOutput>> outputs;
    std::unique_ptr<NmosSubsystemController> controller;
};

// Every sender rebuilt from the twelve stream rows, as each re-registration does.
void BM_NmosConnectionConfig(benchmark::State& state)
{
    Transmitter unit;
    for (auto _ : state)
    {
        Peer::NmosConnectionConfig(*unit.controller);
    }
}
BENCHMARK(BM_NmosConnectionConfig)->Unit(benchmark::kMicrosecond);

// One tag of a sender replaced and pushed to the library (tags only).
void BM_UpdateVideoTag(benchmark::State& state)
{
    Transmitter unit;
    using C = NmosSubsystemController;
    for (auto _ : state)
    {
        Peer::UpdateVideoTag(*unit.controller, "videoencodeState", ".1", "1", C::TAG_TYPE_VIDEO,
                             C::TAG_VIDEO_CODEC_STATE);
    }
}
BENCHMARK(BM_UpdateVideoTag)->Unit(benchmark::kMicrosecond);

// One change of a transmit stream row's destination, from the handler of its event until the
// sender was pushed to the library (a whole sender and its tags): the event thread's share of
// every stream row write. The aim is under 100 us.
void BM_StreamRowChangeToTheLibrary(benchmark::State& state)
{
    Transmitter unit;
    Nmos::NmosConfigurator& node = Peer::Node(*unit.controller);
    node.ClearJournal();
    const char* const addresses[] = {"239.9.9.9", "239.9.9.10"};
    uint64_t done = 0;
    for (auto _ : state)
    {
        Peer::HandleVarsEvent(*unit.controller, "ipmxoutputDestinationIpAddress", ".1.1.1.1",
                              addresses[done++ % 2]);
    }
    const std::vector<std::string> journal = node.Journal();
    if (std::find(journal.begin(), journal.end(), "UpdateVideoSender(modify, Video_sender.1, 0, 0)") ==
        journal.end())
    {
        state.SkipWithError("the change never reached the library");
    }
}
BENCHMARK(BM_StreamRowChangeToTheLibrary)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// A started receiver whose Node API serves on a free loopback port, with both groups' receive
// rows made by their owners.
struct Receiver
{
    Receiver()
    {
        WithCarrier(bench);
        bench.Set("nmosPort", ".0", std::to_string(FreeLoopbackPort()));
        bench.StartClock();
        BoardDrivers& drivers = BenchDrivers();
        const auto noArp = [](const XP::CIpAddress&, const std::string&, const XP::CMacAddress&)
        { return true; };
        for (const char* group : {".0.1", ".0.2"})
        {
            inputs.push_back(std::make_unique<IpmxInputSource>(bench.Server(), CSF::COid(group),
                                                               bench.Schedule(), drivers.IpFpga(),
                                                               drivers.St20227Fpga(), noArp));
        }
        static_cast<void>(bench.Settle());
        controller =
            std::make_unique<NmosSubsystemController>(bench.Server(), bench.Schedule(), drivers.IpFpga());
        Peer::Start(*controller);
        // The benchmarks run the event thread's handlers on this thread: the events of the start
        // are carried out first (on the manual clock no later ones come unless a benchmark
        // writes).
        static_cast<void>(Peer::WaitIdle(*controller, std::chrono::milliseconds(10000)));
        static_cast<void>(bench.Settle());
    }
    ~Receiver()
    {
        controller.reset();
        inputs.clear();
    }

    ControllerTestBench bench;
    std::vector<std::unique_ptr<IpmxInputSource>> inputs;
    std::unique_ptr<NmosSubsystemController> controller;
};

// An immediate IS-05 activation of the video receiver to a new group, from the PATCH sent over
// loopback until the group is stored on its stream row: the library's answer, its status report,
// the event thread and the write into the data model. The aim is under 5 ms.
void BM_ReceiverPatchUntilStored(benchmark::State& state)
{
    Receiver unit;
    Nmos::NmosConfigurator& node = Peer::Node(*unit.controller);
    const std::string id =
        Nmos::NmosNodeApi::ResourceId(Nmos::NmosNodeApi::NodeId(node.GetSnapshot().generalConfig),
                                      Nmos::NmosNodeApi::RESOURCE_RECEIVER, "Video_receiver.1");
    const std::string path = "/x-nmos/connection/v1.1/single/receivers/" + id + "/staged";
    const nlohmann::json staged =
        nlohmann::json::parse(node.HandleHttp({"GET", path, {}, ""}).body, nullptr, false);
    if (!staged.is_object() || !staged["transport_params"].is_array() || node.HttpPort() == 0)
    {
        state.SkipWithError("no video receiver served");
        return;
    }
    const size_t legs = staged["transport_params"].size();
    LoopbackTcpClient client(node.HttpPort());
    const char* const groups[] = {"239.20.1.1", "239.20.1.2"};
    uint64_t done = 0;
    for (auto _ : state)
    {
        const std::string group = groups[done++ % 2];
        nlohmann::json params =
            nlohmann::json::array({{{"multicast_ip", group}, {"destination_port", 5004}}});
        for (size_t i = 1; i < legs; ++i)
        {
            params.push_back(nlohmann::json::object());
        }
        const std::string body = nlohmann::json{
            {"master_enable", true},
            {"activation", {{"mode", "activate_immediate"}}},
            {"transport_params",
             params}}.dump();
        const std::string request = "PATCH " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!client.Send(request) || client.ReadHttpBodyLength() <= 0)
        {
            state.SkipWithError("the PATCH failed");
            break;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (unit.bench.Get("ipmxinputIpAddress", ".1.1.1.1") != group)
        {
            if (std::chrono::steady_clock::now() > limit)
            {
                break;
            }
        }
        if (unit.bench.Get("ipmxinputIpAddress", ".1.1.1.1") != group)
        {
            state.SkipWithError("the group never reached the stream row");
            break;
        }
    }
    static_cast<void>(Peer::WaitIdle(*unit.controller, std::chrono::milliseconds(5000)));
    static_cast<void>(unit.bench.Settle());
}
BENCHMARK(BM_ReceiverPatchUntilStored)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Three network adapters with their link status, and ten serial custom commands.
void AdaptersAndCommands(ControllerTestBench& bench)
{
    CSF::CServerDataEngine& engine = bench.Engine();
    static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
    static_cast<void>(engine.CreateList("NetworkConnectStatus", CSF::COid(".0"), nullptr));
    for (int i = 0; i < 3; ++i)
    {
        const CSF::COid row("." + std::to_string(i + 1));
        CSF::CParam adapter;
        adapter.Set("networkadapterName", CSF::CParam("eth" + std::to_string(i)));
        adapter.Set("networkadapterAlias", CSF::CParam("eth" + std::to_string(i)));
        adapter.Set("networkadapterIpAddress", CSF::CParam("10.0." + std::to_string(i) + ".61"));
        adapter.Set("networkadapterGateway", CSF::CParam("10.0." + std::to_string(i) + ".1"));
        static_cast<void>(engine.InsertRow("NetworkAdapter", CSF::COid(".0"), row, adapter));
        CSF::CParam status;
        status.Set("networkconnectTotalRxBitrate", CSF::CParam("123456789"));
        static_cast<void>(engine.InsertRow("NetworkConnectStatus", CSF::COid(".0"), row, status));
    }
    static_cast<void>(engine.CreateList("SerialCustomerCmd", CSF::COid(".1"), nullptr));
    for (int i = 0; i < 10; ++i)
    {
        CSF::CParam command;
        command.Set("serialcustomercmdName", CSF::CParam("command " + std::to_string(i)));
        command.Set("serialcustomercmdRawCmd", CSF::CParam("PWR ON\r"));
        command.Set("serialcustomercmdHexMode", CSF::CParam("2"));
        static_cast<void>(engine.InsertRow("SerialCustomerCmd", CSF::COid(".1"),
                                           CSF::COid(".1." + std::to_string(i + 1)), command));
    }
}

// The whole device build of a re-registration: tags, adapters, custom commands, the six senders
// and the unit's own row.
void BM_DeviceConfig(benchmark::State& state)
{
    Transmitter unit(AdaptersAndCommands);
    for (auto _ : state)
    {
        Peer::DeviceConfig(*unit.controller);
    }
}
BENCHMARK(BM_DeviceConfig)->Unit(benchmark::kMicrosecond);

// Sixteen transmitter peers with six streams each (video, audio and ancillary data of both
// groups), each with a leg and stream tags.
Nmos::NmosBroadcaster::P2pStatus_t SixteenPeers()
{
    Nmos::NmosBroadcaster::P2pStatus_t status;
    for (uint32_t peer = 1; peer <= 16; ++peer)
    {
        const std::string prefix = std::to_string(peer) + ".0.";
        Nmos::NmosBroadcaster::DeviceInfo_t unit;
        unit.ipAddress = "10.231.1." + std::to_string(peer);
        unit.name = "Peer " + std::to_string(peer);
        unit.deviceIds = {prefix + "0.2"};
        unit.port = 8080;
        unit.tags[prefix + "0.2"] = R"({"deviceNmosName": ["Peer"], "deviceSupportKvm": ["1"]})";
        for (uint32_t group = 1; group <= 2; ++group)
        {
            for (uint32_t media = 1; media <= 3; ++media)
            {
                Nmos::NmosBroadcaster::StreamInfo_t stream;
                stream.id = prefix + std::to_string(group) + "." + std::to_string(media);
                stream.deviceId = prefix + "0.2";
                stream.mediaType = static_cast<Nmos::MediaType_e>(media);
                stream.format = media == 1 ? (group == 1 ? 4 : 2) : media == 2 ? 7 : 3;
                Nmos::NmosBroadcaster::TransportParam_t leg;
                leg.ip = "239.1." + std::to_string(peer) + "." + std::to_string(group * 10 + media);
                leg.port = 5004;
                stream.transports.push_back(leg);
                unit.senders.push_back(stream);
                unit.tags[stream.id] = R"({"streamInst": [".)" + std::to_string(group) + ".1." +
                                       std::to_string(media) + R"(.1"], "streamMode": ["1"]})";
            }
        }
        unit.senderCount = static_cast<int32_t>(unit.senders.size());
        status.devices[std::to_string(peer) + ".0.0.1"] = unit;
    }
    return status;
}

// The same set of peers reported again: every device variable and video stream row rewritten,
// nothing inserted or removed. The aim is well under 10 ms.
void BM_ReceiveP2pInfoUnchanged(benchmark::State& state)
{
    Unit unit;
    const Nmos::NmosBroadcaster::P2pStatus_t status = SixteenPeers();
    Peer::ReceiveP2pInfo(*unit.controller, status);
    for (auto _ : state)
    {
        Peer::ReceiveP2pInfo(*unit.controller, status);
    }
    static_cast<void>(unit.bench.Settle());
}
BENCHMARK(BM_ReceiveP2pInfoUnchanged)->Unit(benchmark::kMillisecond);

// The tag vocabulary's two lookups, made for every tag of every resource a rebuild fills and
// for every changed variable: a reference into the constant tables, nothing allocated.
void BM_TagName(benchmark::State& state)
{
    using C = NmosSubsystemController;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(C::TagName(C::TAG_TYPE_VIDEO, C::TAG_VIDEO_STREAM_BITRATE).size());
    }
}
BENCHMARK(BM_TagName)->Unit(benchmark::kNanosecond);

void BM_TagVariable(benchmark::State& state)
{
    using C = NmosSubsystemController;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            C::TagVariable(C::TAG_TYPE_AUDIO, C::TAG_AUDIO_CODEC_STATUS, UNIT_MODE_TRANSMITTER).size());
    }
}
BENCHMARK(BM_TagVariable)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
