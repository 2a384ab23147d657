// The NMOS node controller in process on the controllers' bench under the manual clock: it waits
// for carrier on its interface, starts once, re-registers 800 ms after the last request, reads
// its configuration and network interfaces, carries out its queued events in order and goes
// without reaching a freed member. The library node's journal shows what it was told.
#include "nmos/NmosSubsystemController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmf/tests/SdpTransform.h"
#include "csf/CServerDataEngine.h"
#include "drivers/FpgaMemAdapter.h"
#include "network/SerialController.h"
#include "nmos/NmosConstraintSets.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/ResolverConfig.h"
#include "server/tests/MediaControllerTestPeers.h"
#include "sim/SimBoard.h"
#include "sim/SimRunPolicy.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxInputSource.h"
#include "transport/IpmxOutput.h"
#include "video/HdmiInputSource.h"
#include "video/HdmiOutput.h"
#include "xp/CHostPolicy.h"

namespace
{

using Peer = NmosSubsystemControllerTestPeer;
using C_t = NmosSubsystemController;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds LIMIT(20000);

size_t Count(const std::vector<std::string>& journal, const std::string& call)
{
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), call));
}

bool Has(const std::vector<std::string>& journal, const std::string& call)
{
    return Count(journal, call) != 0;
}

using P2p_t = Nmos::NmosBroadcaster::P2pStatus_t;
using Unit_t = Nmos::NmosBroadcaster::DeviceInfo_t;
using Stream_t = Nmos::NmosBroadcaster::StreamInfo_t;

// A peer stream of the peer device; a leg when ip is given.
Stream_t PeerStream(const std::string& id, const std::string& deviceId, Nmos::MediaType_e media,
                    int32_t format, const std::string& ip = "", int32_t port = 0, const std::string& mac = "")
{
    Stream_t stream;
    stream.id = id;
    stream.deviceId = deviceId;
    stream.mediaType = media;
    stream.format = format;
    if (!ip.empty())
    {
        Nmos::NmosBroadcaster::TransportParam_t leg;
        leg.ip = ip;
        leg.port = port;
        leg.macAddress = mac;
        stream.transports.push_back(leg);
    }
    return stream;
}

// A peer unit with one device; its counts are its vectors' sizes.
Unit_t PeerUnit(const std::string& ip, const std::string& name, const std::string& deviceId,
                std::vector<Stream_t> senders, std::vector<Stream_t> receivers,
                std::map<std::string, std::string> tags = {})
{
    Unit_t unit;
    unit.ipAddress = ip;
    unit.name = name;
    unit.deviceIds = {deviceId};
    unit.port = 8080;
    unit.senderCount = static_cast<int32_t>(senders.size());
    unit.receiverCount = static_cast<int32_t>(receivers.size());
    unit.senders = std::move(senders);
    unit.receivers = std::move(receivers);
    unit.tags = std::move(tags);
    return unit;
}

// The "NmosDevice" row instance of a peer key.
std::string DeviceRow(const std::string& peerKey)
{
    return CSF::COid(CSF::COid::Str2Oid(peerKey, true)).ToString();
}

// A transmitter peer "1.0.0.1" (device "1.0.0.2") with a JPEG XS video stream, an H.26x video
// stream of group 2 and PCM audio; and a receiver peer "2.0.0.1" (device "2.0.0.2") with a
// video receiver of group 1 in unicast mode and one that belongs to no group.
const std::string TX_KEY = "1.0.0.1";
const std::string RX_KEY = "2.0.0.1";

Unit_t Transmitter(const std::string& jxsGroup = "239.1.1.1")
{
    return PeerUnit(
        "10.231.0.2", "TX-A", "1.0.0.2",
        {PeerStream("1.0.1.1", "1.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4, jxsGroup, 5004, "02:00:00:00:00:01"),
         PeerStream("1.0.1.2", "1.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 2, "239.1.2.1", 5006),
         PeerStream("1.0.1.3", "1.0.0.2", Nmos::MEDIA_TYPE_AUDIO, 7, "239.1.1.3", 5008)},
        {},
        {{"1.0.0.2", R"({"deviceNmosName": ["Studio-A"], "deviceSupportKvm": ["1"],
                                     "deviceSupportRs232": ["1"]})"},
         {"1.0.1.2", R"({"streamInst": [".2.1.1.1"], "streamMode": ["3"]})"}});
}

Unit_t Receiver(const std::string& streamMode = "2")
{
    return PeerUnit(
        "10.231.0.3", "RX-B", "2.0.0.2", {},
        {PeerStream("2.0.1.1", "2.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 1),
         PeerStream("2.0.1.2", "2.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 1)},
        {{"2.0.1.1", R"({"streamInst": [".1.1.1.1"], "streamMode": [")" + streamMode + R"("]})"}});
}

// The journal's connection calls to peers, in order.
std::vector<std::string> PeerCalls(const std::vector<std::string>& journal)
{
    std::vector<std::string> calls;
    std::copy_if(journal.begin(), journal.end(), std::back_inserter(calls),
                 [](const std::string& call)
                 { return call.rfind("ConnectToPeer", 0) == 0 || call.rfind("DisconnectToPeer", 0) == 0; });
    return calls;
}

class NmosSubsystemControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench = std::make_unique<ControllerTestBench>();
        static_cast<void>(BenchDrivers());
        // The carrier files are the board's own here, not the host's.
        XP::CHostPolicy policy = SimRunPolicy().host;
        std::erase(policy.passThrough, "/sys/class/net");
        XP::CHostPolicy::Install(policy);
        fs::remove_all(m_Bench->Root() + "/sys/class/net");
        fs::remove(m_Bench->Root() + Nmos::ResolverConfig::RESOLV_CONF);
        Carrier("eth0", "1\n");
        m_Bench->StartClock();
    }

    void TearDown() override
    {
        m_Controller.reset();
        DropOwners();
        m_Bench.reset();
    }

    // The tables' owners, before their bench goes.
    void DropOwners()
    {
        m_Outputs.clear();
        m_Inputs.clear();
        m_HdmiInput.reset();
        m_HdmiOutput.reset();
    }

    void Carrier(const std::string& nic, const std::string& text)
    {
        const std::string path = m_Bench->Root() + "/sys/class/net/" + nic + "/carrier";
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }

    NmosSubsystemController& Make()
    {
        m_Controller = std::make_unique<NmosSubsystemController>(m_Bench->Server(), m_Bench->Schedule(),
                                                                 BenchDrivers().IpFpga());
        return *m_Controller;
    }

    std::vector<std::string> Journal() { return Peer::Node(*m_Controller).Journal(); }

    // Network adapter rows as the framework's settings service publishes them: {name, address, MAC}.
    void Adapters(const std::vector<std::vector<std::string>>& rows)
    {
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
        static_cast<void>(engine.RemoveAllRows("NetworkAdapter", CSF::COid(".0")));
        unsigned index = 0;
        for (const std::vector<std::string>& row : rows)
        {
            CSF::CParam values;
            values.Set("networkadapterName", CSF::CParam(row.at(0)));
            values.Set("networkadapterAlias", CSF::CParam(row.at(0)));
            values.Set("networkadapterIpAddress", CSF::CParam(row.at(1)));
            values.Set("networkadapterMacAddress", CSF::CParam(row.at(2)));
            values.Set("networkadapterIndex", CSF::CParam(index));
            ++index;
            EXPECT_TRUE(engine
                            .InsertRow("NetworkAdapter", CSF::COid(".0"),
                                       CSF::COid("." + std::to_string(index)), values)
                            .Success());
        }
    }

    static std::vector<std::string> NicNames(const Nmos::GeneralConfig_t& config)
    {
        std::vector<std::string> names;
        for (const Nmos::GeneralConfig_t::EthNic_t& nic : config.nics)
        {
            names.push_back(nic.name);
        }
        return names;
    }

    // A fresh bench of the unit mode and features, its interface with carrier, its clock running.
    void NewBench(UnitMode_e mode, const std::string& features)
    {
        m_Controller.reset();
        DropOwners();
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, features});
        Carrier("eth0", "1\n");
        m_Bench->StartClock();
    }

    // Once the owners' first commits are done: the values ({variable, instance, value}), then
    // the node, started.
    NmosSubsystemController& StartWith(const std::vector<std::vector<std::string>>& values)
    {
        EXPECT_TRUE(m_Bench->Settle());
        for (const std::vector<std::string>& value : values)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        NmosSubsystemController& controller = Make();
        Peer::Start(controller);
        // The changes queued while the node started are carried out before a test reaches in.
        EXPECT_TRUE(Peer::WaitIdle(controller, LIMIT));
        return controller;
    }

    // A transmitter's bench with the two stream groups' rows made by their owners and both
    // encoder groups; started with the stream values given ({variable, instance, value}).
    NmosSubsystemController& MakeTransmitter(const std::string& features,
                                             const std::vector<std::vector<std::string>>& values)
    {
        NewBench(UNIT_MODE_TRANSMITTER, features);
        for (const char* group : {".1", ".2"})
        {
            static_cast<void>(m_Bench->Engine().CreateGroup("VideoEncode", group, nullptr));
            m_Outputs.push_back(std::make_unique<IpmxOutput>(m_Bench->Server(), group, m_Bench->Schedule(),
                                                             BenchDrivers().IpFpga()));
        }
        BoardDrivers& drivers = BenchDrivers();
        m_HdmiInput =
            std::make_unique<HdmiInputSource>(m_Bench->Server(), CSF::COid(".1"), m_Bench->Schedule(),
                                              drivers.Lt8668sx(), drivers.Mipi(), drivers.DigitalAudio());
        return StartWith(values);
    }

    // A receiver's bench with the stream rows of both groups made by their owners, the HDMI
    // output and the video processing's video-wall instance; started with the values given
    // ({variable, instance, value}), set after the owners' first commits.
    NmosSubsystemController& MakeReceiver(const std::string& features,
                                          const std::vector<std::vector<std::string>>& values)
    {
        NewBench(UNIT_MODE_RECEIVER, features);
        BoardDrivers& drivers = BenchDrivers();
        const auto noArp = [](const XP::CIpAddress&, const std::string&, const XP::CMacAddress&)
        { return true; };
        for (const char* group : {".0.1", ".0.2"})
        {
            m_Inputs.push_back(std::make_unique<IpmxInputSource>(m_Bench->Server(), CSF::COid(group),
                                                                 m_Bench->Schedule(), drivers.IpFpga(),
                                                                 drivers.St20227Fpga(), noArp));
        }
        m_HdmiOutput = std::make_unique<HdmiOutput>(m_Bench->Server(), CSF::COid(".1"), m_Bench->Schedule(),
                                                    drivers.Mipi(), drivers.Lt9611uxc(), drivers.Lt86121ex(),
                                                    []() -> unsigned { return 1; });
        // The video processing's instance, which answers the table read as its one row.
        static_cast<void>(m_Bench->Engine().CreateGroup("VideoWall", CSF::COid(".1"), nullptr));
        return StartWith(values);
    }

    std::vector<std::string> DeviceTag(C_t::TagsKey_e key)
    {
        const Nmos::Tags_t tags = Peer::DeviceTags(*m_Controller);
        const auto found = tags.find(C_t::TagName(C_t::TAG_TYPE_DEVICE, key));
        return found == tags.end() ? std::vector<std::string>{"<none>"} : found->second;
    }

    // The queued events of a kind: before Start no event thread takes them.
    std::vector<Peer::Event_t> Queued(int kind)
    {
        std::vector<Peer::Event_t> events = Peer::QueuedEvents(*m_Controller);
        std::erase_if(events, [&](const Peer::Event_t& event) { return event.eventKind != kind; });
        return events;
    }

    // One client transaction, settled.
    void ClientSet(const std::vector<std::vector<std::string>>& writes)
    {
        const CSF::CRet result = m_Bench->ClientSet(writes);
        ASSERT_TRUE(result.Success()) << result.Message();
        ASSERT_TRUE(m_Bench->Settle());
    }

    // A peer report through the library's seam, carried out by the event thread, its writes
    // delivered.
    void Report(const Nmos::NmosBroadcaster::P2pStatus_t& status)
    {
        Peer::Node(*m_Controller).InjectP2pStatus(status);
        CarryOutInjected();
    }

    // What the test handed the library's seam, carried out by the event thread; then its writes
    // delivered and the change events they queue back to the event thread carried out too, so
    // the thread has let go of the records before the test reads them.
    void CarryOutInjected()
    {
        ASSERT_TRUE(Peer::Node(*m_Controller).WaitDelivered(LIMIT));
        ASSERT_TRUE(Peer::WaitIdle(*m_Controller, LIMIT));
        ASSERT_TRUE(m_Bench->Settle());
        ASSERT_TRUE(Peer::WaitIdle(*m_Controller, LIMIT));
    }

    // Variable changes ({variable, instance, value}) queued as the watch queues them, carried out.
    void Change(const std::vector<std::vector<std::string>>& changes)
    {
        for (const std::vector<std::string>& change : changes)
        {
            Peer::Event_t event;
            event.eventKind = C_t::NMOS_EVENT_VARS_CHANGED;
            event.varLabel = change.at(0);
            event.varInstance = CSF::COid(change.at(1));
            event.varValue = change.at(2);
            Peer::Insert(*m_Controller, event);
        }
        ASSERT_TRUE(Peer::WaitIdle(*m_Controller, LIMIT));
    }

    // Data-model values set, their own change events carried out, the journal cleared.
    void SetQuietly(const std::vector<std::vector<std::string>>& values)
    {
        for (const std::vector<std::string>& value : values)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        ASSERT_TRUE(m_Bench->Settle());
        ASSERT_TRUE(Peer::WaitIdle(*m_Controller, LIMIT));
        Peer::Node(*m_Controller).ClearJournal();
    }

    // A list's rows: instance to {variable: value}.
    std::map<std::string, std::map<std::string, std::string>> Rows(const std::string& list)
    {
        std::map<std::string, std::map<std::string, std::string>> rows;
        const CSF::CParam table =
            m_Bench->Engine().GetTables(CSF::CDataEngine::DB_AUTH_USER, {list}, ".0").Val().Get(list);
        for (const std::string& row : table.Keys())
        {
            for (const std::string& variable : table.Get(row).Keys())
            {
                rows[row][variable] = table.Get(row).Get(variable).ToString();
            }
        }
        return rows;
    }

    // The instances of a list's rows, the unit's own ".0" left out.
    std::vector<std::string> PeerRows(const std::string& list)
    {
        std::vector<std::string> instances;
        for (const auto& [instance, values] : Rows(list))
        {
            if (instance != ".0")
            {
                instances.push_back(instance);
            }
        }
        return instances;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::vector<std::unique_ptr<IpmxOutput>> m_Outputs;
    std::vector<std::unique_ptr<IpmxInputSource>> m_Inputs;
    std::unique_ptr<HdmiInputSource> m_HdmiInput;
    std::unique_ptr<HdmiOutput> m_HdmiOutput;
    std::unique_ptr<NmosSubsystemController> m_Controller;
};

using C = NmosSubsystemController;

// Without carrier nothing is built, published or run, and Start tries again every 1000 ms; the
// first try that finds carrier starts the node once.
TEST_F(NmosSubsystemControllerTest, WaitsForCarrierThenStartsOnce)
{
    LogCapture log("qvl.nmos.controller");
    Carrier("eth0", "0\n");
    NmosSubsystemController& controller = Make();
    Peer::Node(controller).ClearJournal();
    Peer::Start(controller);
    const std::string down = "CheckNicStatus(): Nic eth0 is down";
    EXPECT_EQ(log.Count(down), 1u);
    for (size_t tries = 2; tries <= 4; ++tries)
    {
        ASSERT_TRUE(m_Bench->Advance(999));
        EXPECT_EQ(log.Count(down), tries - 1);
        ASSERT_TRUE(m_Bench->Advance(1));
        EXPECT_EQ(log.Count(down), tries);
    }
    EXPECT_TRUE(Journal().empty()) << Journal().front();
    EXPECT_FALSE(Peer::EventThreadRuns(controller));

    // The variable changes queued meanwhile are not the start's: dropped, so the journal shows it alone.
    ASSERT_TRUE(m_Bench->Settle());
    Peer::ClearEvents(controller);
    Carrier("eth0", "1\n");
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateDevice(add, QV-RLT-4, 0)", "StartNmos()"}));
    EXPECT_TRUE(Peer::EventThreadRuns(controller));
    EXPECT_TRUE(Peer::NmosStarted(controller));
    ASSERT_TRUE(m_Bench->Advance(3000));
    EXPECT_EQ(Count(Journal(), "StartNmos()"), 1u);
    EXPECT_EQ(log.Count(down), 4u);
}

// What the carrier file may hold, and the interface nmosNic names.
TEST_F(NmosSubsystemControllerTest, ReadsTheCarrierOfTheNmosInterface)
{
    NmosSubsystemController& controller = Make();
    struct Case_t
    {
        const char* nic;
        const char* nmosNic;
        const char* content;  // nullptr: no file; "/": a folder, which cannot be read
        bool carrier;
        const char* line;
    };
    const Case_t cases[] = {
        {"eth0", "1", "1\n", true, nullptr},
        {"eth1", "2", "1\n", true, nullptr},
        {"eth0", "4", "1\n", true, nullptr},  // other connector numbers name eth0
        {"eth2", "3", nullptr, false, "CheckNicStatus(): Unable to open eth2 carrier file."},
        {"eth0", "1", "", false, "CheckNicStatus(): Failed to get eth0 carrier value."},
        {"eth0", "1", "abc", false, "CheckNicStatus(): Failed to get eth0 carrier value."},
        {"eth0", "1", "/", false, "CheckNicStatus(): Failed to get eth0 carrier value."},
        {"eth0", "1", "0\n", false, "CheckNicStatus(): Nic eth0 is down"},
    };
    for (const Case_t& c : cases)
    {
        const std::string path = m_Bench->Root() + "/sys/class/net/" + c.nic + "/carrier";
        fs::remove_all(path);
        if (c.content != nullptr && std::string(c.content) == "/")
        {
            fs::create_directories(path);
        }
        else if (c.content != nullptr)
        {
            Carrier(c.nic, c.content);
        }
        m_Bench->Set("nmosNic", ".0", c.nmosNic);
        ASSERT_TRUE(m_Bench->Settle()) << "the node has taken the new interface";
        LogCapture log("qvl.nmos.controller");
        EXPECT_EQ(Peer::CheckNicStatus(controller), c.carrier)
            << c.nic << " " << (c.content ? c.content : "-");
        if (c.line != nullptr)
        {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
        }
        fs::remove_all(path);
    }
}

// nmosStartup 0: the device is built and the event thread runs, but the node is not started.
// Events queued before the thread runs are carried out in order once it does; a kind outside
// the table is dropped.
TEST_F(NmosSubsystemControllerTest, StartupFlagZeroLeavesTheNodeUnpublished)
{
    m_Bench->Set("nmosStartup", ".0", "0");
    NmosSubsystemController& controller = Make();
    // Only the events below: the variable changes of the bench's first commits are dropped.
    ASSERT_TRUE(m_Bench->Settle());
    Peer::ClearEvents(controller);
    Peer::Node(controller).ClearJournal();
    for (const Nmos::Update_e update : {Nmos::UPDATE_ADD, Nmos::UPDATE_MODIFY, Nmos::UPDATE_REMOVE})
    {
        Peer::Event_t unknown;
        unknown.eventKind = 9;
        Peer::Insert(controller, unknown);
        Peer::Event_t event;
        event.eventKind = NmosSubsystemController::NMOS_EVENT_UPDATE_RESOURCE;
        event.updateKind = update;
        event.tagsOnly = update == Nmos::UPDATE_MODIFY;
        Peer::Insert(controller, event);
    }
    Peer::Event_t sender;
    sender.eventKind = NmosSubsystemController::NMOS_EVENT_UPDATE_RESOURCE;
    sender.resourceType = NmosSubsystemController::NMOS_RESOURCE_SENDER;
    Peer::Insert(controller, sender);
    EXPECT_TRUE(Journal().empty()) << "nothing runs before Start";

    Peer::Start(controller);
    EXPECT_TRUE(Peer::EventThreadRuns(controller));
    ASSERT_TRUE(Eventually([&] { return Peer::QueuedEvents(controller).empty(); }, LIMIT));
    ASSERT_TRUE(Eventually([&] { return Journal().size() >= 3; }, LIMIT));
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"UpdateDevice(add, QV-RLT-4, 0)", "UpdateDevice(modify, QV-RLT-4, 1)",
                                        "UpdateDevice(remove, QV-RLT-4, 0)"}));
    EXPECT_FALSE(Peer::Node(controller).IsStarted());
    EXPECT_FALSE(Peer::NmosStarted(controller));
}

// Destroying the controller drops what is queued: only the event under way completes.
TEST_F(NmosSubsystemControllerTest, DestroyingDropsQueuedEvents)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    // The changes queued while the node started are carried out first: they may take the device mutex.
    ASSERT_TRUE(m_Bench->Settle());
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    Peer::Event_t event;
    event.eventKind = NmosSubsystemController::NMOS_EVENT_UPDATE_RESOURCE;
    XP::CMutex& device = Peer::DeviceMutex(controller);
    device.Lock();
    Peer::Insert(controller, event);
    // The first event holds the thread at the device mutex; five wait behind it.
    ASSERT_TRUE(Eventually([&] { return log.Count("Update Resource") == 1; }, LIMIT));
    for (int i = 0; i < 5; ++i)
    {
        Peer::Insert(controller, event);
    }
    std::thread destroyer([&] { m_Controller.reset(); });
    // The destructor drops the queue, then waits for the event under way.
    ASSERT_TRUE(Eventually([&] { return Peer::QueuedEvents(controller).empty(); }, LIMIT));
    device.Unlock();
    destroyer.join();
    EXPECT_EQ(log.Count("Update Resource"), 1u);
}

// A burst of requests gives one re-registration 800 ms after the last; a request while the
// interface is down checks again every 1000 ms and debounces once the carrier is back.
TEST_F(NmosSubsystemControllerTest, ReRegistersOnce800MsAfterTheLastRequest)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    ASSERT_TRUE(Peer::NmosStarted(controller));
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    Peer::Node(controller).ClearJournal();
    Peer::ReRegister(controller);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(m_Bench->Advance(300));
        Peer::ReRegister(controller);
    }
    EXPECT_FALSE(Peer::NmosStarted(controller));
    ASSERT_TRUE(m_Bench->Advance(799));
    EXPECT_TRUE(Peer::ReRegisterPending(controller));
    EXPECT_FALSE(Has(Journal(), "StopNmos()"));
    ASSERT_TRUE(m_Bench->Advance(1));
    ASSERT_TRUE(Eventually([&] { return Peer::NmosStarted(controller); }, LIMIT));
    const std::vector<std::string> expected = {
        "UnsubscribeInfo()",
        "UnsubscribeP2pUpdate()",
        "StopNmos()",
        "UpdateDevice(remove, QV-RLT-4, 0)",
        "SetGeneralConfig(" + Peer::GeneralConfig(controller).name + ")",
        "UpdateDevice(add, QV-RLT-4, 0)",
        "SubscribeInfo()",
        "SubscribeP2pUpdate()",
        "StartNmos()",
        "SetPtpStatus(0, )",
    };
    EXPECT_EQ(Journal(), expected);
    EXPECT_TRUE(Peer::Node(controller).IsStarted());

    Peer::Node(controller).ClearJournal();
    Carrier("eth0", "0\n");
    const std::string down = "CheckNicStatus(): Nic eth0 is down";
    Peer::ReRegister(controller);
    EXPECT_TRUE(Peer::NmosStarted(controller)) << "kept while the interface is down";
    for (size_t checks = 1; checks <= 3; ++checks)
    {
        EXPECT_EQ(log.Count(down), checks);
        EXPECT_FALSE(Peer::ReRegisterPending(controller));
        ASSERT_TRUE(m_Bench->Advance(1000));
    }
    Carrier("eth0", "1\n");
    ASSERT_TRUE(m_Bench->Advance(1000));
    EXPECT_EQ(log.Count(down), 4u);
    EXPECT_TRUE(Peer::ReRegisterPending(controller));
    ASSERT_TRUE(m_Bench->Advance(800));
    ASSERT_TRUE(Eventually([&] { return Peer::NmosStarted(controller); }, LIMIT));
    EXPECT_EQ(Count(Journal(), "StopNmos()"), 1u);
}

// The node name made from the model and the serial number when nmosName is empty, written back.
TEST_F(NmosSubsystemControllerTest, MakesTheNodeNameFromModelAndSerialNumber)
{
    struct Case_t
    {
        const char* model;
        const char* name;
        const char* expected;
    };
    const Case_t cases[] = {
        {"TRANSCEIVER", "", "TR-1234"},
        {"QV-RLT-4", "", "QV-RLT-4-1234"},
        {"TRANSCEIVER", "lobby", "lobby"},
    };
    m_Bench->Set("unitSerialNumber", ".0", "1234");
    for (const Case_t& c : cases)
    {
        m_Bench->Set("unitModel", ".0", c.model);
        m_Bench->Set("nmosName", ".0", c.name);
        m_Bench->Set("nmosGroupName", ".0", "");
        NmosSubsystemController& controller = Make();
        // The bench's own writes above are still being told when the controller is made: it
        // hears them after it read the table, and only the last word counts.
        ASSERT_TRUE(m_Bench->Settle());
        EXPECT_EQ(m_Bench->Get("nmosName", ".0"), c.expected);
        EXPECT_EQ(Peer::GeneralConfig(controller).name, c.expected);
        EXPECT_EQ(Peer::GeneralConfig(controller).label, c.expected);
        EXPECT_TRUE(Has(Journal(), std::string("SetGeneralConfig(") + c.expected + ")"));
        EXPECT_EQ(m_Bench->Get("nmosGroupName", ".0"), "IP IN") << "a receiver's";
        m_Controller.reset();
    }
}

// The node configuration from the data model; the interfaces with the chosen one first, the
// FPGA's mDNS addresses and receive filter of every port.
TEST_F(NmosSubsystemControllerTest, ReadsTheConfigurationAndTheInterfaces)
{
    Adapters({{"eth0", "10.0.0.61", "02:51:56:00:00:01"},
              {"eth1", "192.168.7.2", "02-51-56-00-00-02"},
              {"eth2", "not an address", "zz"}});
    m_Bench->Set("nmosNic", ".0", "3");
    m_Bench->Set("nmosPort", ".0", "8080");
    m_Bench->Set("nmosRegistrationMode", ".0", "2");
    m_Bench->Set("nmosManualAddress", ".0", "10.0.0.9");
    m_Bench->Set("nmosManualPort", ".0", "8235");
    m_Bench->Set("nmosMulticastDns", ".0", "2");
    m_Bench->Set("nmosLogLevel", ".0", "4");
    m_Bench->Set("ptpDomain", ".1", "300");
    NmosSubsystemController& controller = Make();

    const Nmos::GeneralConfig_t config = Peer::GeneralConfig(controller);
    EXPECT_EQ(NicNames(config), (std::vector<std::string>{"eth2", "eth0", "eth1"}));
    EXPECT_EQ(config.nicName, "eth0");
    EXPECT_EQ(config.httpPort, 8080);
    EXPECT_EQ(config.manualRegistration, 1u);
    EXPECT_EQ(config.registryAddress, "10.0.0.9");
    EXPECT_EQ(config.registryPort, 8235);
    EXPECT_FALSE(config.multicastDns);
    EXPECT_TRUE(config.unicastDns);
    EXPECT_EQ(config.domainNumber, 300 % 256);
    EXPECT_FALSE(config.extraOption);
    EXPECT_EQ(config.unicastDomain, "auto") << "no resolver configuration";
    ASSERT_EQ(config.clocks.size(), 2u);
    EXPECT_EQ(config.clocks[0], (Nmos::GeneralConfig_t::Clock_t{"clk0", 1}));
    EXPECT_EQ(config.clocks[1], (Nmos::GeneralConfig_t::Clock_t{"clk1", 0}));
    EXPECT_EQ(config.nics[0].ipAddress.GetIp(), "0.0.0.0") << "an address that does not parse";
    EXPECT_FALSE(config.nics[0].macAddress.IsValid());
    EXPECT_EQ(config.nics[2].macAddress.ToString(), "02:51:56:00:00:02");
    EXPECT_EQ(Peer::Node(controller).GetSnapshot().generalConfig, config);
    EXPECT_EQ(Peer::Node(controller).GetSnapshot().logLevel, 4u);
    EXPECT_EQ(Peer::Node(controller).GetSnapshot().baseEdidPath, "/srv/edid/upload/");

    auto* engine = m_Bench->Board().ModelAs<SimIpPacketEngine>("ippacketengine");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetMdnsIp(0), XP::CIpAddress("10.0.0.61").GetIpInt());
    EXPECT_EQ(engine->GetMdnsIp(1), XP::CIpAddress("192.168.7.2").GetIpInt());
    EXPECT_EQ(engine->GetMdnsIp(2), 0u);
    EXPECT_EQ(engine->GetMdnsMac(0), 0x025156000001u);
    for (unsigned port = 0; port < 3; ++port)
    {
        const SimIpPacketEngine::RxEntry entry = engine->GetRxEntry(port, 6);
        EXPECT_EQ(entry.control >> 31, 1u) << port;
        EXPECT_EQ((entry.control >> 12) & 0xFFu, 6u) << port;
        EXPECT_EQ(entry.ipHigh, 0xE000u) << port;
        EXPECT_EQ(entry.ipLowAndPort, 0x00FB14E9u) << port;  // .0.251, 5353
    }

    // Asked for an interface the unit has: it goes first, nothing is written. Asked for one it
    // lacks: the order stays and nmosNic shows the interface in use.
    Peer::HandleNicUpdate(controller, "eth2", "eth1");
    EXPECT_EQ(NicNames(Peer::GeneralConfig(controller)), (std::vector<std::string>{"eth1", "eth2", "eth0"}));
    EXPECT_EQ(m_Bench->Get("nmosNic", ".0"), "3");
    m_Controller.reset();
    Adapters({{"eth0", "10.0.0.61", "02:51:56:00:00:01"}, {"eth1", "10.0.1.61", "02:51:56:00:00:02"}});
    m_Bench->Set("nmosNic", ".0", "2");
    NmosSubsystemController& two = Make();
    Peer::HandleNicUpdate(two, "eth1", "eth2");
    EXPECT_EQ(NicNames(Peer::GeneralConfig(two)), (std::vector<std::string>{"eth1", "eth0"}));
    EXPECT_EQ(m_Bench->Get("nmosNic", ".0"), "2");
}

TEST_F(NmosSubsystemControllerTest, SortsAdaptersByInterfaceNumber)
{
    NmosSubsystemController& controller = Make();
    const auto rows = [](const std::vector<std::string>& names)
    {
        std::vector<Peer::AdapterRow_t> list;
        for (size_t i = 0; i < names.size(); ++i)
        {
            CSF::CParam values;
            values.Set("networkadapterName", CSF::CParam(names[i]));
            list.emplace_back("." + std::to_string(i + 1), values);
        }
        return list;
    };
    const auto names = [](const std::vector<Peer::AdapterRow_t>& list)
    {
        std::vector<std::string> out;
        for (const Peer::AdapterRow_t& row : list)
        {
            out.push_back(row.second.Get("networkadapterName").ToString());
        }
        return out;
    };
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"eth10", "eth2", "eth1"}, {"eth1", "eth2", "eth10"}},
        {{"eth10", "lo", "eth1"}, {"eth10", "lo", "eth1"}},
        {{"eth0.10", "eth1"}, {"eth0.10", "eth1"}},
        {{"eth01", "eth1", "eth0"}, {"eth0", "eth01", "eth1"}},
        {{}, {}},
    };
    for (const auto& [given, sorted] : cases)
    {
        std::vector<Peer::AdapterRow_t> list = rows(given);
        Peer::SortNetworkAdapters(controller, list);
        EXPECT_EQ(names(list), sorted);
    }
}

// The unicast DNS-SD domain: the setting, or the first domain of the board's resolver search
// list for "auto" and empty, else "auto".
TEST_F(NmosSubsystemControllerTest, TakesTheUnicastDomainFromTheResolverSearchList)
{
    EXPECT_EQ(Nmos::ResolverConfig::ParseSearchList("nameserver 10.0.0.1\nsearch a.example b.example\n"),
              (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(Nmos::ResolverConfig::ParseSearchList("search a.example\ndomain c.example\n"),
              (std::vector<std::string>{"c.example"}))
        << "the last line decides";
    EXPECT_EQ(Nmos::ResolverConfig::ParseSearchList("domain c.example d.example\nsearch\n"),
              (std::vector<std::string>{"c.example"}));
    EXPECT_EQ(Nmos::ResolverConfig::ParseSearchList("# search x.example\nsearchy x.example\n search e.example;f\n"),
              (std::vector<std::string>{"e.example"}));
    EXPECT_TRUE(Nmos::ResolverConfig::ParseSearchList("nameserver 10.0.0.1\n").empty());

    struct Case_t
    {
        const char* resolv;  // nullptr: no file
        const char* setting;
        const char* expected;
    };
    const Case_t cases[] = {
        {"search corp.example lab.example\n", "auto", "corp.example"},
        {"search corp.example lab.example\n", "", "corp.example"},
        {"search corp.example\n", "studio.example", "studio.example"},
        {"nameserver 10.0.0.1\n", "auto", "auto"},
        {nullptr, "auto", "auto"},
    };
    for (const Case_t& c : cases)
    {
        const std::string path = m_Bench->Root() + Nmos::ResolverConfig::RESOLV_CONF;
        fs::remove(path);
        if (c.resolv != nullptr)
        {
            std::ofstream(path) << c.resolv;
        }
        m_Bench->Set("nmosUnicastDomain", ".0", c.setting);
        NmosSubsystemController& controller = Make();
        EXPECT_EQ(Peer::GeneralConfig(controller).unicastDomain, c.expected) << c.setting;
        m_Controller.reset();
        fs::remove(path);
    }
}

// Destroyed while the library delivers an IS-11 constraints change: the destructor unsubscribes
// and waits for that delivery before it goes on to free the delegate the delivery is in, and no
// later change reaches the controller.
TEST_F(NmosSubsystemControllerTest, DestroyedWhileTheConstraintsCallbackFires)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = Make();
    Nmos::NmosConfigurator& node = Peer::Node(controller);
    std::atomic<bool> entered{false};
    std::atomic<bool> destroyedMeanwhile{false};
    std::vector<std::string> applied;
    const XP::CFunctor<void(const std::string&)> apply = [&](const std::string& path)
    {
        applied.push_back(path);
        if (entered.exchange(true))
        {
            return;
        }
        // Held until the destructor has asked the library to let go of this report, or has
        // ended its body without doing so (the library node outlives the body, so its journal
        // can still be read then).
        static_cast<void>(Eventually(
            [&] {
                return log.Contains("~NmosSubsystemController()") ||
                       Has(node.Journal(), "UnsubscribeIs11Constraints()");
            },
            LIMIT));
        destroyedMeanwhile = log.Contains("~NmosSubsystemController()");
    };
    controller.SubscribeApplyEdid(apply);
    node.InjectIs11Constraints({"HDMI_Input.1", "{}", "/srv/edid/upload/first.bin"});
    ASSERT_TRUE(Eventually([&] { return entered.load(); }, LIMIT));
    node.InjectIs11Constraints({"HDMI_Input.1", "{}", "/srv/edid/upload/second.bin"});
    m_Controller.reset();
    EXPECT_FALSE(destroyedMeanwhile.load()) << "the destructor went on while the delegate fired";
    EXPECT_EQ(applied, std::vector<std::string>{"/srv/edid/upload/first.bin"});
}

// A peer's private-control request restarts the encoder's GOP; any other message does not.
TEST_F(NmosSubsystemControllerTest, PrivateControlRestartsTheGop)
{
    NmosSubsystemController& controller = Make();
    std::atomic<int> restarts{0};
    const XP::CFunctor<void()> restart = [&] { ++restarts; };
    controller.SubscribeRestartEncoderStreamGop(restart);
    Nmos::NmosConfigurator& node = Peer::Node(controller);
    node.InjectPrivateCtl({"10.0.0.2", "ReStartVcuGop"});
    node.InjectPrivateCtl({"10.0.0.2", "restartvcugop"});
    ASSERT_TRUE(node.WaitDelivered(LIMIT));
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(controller.UnsubscribeRestartEncoderStreamGop(restart), 0u);
}

// The decoder's requests for a new GOP reach the remembered peer as POSTs of the message, one
// after the other, seen by an outside listener (a Python socket server on loopback). With no peer
// remembered, or one this host may not reach, nothing is sent and one debug line says so.
TEST_F(NmosSubsystemControllerTest, PrivateControlRequestsReachThePeerInTurn)
{
    struct Target
    {
        const char* ip;
        const char* port;
        bool sent;
    };
    for (const Target& t : std::vector<Target>{{"127.0.0.1", "8181", true},
                                               {"127.0.0.1", "65535", true},
                                               {"", "", false},
                                               {"127.0.0.1", "", false},
                                               {"127.0.0.1", "0", false},
                                               {"127.0.0.1", "65536", false},
                                               {"127.0.0.1", "81a", false},
                                               {"127.0.0.1", "-1", false},
                                               {"localhost", "8181", false},
                                               {"127.0.0.01", "8181", false},
                                               {"127.0.0.1/x?", "8181", false},
                                               {"0.0.0.0", "8181", false},
                                               {"10.0.0.2", "8181", false}})  // not this host's to reach
    {
        EXPECT_EQ(Peer::IsPrivateCtlTarget(t.ip, t.port), t.sent) << t.ip << " " << t.port;
    }

    // Sockets only (and no site packages): it starts fast on a loaded machine.
    const char* const LISTENER = R"(
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
print("port", server.getsockname()[1], flush=True)
while True:
    connection, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    length = [int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length:")]
    while len(body) < (length[0] if length else 0):
        body += connection.recv(4096)
    print(lines[0].split(" ")[0], lines[0].split(" ")[1], body.decode(), flush=True)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    connection.close()
)";
    ChildProcess listener;
    ASSERT_TRUE(listener.Start({"python3", "-S", "-c", LISTENER}));
    ASSERT_TRUE(listener.WaitForStdout("\n", std::chrono::milliseconds(60000)));
    const std::string port = listener.Stdout().substr(5, listener.Stdout().find('\n') - 5);

    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    ASSERT_TRUE(Peer::EventThreadRuns(controller));
    controller.SendPrivateCtl();
    ASSERT_TRUE(Eventually([&] { return log.Count("SendPrivateCtlHttpReq(): no request to \"\"") == 1; }, LIMIT));

    Peer::SetPeer(controller, "127.0.0.1", port);
    controller.SendPrivateCtl();
    controller.SendPrivateCtl();
    const std::string url = "http://127.0.0.1:" + port + "/x-nmos-ext/privateCtl";
    ASSERT_TRUE(Eventually([&] { return log.Count("HTTP request sent successfully to " + url) == 2; }, LIMIT));
    EXPECT_EQ(listener.Stdout(), "port " + port + "\nPOST /x-nmos-ext/privateCtl ReStartVcuGop\n" +
                                     "POST /x-nmos-ext/privateCtl ReStartVcuGop\n");
    EXPECT_EQ(log.Count("SendPrivateCtlHttpReq(): no request"), 1u);
    EXPECT_EQ(log.Count("curl_easy_perform() failed"), 0u);
}

// Registration settings written in one transaction give one re-registration, 800 ms after its
// end; while the node is withdrawn the request is dropped, not kept for a later transaction.
// The name the node makes and writes back at construction asks for none, also not at the end of
// a later transaction of other variables.
TEST_F(NmosSubsystemControllerTest, RegistrationSettingsReRegisterOnceAfterTheirTransaction)
{
    m_Bench->Set("nmosName", ".0", "");
    NmosSubsystemController& controller = Make();
    ASSERT_TRUE(m_Bench->Settle()) << "the node's own writes at construction are heard";
    ASSERT_FALSE(m_Bench->Get("nmosName", ".0").empty());
    ClientSet({{"nmosLogLevel", ".0", "4"}});
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_TRUE(Queued(C::NMOS_EVENT_REREGISTER).empty());

    Peer::ClearEvents(controller);
    ClientSet(
        {{"nmosPort", ".0", "8282"}, {"nmosName", ".0", "studio"}, {"nmosManualAddress", ".0", "10.0.0.9"}});
    const Nmos::GeneralConfig_t config = Peer::GeneralConfig(controller);
    EXPECT_EQ(config.httpPort, 8282);
    EXPECT_EQ(config.name, "studio");
    EXPECT_EQ(config.label, "studio");
    EXPECT_EQ(config.registryAddress, "10.0.0.9");
    EXPECT_EQ(Queued(C::NMOS_EVENT_VARS_CHANGED).size(), 3u);
    ASSERT_TRUE(m_Bench->Advance(799));
    EXPECT_TRUE(Queued(C::NMOS_EVENT_REREGISTER).empty());
    ASSERT_TRUE(m_Bench->Advance(1));
    EXPECT_EQ(Queued(C::NMOS_EVENT_REREGISTER).size(), 1u);

    Peer::ClearEvents(controller);
    m_Bench->Set("nmosStartup", ".0", "2");
    ClientSet({{"nmosPort", ".0", "8383"}, {"nmosRegistrationMode", ".0", "2"}});
    EXPECT_EQ(Peer::GeneralConfig(controller).httpPort, 8383);
    EXPECT_EQ(Peer::GeneralConfig(controller).manualRegistration, 1u);
    m_Bench->Set("nmosStartup", ".0", "1");
    ClientSet({{"nmosLogLevel", ".0", "3"}});
    ASSERT_TRUE(m_Bench->Advance(2000));
    EXPECT_TRUE(Queued(C::NMOS_EVENT_REREGISTER).empty());
    EXPECT_EQ(Peer::Node(controller).GetSnapshot().logLevel, 3u);
}

// A client's connect of a peer stream row, and the temporary profile: created, replaced,
// deleted by "NULL".
TEST_F(NmosSubsystemControllerTest, PeerConnectionsAndTheTemporaryProfile)
{
    NmosSubsystemController& controller = Make();
    ASSERT_TRUE(m_Bench->Engine().InsertRow("NmosDeviceStream", ".0", ".4").Success());
    ASSERT_TRUE(m_Bench->Settle());
    const std::pair<const char*, int> connects[] = {{"1", C::NMOS_EVENT_CONNECT_PEER},
                                                    {"true", C::NMOS_EVENT_CONNECT_PEER},
                                                    {"0", C::NMOS_EVENT_DISCONNECT_PEER},
                                                    {"2", C::NMOS_EVENT_DISCONNECT_PEER},
                                                    {"false", C::NMOS_EVENT_DISCONNECT_PEER}};
    for (const auto& [value, kind] : connects)
    {
        Peer::ClearEvents(controller);
        ClientSet({{"nmosdevicestreamConnect", ".4", value}});
        std::vector<Peer::Event_t> events = Peer::QueuedEvents(controller);
        std::erase_if(events,
                      [](const Peer::Event_t& e) { return e.eventKind == C::NMOS_EVENT_VARS_CHANGED; });
        ASSERT_EQ(events.size(), 1u) << value;
        EXPECT_EQ(events[0].eventKind, kind) << value;
        EXPECT_EQ(events[0].streamRow, ".4") << value;
    }

    const auto profiles = [&]
    {
        std::vector<std::string> names;
        const CSF::CParam rows = m_Bench->Engine()
                                     .GetTables(CSF::CDataEngine::DB_AUTH_USER, {"ProfileList"}, ".0")
                                     .Val()
                                     .Get("ProfileList");
        for (const std::string& row : rows.Keys())
        {
            names.push_back(rows.Get(row).Get("profilelistName").ToString());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // The board outlives the test: no profile of an earlier run is listed.
    fs::remove_all(m_Bench->Root() + "/var/config/profiles");
    ASSERT_TRUE(m_Bench->Engine().RemoveAllRows("ProfileList", ".0").Success());
    const std::pair<const char*, std::vector<std::string>> steps[] = {
        {"NULL", {}}, {"a", {"a"}}, {"b", {"a", "b"}}, {"NULL", {"a"}}, {"NULL", {"a"}}};
    for (const auto& [value, listed] : steps)
    {
        ClientSet({{"nmosTemporaryProfile", ".0", value}});
        EXPECT_EQ(profiles(), listed) << value;
    }
}

// A new address of an adapter the node uses reaches the FPGA's mDNS register of its port and
// re-registers at once (800 ms later); "0.0.0.0" is only passed on. A renamed adapter keeps its
// place with the new alias.
TEST_F(NmosSubsystemControllerTest, AdapterAddressesReachTheMdnsRegister)
{
    Adapters({{"eth0", "10.0.0.61", "02:51:56:00:00:01"}, {"eth1", "10.0.1.61", "02:51:56:00:00:02"}});
    NmosSubsystemController& controller = Make();
    ASSERT_TRUE(m_Bench->Settle());
    Peer::ClearEvents(controller);
    auto* engine = m_Bench->Board().ModelAs<SimIpPacketEngine>("ippacketengine");
    ASSERT_NE(engine, nullptr);
    const auto eth1 = [&] { return Peer::GeneralConfig(controller).nics.at(1); };

    LogCapture log("qvl.nmos.controller");
    m_Bench->Set("networkadapterIpAddress", ".2", "198.18.1.5");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(engine->GetMdnsIp(1), XP::CIpAddress("198.18.1.5").GetIpInt());
    EXPECT_EQ(eth1().ipAddress.GetIp(), "198.18.1.5");
    EXPECT_TRUE(log.Contains("nic:[eth1] ip:[198.18.1.5]"));
    ASSERT_TRUE(m_Bench->Advance(800));
    EXPECT_EQ(Queued(C::NMOS_EVENT_REREGISTER).size(), 1u);

    Peer::ClearEvents(controller);
    m_Bench->Set("networkadapterIpAddress", ".2", "0.0.0.0");
    ASSERT_TRUE(m_Bench->Advance(1000));
    const std::vector<Peer::Event_t> events = Peer::QueuedEvents(controller);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventKind, C::NMOS_EVENT_VARS_CHANGED);
    EXPECT_EQ(events[0].varValue, "0.0.0.0");
    EXPECT_EQ(engine->GetMdnsIp(1), XP::CIpAddress("198.18.1.5").GetIpInt());

    m_Bench->Set("networkadapterAlias", ".2", "uplink");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(eth1().alias, "uplink");
    EXPECT_EQ(eth1().name, "eth1");
}

// The variables feeding the tags are indexed by tag, stream tags by row; nmosNic, watched as a
// node setting and as the feed of two device tags, is one change and one event.
TEST_F(NmosSubsystemControllerTest, TagVariablesAreIndexedAndEachChangeIsOneEvent)
{
    Adapters({{"eth0", "10.0.0.61", "02:51:56:00:00:01"}, {"eth1", "10.0.1.61", "02:51:56:00:00:02"}});
    NmosSubsystemController& controller = Make();
    Peer::SubscribeTagVariables(controller);
    const auto& index = Peer::VarTagMap(controller);
    // A receiver: 119 fed tags, the 6 stream ones at six rows each.
    EXPECT_EQ(index.size(), 119u - 6u + 6u * 6u);
    EXPECT_EQ(index.count("nmosNic"), 2u);
    EXPECT_EQ(index.count("ipmxinputIpAddress.2.1.3.1"), 1u);
    EXPECT_EQ(index.count("ipmxinputIpAddress"), 0u);
    EXPECT_EQ(index.count("videoencodeBitrate"), 0u) << "a transmitter's";
    ASSERT_TRUE(m_Bench->Settle());
    Peer::ClearEvents(controller);

    LogCapture log("qvl.nmos.controller");
    m_Bench->Set("nmosNic", ".0", "2");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(log.Count("HandleNicUpdate eth0 to eth1"), 1u);
    EXPECT_EQ(NicNames(Peer::GeneralConfig(controller)), (std::vector<std::string>{"eth1", "eth0"}));
    const std::vector<Peer::Event_t> events = Peer::QueuedEvents(controller);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].varLabel, "nmosNic");
}

// The serial bridge's custom-command rows mirrored into the device's tags, each change pushed as
// one tags-only device update; a second create of a row or a destroy of a missing one changes
// nothing and is not marked.
TEST_F(NmosSubsystemControllerTest, SerialCustomCommandRowsBecomeDeviceTags)
{
    auto serial = std::make_unique<SerialController>(m_Bench->Server(), m_Bench->Schedule(),
                                                     FpgaMemAdapter::Instance());
    NmosSubsystemController& controller = Make();
    ASSERT_TRUE(m_Bench->Settle());
    const auto pushed = [&]
    {
        const std::vector<Peer::Event_t> updates = Queued(C::NMOS_EVENT_UPDATE_RESOURCE);
        Peer::ClearEvents(controller);
        return updates.size() == 1 && updates[0].resourceType == C::NMOS_RESOURCE_DEVICE &&
               updates[0].tagsOnly && updates[0].updateKind == Nmos::UPDATE_MODIFY;
    };
    const auto tag = [&](C::TagsKey_e key)
    { return Peer::DeviceTags(controller)[C::TagName(C::TAG_TYPE_DEVICE, key)]; };
    Peer::ClearEvents(controller);
    for (const char* row : {"1", "2", "3"})
    {
        const std::string instance = std::string(".1.") + row;
        ClientSet({{"serialcustomercmdRowStatus", instance, "4"},
                   {"serialcustomercmdName", instance, std::string("cmd") + row},
                   {"serialcustomercmdRawCmd", instance, std::string("raw") + row},
                   {"serialcustomercmdHexMode", instance, "2"}});
        EXPECT_TRUE(pushed()) << row;
    }
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_CMD_COUNT), std::vector<std::string>{"3"});

    ClientSet({{"serialcustomercmdRowStatus", ".1.2", "6"}});
    EXPECT_TRUE(pushed());
    EXPECT_EQ(Peer::SerialCommandRows(controller),
              (std::map<std::string, uint64_t>{{".1.1", 0}, {".1.3", 1}}));
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_CMD_NAME), (std::vector<std::string>{"cmd1", "cmd3"}));
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_RAW_CMD), (std::vector<std::string>{"raw1", "raw3"}));
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_HEX_MODE), (std::vector<std::string>{"2", "2"}));
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_INST), (std::vector<std::string>{".1.1", ".1.3"}));
    EXPECT_EQ(tag(C::TAG_RS232_CUSTOMER_CMD_COUNT), std::vector<std::string>{"2"});

    const Nmos::Tags_t before = Peer::DeviceTags(controller);
    LogCapture log("qvl.nmos.controller");
    CSF::CTxnS txn;
    CSF::CRowS again("SerialCustomerCmd", CSF::COpS("serialcustomercmdRowStatus", ".1.3", CSF::CParam("4")),
                     CSF::CParam());
    controller.ExecuteRowCreate(again, txn, m_Bench->Engine());
    EXPECT_FALSE(again.IsExecuted());
    CSF::COpS missing("serialcustomercmdRowStatus", ".1.2", CSF::CParam("6"));
    controller.ExecuteRowDestroy(missing, txn, m_Bench->Engine());
    EXPECT_FALSE(missing.IsExecuted());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "The inst already exist, please make sure create a non-exist instance.",
                  "Tried to remove a non-exist instance, please make sure it exists before remove it."}));
    EXPECT_EQ(Peer::DeviceTags(controller), before);
    EXPECT_TRUE(Queued(C::NMOS_EVENT_UPDATE_RESOURCE).empty());
    m_Controller.reset();
}

// The format codes as the library's, one table per translation.
TEST_F(NmosSubsystemControllerTest, TranslatesFormatCodesForTheLibrary)
{
    const NmosSubsystemController& controller = Make();
    for (const auto& [width, code] :
         std::map<int, uint32_t>{{2304, 2304}, {1366, 3840}, {640, 640}, {0, 3840}})
    {
        EXPECT_EQ(C::TranslateWidth(width), code) << width;
    }
    for (const auto& [height, code] :
         std::map<int, uint32_t>{{2304, 2160}, {1050, 1050}, {2880, 2880}, {0, 2160}})
    {
        EXPECT_EQ(C::TranslateHeight(height), code) << height;
    }
    for (const auto& [rate, code] : std::map<int, uint32_t>{{1, 0}, {7, 6}, {10, 9}, {11, 4}, {0, 4}})
    {
        EXPECT_EQ(C::Translate(static_cast<VideoFrameRate_e>(rate)), code) << rate;
    }
    for (const auto& [chroma, code] : std::map<int, uint32_t>{{1, 3}, {2, 2}, {3, 1}, {4, 0}, {0, 0}})
    {
        EXPECT_EQ(C::Translate(static_cast<VideoChromaFormat_e>(chroma)), code) << chroma;
    }
    for (const auto& [depth, code] : std::map<int, uint32_t>{{1, 8}, {2, 10}, {3, 10}, {0, 8}})
    {
        EXPECT_EQ(C::Translate(static_cast<VideoColorDepth_e>(depth)), code) << depth;
    }
    EXPECT_EQ(C::Translate(static_cast<VideoScanType_e>(1)), 1u);
    EXPECT_EQ(C::Translate(static_cast<VideoScanType_e>(2)), 0u);
    for (const auto& [colorimetry, code] : std::map<int, uint32_t>{{2, 0}, {9, 2}, {10, 2}, {5, 1}, {0, 1}})
    {
        EXPECT_EQ(controller.GetTranslatedColorimetry(static_cast<Colorimetry_e>(colorimetry)), code)
            << colorimetry;
    }
    // Rounded up; beyond 32 bits of bit/s (a 10G port) still right, beyond 32 bits of kbit/s clamped.
    const std::pair<const char*, uint32_t> rates[] = {{"0", 0},
                                                      {"1", 1},
                                                      {"1000", 1},
                                                      {"1001", 2},
                                                      {"5000000000", 5000000},
                                                      {"99999999999999", 4294967295u},
                                                      {"-5", 0},
                                                      {"abc", 0}};
    for (const auto& [text, kbps] : rates)
    {
        EXPECT_EQ(C::BitrateKbps(text), kbps) << text;
    }
}

// A transmitter's six senders from its twelve stream rows: legs of both paths, names, formats,
// constraint sets, tags, and which sender each tag-feeding variable reaches.
TEST_F(NmosSubsystemControllerTest, BuildsTheTransmittersSenders)
{
    NmosSubsystemController& controller =
        MakeTransmitter("", {{"ipmxoutputState", ".1.1.1.1", "2"},
                             {"videoencodeOutBitrateStatus", ".1", "5000000000"},
                             {"videoencodeCodec", ".2", "2"},
                             {"videoencodeOutputColorDepth", ".1", "3"}});
    const auto& video = Peer::VideoSenders(controller);
    const auto& audio = Peer::AudioSenders(controller);
    const auto& anc = Peer::AncSenders(controller);
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 2u);
    ASSERT_EQ(anc.size(), 2u);
    EXPECT_EQ(video.at(".1.1").name, "Video_sender.1");
    EXPECT_EQ(audio.at(".2.2").name, "Audio_sender.2");
    EXPECT_EQ(anc.at(".1.3").name, "Anc_sender.1");
    const std::map<std::string, std::string>& names = Peer::SenderNames(controller);
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(names.at(".1.2.1.1"), "Video_sender.1") << "a path-2 row names its pair's sender";

    // Legs: both paths, the disabled one marked so.
    const Nmos::VideoSender_t& first = video.at(".1.1");
    EXPECT_FALSE(first.primary.enabled);
    EXPECT_TRUE(first.secondary.enabled);
    EXPECT_EQ(first.primary.payloadType, 112);
    EXPECT_EQ(first.primary.pathPort, 8000);
    EXPECT_EQ(first.secondary.pathPort, 8001);
    EXPECT_EQ(first.primaryInterface, "eth0");
    EXPECT_EQ(audio.at(".1.2").primary.payloadType, 97);
    EXPECT_EQ(anc.at(".2.3").secondary.payloadType, 98);
    EXPECT_EQ(first.tags.at("streamState"), std::vector<std::string>{"2"});
    EXPECT_EQ(first.tags.at("streamInst"), std::vector<std::string>{".1.1.1.1"});
    EXPECT_EQ(first.tags.at("streamDstIpAddress"), std::vector<std::string>{first.primary.ipAddress.GetIp()});
    EXPECT_EQ(first.tags.at("urn:x-nmos:tag:grouphint/v1.0"), std::vector<std::string>{"IP OUT 1:Video"});
    EXPECT_EQ(audio.at(".2.2").tags.at("urn:x-nmos:tag:grouphint/v1.0"),
              std::vector<std::string>{"IP OUT 2:Audio"});
    EXPECT_EQ(anc.at(".1.3").tags.size(), 10u) << "nine stream tags and the group hint";

    // Formats: an unknown output format gives the 4K fallback; 12 bits are sent as 10; the
    // bit rate of a 10G stream does not wrap.
    EXPECT_EQ(first.width, 3840u);
    EXPECT_EQ(first.height, 2160u);
    EXPECT_EQ(first.frameRateIndex, 7u);
    EXPECT_EQ(first.bitDepth, 10);
    EXPECT_EQ(first.bitrateKbps, 5000000u);
    EXPECT_EQ(first.encoding, 4u);
    EXPECT_EQ(video.at(".2.1").encoding, 2u);
    EXPECT_EQ(first.constraintSets, GetVideoSenderConstraintJpegxs());
    EXPECT_EQ(video.at(".2.1").constraintSets, GetVideoSenderConstraintH264()) << "also while it sends H.265";
    EXPECT_EQ(audio.at(".1.2").constraintSets, GetAudioSenderConstraintDefault());
    EXPECT_EQ(anc.at(".2.3").constraintSets, GetAncSenderConstraintDefault());

    // Feeds: per group, unit-wide to group 1 while it is supported, the audio encoder to .2.2.
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "videoencodeState.2"), ".2.1");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "inputselectionPrimary.0"), ".1.1");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "ipmxoutputState.1.1.1.1"), ".1.1");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "ipmxoutputState.1.2.1.1"), "") << "path 2 feeds no tag";
    EXPECT_EQ(Peer::AudioSenderFedBy(controller, "audioencodeState.1"), ".2.2");
    EXPECT_EQ(Peer::AudioSenderFedBy(controller, "inputselectionAudioSource.0"), ".1.2");

    // Tag updates: a stream-mode change of a video stream is pushed twice, of an audio stream
    // once; a path-2 row's change reaches nothing.
    Peer::Node(controller).ClearJournal();
    Peer::UpdateVideoTag(controller, "ipmxoutputStreamMode", ".1.1.1.1", "2", C::TAG_TYPE_STREAM,
                         C::TAG_STREAM_MODE);
    Peer::UpdateAudioTag(controller, "ipmxoutputStreamMode", ".1.1.2.1", "2", C::TAG_TYPE_STREAM,
                         C::TAG_STREAM_MODE);
    Peer::UpdateVideoTag(controller, "ipmxoutputState", ".1.2.1.1", "2", C::TAG_TYPE_STREAM,
                         C::TAG_STREAM_STATE);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateVideoSender(modify, Video_sender.1, 1, 0)",
                                                   "UpdateVideoSender(modify, Video_sender.1, 0, 1)",
                                                   "UpdateAudioSender(modify, Audio_sender.1, 1, 0)"}));
    EXPECT_EQ(video.at(".1.1").tags.at("streamMode"), std::vector<std::string>{"2"});

    // A third path is named but builds nothing; a fourth stream type is skipped.
    for (const char* row : {".1.3.1.1", ".1.1.4.1"})
    {
        ASSERT_TRUE(m_Bench->Engine().InsertRow("IpmxOutput", ".1", row).Success()) << row;
    }
    const Nmos::VideoSender_t before = video.at(".1.1");
    Peer::NmosConnectionConfig(controller);
    EXPECT_EQ(video.size(), 2u);
    EXPECT_EQ(names.size(), 13u);
    EXPECT_EQ(names.at(".1.3.1.1"), "Video_sender.1");
    EXPECT_EQ(video.at(".1.1").secondary, before.secondary);
}

// Without IP group 1 every unit-wide tag feeds the group-2 senders; an empty group name gives a
// group hint that begins with the blank.
TEST_F(NmosSubsystemControllerTest, WithoutGroupOneUnitWideTagsFeedGroupTwo)
{
    const std::string features = R"({"BaseFeatures": {
        "Ipmx": {"Feature_e": 1, "SupportState": "Unsupported"},
        "AvcHevc": {"Feature_e": 2, "SupportState": "Supported"}}})";
    NmosSubsystemController& controller = MakeTransmitter(features, {});
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "inputselectionPrimary.0"), ".2.1");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "hdmiinputVideoChromaFormat.1"), ".2.1");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "vcuencodeEncodeMode.1"), ".2.1");
    EXPECT_EQ(Peer::AudioSenderFedBy(controller, "inputselectionAudioSource.0"), ".2.2");
    EXPECT_EQ(Peer::AudioSenderFedBy(controller, "st2110outputaudioMuteEnable.1"), ".2.2");
    EXPECT_EQ(Peer::VideoSenderFedBy(controller, "videoencodeState.1"), ".1.1") << "a group's own stays";

    SetQuietly({{"nmosGroupName", ".0", ""}});
    Peer::NmosConnectionConfig(controller);
    EXPECT_EQ(Peer::VideoSenders(controller).at(".1.1").tags.at("urn:x-nmos:tag:grouphint/v1.0"),
              std::vector<std::string>{" 1:Video"});
}

// Without stream rows, or without the encoders' table, no sender is built: one error line each,
// and the node still starts.
TEST_F(NmosSubsystemControllerTest, NoSendersWithoutRowsOrEncoders)
{
    m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
    Carrier("eth0", "1\n");
    m_Bench->StartClock();
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    EXPECT_EQ(log.Count("IpmxOutputConfig no data about IpmxOutput"), 1u);
    EXPECT_TRUE(Peer::NmosStarted(controller));

    m_Controller.reset();
    m_Outputs.push_back(
        std::make_unique<IpmxOutput>(m_Bench->Server(), ".2", m_Bench->Schedule(), BenchDrivers().IpFpga()));
    ASSERT_TRUE(m_Bench->Settle());
    NmosSubsystemController& again = Make();
    Peer::Start(again);
    EXPECT_EQ(log.Count("IpmxOutputConfig no data about VideoEncode"), 1u);
    EXPECT_TRUE(Peer::VideoSenders(again).empty());
    EXPECT_TRUE(Peer::SenderNames(again).empty());
    EXPECT_TRUE(Peer::NmosStarted(again));
}

// With IP group 1, a video tag of a receiver is also written into receiver .2.1 when it exists;
// a stream tag is not. The sender half comes first.
TEST_F(NmosSubsystemControllerTest, VideoTagsOfReceiversAlsoReachTheSecondGroup)
{
    NmosSubsystemController& controller = Make();
    Peer::AddVideoReceiver(controller, ".1.1", "Video_receiver.1", "videodecodeCodec.1");
    Peer::AddVideoReceiver(controller, ".1.1", "Video_receiver.1", "ipmxinputStreamMode.1.1.1.1");
    Peer::AddVideoReceiver(controller, ".2.1", "Video_receiver.2", "");
    Peer::Node(controller).ClearJournal();
    Peer::UpdateVideoTag(controller, "videodecodeCodec", ".1", "2", C::TAG_TYPE_VIDEO,
                         C::TAG_VIDEO_STREAM_CODEC);
    Peer::UpdateVideoTag(controller, "ipmxinputStreamMode", ".1.1.1.1", "2", C::TAG_TYPE_STREAM,
                         C::TAG_STREAM_MODE);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateVideoReceiver(modify, Video_receiver.1, 1, 0)",
                                                   "UpdateVideoReceiver(modify, Video_receiver.2, 1, 0)",
                                                   "UpdateVideoReceiver(modify, Video_receiver.1, 1, 0)",
                                                   "UpdateVideoReceiver(modify, Video_receiver.1, 0, 1)"}));
    EXPECT_EQ(Peer::VideoReceivers(controller).at(".2.1").tags.at("videoStreamCodec"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(Peer::VideoReceivers(controller).at(".2.1").tags.count("streamMode"), 0u);
}

// A receiver's six receivers from the stream rows of both groups: names, legs of both paths,
// fixed capabilities, tags, the receivers each tag-feeding variable reaches, and the IS-11
// output instead of an input.
TEST_F(NmosSubsystemControllerTest, BuildsTheReceiversOfBothGroups)
{
    NmosSubsystemController& controller = MakeReceiver("", {{"ipmxinputState", ".1.1.1.1", "1"},
                                                            {"ipmxinputState", ".1.2.1.1", "2"},
                                                            {"ipmxinputConnector", ".1.1.1.1", "3"},
                                                            {"videodecodeChromaFormat", ".1", "1"}});
    const auto& video = Peer::VideoReceivers(controller);
    const auto& audio = Peer::AudioReceivers(controller);
    const auto& anc = Peer::AncReceivers(controller);
    std::map<std::string, std::string> built;  // receiver key to name, every kind
    const auto collect = [&](const auto& receivers)
    {
        for (const auto& [key, receiver] : receivers)
        {
            built.emplace(key, receiver.name);
        }
    };
    collect(video);
    collect(audio);
    collect(anc);
    EXPECT_EQ(built, (std::map<std::string, std::string>{{".1.1", "Video_receiver.1"},
                                                         {".1.2", "Audio_receiver.1"},
                                                         {".1.3", "Anc_receiver.1"},
                                                         {".2.1", "Video_receiver.2"},
                                                         {".2.2", "Audio_receiver.2"},
                                                         {".2.3", "Anc_receiver.2"}}));
    ASSERT_EQ(built.size(), 6u);
    const std::map<std::string, std::string>& names = Peer::ReceiverNames(controller);
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(names.at(".2.2.3.1"), "Anc_receiver.2") << "a path-2 row names its pair's receiver";

    // Fixed capabilities; the sampling from the decoder's chroma format (RGB).
    const Nmos::VideoReceiver_t& first = video.at(".1.1");
    EXPECT_EQ(first.width, 1920u);
    EXPECT_EQ(first.height, 1080u);
    EXPECT_EQ(first.frameRateIndex, 3u);
    EXPECT_EQ(first.sampling, 3u);
    EXPECT_EQ(first.colorimetry, 1u);
    EXPECT_EQ(first.bitDepth, 8);
    EXPECT_EQ(first.deviceName, "QV-RLT-4");
    const Nmos::AudioReceiver_t& sound = audio.at(".1.2");
    EXPECT_EQ(sound.audioFormat, 2u);
    EXPECT_EQ(sound.sampleRate, 48000u);
    EXPECT_EQ(sound.channelCount, 4);
    EXPECT_EQ(sound.bitDepth, 24);
    EXPECT_EQ(sound.packetTimeUs, 125);

    // Legs: the stream rows' groups and port, each path's own state; connector 3 is eth2 while the
    // tag keeps the connector number.
    EXPECT_TRUE(first.primary.enabled);
    EXPECT_FALSE(first.secondary.enabled);
    EXPECT_EQ(first.primary.ipAddress.GetIp(), m_Bench->Get("ipmxinputIpAddress", ".1.1.1.1"));
    EXPECT_EQ(first.secondary.ipAddress.GetIp(), m_Bench->Get("ipmxinputIpAddress", ".1.2.1.1"));
    EXPECT_EQ(first.primary.port, 5004);
    EXPECT_EQ(first.primary.payloadType, 112);
    EXPECT_EQ(audio.at(".2.2").secondary.payloadType, 97);
    EXPECT_EQ(anc.at(".1.3").primary.payloadType, 98);
    EXPECT_EQ(first.primary.pathPort, 8000);
    EXPECT_EQ(first.secondary.pathPort, 8001);
    EXPECT_EQ(first.primaryInterface, "eth2");
    EXPECT_EQ(first.secondaryInterface, "eth0");
    EXPECT_EQ(first.tags.at("streamInterface"), std::vector<std::string>{"3"});
    EXPECT_EQ(first.tags.at("streamType"), std::vector<std::string>{"video"});
    EXPECT_EQ(first.tags.at("streamInst"), std::vector<std::string>{".1.1.1.1"});
    EXPECT_EQ(first.tags.at("streamState"), std::vector<std::string>{"1"});
    EXPECT_EQ(first.tags.at("streamDstPort"), std::vector<std::string>{"5004"});
    EXPECT_EQ(first.tags.at("urn:x-nmos:tag:grouphint/v1.0"), std::vector<std::string>{"IP IN 1:Video"});
    EXPECT_EQ(audio.at(".2.2").tags.at("urn:x-nmos:tag:grouphint/v1.0"),
              std::vector<std::string>{"IP IN 2:Audio"});
    EXPECT_EQ(first.tags.count("videoDecodeMode"), 1u);
    EXPECT_EQ(video.at(".2.1").tags.count("videoDecodeMode"), 1u)
        << "both video receivers carry the video tags";
    EXPECT_EQ(sound.tags.count("audioCodecStatus"), 1u);
    EXPECT_EQ(anc.at(".1.3").tags.size(), 9u) << "eight stream tags and the group hint";

    // Feeds: a stream row its own receiver; a shared audio variable every audio receiver in build
    // order; the decoder's variables the group-2 audio receiver alone; video-type ones .1.1.
    EXPECT_EQ(Peer::VideoReceiverFedBy(controller, "ipmxinputPort.2.1.1.1"), ".2.1");
    EXPECT_EQ(Peer::AncReceiverFedBy(controller, "ipmxinputState.1.1.3.1"), ".1.3");
    EXPECT_EQ(Peer::VideoReceiverFedBy(controller, "ipmxinputState.1.2.1.1"), "") << "path 2 feeds no tag";
    EXPECT_EQ(Peer::AudioReceiversFedBy(controller, "inputselectionAudioSource.0"),
              (std::vector<std::string>{".1.2", ".2.2"}));
    EXPECT_EQ(Peer::AudioReceiversFedBy(controller, "audiodecodeStatus.1"), std::vector<std::string>{".2.2"});
    EXPECT_EQ(Peer::AudioReceiversFedBy(controller, "ipmxinputStreamMode.2.1.2.1"),
              std::vector<std::string>{".2.2"});

    // Published: the receivers and the HDMI output, no input.
    const Nmos::NmosConfigurator::Snapshot_t snapshot = Peer::Node(controller).GetSnapshot();
    EXPECT_EQ(snapshot.videoReceivers.size(), 2u);
    EXPECT_EQ(snapshot.audioReceivers.size(), 2u);
    EXPECT_EQ(snapshot.ancReceivers.size(), 2u);
    EXPECT_TRUE(Has(Journal(), "UpdateAudioReceiver(add, Audio_receiver.2, 0, 0)"));
    EXPECT_TRUE(snapshot.inputs.empty());
    ASSERT_EQ(snapshot.outputs.count("HDMI_Output.1"), 1u);
    const Nmos::Output_t& output = snapshot.outputs.at("HDMI_Output.1");
    EXPECT_EQ(output.label, "HDMI Output .1");
    EXPECT_TRUE(output.flag2);
    EXPECT_EQ(output.signalState, "signal_present");
    EXPECT_EQ(output.properties, (Nmos::Tags_t{{"edid_file_path", {"/var/config/edid/copy/"}}}));
    EXPECT_TRUE(Peer::Inputs(controller).empty());

    // Stream tags by the row's type digit; a fourth type reaches nothing.
    Peer::Node(controller).ClearJournal();
    Peer::UpdateStreamTag(controller, "ipmxinputState", ".2.1.3.1", "2", C_t::TAG_STREAM_STATE);
    Peer::UpdateStreamTag(controller, "ipmxinputState", ".2.1.4.1", "2", C_t::TAG_STREAM_STATE);
    EXPECT_EQ(Journal(), std::vector<std::string>{"UpdateAncReceiver(modify, Anc_receiver.2, 1)"});
    EXPECT_EQ(anc.at(".2.3").tags.at("streamState"), std::vector<std::string>{"2"});
}

// Without IP group 1 every video-type variable feeds the group-2 video receiver.
TEST_F(NmosSubsystemControllerTest, WithoutGroupOneVideoTagsFeedTheGroupTwoReceiver)
{
    const std::string features = R"({"BaseFeatures": {
        "Ipmx": {"Feature_e": 1, "SupportState": "Unsupported"},
        "AvcHevc": {"Feature_e": 2, "SupportState": "Supported"}}})";
    for (const bool ipmx : {true, false})
    {
        NmosSubsystemController& controller = MakeReceiver(ipmx ? "" : features, {});
        const std::string expected = ipmx ? ".1.1" : ".2.1";
        for (const char* registration : {"videodecodeState.1", "inputselectionPrimary.0", "vcudecodeMode.1",
                                         "inputselectionIpGroup.0", "videodecodeNativeFormat.1"})
        {
            EXPECT_EQ(Peer::VideoReceiverFedBy(controller, registration), expected) << registration;
        }
        EXPECT_EQ(Peer::VideoReceiverFedBy(controller, "ipmxinputPort.1.1.1.1"), ".1.1");
    }
}

// The device of a receiver and of a transmitter: name, label, the tags of its mode only, the
// video wall of a receiver, the USB device list, and the unit's own "NmosDevice" row.
TEST_F(NmosSubsystemControllerTest, BuildsTheDeviceOfEachMode)
{
    NmosSubsystemController& receiver = MakeReceiver("", {{"videowallPanelId", ".1", "7"}});
    Nmos::Device_t device = Peer::Device(receiver);
    EXPECT_EQ(device.name, "QV-RLT-4");
    EXPECT_EQ(device.label, Peer::GeneralConfig(receiver).name);
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_TYPE), std::vector<std::string>{"RX"});
    EXPECT_EQ(DeviceTag(C_t::TAG_VIDEO_WALL_PANEL_ID), std::vector<std::string>{"7"});
    EXPECT_NE(DeviceTag(C_t::TAG_DEVICE_IGMP_VERSION), std::vector<std::string>{"<none>"});
    EXPECT_NE(DeviceTag(C_t::TAG_HDMI_OUTPUT_TIMEOUT), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_HDMI_INPUT_AUDIO_TYPE), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_SERIAL_NIC), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_SUPPORT_KVM), std::vector<std::string>{"1"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_NMOS_INTERFACE), std::vector<std::string>{"eth0"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_UNIT_MODEL),
              std::vector<std::string>{m_Bench->Get("unitModel", ".0")});
    EXPECT_EQ(DeviceTag(C_t::TAG_HDMI_OUTPUT_STATE),
              std::vector<std::string>{m_Bench->Get("hdmioutputEnable", ".1")});
    EXPECT_EQ(m_Bench->Get("nmosdeviceName", ".0"), Peer::GeneralConfig(receiver).name);
    EXPECT_EQ(m_Bench->Get("nmosdeviceMode", ".0"), "1");
    EXPECT_EQ(m_Bench->Get("nmosdevicePort", ".0"), m_Bench->Get("nmosPort", ".0"));
    EXPECT_EQ(m_Bench->Get("nmosdeviceSupportRs232", ".0"), "1");

    // No USB devices: a build gives the count "0" and one empty product, the notice no product.
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_USBDEVICE_PRODUCT_COUNT), std::vector<std::string>{"0"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_USBDEVICE_PRODUCT), std::vector<std::string>{""});
    Peer::Node(receiver).ClearJournal();
    std::thread notice([&] { receiver.UpdateUsbIpServerStatus(); });
    notice.join();
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_USBDEVICE_PRODUCT_COUNT), std::vector<std::string>{"0"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_USBDEVICE_PRODUCT), std::vector<std::string>{});
    ASSERT_TRUE(Eventually([&] { return Has(Journal(), "UpdateDevice(modify, QV-RLT-4, 1)"); }, LIMIT));
    EXPECT_EQ(Peer::Node(receiver).GetSnapshot().device.tags.at("deviceUsbdeviceProduct"),
              std::vector<std::string>{});

    NmosSubsystemController& transmitter = MakeTransmitter("", {});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_TYPE), std::vector<std::string>{"TX"});
    EXPECT_EQ(DeviceTag(C_t::TAG_VIDEO_WALL_PANEL_ID), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_IGMP_VERSION), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_USB_SUBSCRIPTION_ID), std::vector<std::string>{"<none>"});
    EXPECT_EQ(DeviceTag(C_t::TAG_HDMI_INPUT_AUDIO_TYPE),
              std::vector<std::string>{m_Bench->Get("hdmiinputAudioSourceType", ".1")});
    EXPECT_EQ(m_Bench->Get("nmosdeviceMode", ".0"), "2");
    const Nmos::NmosConfigurator::Snapshot_t snapshot = Peer::Node(transmitter).GetSnapshot();
    EXPECT_EQ(snapshot.inputs.count("HDMI_Input.1"), 1u);
    EXPECT_TRUE(snapshot.outputs.empty());
    EXPECT_TRUE(snapshot.videoReceivers.empty());
    EXPECT_TRUE(Peer::Outputs(transmitter).empty());
}

// The HDMI input's signal state from its hot-plug and connection status, its effective EDID from
// the EDID library's last applied entry; a second build modifies.
TEST_F(NmosSubsystemControllerTest, AnnouncesTheHdmiInputWithItsSignalAndEdid)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    CSF::CServerDataEngine& engine = m_Bench->Engine();
    static_cast<void>(engine.CreateList("EdidInfoList", CSF::COid(".1"), nullptr));
    for (const auto& [row, file] :
         std::map<std::string, std::string>{{".1.3.7", "abc"}, {".1.5.2", "odd"}, {".1.2.1", ""}})
    {
        CSF::CParam values;
        values.Set("edidinfolistFileName", CSF::CParam(file));
        ASSERT_TRUE(engine.InsertRow("EdidInfoList", CSF::COid(".1"), CSF::COid(row), values).Success())
            << row;
    }
    EXPECT_EQ(controller.GetEdidFilePath(".1.3.7"), "/srv/edid/upload/abc.bin");
    EXPECT_EQ(controller.GetEdidFilePath(".1.5.2"), "/srv/edid/default/odd.bin");
    EXPECT_EQ(controller.GetEdidFilePath(".1.2.1"), "") << "no file name";
    EXPECT_EQ(controller.GetEdidFilePath(".1.1.9"), "") << "no row";
    EXPECT_EQ(controller.GetEdidFilePath(""), "");

    struct Case_t
    {
        const char* hotPlug;
        const char* connection;
        const char* lastApplied;
        bool connected;
        const char* signal;
        const char* edid;  // nullptr: none set
    };
    const Case_t cases[] = {
        {"0", "1", ".1.3.7", false, "signal_present", "/srv/edid/upload/abc.bin"},
        {"0", "0", ".1.5.2", false, "no_signal", "/srv/edid/default/odd.bin"},
        {"1", "0", "", true, "signal_present", nullptr},
    };
    for (const Case_t& c : cases)
    {
        SetQuietly({{"hdmiinputHotPlugStatus", ".1", c.hotPlug},
                    {"hdmiinputConnectionStatus", ".1", c.connection},
                    {"edidLastAppliedEdid", ".1", c.lastApplied}});
        Peer::NmosInputConfig(controller);
        const Nmos::Input_t& input = Peer::Inputs(controller).at(".1");
        EXPECT_EQ(input.connected, c.connected) << c.hotPlug << c.connection;
        EXPECT_EQ(input.signalState, c.signal) << c.hotPlug << c.connection;
        EXPECT_EQ(input.label, "HDMI Input .1");
        EXPECT_TRUE(input.flag3);
        std::vector<std::string> expected = {"UpdateIs11Input(modify, HDMI_Input.1)"};
        if (c.edid != nullptr)
        {
            expected.push_back(std::string("SetInputEffectiveEdidFile(HDMI_Input.1, ") + c.edid + ")");
        }
        EXPECT_EQ(Journal(), expected);
    }
}

// An IS-11 constraints notice of the library reaches every EDID subscriber once, with exactly
// the file text, also an empty one.
TEST_F(NmosSubsystemControllerTest, ConstraintsNoticeAppliesTheEdidFileAsGiven)
{
    NmosSubsystemController& controller = Make();
    std::mutex mutex;
    std::vector<std::string> first;
    std::vector<std::string> second;
    const XP::CFunctor<void(const std::string&)> one(
        [&](const std::string& path)
        {
            std::lock_guard<std::mutex> lock(mutex);
            first.push_back(path);
        });
    const XP::CFunctor<void(const std::string&)> two(
        [&](const std::string& path)
        {
            std::lock_guard<std::mutex> lock(mutex);
            second.push_back(path);
        });
    EXPECT_EQ(controller.SubscribeApplyEdid(one), 1u);
    EXPECT_EQ(controller.SubscribeApplyEdid(two), 2u);
    for (const char* file : {"", "/srv/edid/upload/studio monitor.bin"})
    {
        Nmos::NmosBroadcaster::Is11ConstraintsStatus_t status;
        status.inputName = "HDMI_Input.1";
        status.constraints = "[]";
        status.edidFile = file;
        Peer::Node(controller).InjectIs11Constraints(status);
    }
    ASSERT_TRUE(Peer::Node(controller).WaitDelivered(LIMIT));
    const std::vector<std::string> expected = {"", "/srv/edid/upload/studio monitor.bin"};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

// Three adapters in interface order; a change of one adapter's tag replaces only its value; of
// the bit-rate changes only every fifth is applied; an adapter or custom command the device does
// not know changes nothing, the device is still pushed.
TEST_F(NmosSubsystemControllerTest, KeepsThePerAdapterTagsAndCountsBitRateChanges)
{
    Adapters({{"eth2", "10.0.2.61", "02:51:56:00:00:03"},
              {"eth0", "10.0.0.61", "02:51:56:00:00:01"},
              {"eth1", "10.0.1.61", "02:51:56:00:00:02"}});
    CSF::CServerDataEngine& engine = m_Bench->Engine();
    for (const char* row : {".1", ".2", ".3"})
    {
        ASSERT_TRUE(
            engine.UpdateVar("networkadapterGateway", CSF::COid(row), std::string("gw") + row).Success());
    }
    static_cast<void>(engine.CreateList("NetworkConnectStatus", CSF::COid(".0"), nullptr));
    for (const char* row : {".1", ".2", ".3"})
    {
        CSF::CParam values;
        values.Set("networkconnectTotalRxBitrate", CSF::CParam(std::string("rx") + row));
        ASSERT_TRUE(
            engine.InsertRow("NetworkConnectStatus", CSF::COid(".0"), CSF::COid(row), values).Success());
    }
    NmosSubsystemController& controller = Make();
    Peer::DeviceConfig(controller);
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_NAME), (std::vector<std::string>{"eth0", "eth1", "eth2"}));
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_INST), (std::vector<std::string>{".2", ".3", ".1"}));
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_GATEWAY),
              (std::vector<std::string>{"gw.2", "gw.3", "gw.1"}));
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_RX_BITRATE),
              (std::vector<std::string>{"rx.2", "rx.3", "rx.1"}));
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_NETWORK_COUNT), std::vector<std::string>{"3"});
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_NMOS_IP_ADDRESS), std::vector<std::string>{"10.0.0.61"});

    Peer::Node(controller).ClearJournal();
    const std::string push = "UpdateDevice(modify, QV-RLT-4, 1)";
    Peer::UpdateDeviceTag(controller, "networkadapterGateway", ".3", "gw-new",
                          C_t::TAG_NETWORK_INTERFACE_GATEWAY);
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_GATEWAY),
              (std::vector<std::string>{"gw.2", "gw-new", "gw.1"}));
    EXPECT_EQ(Count(Journal(), push), 1u);

    // Five bit-rate changes from any adapters: only the fifth is applied, with its own value.
    const char* rows[] = {".1", ".2", ".3", ".1", ".3"};
    for (int i = 0; i < 5; ++i)
    {
        Peer::UpdateDeviceTag(controller, "networkconnectTotalRxBitrate", rows[i], "rx-" + std::to_string(i),
                              C_t::TAG_NETWORK_INTERFACE_RX_BITRATE);
        EXPECT_EQ(Count(Journal(), push), i < 4 ? 1u : 2u) << i;
    }
    EXPECT_EQ(DeviceTag(C_t::TAG_NETWORK_INTERFACE_RX_BITRATE),
              (std::vector<std::string>{"rx.2", "rx-4", "rx.1"}));

    // The NMOS interface's address also becomes the node's; another adapter's does not.
    Peer::UpdateDeviceTag(controller, "networkadapterIpAddress", ".3", "10.0.1.99",
                          C_t::TAG_NETWORK_INTERFACE_IP_ADDRESS);
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_NMOS_IP_ADDRESS), std::vector<std::string>{"10.0.0.61"});
    Peer::UpdateDeviceTag(controller, "networkadapterIpAddress", ".2", "10.0.0.99",
                          C_t::TAG_NETWORK_INTERFACE_IP_ADDRESS);
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_NMOS_IP_ADDRESS), std::vector<std::string>{"10.0.0.99"});

    // Unknown adapter and custom command: nothing changes, each still pushed.
    const Nmos::Tags_t before = Peer::DeviceTags(controller);
    Peer::Node(controller).ClearJournal();
    Peer::UpdateDeviceTag(controller, "networkadapterGateway", ".9", "gw-9",
                          C_t::TAG_NETWORK_INTERFACE_GATEWAY);
    Peer::UpdateDeviceTag(controller, "serialcustomercmdName", ".1.4", "cmd",
                          C_t::TAG_RS232_CUSTOMER_CMD_NAME);
    EXPECT_EQ(Peer::DeviceTags(controller), before);
    EXPECT_EQ(Count(Journal(), push), 2u);
    // Any other tag is the one value.
    Peer::UpdateDeviceTag(controller, "unitUidLed", ".0", "2", C_t::TAG_DEVICE_UID_CTL);
    EXPECT_EQ(DeviceTag(C_t::TAG_DEVICE_UID_CTL), std::vector<std::string>{"2"});
}

// The receiver's USB subscription id: nothing on a transmitter; "" when the extension is off;
// the peer's first device id when it is on and the peer is known; nothing for an unknown peer
// or a peer that lists no device.
TEST_F(NmosSubsystemControllerTest, WritesTheSubscriptionIdOfThePeer)
{
    NmosSubsystemController& controller = Make();
    const auto id = [&] { return m_Bench->Get("nmosUsbConnectId", ".0"); };
    Nmos::NmosBroadcaster::DeviceInfo_t peer;
    peer.ipAddress = "10.0.0.70";
    peer.deviceIds = {"dev-70", "dev-70b"};
    Peer::SetPeerDevice(controller, "peer-70", peer);
    Nmos::NmosBroadcaster::DeviceInfo_t bare;
    bare.ipAddress = "10.0.0.80";
    Peer::SetPeerDevice(controller, "peer-80", bare);
    struct Case_t
    {
        const char* mode;
        const char* enable;
        const char* address;
        const char* expected;
    };
    const Case_t cases[] = {
        {"2", "2", "10.0.0.70", "before"}, {"1", "2", "10.0.0.70", ""},
        {"1", "1", "10.0.0.71", "before"}, {"1", "1", "10.0.0.80", "before"},
        {"1", "1", "10.0.0.70", "dev-70"}, {"1", "3", "10.0.0.70", "before"},
    };
    for (const Case_t& c : cases)
    {
        m_Bench->Set("nmosUsbConnectId", ".0", "before");
        m_Bench->Set("unitMode", ".0", c.mode);
        m_Bench->Set("usbipserverEnable", ".1", c.enable);
        m_Bench->Set("usbipserverServerIpAddress", ".1", c.address);
        Peer::UpdateUsbSubscriptionId(controller);
        EXPECT_EQ(id(), c.expected) << c.mode << " " << c.enable << " " << c.address;
    }
    m_Bench->Set("nmosSerialConnectId", ".0", "before");
    m_Bench->Set("serialConnectState", ".1", "1");
    m_Bench->Set("serialConnectIpAddress", ".1", "10.0.0.70");
    Peer::UpdateSerialSubscriptionId(controller);
    EXPECT_EQ(m_Bench->Get("nmosSerialConnectId", ".0"), "dev-70");
}

// A peer's tag text comes from the network: anything but a JSON object with the member gives "",
// and no index reads past an array.
TEST_F(NmosSubsystemControllerTest, ReadsOneValueOfAPeersTags)
{
    const std::map<std::string, std::string> tags = {
        {"dev", R"({"a": ["x", "y"], "b": "z", "c": [], "d": {"e": "f"}})"},
        {"empty", ""},
        {"bad", "{\"a\": [\"x\""},
        {"array", R"(["a", "b"])"},
    };
    struct Case_t
    {
        const char* name;
        const char* key;
        uint64_t index;
        const char* expected;
    };
    const Case_t cases[] = {
        {"dev", "a", 0, "x"}, {"dev", "a", 1, "y"},  {"dev", "a", 2, ""}, {"dev", "a", UINT64_MAX, ""},
        {"dev", "b", 5, "z"}, {"dev", "c", 0, ""},   {"dev", "d", 0, ""}, {"dev", "missing", 0, ""},
        {"none", "a", 0, ""}, {"empty", "a", 0, ""}, {"bad", "a", 0, ""}, {"array", "a", 0, ""},
    };
    for (const Case_t& c : cases)
    {
        EXPECT_EQ(C_t::GetValueFromTags(tags, c.name, c.key, c.index), c.expected)
            << c.name << " " << c.key << " " << c.index;
    }
}

// A path-2 stream row without its path-1 row makes a receiver without a name, which the library
// does not publish (one line) rather than give it the id of another.
TEST_F(NmosSubsystemControllerTest, ANamelessReceiverIsNotPublished)
{
    CSF::CServerDataEngine& engine = m_Bench->Engine();
    static_cast<void>(engine.CreateList("IpmxInput", CSF::COid(".0"), nullptr));
    ASSERT_TRUE(engine.InsertRow("IpmxInput", CSF::COid(".0"), CSF::COid(".2.2.1.1")).Success());
    LogCapture log("qvl.nmos.NmosConfigurator");
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    // The changes the start queued come through first: they must not tag or push the record.
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    const auto& video = Peer::VideoReceivers(controller);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video.at(".2.1").name, "");
    EXPECT_EQ(video.at(".2.1").secondary.pathPort, 8001);
    EXPECT_TRUE(video.at(".2.1").tags.empty());
    EXPECT_EQ(Peer::ReceiverNames(controller).at(".2.2.1.1"), "");
    EXPECT_TRUE(Peer::Node(controller).GetSnapshot().videoReceivers.empty());
    EXPECT_EQ(log.Count("UpdateVideoReceiver(): a record without a name is not published"), 1u);
}

// Peer units become "NmosDevice" rows and their video streams "NmosDeviceStream" rows; the same
// set again only rewrites them (a status the mirror does not own stays, no row is inserted
// anew); an empty set takes every mirrored row and map entry away, the unit's own row stays.
TEST_F(NmosSubsystemControllerTest, MirrorsPeerUnitsUntilTheyGo)
{
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    P2p_t both;
    both.devices = {{TX_KEY, Transmitter()}, {RX_KEY, Receiver("")}};
    Report(both);

    using Values_t = std::map<std::string, std::string>;
    auto devices = Rows("NmosDevice");
    ASSERT_EQ(devices.size(), 3u) << "the unit's own row and one per peer";
    EXPECT_EQ(devices.at(DeviceRow(TX_KEY)), (Values_t{{"nmosdeviceIp", "10.231.0.2"},
                                                       {"nmosdeviceMode", "2"},
                                                       {"nmosdeviceName", "TX-A"},
                                                       {"nmosdevicePort", "8080"},
                                                       {"nmosdeviceSupportRs232", "1"}}));
    EXPECT_EQ(devices.at(DeviceRow(RX_KEY)).at("nmosdeviceMode"), "1");
    EXPECT_EQ(devices.at(DeviceRow(RX_KEY)).at("nmosdeviceSupportRs232"), "2");

    auto streams = Rows("NmosDeviceStream");
    ASSERT_EQ(PeerRows("NmosDeviceStream"), (std::vector<std::string>{".1.0.1.1", ".1.0.1.2", ".2.0.1.1"}))
        << "audio and a video stream of no group get no row";
    const Values_t jxs = streams.at(".1.0.1.1");
    EXPECT_EQ(jxs.at("nmosdevicestreamName"), "TX-A-JXS");
    EXPECT_EQ(jxs.at("nmosdevicestreamChannel"), "1");
    EXPECT_EQ(jxs.at("nmosdevicestreamType"), "1");
    EXPECT_EQ(jxs.at("nmosdevicestreamStatus"), "2");
    EXPECT_EQ(jxs.at("nmosdevicestreamTransportMode"), "1") << "no streamMode tag";
    EXPECT_EQ(jxs.at("nmosdevicestreamIp"), "239.1.1.1");
    EXPECT_EQ(jxs.at("nmosdevicestreamPort"), "5004");
    EXPECT_EQ(jxs.at("nmosdevicestreamMacAddress"), "02:00:00:00:00:01");
    EXPECT_EQ(jxs.at("nmosdevicestreamUnicastIp"), "10.231.0.2");
    EXPECT_EQ(jxs.at("nmosdevicestreamKvmSupport"), "1");
    EXPECT_EQ(jxs.at("nmosdevicestreamConnect"), "2");
    EXPECT_EQ(streams.at(".1.0.1.2").at("nmosdevicestreamName"), "Studio-A-H.26x");
    EXPECT_EQ(streams.at(".1.0.1.2").at("nmosdevicestreamChannel"), "2");
    EXPECT_EQ(streams.at(".1.0.1.2").at("nmosdevicestreamTransportMode"), "3");
    const Values_t receiver = streams.at(".2.0.1.1");
    EXPECT_EQ(receiver.at("nmosdevicestreamType"), "2");
    EXPECT_EQ(receiver.at("nmosdevicestreamName"), "RX-B-JXS");
    EXPECT_EQ(receiver.at("nmosdevicestreamTransportMode"), "1") << "an empty streamMode tag";
    EXPECT_EQ(receiver.at("nmosdevicestreamIp"), "") << "no leg";
    EXPECT_EQ(receiver.at("nmosdevicestreamKvmSupport"), "2");

    const auto peerStreams = Peer::PeerStreams(controller);
    ASSERT_EQ(peerStreams.size(), 5u);
    EXPECT_EQ(peerStreams.at(".1.0.1.3"),
              Peer::PeerStream_t(TX_KEY, C::NMOS_STREAM_TYPE_SENDER, C::STREAM_CHANNEL_IPMX, "1.0.0.2",
                                 Nmos::MEDIA_TYPE_AUDIO));
    EXPECT_EQ(std::get<2>(peerStreams.at(".2.0.1.2")), C::STREAM_CHANNEL_AVC_HEVC);
    const auto groups = Peer::PeerStreamGroups(controller);
    EXPECT_EQ(
        groups.at(TX_KEY).at("1.0.0.2"),
        (std::map<std::string, std::string>{{".1.1", "1.0.1.1"}, {".1.2", "1.0.1.3"}, {".2.1", "1.0.1.2"}}));
    auto legs = Peer::StreamP2pInfo(controller);
    ASSERT_EQ(legs.size(), 3u) << "the senders' first legs only";
    EXPECT_EQ(legs.at("1.0.1.1").ipAddress, "239.1.1.1");
    EXPECT_EQ(legs.at("1.0.1.1").port, "5004");
    EXPECT_TRUE(legs.at("1.0.1.1").changed);

    // The same set, the transmitter renamed, its H.26x stream moved and its MAC changed.
    m_Bench->Set("nmosdevicestreamStatus", ".1.0.1.1", "1");
    Unit_t renamed = Transmitter();
    renamed.name = "TX-A2";
    renamed.senders[0].transports[0].macAddress = "02:00:00:00:00:99";
    renamed.senders[1].transports[0].port = 5010;
    both.devices[TX_KEY] = renamed;
    Report(both);
    streams = Rows("NmosDeviceStream");
    EXPECT_EQ(streams.at(".1.0.1.1").at("nmosdevicestreamStatus"), "1") << "no row inserted anew";
    EXPECT_EQ(streams.at(".1.0.1.1").at("nmosdevicestreamName"), "TX-A2-JXS");
    EXPECT_EQ(streams.at(".1.0.1.1").at("nmosdevicestreamMacAddress"), "02:00:00:00:00:01");
    EXPECT_EQ(streams.at(".1.0.1.2").at("nmosdevicestreamPort"), "5010");
    EXPECT_EQ(Rows("NmosDevice").at(DeviceRow(TX_KEY)).at("nmosdeviceName"), "TX-A2");
    legs = Peer::StreamP2pInfo(controller);
    EXPECT_FALSE(legs.at("1.0.1.1").changed) << "unchanged first leg";
    EXPECT_TRUE(legs.at("1.0.1.2").changed);
    EXPECT_EQ(Peer::PeerStreams(controller), peerStreams);

    Report(P2p_t{});
    EXPECT_EQ(PeerRows("NmosDevice"), std::vector<std::string>{});
    EXPECT_EQ(Rows("NmosDevice").count(".0"), 1u) << "the unit's own row stays";
    EXPECT_EQ(Rows("NmosDeviceStream"), (std::map<std::string, Values_t>{}));
    EXPECT_TRUE(Peer::PeerStreams(controller).empty());
    EXPECT_TRUE(Peer::PeerStreamGroups(controller).empty());
    EXPECT_TRUE(Peer::StreamP2pInfo(controller).empty());
    EXPECT_TRUE(Peer::PeerKeys(controller).empty());
}

// The peer mode rule picks the mirrored vector; a unit that changes its counts between reports
// loses the streams of its former mode.
TEST_F(NmosSubsystemControllerTest, PeerModeRuleChoosesTheMirroredStreams)
{
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    Unit_t unit = PeerUnit("10.231.0.4", "AB", "3.0.0.2",
                           {PeerStream("3.0.1.1", "3.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4, "239.3.0.1", 5004)},
                           {PeerStream("3.0.2.1", "3.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4)});
    struct Case_t
    {
        int32_t senders;
        int32_t receivers;
        const char* mode;
        std::vector<std::string> rows;
        const char* type;
    };
    const Case_t cases[] = {
        {3, 2, "2", {".3.0.1.1"}, "1"}, {0, 2, "1", {".3.0.2.1"}, "2"},  {-1, 1, "0", {}, ""},
        {3, 0, "2", {".3.0.1.1"}, "1"}, {-1, 0, "2", {".3.0.1.1"}, "1"}, {2, -1, "0", {}, ""},
        {0, 0, "1", {".3.0.2.1"}, "2"},
    };
    for (const Case_t& c : cases)
    {
        unit.senderCount = c.senders;
        unit.receiverCount = c.receivers;
        P2p_t status;
        status.devices = {{"3.0.0.1", unit}};
        Report(status);
        const std::string label = std::to_string(c.senders) + " " + std::to_string(c.receivers);
        EXPECT_EQ(Rows("NmosDevice").at(DeviceRow("3.0.0.1")).at("nmosdeviceMode"), c.mode) << label;
        EXPECT_EQ(PeerRows("NmosDeviceStream"), c.rows) << label;
        EXPECT_EQ(Peer::PeerStreams(controller).size(), c.rows.size()) << label;
        if (!c.rows.empty())
        {
            EXPECT_EQ(Rows("NmosDeviceStream").at(c.rows[0]).at("nmosdevicestreamType"), c.type) << label;
        }
    }
}

// The channel of every peer stream by its "streamInst" tag and format, and which video streams
// get a row under which name.
TEST_F(NmosSubsystemControllerTest, PeerStreamChannelAndNameRules)
{
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    struct Case_t
    {
        const char* id;
        Nmos::MediaType_e media;
        int32_t format;
        const char* inst;  // "" for no tag
        int channel;
        const char* name;  // nullptr: no row
    };
    const Case_t cases[] = {
        {"4.0.1.1", Nmos::MEDIA_TYPE_VIDEO, 1, "", 2, nullptr},
        {"4.0.1.2", Nmos::MEDIA_TYPE_VIDEO, 4, "", 1, "Unit4-JXS"},
        {"4.0.1.3", Nmos::MEDIA_TYPE_VIDEO, 2, "", 2, "Nmos4-H.26x"},
        {"4.0.1.4", Nmos::MEDIA_TYPE_VIDEO, 4, ".2.1.1.1", 1, "Unit4-JXS"},
        {"4.0.1.5", Nmos::MEDIA_TYPE_VIDEO, 1, ".1.1.1.1", 1, "Unit4-JXS"},
        {"4.0.1.6", Nmos::MEDIA_TYPE_VIDEO, 1, ".2.1.1.1", 2, "Nmos4-H.26x"},
        {"4.0.1.7", Nmos::MEDIA_TYPE_VIDEO, 1, ".1.1.1", 2, nullptr},
        {"4.0.1.8", Nmos::MEDIA_TYPE_VIDEO, 1, ".7.1.1.1", 2, nullptr},
        {"4.0.1.9", Nmos::MEDIA_TYPE_VIDEO, 1, "no oid", 2, nullptr},
        {"4.0.2.1", Nmos::MEDIA_TYPE_AUDIO, 5, "", 1, nullptr},
        {"4.0.2.2", Nmos::MEDIA_TYPE_AUDIO, 8, "", 1, nullptr},
        {"4.0.2.3", Nmos::MEDIA_TYPE_AUDIO, 9, "", 2, nullptr},
        {"4.0.2.4", Nmos::MEDIA_TYPE_AUDIO, 5, ".2.1.2.1", 2, nullptr},
        {"4.0.3.1", Nmos::MEDIA_TYPE_DATA, 3, "", 2, nullptr},
        {"4.0.3.2", Nmos::MEDIA_TYPE_DATA, 3, ".1.1.3.1", 1, nullptr},
    };
    std::vector<Stream_t> senders;
    std::map<std::string, std::string> tags = {{"4.0.0.2", R"({"deviceNmosName": "Nmos4"})"}};
    for (const Case_t& c : cases)
    {
        senders.push_back(PeerStream(c.id, "4.0.0.2", c.media, c.format, "239.4.0.1", 5004));
        if (*c.inst != '\0')
        {
            tags[c.id] = std::string(R"({"streamInst": [")") + c.inst + R"("]})";
        }
    }
    P2p_t status;
    status.devices = {{"4.0.0.1", PeerUnit("10.231.0.5", "Unit4", "4.0.0.2", senders, {}, tags)}};
    Report(status);
    const auto streams = Peer::PeerStreams(controller);
    const auto rows = Rows("NmosDeviceStream");
    for (const Case_t& c : cases)
    {
        const std::string key = std::string(".") + c.id;
        ASSERT_EQ(streams.count(key), 1u) << c.id;
        EXPECT_EQ(std::get<2>(streams.at(key)), c.channel) << c.id;
        ASSERT_EQ(rows.count(key), c.name != nullptr ? 1u : 0u) << c.id;
        if (c.name != nullptr)
        {
            EXPECT_EQ(rows.at(key).at("nmosdevicestreamName"), c.name) << c.id;
            EXPECT_EQ(rows.at(key).at("nmosdevicestreamChannel"), std::to_string(c.channel)) << c.id;
        }
    }
}

// Peer keys and stream ids come from other units: a report with one that is not in the
// library's dotted form changes nothing and says so once. Other odd content (tags that are no
// JSON, streams without legs, the same stream id at two peers) is mirrored with the defaults.
TEST_F(NmosSubsystemControllerTest, PeerReportsWithOddIdsAreDropped)
{
    LogCapture log("qvl.nmos.controller", log4cpp::Priority::WARN);
    NmosSubsystemController& controller = Make();
    Peer::Start(controller);
    P2p_t good;
    good.devices = {{TX_KEY, Transmitter()}};
    Report(good);
    const auto before = Rows("NmosDeviceStream");
    ASSERT_EQ(before.size(), 2u);

    const std::pair<std::string, std::string> odd[] = {
        {"peer-1", "5.0.1.1"},   {"", "5.0.1.1"},
        {"5.0.0.1", "0"},        {"5.0.0.1", ""},
        {"5.0.0.1", "1.2.3"},    {"5.0.0.1", "01.2.3.4"},
        {"5.0.0.1", ".5.0.1.1"}, {"5.0.0.1", "1.2.3.4294967296"},
    };
    for (const auto& [peerKey, streamId] : odd)
    {
        log.Clear();
        P2p_t status;
        status.devices = {
            {peerKey, PeerUnit("10.231.0.6", "Odd", "5.0.0.2",
                               {PeerStream(streamId, "5.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4)}, {})}};
        Report(status);
        EXPECT_EQ(Rows("NmosDeviceStream"), before) << peerKey << " " << streamId;
        EXPECT_EQ(Peer::PeerKeys(controller), std::vector<std::string>{TX_KEY}) << peerKey << " " << streamId;
        EXPECT_EQ(log.Count("peer report dropped"), 1u) << peerKey << " " << streamId;
    }

    // No JSON in the tags, no legs, the transmitter's stream id reported by a second peer too.
    Unit_t bare = PeerUnit("10.231.0.6", "Bare", "5.0.0.2",
                           {PeerStream("5.0.1.1", "5.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4),
                            PeerStream("1.0.1.1", "5.0.0.2", Nmos::MEDIA_TYPE_VIDEO, 4)},
                           {}, {{"5.0.0.2", "not json"}, {"5.0.1.1", "{"}});
    log.Clear();
    P2p_t mixed;
    mixed.devices = {{TX_KEY, Transmitter()}, {"5.0.0.1", bare}};
    Report(mixed);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    const auto rows = Rows("NmosDeviceStream");
    EXPECT_EQ(rows.at(".5.0.1.1").at("nmosdevicestreamTransportMode"), "1");
    EXPECT_EQ(rows.at(".5.0.1.1").at("nmosdevicestreamKvmSupport"), "2");
    EXPECT_EQ(rows.at(".5.0.1.1").at("nmosdevicestreamIp"), "");
    EXPECT_EQ(Rows("NmosDevice").at(DeviceRow("5.0.0.1")).at("nmosdeviceSupportRs232"), "2");
    EXPECT_EQ(Peer::StreamP2pInfo(controller).count("5.0.1.1"), 0u) << "no leg, no record";
    // Whichever peer holds the shared id, every reported stream stays mirrored after a report.
    Report(mixed);
    EXPECT_EQ(PeerRows("NmosDeviceStream"), (std::vector<std::string>{".1.0.1.1", ".1.0.1.2", ".5.0.1.1"}));
}

// The remembered streams coming back are connected again (video marked connected on its row),
// and on a receiver the path-1 input rows of their group follow the peer sender's first leg:
// once per move, only the values that differ, never on a transmitter.
TEST_F(NmosSubsystemControllerTest, ReconnectsRememberedStreamsAndFollowsTheirLegs)
{
    NmosSubsystemController& controller = MakeReceiver(
        "", {{"nmosLastConnectId", ".0", ".1.0.1.1"}, {"nmosLastConnectAudioId", ".0", ".1.0.1.3"}});
    Peer::Node(controller).ClearJournal();
    P2p_t status;
    status.devices = {{TX_KEY, Transmitter()}};
    Report(status);
    const auto row = Rows("NmosDeviceStream").at(".1.0.1.1");
    EXPECT_EQ(row.at("nmosdevicestreamStatus"), "1");
    EXPECT_EQ(row.at("nmosdevicestreamConnect"), "1");
    EXPECT_EQ(PeerCalls(Journal()),
              (std::vector<std::string>{"ConnectToPeerSender(1.0.0.1, 1.0.1.1, Video_receiver.1, 0)",
                                        "ConnectToPeerSender(1.0.0.1, 1.0.1.3, Audio_receiver.1, 0)"}));
    const auto input = [&](const char* instance)
    {
        return std::vector<std::string>{m_Bench->Get("ipmxinputSourceIpAddress", instance),
                                        m_Bench->Get("ipmxinputIpAddress", instance),
                                        m_Bench->Get("ipmxinputPort", instance)};
    };
    EXPECT_EQ(input(".1.1.1.1"), (std::vector<std::string>{"10.231.0.2", "239.1.1.1", "5004"}));
    EXPECT_EQ(input(".1.1.2.1"), (std::vector<std::string>{"10.231.0.2", "239.1.1.3", "5008"}));
    const std::vector<std::string> secondGroup = input(".2.1.1.1");

    // The transmitter moves the video stream; then the same report once more finds the leg
    // taken and writes nothing (a value put back by hand stays).
    Peer::Node(controller).ClearJournal();
    status.devices[TX_KEY] = Transmitter("239.1.1.9");
    Report(status);
    EXPECT_EQ(input(".1.1.1.1"), (std::vector<std::string>{"10.231.0.2", "239.1.1.9", "5004"}));
    EXPECT_EQ(input(".2.1.1.1"), secondGroup) << "another group's row";
    m_Bench->Set("ipmxinputIpAddress", ".1.1.1.1", "239.1.1.1");
    Report(status);
    EXPECT_EQ(input(".1.1.1.1")[1], "239.1.1.1");
    EXPECT_EQ(PeerCalls(Journal()), std::vector<std::string>{}) << "no reconnection of a known stream";

    m_Bench->Set("unitMode", ".0", "2");
    status.devices[TX_KEY] = Transmitter("239.1.1.7");
    Report(status);
    EXPECT_EQ(input(".1.1.1.1")[1], "239.1.1.1") << "a transmitter has no input rows to follow";
}

// A client's connect disconnects the remembered connections, then connects every own receiver
// of the row's channel to the peer device's stream of the same media; any other value only
// disconnects. A row no longer mirrored connects nothing.
TEST_F(NmosSubsystemControllerTest, ConnectsToPeerStreamsOnRequest)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = MakeReceiver("", {{"nmosLastConnectId", ".0", ".1.0.1.1"},
                                                            {"nmosLastConnectAudioId", ".0", ".1.0.1.3"},
                                                            {"nmosLastConnectAncId", ".0", ".1.0.1.9"}});
    P2p_t status;
    status.devices = {{TX_KEY, Transmitter()}, {RX_KEY, Receiver()}};
    Report(status);
    const std::vector<std::string> disconnects = {"DisconnectToPeerSender(Video_receiver.1)",
                                                  "DisconnectToPeerSender(Audio_receiver.1)"};
    const auto with = [&](std::vector<std::string> calls)
    {
        calls.insert(calls.begin(), disconnects.begin(), disconnects.end());
        return calls;
    };
    // Each request remembers what it asked for, whenever the library reports its activations:
    // a disconnection remembers none, and a remembered stream no longer mirrored stays.
    struct Case_t
    {
        const char* row;
        const char* value;  // nullptr: the event of a row removed meanwhile
        std::vector<std::string> calls;
        std::vector<std::string> remembered;  // video, audio, ancillary afterwards
    };
    const Case_t cases[] = {
        {".9.9.9.9", nullptr, disconnects, {"", "", ".1.0.1.9"}},
        {".1.0.1.1",
         "1",
         {"ConnectToPeerSender(1.0.0.1, 1.0.1.1, Video_receiver.1, 1)",
          "ConnectToPeerSender(1.0.0.1, 1.0.1.3, Audio_receiver.1, 1)"},
         {".1.0.1.1", ".1.0.1.3", ".1.0.1.9"}},
        {".1.0.1.2",
         "1",
         with({"ConnectToPeerSender(1.0.0.1, 1.0.1.2, Video_receiver.2, 1)"}),
         {".1.0.1.2", "", ".1.0.1.9"}},
        {".1.0.1.2", "2", {"DisconnectToPeerSender(Video_receiver.2)"}, {"", "", ".1.0.1.9"}},
        {".2.0.1.1", "1", {}, {"", "", ".1.0.1.9"}},
    };
    for (const Case_t& c : cases)
    {
        Peer::Node(controller).ClearJournal();
        log.Clear();
        if (c.value == nullptr)
        {
            Peer::Event_t event;
            event.eventKind = C::NMOS_EVENT_CONNECT_PEER;
            event.streamRow = c.row;
            Peer::Insert(controller, event);
        }
        else
        {
            ClientSet({{"nmosdevicestreamConnect", c.row, c.value}});
        }
        ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
        const std::string label = std::string(c.row) + " " + (c.value != nullptr ? c.value : "gone");
        EXPECT_EQ(PeerCalls(Journal()), c.calls) << label;
        const std::vector<std::string> connections = Peer::Connections(controller);
        EXPECT_EQ(std::vector<std::string>(connections.begin(), connections.begin() + 3), c.remembered) << label;
        if (c.value == nullptr)
        {
            EXPECT_EQ(log.Count("Connect peer"), 0u);
        }
    }
    // The library's reports of the disconnections reached the data model and changed nothing
    // remembered.
    EXPECT_TRUE(Eventually([&] { return m_Bench->Get("nmosLastConnectAudioId", ".0").empty(); }, LIMIT));
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), "");
    EXPECT_EQ(Peer::Connections(controller)[2], ".1.0.1.9");
}

// On a transmitter a peer receiver's stream is offered the own sender of its channel: when the
// remembered one comes back only in unicast stream mode, when a client asks whatever the mode.
TEST_F(NmosSubsystemControllerTest, PeerReceiversAreOfferedTheOwnSender)
{
    NmosSubsystemController& controller = MakeTransmitter("", {{"nmosLastConnectId", ".0", ".2.0.1.1"}});
    const std::string offer = "ConnectToPeerReceiver(2.0.0.1, 2.0.1.1, Video_sender.1)";
    const std::pair<const char*, std::vector<std::string>> modes[] = {
        {"1", {}}, {"", {}}, {"20", {}}, {"x2", {}}, {"2", {offer}}, {"2;multicast", {offer}}};
    for (const auto& [mode, calls] : modes)
    {
        Report(P2p_t{});
        Peer::Node(controller).ClearJournal();
        P2p_t status;
        status.devices = {{RX_KEY, Receiver(mode)}};
        Report(status);
        EXPECT_EQ(PeerCalls(Journal()), calls) << mode;
    }
    Report(P2p_t{});
    P2p_t status;
    status.devices = {{RX_KEY, Receiver("1")}};
    Report(status);
    Peer::Node(controller).ClearJournal();
    ClientSet({{"nmosdevicestreamConnect", ".2.0.1.1", "1"}});
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    EXPECT_EQ(PeerCalls(Journal()),
              (std::vector<std::string>{"DisconnectToPeerReceiver(Video_sender.1)", offer}));
}

// The node's IS-05 refuses a sender destination that the transmit rows refuse (224.0.0.0 -
// 224.0.1.255) with 400 and stages nothing; the groups around that range pass.
TEST_F(NmosSubsystemControllerTest, Is05RefusesTheDestinationsTheTransmitRowsRefuse)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    Nmos::NmosConfigurator& node = Peer::Node(controller);
    const std::string id = Nmos::NmosNodeApi::ResourceId(Nmos::NmosNodeApi::NodeId(node.GetSnapshot().generalConfig),
                                                         Nmos::NmosNodeApi::RESOURCE_SENDER, "Video_sender.1");
    const std::string staged = "/x-nmos/connection/v1.1/single/senders/" + id + "/staged";
    const auto stagedState = [&]
    { return nlohmann::json::parse(node.HandleHttp({"GET", staged, {}, ""}).body, nullptr, false); };
    const nlohmann::json before = stagedState();
    ASSERT_TRUE(before["transport_params"].is_array()) << before;
    const size_t legs = before["transport_params"].size();
    ASSERT_GE(legs, 1u);
    const std::pair<const char*, unsigned> CASES[] = {
        {"224.0.0.251", 400u}, {"224.0.0.0", 400u}, {"224.0.1.255", 400u}, {"224.0.2.0", 200u}, {"239.9.9.9", 200u}};
    for (const auto& [address, expected] : CASES)
    {
        nlohmann::json params = nlohmann::json::array();
        params.push_back({{"destination_ip", address}});
        for (size_t i = 1; i < legs; ++i)
        {
            params.push_back(nlohmann::json::object());
        }
        const auto response = node.HandleHttp(
            {"PATCH", staged, {{"Content-Type", "application/json"}}, nlohmann::json{{"transport_params", params}}.dump()});
        EXPECT_EQ(response.status, expected) << address << ": " << response.body;
        if (expected == 400u)
        {
            EXPECT_NE(stagedState()["transport_params"][0]["destination_ip"], address) << address;
        }
    }
    EXPECT_EQ(stagedState()["transport_params"][0]["destination_ip"], "239.9.9.9");
}

// ---- IS-05 activations ----

using Status_t = Nmos::NmosBroadcaster::ResourceStatus_t;
using SenderLeg_t = Nmos::NmosBroadcaster::SenderConnection_t;
using ReceiverLeg_t = Nmos::NmosBroadcaster::ReceiverConnection_t;

Status_t SenderStatus(const std::string& name, uint8_t enable, std::vector<SenderLeg_t> legs = {},
                      const std::string& connectedId = "")
{
    Status_t status;
    status.name = name;
    status.masterEnable = enable;
    status.connectedId = connectedId;
    status.senderLegs = std::move(legs);
    return status;
}

Status_t ReceiverStatus(const std::string& name, uint8_t enable, std::vector<ReceiverLeg_t> legs = {},
                        const std::string& connectedId = "", const std::string& sdp = "")
{
    Status_t status;
    status.name = name;
    status.masterEnable = enable;
    status.connectedId = connectedId;
    status.receiverLegs = std::move(legs);
    status.sdp = sdp;
    return status;
}

SenderLeg_t SenderLeg(const std::string& ip, uint16_t port)
{
    SenderLeg_t leg;
    leg.destinationIp = ip;
    leg.destinationPort = port;
    return leg;
}

ReceiverLeg_t ReceiverLeg(const std::string& ip, uint16_t port, const std::string& source = "")
{
    ReceiverLeg_t leg;
    leg.destinationIp = ip;
    leg.destinationPort = port;
    leg.sourceIp = source;
    return leg;
}

// The notices of the variables it is subscribed to, in order: "name.instance=value".
class WriteLog : public CSF::IManagedEventSink
{
public:
    WriteLog(CSF::CServerDataEngine& engine, std::vector<std::string> names)
        : m_Engine(engine), m_Names(std::move(names))
    {
        for (const std::string& name : m_Names)
        {
            EXPECT_TRUE(m_Engine.SubscribeVar(name, this, ".%").Success()) << name;
        }
    }
    ~WriteLog() override
    {
        for (const std::string& name : m_Names)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(name, this, ".%"));
        }
    }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string&,
                     const std::string& newValue, const CSF::CParam&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(label + instance.ToString() + "=" + newValue);
    }
    // The notices heard since the last call.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Lines, {});
    }

private:
    CSF::CServerDataEngine& m_Engine;
    const std::vector<std::string> m_Names;
    std::mutex m_Mutex;  // guards m_Lines
    std::vector<std::string> m_Lines;
};

class NmosActivationTest : public NmosSubsystemControllerTest
{
protected:
    // A status through the library's seam, carried out by the event thread, its writes delivered.
    void Apply(const Status_t& status)
    {
        Peer::Node(*m_Controller).InjectResourceStatus(status);
        CarryOutInjected();
    }

    // The groups the node's state writes go to, made here without their owners.
    void StateGroups()
    {
        for (const auto& [group, instance] : std::vector<std::pair<const char*, const char*>>{
                 {"St2110OutputAudio", ".1"}, {"AudioEncode", ".1"}, {"InputSelection", ".0"}})
        {
            static_cast<void>(m_Bench->Engine().CreateGroup(group, instance, nullptr));
        }
    }

    std::vector<std::string> Values(const std::vector<std::pair<const char*, const char*>>& variables)
    {
        std::vector<std::string> values;
        for (const auto& [name, instance] : variables)
        {
            values.push_back(m_Bench->Get(name, instance));
        }
        return values;
    }
};

// A sender's master enable switches the encoder or audio output state of its path-1 row; a data
// sender has none and, when deactivated, is sent to the placeholder address, which its record
// never takes. Only the leg flags of the record follow; the library gets no more than the tags
// the state variables feed.
TEST_F(NmosActivationTest, SenderEnableSwitchesItsStateVariable)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = MakeTransmitter("", {});
    StateGroups();
    const std::vector<std::pair<const char*, const char*>> watched = {
        {"videoencodeState", ".1"},
        {"videoencodeState", ".2"},
        {"st2110outputaudioState", ".1"},
        {"audioencodeState", ".1"},
        {"ipmxoutputDestinationIpAddress", ".1.1.3.1"}};
    ClientSet({{"videoencodeState", ".1", "1"},
               {"videoencodeState", ".2", "1"},
               {"st2110outputaudioState", ".1", "1"},
               {"audioencodeState", ".1", "1"},
               {"ipmxoutputDestinationIpAddress", ".1.1.3.1", "239.30.1.1"}});
    // The address reaches the record as a variable change first.
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    const std::string ancAddress = Peer::AncSenders(controller).at(".1.3").primary.ipAddress.GetIp();
    EXPECT_EQ(ancAddress, "239.30.1.1");
    Peer::Node(controller).ClearJournal();

    struct Case_t
    {
        const char* name;
        uint8_t enable;
        std::vector<std::string> values;  // of watched, afterwards
    };
    const Case_t cases[] = {
        {"Audio_sender.2", 0, {"1", "1", "1", "2", "239.30.1.1"}},
        {"Audio_sender.1", 0, {"1", "1", "2", "2", "239.30.1.1"}},
        {"Anc_sender.1", 0, {"1", "1", "2", "2", "255.255.255.254"}},
        {"Anc_sender.1", 1, {"1", "1", "2", "2", "255.255.255.254"}},
        {"Video_sender.2", 0, {"1", "2", "2", "2", "255.255.255.254"}},
        {"Video_sender.2", 1, {"1", "1", "2", "2", "255.255.255.254"}},
        {"Audio_sender.9", 0, {"1", "1", "2", "2", "255.255.255.254"}},
    };
    for (const Case_t& c : cases)
    {
        Apply(SenderStatus(c.name, c.enable));
        EXPECT_EQ(Values(watched), c.values) << c.name << " " << int(c.enable);
    }
    EXPECT_EQ(Peer::AncSenders(controller).at(".1.3").primary.ipAddress.GetIp(), ancAddress);
    const Nmos::AudioSender_t& audio = Peer::AudioSenders(controller).at(".2.2");
    EXPECT_FALSE(audio.primary.enabled);
    EXPECT_FALSE(audio.secondary.enabled);
    EXPECT_TRUE(Peer::VideoSenders(controller).at(".2.1").secondary.enabled);
    // The changes come back as variable changes: the library gets only the tags those feed
    // (tags-only modifies), never the legs.
    for (const std::string& push : Journal())
    {
        EXPECT_TRUE(std::regex_match(
            push, std::regex(R"(Update(Video|Audio|Anc)Sender\(modify, \w+\.\d+, 1(, 0)?\))")))
            << push;
    }
    // Every status but the one naming no sender has no legs.
    EXPECT_EQ(log.Count("UpdateConnectionInfo(): no sender connection info from nmos operater"), 6u);
}

// Leg 1 takes the status's address on every status, leg 2 only from a status with exactly two
// legs and only when it differs from the record; ports only when they differ. On a transmitter
// an activation towards a mirrored peer receiver connects its row and remembers the peer.
TEST_F(NmosActivationTest, SenderLegsAndThePeerReceiver)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    P2p_t peers;
    peers.devices = {{RX_KEY, Receiver()}};
    Report(peers);
    WriteLog writes(m_Bench->Engine(), {"ipmxoutputDestinationIpAddress", "ipmxoutputDestinationPort"});
    const std::string first = "ipmxoutputDestinationIpAddress.1.1.1.1=239.10.1.1";
    struct Case_t
    {
        std::vector<SenderLeg_t> legs;
        std::vector<std::string> writes;
    };
    const Case_t cases[] = {
        {{SenderLeg("239.10.1.1", 5010), SenderLeg("239.10.2.1", 5012)},
         {first, "ipmxoutputDestinationPort.1.1.1.1=5010",
          "ipmxoutputDestinationIpAddress.1.2.1.1=239.10.2.1", "ipmxoutputDestinationPort.1.2.1.1=5012"}},
        {{SenderLeg("239.10.1.1", 5010), SenderLeg("239.10.2.1", 5012)}, {first}},
        {{SenderLeg("239.10.1.1", 5010), SenderLeg("239.10.2.2", 5012), SenderLeg("239.10.3.1", 5014)},
         {first}},
        {{SenderLeg("239.10.1.1", 5010)}, {first}},
        {{SenderLeg("239.10.1.1", 5010), SenderLeg("239.10.2.2", 5016)},
         {first, "ipmxoutputDestinationIpAddress.1.2.1.1=239.10.2.2",
          "ipmxoutputDestinationPort.1.2.1.1=5016"}},
    };
    for (const Case_t& c : cases)
    {
        Apply(SenderStatus("Video_sender.1", 1, c.legs, "2.0.1.1"));
        EXPECT_EQ(writes.Take(), c.writes) << c.legs.size() << " legs";
    }
    const Nmos::VideoSender_t& sender = Peer::VideoSenders(controller).at(".1.1");
    EXPECT_EQ(sender.primary.ipAddress.GetIp(), "239.10.1.1");
    EXPECT_EQ(sender.secondary.ipAddress.GetIp(), "239.10.2.2");
    EXPECT_EQ(sender.secondary.port, 5016);
    EXPECT_EQ(m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.2.1.1"), "239.10.2.2");
    // The placeholder goes to the row, whose owner judges it, but never into the record.
    Apply(SenderStatus("Video_sender.1", 1, {SenderLeg("255.255.255.254", 5010)}, "2.0.1.1"));
    EXPECT_EQ(writes.Take(),
              std::vector<std::string>{"ipmxoutputDestinationIpAddress.1.1.1.1=255.255.255.254"});
    EXPECT_EQ(sender.primary.ipAddress.GetIp(), "239.10.1.1");

    EXPECT_EQ(Rows("NmosDeviceStream").at(".2.0.1.1").at("nmosdevicestreamConnect"), "1");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), ".2.0.1.1");
    EXPECT_EQ(Peer::Connections(controller),
              (std::vector<std::string>{".2.0.1.1", "", "", "10.231.0.3", "8080", ""}));
    Apply(SenderStatus("Video_sender.1", 0, {SenderLeg("239.10.1.1", 5010)}));
    EXPECT_EQ(Rows("NmosDeviceStream").at(".2.0.1.1").at("nmosdevicestreamConnect"), "2");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), "");
    EXPECT_EQ(Peer::Connections(controller), (std::vector<std::string>{"", "", "", "", "", ""}));
}

// Deactivating a receiver clears its source address (the row's 0.0.0.0, "any source") and sends
// its first leg's row to the placeholder; an activation takes the first leg's source address only when there
// is one.
TEST_F(NmosActivationTest, ReceiverEnableAndItsSourceAddress)
{
    MakeReceiver("", {});
    WriteLog writes(m_Bench->Engine(), {"ipmxinputSourceIpAddress", "ipmxinputIpAddress", "ipmxinputPort"});
    ClientSet({{"ipmxinputSourceIpAddress", ".1.1.1.1", "10.231.0.9"}});
    static_cast<void>(writes.Take());
    Apply(ReceiverStatus("Video_receiver.1", 0));
    EXPECT_EQ(writes.Take(), (std::vector<std::string>{"ipmxinputSourceIpAddress.1.1.1.1=0.0.0.0",
                                                       "ipmxinputIpAddress.1.1.1.1=255.255.255.254"}))
        << "the row refuses an empty source address";

    ClientSet({{"ipmxinputSourceIpAddress", ".1.1.1.1", "10.231.0.9"}});
    static_cast<void>(writes.Take());
    Apply(ReceiverStatus("Video_receiver.1", 1, {ReceiverLeg("239.20.1.1", 5020)}));
    EXPECT_EQ(writes.Take(), (std::vector<std::string>{"ipmxinputIpAddress.1.1.1.1=239.20.1.1",
                                                       "ipmxinputPort.1.1.1.1=5020"}));
    EXPECT_EQ(m_Bench->Get("ipmxinputSourceIpAddress", ".1.1.1.1"), "10.231.0.9");

    Apply(ReceiverStatus("Video_receiver.1", 1, {ReceiverLeg("239.20.1.1", 5020, "10.231.0.2")}));
    EXPECT_EQ(writes.Take(), (std::vector<std::string>{"ipmxinputSourceIpAddress.1.1.1.1=10.231.0.2",
                                                       "ipmxinputIpAddress.1.1.1.1=239.20.1.1"}));
}

// A receiver activated towards a mirrored peer sender: the video one selects the IP group of
// the peer stream's channel (and, for group 2, remembers the peer's port), the audio one the
// group its stream row instance names. An id the mirror does not know connects nothing.
TEST_F(NmosActivationTest, ReceiverConnectsToThePeerSender)
{
    LogCapture log("qvl.nmos.controller");
    NmosSubsystemController& controller = MakeReceiver("", {});
    StateGroups();
    const auto report = [&](const std::string& audioInst)
    {
        Unit_t unit = Transmitter();
        unit.tags["1.0.1.3"] = R"({"streamInst": [")" + audioInst + R"("]})";
        P2p_t peers;
        peers.devices = {{TX_KEY, unit}};
        Report(peers);
    };
    report("");
    const auto row = [&](const char* instance)
    {
        const auto values = Rows("NmosDeviceStream").at(instance);
        return values.at("nmosdevicestreamStatus") + values.at("nmosdevicestreamConnect");
    };

    Apply(ReceiverStatus("Video_receiver.1", 1, {}, "1.0.1.2"));
    EXPECT_EQ(m_Bench->Get("inputselectionIpGroup", ".0"), "2");
    EXPECT_EQ(row(".1.0.1.2"), "11");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), ".1.0.1.2");
    EXPECT_EQ(Peer::Connections(controller),
              (std::vector<std::string>{".1.0.1.2", "", "", "10.231.0.2", "8080", ""}));

    Apply(ReceiverStatus("Video_receiver.1", 1, {}, "1.0.1.1"));
    EXPECT_EQ(m_Bench->Get("inputselectionIpGroup", ".0"), "1");
    EXPECT_EQ(row(".1.0.1.2"), "22");
    EXPECT_EQ(row(".1.0.1.1"), "11");
    EXPECT_EQ(Peer::Connections(controller),
              (std::vector<std::string>{".1.0.1.1", "", "", "10.231.0.2", "", ""}))
        << "the port as the disconnect left it";

    log.Clear();
    Apply(ReceiverStatus("Video_receiver.1", 1, {}, "7.0.0.1"));
    EXPECT_EQ(row(".1.0.1.1"), "22");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), "");
    EXPECT_EQ(log.Count("7.0.0.1, which is no mirrored peer stream"), 1u);
    Apply(ReceiverStatus("Video_receiver.1", 0));
    EXPECT_EQ(Peer::Connections(controller), (std::vector<std::string>{"", "", "", "", "", ""}));

    const std::pair<const char*, const char*> audioCases[] = {
        {".2.1.2.1", "2"}, {".1.1.2.1", "1"}, {"", "1"}, {".2.1", "1"}, {".2.10.2.1", "1"}};
    for (const auto& [inst, group] : audioCases)
    {
        report(inst);
        ClientSet({{"inputselectionAudioIpGroup", ".0", group[0] == '1' ? "2" : "1"}});
        Apply(ReceiverStatus("Audio_receiver.1", 1, {}, "1.0.1.3"));
        EXPECT_EQ(m_Bench->Get("inputselectionAudioIpGroup", ".0"), group) << inst;
        EXPECT_EQ(m_Bench->Get("nmosLastConnectAudioId", ".0"), ".1.0.1.3");
        EXPECT_EQ(Peer::Connections(controller)[5], "10.231.0.2");
    }
}

// The library carries the node's own connection requests out later and reports each as an
// activation. A report that comes after the next request was taken leaves what that request
// remembered, yet the data model follows the reports; another controller's activation is
// remembered. The node is unpublished, so the library carries nothing out: every report here is
// injected, in the order the library reports.
TEST_F(NmosActivationTest, OwnRequestsKeepWhatTheyRememberedWhenTheirReportsComeLate)
{
    NmosSubsystemController& controller = MakeReceiver("", {{"nmosStartup", ".0", "0"}});
    P2p_t peers;
    peers.devices = {{TX_KEY, Transmitter()}};
    Report(peers);
    const auto request = [&](const char* row, const char* value)
    {
        Peer::Node(controller).ClearJournal();
        ClientSet({{"nmosdevicestreamConnect", row, value}});
        EXPECT_TRUE(Peer::WaitIdle(controller, LIMIT));
        return PeerCalls(Journal());
    };
    const auto remembered = [&]
    {
        const std::vector<std::string> connections = Peer::Connections(controller);
        return std::vector<std::string>(connections.begin(), connections.begin() + 3);
    };
    const auto connected = [&](const char* instance)
    {
        const auto values = Rows("NmosDeviceStream").at(instance);
        return values.at("nmosdevicestreamStatus") + values.at("nmosdevicestreamConnect");
    };
    using Calls_t = std::vector<std::string>;

    EXPECT_EQ(request(".1.0.1.1", "1"), (Calls_t{"ConnectToPeerSender(1.0.0.1, 1.0.1.1, Video_receiver.1, 1)",
                                                 "ConnectToPeerSender(1.0.0.1, 1.0.1.3, Audio_receiver.1, 1)"}));
    EXPECT_EQ(request(".1.0.1.2", "1"),
              (Calls_t{"DisconnectToPeerSender(Video_receiver.1)", "DisconnectToPeerSender(Audio_receiver.1)",
                       "ConnectToPeerSender(1.0.0.1, 1.0.1.2, Video_receiver.2, 1)"}))
        << "the first request's connections end before their reports came";
    const std::vector<std::string> second = {".1.0.1.2", "", ""};
    EXPECT_EQ(remembered(), second);

    Apply(ReceiverStatus("Video_receiver.1", 1, {}, "1.0.1.1"));
    Apply(ReceiverStatus("Audio_receiver.1", 1, {}, "1.0.1.3"));
    EXPECT_EQ(remembered(), second) << "the first request's reports";
    EXPECT_EQ(connected(".1.0.1.1"), "11");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectAudioId", ".0"), ".1.0.1.3");
    Apply(ReceiverStatus("Video_receiver.1", 0));
    Apply(ReceiverStatus("Audio_receiver.1", 0));
    Apply(ReceiverStatus("Video_receiver.2", 1, {}, "1.0.1.2"));
    EXPECT_EQ(remembered(), second) << "the second request's reports";
    EXPECT_EQ(connected(".1.0.1.1"), "22");
    EXPECT_EQ(connected(".1.0.1.2"), "11");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), ".1.0.1.2");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectAudioId", ".0"), "");

    const std::vector<std::string> none = {"", "", ""};
    EXPECT_EQ(request(".1.0.1.1", "2"), Calls_t{"DisconnectToPeerSender(Video_receiver.2)"});
    EXPECT_EQ(remembered(), none);
    // Another controller connects the receiver again before the library carried the
    // disconnection out: that is remembered, and the disconnection's report that follows is news.
    Apply(ReceiverStatus("Video_receiver.2", 1, {}, "1.0.1.2"));
    EXPECT_EQ(remembered(), second);
    Apply(ReceiverStatus("Video_receiver.2", 0));
    EXPECT_EQ(remembered(), none);
    EXPECT_EQ(connected(".1.0.1.2"), "22");
    // Another controller's connection is the one the next request ends.
    Apply(ReceiverStatus("Video_receiver.1", 1, {}, "1.0.1.1"));
    EXPECT_EQ(request(".1.0.1.2", "2"), Calls_t{"DisconnectToPeerSender(Video_receiver.1)"});
}

// A connection the library could not make is never reported; the report of the next request
// of the same resource shows it came to nothing, so a later activation of that connection is
// another controller's and is remembered. On a transmitter the own sender's disconnection leaves
// its master enable as it is.
TEST_F(NmosActivationTest, AnUnreportedOwnRequestHidesNoLaterActivation)
{
    NmosSubsystemController& controller = MakeTransmitter("", {{"nmosStartup", ".0", "0"}});
    P2p_t peers;
    peers.devices = {{RX_KEY, Receiver("2")}};
    Report(peers);
    Peer::Node(controller).ClearJournal();
    ClientSet({{"nmosdevicestreamConnect", ".2.0.1.1", "1"}});
    ClientSet({{"nmosdevicestreamConnect", ".2.0.1.1", "2"}});
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    EXPECT_EQ(PeerCalls(Journal()), (std::vector<std::string>{"ConnectToPeerReceiver(2.0.0.1, 2.0.1.1, Video_sender.1)",
                                                              "DisconnectToPeerReceiver(Video_sender.1)"}));
    const std::vector<SenderLeg_t> legs = {SenderLeg("239.10.1.1", 5010)};
    Apply(SenderStatus("Video_sender.1", 1, legs));
    EXPECT_EQ(Peer::Connections(controller)[0], "");
    Apply(SenderStatus("Video_sender.1", 1, legs, "2.0.1.1"));
    EXPECT_EQ(Peer::Connections(controller)[0], ".2.0.1.1");
    EXPECT_EQ(m_Bench->Get("nmosLastConnectId", ".0"), ".2.0.1.1");
}

// A receiver's transport file reaches the SDP input's upload row of its kind and group only
// when it is SDP, no larger than the SDP input reads, and agrees with the legs; the file name
// is the node's own.
TEST_F(NmosActivationTest, TransportFileGoesToTheSdpInput)
{
    LogCapture log("qvl.nmos.controller");
    MakeReceiver("", {});
    for (const char* name : {"VideoSdp.ch1", "VideoSdp.ch2", "AudioSdp.ch1", "AudioSdp.ch2"})
    {
        ASSERT_TRUE(m_Bench->Engine()
                        .InsertRow("Upload", ".0", CSF::COid(CSF::COid::Str2Oid(name, false)))
                        .Success());
    }
    WriteLog writes(m_Bench->Engine(), {"uploadFilePath", "uploadProcessFile"});
    const auto media = [](const char* kind, const char* ip, unsigned port)
    {
        return std::string("m=") + kind + " " + std::to_string(port) + " RTP/AVP 112\r\nc=IN IP4 " + ip +
               "/32\r\n";
    };
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=peer\r\nt=0 0\r\n";
    const std::string video = head + media("video", "239.20.1.1", 5020) + media("video", "239.20.9.9", 5030);
    const std::string audio = head + media("audio", "239.21.1.1", 5022);
    const std::vector<ReceiverLeg_t> legs = {ReceiverLeg("239.20.1.1", 5020)};
    const std::string videoFile = "/mnt/upload/nmos_video_temp.sdp";
    const std::string audioFile = "/mnt/upload/nmos_audio_temp.sdp";
    const auto upload = [](const char* name)
    { return CSF::COid(CSF::COid::Str2Oid(name, false)).ToString(); };

    struct Case_t
    {
        const char* name;
        std::vector<ReceiverLeg_t> legs;
        std::string sdp;
        const char* file;     // written, or nullptr
        const char* row;      // its upload row
        const char* refused;  // the log line of a refusal, or nullptr
    };
    const Case_t cases[] = {
        {"Video_receiver.1",
         {ReceiverLeg("239.20.1.2", 5020)},
         video,
         nullptr,
         nullptr,
         "SDP conflict detected for video: SDP IP=239.20.1.1 Port=5020, Connection IP=239.20.1.2 Port=5020"},
        {"Video_receiver.1",
         {ReceiverLeg("239.20.1.1", 5021)},
         video,
         nullptr,
         nullptr,
         "skipping SDP application for resource Video_receiver.1"},
        {"Video_receiver.1", legs, video, "/mnt/upload/nmos_video_temp.sdp", "VideoSdp.ch1", nullptr},
        {"Audio_receiver.2",
         {ReceiverLeg("239.21.1.1", 5022)},
         audio,
         "/mnt/upload/nmos_audio_temp.sdp",
         "AudioSdp.ch2",
         nullptr},
        {"Anc_receiver.1", legs, video, nullptr, nullptr, nullptr},
        {"Video_receiver.1", legs, "", nullptr, nullptr, nullptr},
        {"Video_receiver.1", legs, "not a description", nullptr, nullptr, "is no SDP text"},
        {"Video_receiver.1", legs, video + std::string(4097 - video.size(), '\n'), nullptr, nullptr,
         "is over 4096 bytes"},
    };
    for (const Case_t& c : cases)
    {
        const std::string label = std::string(c.name) + " " + c.sdp.substr(0, 40);
        for (const std::string& file : {videoFile, audioFile})
        {
            static_cast<void>(fs::remove(m_Bench->Root() + file));
        }
        log.Clear();
        Apply(ReceiverStatus(c.name, 1, c.legs, "", c.sdp));
        std::vector<std::string> expected;
        if (c.file != nullptr)
        {
            std::ifstream in(m_Bench->Root() + c.file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.sdp) << label;
            expected = {"uploadFilePath" + upload(c.row) + "=" + c.file,
                        "uploadProcessFile" + upload(c.row) + "=1"};
        }
        else
        {
            EXPECT_FALSE(fs::exists(m_Bench->Root() + videoFile)) << label;
            EXPECT_FALSE(fs::exists(m_Bench->Root() + audioFile)) << label;
        }
        EXPECT_EQ(writes.Take(), expected) << label;
        if (c.refused != nullptr)
        {
            EXPECT_EQ(log.Count(c.refused), 1u) << label;
        }
    }
}

// Stream-row changes reach one leg of their sender (path 1 the primary, any other path the
// secondary) and push it in full, once with the tags the change fed; the placeholder address of a deactivated stream never reaches
// the record and pushes nothing, though the tag it feeds takes it. Values that are no number read
// as 0, "true" as 1; a row of a fourth stream type changes nothing.
TEST_F(NmosSubsystemControllerTest, StreamRowChangesUpdateTheSendersLegs)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    SetQuietly({});
    const auto& video = Peer::VideoSenders(controller);
    const auto& audio = Peer::AudioSenders(controller);
    const auto& anc = Peer::AncSenders(controller);
    const std::string full1 = "UpdateVideoSender(modify, Video_sender.1, 0, 0)";
    const std::string tags1 = "UpdateVideoSender(modify, Video_sender.1, 1, 0)";
    struct Case_t
    {
        const char* name;
        const char* row;
        const char* value;
        std::function<bool()> holds;
        std::vector<std::string> journal;
    };
    const Case_t cases[] = {
        {"ipmxoutputState", ".1.2.1.1", "2", [&] { return !video.at(".1.1").secondary.enabled; }, {full1}},
        {"ipmxoutputState", ".1.2.1.1", "true", [&] { return video.at(".1.1").secondary.enabled; }, {full1}},
        {"ipmxoutputState",
         ".1.1.1.1",
         "abc",
         [&] { return !video.at(".1.1").primary.enabled; },
         {full1}},
        {"ipmxoutputState", ".1.3.1.1", "1", [&] { return !video.at(".1.1").primary.enabled; }, {full1}},
        {"ipmxoutputConnector",
         ".2.1.2.1",
         "3",
         [&] {
             return audio.at(".2.2").primaryInterface == "eth2" &&
                    audio.at(".2.2").secondaryInterface == "eth0";
         },
         {"UpdateAudioSender(modify, Audio_sender.2, 0, 0)"}},
        {"ipmxoutputDestinationPort",
         ".1.2.3.1",
         "5010",
         [&] { return anc.at(".1.3").secondary.port == 5010; },
         {"UpdateAncSender(modify, Anc_sender.1, 0)"}},
        {"ipmxoutputDestinationIpAddress",
         ".1.1.1.1",
         "239.9.9.9",
         [&] { return video.at(".1.1").primary.ipAddress.GetIp() == "239.9.9.9"; },
         {full1}},
        {"ipmxoutputDestinationIpAddress",
         ".1.1.1.1",
         "255.255.255.254",
         [&] { return video.at(".1.1").primary.ipAddress.GetIp() == "239.9.9.9"; },
         {tags1}},
        {"ipmxoutputDestinationIpAddress", ".1.1.4.1", "239.9.9.8", [] { return true; }, {}},
    };
    for (const Case_t& c : cases)
    {
        Peer::Node(controller).ClearJournal();
        Change({{c.name, c.row, c.value}});
        EXPECT_TRUE(c.holds()) << c.name << c.row << " " << c.value;
        EXPECT_EQ(Journal(), c.journal) << c.name << c.row << " " << c.value;
        // One push per change, and the library holds the legs and the tags it fed.
        const Nmos::NmosConfigurator::Snapshot_t published = Peer::Node(controller).GetSnapshot();
        EXPECT_TRUE(published.videoSenders.at("Video_sender.1") == video.at(".1.1"))
            << c.name << c.row << " " << c.value;
        EXPECT_TRUE(published.audioSenders.at("Audio_sender.2") == audio.at(".2.2"))
            << c.name << c.row << " " << c.value;
    }
    EXPECT_EQ(video.at(".1.1").tags.at("streamDstIpAddress"), std::vector<std::string>{"255.255.255.254"});
    EXPECT_EQ(video.size(), 2u) << "no record is made for a row without one";
}

// The receiver twins: a receiver's legs follow its stream rows, pushed in full; the placeholder
// address stays out of the record.
TEST_F(NmosSubsystemControllerTest, StreamRowChangesUpdateTheReceiversLegs)
{
    NmosSubsystemController& controller = MakeReceiver("", {});
    SetQuietly({});
    const auto& video = Peer::VideoReceivers(controller);
    Change({{"ipmxinputIpAddress", ".1.1.1.1", "239.5.5.5"},
            {"ipmxinputIpAddress", ".1.1.1.1", "255.255.255.254"},
            {"ipmxinputPort", ".2.2.3.1", "6000"},
            {"ipmxinputConnector", ".1.2.1.1", "2"}});
    Peer::Node(controller).ClearJournal();
    Change({{"ipmxinputState", ".1.2.2.1", "2"}});
    EXPECT_EQ(video.at(".1.1").primary.ipAddress.GetIp(), "239.5.5.5");
    EXPECT_EQ(video.at(".1.1").secondaryInterface, "eth1");
    EXPECT_EQ(Peer::AncReceivers(controller).at(".2.3").secondary.port, 6000);
    EXPECT_FALSE(Peer::AudioReceivers(controller).at(".1.2").secondary.enabled);
    EXPECT_EQ(Journal(), std::vector<std::string>{"UpdateAudioReceiver(modify, Audio_receiver.1, 0, 0)"});
}

// The encoder's and the input's status into the video senders (.i.1 for an encoder at .i; the
// input's colorimetry and HDR state into both), the input selection into both audio senders and
// the stream's audio settings into its group's; each changed sender pushed in full.
TEST_F(NmosSubsystemControllerTest, SenderFormatsFollowTheEncoderAndTheInput)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    SetQuietly({});
    const auto& video = Peer::VideoSenders(controller);
    const auto& audio = Peer::AudioSenders(controller);
    struct Case_t
    {
        const char* name;
        const char* instance;
        const char* value;
        std::function<bool()> holds;
    };
    const Case_t cases[] = {
        {"videoencodeOutputColorDepth", ".1", "3", [&] { return video.at(".1.1").bitDepth == 10; }},
        {"videoencodeOutputColorDepth", ".1", "1", [&] { return video.at(".1.1").bitDepth == 8; }},
        {"videoencodeOutBitrateStatus", ".2", "0", [&] { return video.at(".2.1").bitrateKbps == 0; }},
        {"videoencodeOutBitrateStatus", ".2", "1", [&] { return video.at(".2.1").bitrateKbps == 1; }},
        {"videoencodeOutBitrateStatus", ".2", "1000", [&] { return video.at(".2.1").bitrateKbps == 1; }},
        {"videoencodeOutBitrateStatus", ".2", "1001", [&] { return video.at(".2.1").bitrateKbps == 2; }},
        {"videoencodeOutputChromaFormat", ".1", "2", [&] { return video.at(".1.1").sampling == 2; }},
        {"videoencodeOutputChromaFormat", ".1", "4", [&] { return video.at(".1.1").sampling == 0; }},
        {"videoencodeOutputProfile", ".2", "High", [&] { return video.at(".2.1").profile == "High"; }},
        {"videoencodeOutputLevel", ".2", "5.1", [&] { return video.at(".2.1").level == "5.1"; }},
        {"videoencodeOutputSublevel", ".1", "Sublev3bpp",
         [&] { return video.at(".1.1").sublevel == "Sublev3bpp"; }},
        {"videoencodeOutputMeasuredClock", ".1", "148500000",
         [&] { return video.at(".1.1").measuredClock == 148500000u; }},
        {"hdmiinputVideoColorimetry", ".1", "9",
         [&] { return video.at(".1.1").colorimetry == 2 && video.at(".2.1").colorimetry == 2; }},
        {"hdmiinputVideoColorimetry", ".1", "2",
         [&] { return video.at(".1.1").colorimetry == 0 && video.at(".2.1").colorimetry == 0; }},
        {"hdrStatus", ".0", "true", [&] { return video.at(".1.1").hdr == 1 && video.at(".2.1").hdr == 1; }},
        {"inputselectionAudioChannelNumber", ".0", "0",
         [&] { return audio.at(".1.2").channelCount == 1 && audio.at(".2.2").channelCount == 1; }},
        {"inputselectionAudioSampleRate", ".0", "1",
         [&]
         {
             const unsigned hz = IpmxCommon::GetTranslateAudioSampleRate(static_cast<AudioSampleRate_e>(1));
             return audio.at(".1.2").sampleRate == hz && audio.at(".2.2").sampleRate == hz;
         }},
        {"st2110outputaudioPacketInterval", ".2", "2", [&] { return audio.at(".2.2").packetTimeUs == 1000; }},
        {"st2110outputaudioPacketInterval", ".1", "1",
         [&] { return audio.at(".1.2").packetTimeUs == 125 && audio.at(".2.2").packetTimeUs == 1000; }},
        {"st2110outputaudioMeasuredSampleRate", ".2", "47999",
         [&] {
             return audio.at(".2.2").measuredSampleRate == 47999u &&
                    audio.at(".1.2").measuredSampleRate != 47999u;
         }},
    };
    for (const Case_t& c : cases)
    {
        Change({{c.name, c.instance, c.value}});
        EXPECT_TRUE(c.holds()) << c.name << c.instance << " " << c.value;
    }

    // An output format and timing standard, both read at the encoder that changed: 1080i50.
    int32_t format = DISPLAY_TYPE_FIRST;
    while (format < DISPLAY_TYPE_LAST)
    {
        const IpmxCommon::VideoInfo_t info =
            IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(format));
        if (info.width == 1920 && info.height == 1080 && info.frameRate == VIDEO_FRAME_RATE_25 &&
            info.scanType == 1)
        {
            break;
        }
        ++format;
    }
    ASSERT_LT(format, DISPLAY_TYPE_LAST) << "1080i50 in the format table";
    SetQuietly({{"videoencodeOutputFormat", ".2", std::to_string(format)}});
    Change({{"videoencodeOutputTimingStandard", ".2", "0"}});
    const Nmos::VideoSender_t& second = video.at(".2.1");
    EXPECT_EQ(second.width, 1920u);
    EXPECT_EQ(second.height, 1080u);
    EXPECT_EQ(second.frameRateIndex, 2u);
    EXPECT_EQ(second.interlaced, 1u);
    const IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(
        static_cast<DisplayType_e>(format),
        static_cast<VideoTimingStandard_e>(
            m_Bench->Engine()
                .GetVar(CSF::CDataEngine::DB_AUTH_USER, "videoencodeOutputTimingStandard", CSF::COid(".2"))
                .Val()
                .ToUInt32(0)));
    EXPECT_EQ(second.totalLines, timing.vTotal);
    EXPECT_EQ(second.totalPixels, timing.hTotal);
    EXPECT_EQ(Journal(), std::vector<std::string>{"UpdateVideoSender(modify, Video_sender.2, 0, 0)"});
}

// The H.264/H.265 group's video sender names what its encoder sends: the codec of
// videoencodeCodec (H.264 for 1, else H.265, as the encoder corrects it) and AvcHevcEncoder's
// payload type for the encode mode, in the record's legs, the IS-04 flow and the transport file;
// at the build and after every change of either variable. The JPEG XS group keeps its own.
TEST_F(NmosSubsystemControllerTest, VideoSenderNamesTheCodecAndPayloadTypeItsEncoderSends)
{
    NmosSubsystemController& controller = MakeTransmitter("", {{"videoencodeCodec", ".2", "2"}});
    Nmos::NmosConfigurator& node = Peer::Node(controller);
    const auto& video = Peer::VideoSenders(controller);
    const std::string nodeId = Nmos::NmosNodeApi::NodeId(node.GetSnapshot().generalConfig);
    const std::string transportFile =
        "/x-nmos/connection/v1.1/single/senders/" +
        Nmos::NmosNodeApi::ResourceId(nodeId, Nmos::NmosNodeApi::RESOURCE_SENDER, "Video_sender.2") +
        "/transportfile";
    struct Case_t
    {
        const char* codec;
        const char* encodeMode;  // "": the build, the expert row's schema default (1, low latency)
        Nmos::VideoSenderCodec_e expected;
        const char* name;  // rtpmap name and media subtype
        unsigned payloadType;
    };
    const Case_t cases[] = {
        {"2", "", Nmos::VIDEO_SENDER_CODEC_H265, "H265", 99},
        {"1", "2", Nmos::VIDEO_SENDER_CODEC_H264, "H264", 96},
        {"2", "2", Nmos::VIDEO_SENDER_CODEC_H265, "H265", 97},
        {"2", "1", Nmos::VIDEO_SENDER_CODEC_H265, "H265", 99},
        {"1", "1", Nmos::VIDEO_SENDER_CODEC_H264, "H264", 98},
        {"7", "1", Nmos::VIDEO_SENDER_CODEC_H265, "H265", 99},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(std::string("codec ") + c.codec + ", encode mode " + c.encodeMode);
        if (*c.encodeMode != '\0')
        {
            if (m_Bench->Engine().GetTableInstances("VcuEncode").empty())
            {
                static_cast<void>(m_Bench->Engine().CreateList("VcuEncode", ".1", nullptr));
                ASSERT_TRUE(m_Bench->Engine().InsertRow("VcuEncode", ".1", ".1").Success());
            }
            node.ClearJournal();
            m_Bench->Set("videoencodeCodec", ".2", c.codec);
            m_Bench->Set("vcuencodeEncodeMode", ".1", c.encodeMode);
            ASSERT_TRUE(m_Bench->Settle());
            ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
            EXPECT_TRUE(Has(Journal(), "UpdateVideoSender(modify, Video_sender.2, 0, 0)"));
        }
        const Nmos::VideoSender_t& sender = video.at(".2.1");
        EXPECT_EQ(sender.codec, c.expected);
        EXPECT_EQ(sender.primary.payloadType, c.payloadType);
        EXPECT_EQ(sender.secondary.payloadType, c.payloadType);
        EXPECT_EQ(video.at(".1.1").codec, Nmos::VIDEO_SENDER_CODEC_JPEG_XS);
        EXPECT_EQ(video.at(".1.1").primary.payloadType, 112);

        const auto file = node.HandleHttp({"GET", transportFile, {}, ""});
        ASSERT_EQ(file.status, 200u) << file.body;
        const Cmf::Test::SdpTransform j(file.body);
        ASSERT_EQ(j.Count("media"), 2u) << file.body;
        for (const char* m : {"media.0.", "media.1."})
        {
            EXPECT_EQ(j[std::string(m) + "payloads"], std::to_string(c.payloadType)) << file.body;
            EXPECT_EQ(j[std::string(m) + "rtp.0.codec"], c.name) << file.body;
        }
        const auto flows = nlohmann::json::parse(
            node.HandleHttp({"GET", "/x-nmos/node/v1.3/flows/", {}, ""}).body, nullptr, false);
        const auto flow =
            std::find_if(flows.begin(), flows.end(),
                         [](const nlohmann::json& f) { return f.value("label", "") == "Video_sender.2"; });
        ASSERT_NE(flow, flows.end());
        EXPECT_EQ((*flow)["media_type"], std::string("video/") + c.name);
    }

    // A rebuild reads the same from the data model.
    const Nmos::VideoSender_t before = video.at(".2.1");
    Peer::NmosConnectionConfig(controller);
    EXPECT_EQ(video.at(".2.1").codec, before.codec);
    EXPECT_EQ(video.at(".2.1").primary.payloadType, before.primary.payloadType);
    EXPECT_EQ(video.at(".2.1").secondary.payloadType, before.secondary.payloadType);
}

// A new host name replaces the device at once and renames every record's device; the node
// re-registers once, when the network settings have been applied ("0"), however many host names
// came before. An empty host name and any other apply value change nothing.
TEST_F(NmosSubsystemControllerTest, HostNameChangesReRegisterOnceTheSettingsAreApplied)
{
    NmosSubsystemController& controller = MakeReceiver("", {});
    SetQuietly({});
    const std::string built = Peer::Device(controller).name;
    const auto deviceCalls = [&]
    {
        std::vector<std::string> calls;
        const std::vector<std::string> journal = Journal();
        std::copy_if(journal.begin(), journal.end(), std::back_inserter(calls),
                     [](const std::string& call) { return call.rfind("UpdateDevice(", 0) == 0; });
        return calls;
    };
    Change({{"networksettingsHostnameNew", ".0", ""}, {"networksettingsApplyNew", ".0", "0"}});
    EXPECT_TRUE(deviceCalls().empty());
    EXPECT_FALSE(Peer::ReRegisterPending(controller));

    Change({{"networksettingsHostnameNew", ".0", "alpha"},
            {"networksettingsHostnameNew", ".0", "beta"},
            {"networksettingsApplyNew", ".0", "1"}});
    EXPECT_EQ(deviceCalls(), (std::vector<std::string>{
                                 "UpdateDevice(remove, " + built + ", 0)", "UpdateDevice(add, alpha, 0)",
                                 "UpdateDevice(remove, alpha, 0)", "UpdateDevice(add, beta, 0)"}));
    EXPECT_EQ(Peer::GeneralConfig(controller).name, "beta");
    EXPECT_EQ(Peer::VideoReceivers(controller).at(".2.1").deviceName, "beta");
    EXPECT_EQ(Peer::AncReceivers(controller).at(".1.3").deviceName, "beta");
    EXPECT_FALSE(Peer::ReRegisterPending(controller)) << "not before the settings are applied";

    Peer::Node(controller).ClearJournal();
    Change({{"networksettingsApplyNew", ".0", "0"}});
    EXPECT_TRUE(Peer::ReRegisterPending(controller));
    ASSERT_TRUE(m_Bench->Advance(800));
    ASSERT_TRUE(Eventually([&] { return Peer::NmosStarted(controller); }, LIMIT));
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    Change({{"networksettingsApplyNew", ".0", "0"}});
    EXPECT_FALSE(Peer::ReRegisterPending(controller)) << "taken by the first";
    EXPECT_EQ(Count(Journal(), "StopNmos()"), 1u);
    EXPECT_EQ(Count(Journal(), "SetGeneralConfig(beta)"), 1u);
}

// With the node switched off at start, PTP changes still reach the library; nmosStartup 1 adds and
// starts the node but leaves it marked unstarted, so the records are pushed (the flag suffices)
// while tag and IS-11 updates wait; nmosStartup 2 stops and empties the node and forgets the peers.
TEST_F(NmosSubsystemControllerTest, NodeSwitchLeavesTheStartedMarkAndPtpIsAlwaysPushed)
{
    NmosSubsystemController& controller = MakeTransmitter("", {{"nmosStartup", ".0", "0"}});
    SetQuietly({});
    ASSERT_FALSE(Peer::NmosStarted(controller));
    const auto ptpCalls = [&]
    {
        const std::vector<std::string> journal = Journal();
        return std::count_if(journal.begin(), journal.end(),
                             [](const std::string& call) { return call.rfind("SetPtpStatus(1, ", 0) == 0; });
    };
    Change({{"ptpState", ".1", "1"}});
    EXPECT_EQ(ptpCalls(), 1);

    SetQuietly({{"nmosStartup", ".0", "2"}});
    m_Bench->Set("nmosStartup", ".0", "1");
    ASSERT_TRUE(m_Bench->Settle());
    ASSERT_TRUE(Peer::WaitIdle(controller, LIMIT));
    std::vector<std::string> journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "StartNmos()");
    EXPECT_TRUE(Has(journal, "UpdateDevice(add, " + Peer::Device(controller).name + ", 0)"));
    EXPECT_TRUE(Has(journal, "UpdateAncSender(add, Anc_sender.2, 0)"));
    EXPECT_TRUE(Peer::Node(controller).IsStarted());
    EXPECT_FALSE(Peer::NmosStarted(controller));

    Peer::Node(controller).ClearJournal();
    Change({{"ipmxoutputState", ".1.1.1.1", "2"}, {"hdmiinputHotPlugStatus", ".1", "1"}});
    EXPECT_EQ(Journal(), (std::vector<std::string>{"UpdateVideoSender(modify, Video_sender.1, 0, 0)",
                                                   "UpdateIs11Input(modify, HDMI_Input.1)"}))
        << "the record pushed, no tag and only the rebuild's IS-11 update";

    // Off: the peers go with the node.
    CSF::CServerDataEngine& engine = m_Bench->Engine();
    ASSERT_TRUE(engine.InsertRow("NmosDevice", ".0", ".5").Success());
    ASSERT_TRUE(engine.InsertRow("NmosDeviceStream", ".0", ".6").Success());
    ASSERT_TRUE(m_Bench->Settle());
    Peer::SetPeerDevice(controller, TX_KEY, Transmitter());
    Peer::Node(controller).ClearJournal();
    Change({{"nmosStartup", ".0", "2"}});
    journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), "StopNmos()");
    EXPECT_TRUE(Has(journal, "UpdateDevice(remove, " + Peer::Device(controller).name + ", 0)"));
    EXPECT_FALSE(Peer::Node(controller).IsStarted());
    EXPECT_FALSE(Peer::NmosStarted(controller));
    EXPECT_TRUE(Peer::PeerKeys(controller).empty());
    EXPECT_TRUE(PeerRows("NmosDevice").empty());
    EXPECT_TRUE(PeerRows("NmosDeviceStream").empty());
    Change({{"ptpState", ".1", "true"}});
    EXPECT_EQ(ptpCalls(), 1) << "also while the node is off";
}

// The tags a variable feeds: those under its bare name, else those under its name and row;
// a name with entries of its own never looks at its rows. No tag is updated while tag updates
// are switched off.
TEST_F(NmosSubsystemControllerTest, TagsOfTheNameElseOfTheRowWhileUpdatesAreOn)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    SetQuietly({});
    const std::vector<std::string> streamMode = {"UpdateVideoSender(modify, Video_sender.1, 0, 1)"};
    Change({{"ipmxoutputStreamMode", ".1.1.1.1", "2"}});
    EXPECT_EQ(Journal(), streamMode);
    EXPECT_EQ(Peer::VideoSenders(controller).at(".1.1").tags.at("streamMode"), std::vector<std::string>{"2"});

    Peer::Node(controller).ClearJournal();
    Change({{"nmosTagUpdateEnable", ".0", "2"}, {"ipmxoutputStreamMode", ".1.1.1.1", "3"}});
    EXPECT_TRUE(Journal().empty()) << Journal().front();
    Change({{"nmosTagUpdateEnable", ".0", "true"}});
    Peer::Node(controller).ClearJournal();
    Change({{"ipmxoutputStreamMode", ".1.1.1.1", "3"}});
    EXPECT_EQ(Journal(), streamMode);

    Peer::AddVarTag(controller, "ipmxoutputStreamMode", C::TAG_TYPE_DEVICE, C::TAG_DEVICE_TYPE);
    Peer::Node(controller).ClearJournal();
    Change({{"ipmxoutputStreamMode", ".1.1.1.1", "4"}});
    EXPECT_EQ(Journal(),
              std::vector<std::string>{"UpdateDevice(modify, " + Peer::Device(controller).name + ", 1)"});
    EXPECT_EQ(DeviceTag(C::TAG_DEVICE_TYPE), std::vector<std::string>{"4"});
    EXPECT_EQ(Peer::VideoSenders(controller).at(".1.1").tags.at("streamMode"), std::vector<std::string>{"3"});
}

// A new group name rewrites every record's group hint, each pushed tags only; a sender's link
// status reaches the library as the number it reads as.
TEST_F(NmosSubsystemControllerTest, GroupHintsAndLinkStatusReachTheLibrary)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    SetQuietly({});
    Change({{"nmosGroupName", ".0", "Studio"}});
    const std::vector<std::string> journal = Journal();
    ASSERT_GE(journal.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 6),
              (std::vector<std::string>{"UpdateVideoSender(modify, Video_sender.1, 1, 0)",
                                        "UpdateVideoSender(modify, Video_sender.2, 1, 0)",
                                        "UpdateAudioSender(modify, Audio_sender.1, 1, 0)",
                                        "UpdateAudioSender(modify, Audio_sender.2, 1, 0)",
                                        "UpdateAncSender(modify, Anc_sender.1, 1)",
                                        "UpdateAncSender(modify, Anc_sender.2, 1)"}));
    const std::string hint = "urn:x-nmos:tag:grouphint/v1.0";
    EXPECT_EQ(Peer::AudioSenders(controller).at(".2.2").tags.at(hint),
              std::vector<std::string>{"Studio 2:Audio"});
    EXPECT_EQ(Peer::AncSenders(controller).at(".1.3").tags.at(hint),
              std::vector<std::string>{"Studio 1:Anc"});
    Change({{"nmosGroupName", ".0", ""}});
    EXPECT_EQ(Peer::VideoSenders(controller).at(".1.1").tags.at(hint), std::vector<std::string>{" 1:Video"});

    Peer::Node(controller).ClearJournal();
    Change({{"ipmxoutputConnectionStatus", ".2.1.2.1", "true"},
            {"ipmxoutputConnectionStatus", ".1.2.1.1", "abc"},
            {"ipmxoutputConnectionStatus", ".1.1.4.1", "1"}});
    std::vector<std::string> status;
    for (const std::string& call : Journal())
    {
        if (call.rfind("SetSenderIpmxConnectionStatus(", 0) == 0)
        {
            status.push_back(call);
        }
    }
    EXPECT_EQ(status, (std::vector<std::string>{"SetSenderIpmxConnectionStatus(Audio_sender.2, 1)",
                                                "SetSenderIpmxConnectionStatus(Video_sender.1, 0)"}));
}

// A newly applied EDID becomes the input's effective EDID and the input is pushed; an entry
// without a file leaves the effective EDID as it was and still pushes the input.
TEST_F(NmosSubsystemControllerTest, TheAppliedEdidBecomesTheInputsEffectiveEdid)
{
    NmosSubsystemController& controller = MakeTransmitter("", {});
    CSF::CServerDataEngine& engine = m_Bench->Engine();
    static_cast<void>(engine.CreateList("EdidInfoList", CSF::COid(".1"), nullptr));
    for (const auto& [row, file] : std::map<std::string, std::string>{{".1.3.7", "abc"}, {".1.2.1", ""}})
    {
        CSF::CParam values;
        values.Set("edidinfolistFileName", CSF::CParam(file));
        ASSERT_TRUE(engine.InsertRow("EdidInfoList", CSF::COid(".1"), CSF::COid(row), values).Success())
            << row;
    }
    SetQuietly({});
    Change({{"edidLastAppliedEdid", ".1", ".1.3.7"}});
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"SetInputEffectiveEdidFile(HDMI_Input.1, /srv/edid/upload/abc.bin)",
                                        "UpdateIs11Input(modify, HDMI_Input.1)"}));
    Peer::Node(controller).ClearJournal();
    Change({{"edidLastAppliedEdid", ".1", ".1.2.1"}});
    EXPECT_EQ(Journal(), std::vector<std::string>{"UpdateIs11Input(modify, HDMI_Input.1)"});
    Peer::Node(controller).ClearJournal();
    Change({{"hdmiinputConnectionStatus", ".1", "1"}});
    EXPECT_EQ(Count(Journal(), "UpdateIs11Input(modify, HDMI_Input.1)"), 2u) << "the rebuild's and the push";
}

// A change for a sender or receiver the builders did not make (here a receiver's, which has no
// senders) makes no record and pushes nothing: a record without a name would be refused at every
// later publication.
TEST_F(NmosSubsystemControllerTest, ChangesMakeNoRecordTheBuildersDidNot)
{
    NmosSubsystemController& controller = MakeReceiver("", {});
    SetQuietly({});
    Change({{"hdmiinputVideoColorimetry", ".1", "9"},
            {"ipmxoutputState", ".1.1.3.1", "2"},
            {"inputselectionAudioChannelNumber", ".0", "2"},
            {"videoencodeOutBitrateStatus", ".1", "1000"}});
    EXPECT_TRUE(Peer::VideoSenders(controller).empty());
    EXPECT_TRUE(Peer::AudioSenders(controller).empty());
    EXPECT_TRUE(Peer::AncSenders(controller).empty());
    for (const std::string& call : Journal())
    {
        EXPECT_EQ(call.find("Sender("), std::string::npos) << call;
    }
}

}  // namespace
