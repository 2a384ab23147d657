#include "nmos/NmosPeers.h"

#include <gtest/gtest.h>
#include <log4cpp/Priority.hh>

#include <functional>
#include <memory>
#include <mutex>

#include "csf/COid.h"
#include "csf/CParam.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosConnectionApi.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosUuid.h"
#include "nmos/tests/NmosFakePeer.h"
#include "nmos/tests/NmosRegistryStandin.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"
#include "xp/CIpAddress.h"

using Nmos::NmosBroadcaster;
using Nmos::NmosConnectionApi;
using Nmos::NmosPeers;
using nlohmann::json;

namespace
{

// Discovery waits on real DNS-SD timers, sanitized HTTP and Python peers: generous on a loaded
// machine, and only a failure waits it out.
constexpr std::chrono::milliseconds kDiscoveryBound(60000);

// The ids the node hands on are dotted decimal words: the mirror makes a row instance of one
// ("." + id) and takes the id back as the instance text without its first character.
TEST(NmosPeersTest, DottedIdsSurviveTheInstanceRoundTrip)
{
    const char* uuids[] = {
        "00000000-0000-4000-8000-000000000000", "00000000-8a1e-4c3f-a000-000000000001",
        "ffffffff-ffff-4fff-bfff-ffffffffffff", "80000000-0000-4000-8000-000000000011",
        "7fffffff-0001-4002-8003-000400050006",
    };
    for (const char* uuid : uuids)
    {
        const std::string dotted = NmosConnectionApi::DottedId(uuid);
        const CSF::COid instance("." + dotted);
        ASSERT_TRUE(instance.IsValid()) << dotted;
        EXPECT_EQ(instance.Size(), 4u) << dotted;
        const std::string back = instance.ToString().substr(1);
        EXPECT_EQ(back, dotted);
        EXPECT_EQ(NmosPeers::UuidOfDotted(back), uuid);
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "4294967296.0.0.0", "1.2.3.-4", "a.b.c.d", "1..2.3"})
    {
        EXPECT_EQ(NmosPeers::UuidOfDotted(bad), "") << bad;
    }
}

TEST(NmosPeersTest, FormatCodes)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"video/jxsv", 4}, {"video/H264", 2},  {"video/H265", 2},       {"video/raw", 1},  {"video/smpte291", 3},
        {"audio/L16", 5},  {"audio/L20", 6},   {"audio/L24", 7},        {"audio/AM824", 8}, {"audio/mpeg4-generic", 9},
        {"text/plain", 0}, {"video/", 0},      {"", 0},
    };
    for (const auto& [type, code] : cases)
    {
        EXPECT_EQ(NmosPeers::FormatCode(type), code) << type;
    }
}

NmosPeers::Answers_t AnswersOf(const json& fixture, const std::string& address, uint16_t port)
{
    NmosPeers::Answers_t answers;
    answers.address = address;
    answers.port = port;
    answers.self = fixture["node"];
    answers.devices = fixture["devices"].get<std::vector<json>>();
    answers.senders = fixture["senders"].get<std::vector<json>>();
    answers.receivers = fixture["receivers"].get<std::vector<json>>();
    answers.flows = fixture["flows"].get<std::vector<json>>();
    for (const auto& [id, active] : fixture["active"].items())
    {
        answers.active[id] = active;
    }
    return answers;
}

// What a transmitter peer is reported as; shared by the in-process discoveries below.
void ExpectTransmitter(const NmosBroadcaster::DeviceInfo_t& device, const std::string& address, uint16_t port)
{
    EXPECT_EQ(device.ipAddress, address);
    EXPECT_EQ(device.name, "peer-tx");
    EXPECT_EQ(device.port, port);
    EXPECT_EQ(device.senderCount, 2);
    EXPECT_EQ(device.receiverCount, 0);
    ASSERT_EQ(device.deviceIds, (std::vector<std::string>{"4294967295.16384.2147483648.2"}));
    ASSERT_EQ(device.senders.size(), 2u);
    const auto& video = device.senders[0];
    EXPECT_EQ(video.id, "2147483648.16384.2147483648.17");
    EXPECT_EQ(video.deviceId, device.deviceIds[0]);
    EXPECT_EQ(video.mediaType, Nmos::MEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.format, 4);
    ASSERT_EQ(video.transports.size(), 1u);
    EXPECT_EQ(video.transports[0].ip, "239.10.0.1");
    EXPECT_EQ(video.transports[0].port, 5004);
    EXPECT_EQ(video.transports[0].macAddress, "02:00:00:00:00:11");
    const auto& audio = device.senders[1];
    EXPECT_EQ(audio.mediaType, Nmos::MEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.format, 7);
    ASSERT_EQ(audio.transports.size(), 1u);
    EXPECT_EQ(audio.transports[0].port, 5006);
    EXPECT_EQ(audio.transports[0].macAddress, "02:00:00:00:00:12");
    // Tags as the mirror reads them.
    CSF::CParam tags;
    ASSERT_EQ(device.tags.count(device.deviceIds[0]), 1u);
    ASSERT_TRUE(tags.FromJson(device.tags.at(device.deviceIds[0])));
    EXPECT_EQ(tags.Get("urn:x-quorvale:deviceNmosName").Get(size_t(0)).ToString(), "PEER-TX");
    CSF::CParam streamTags;
    ASSERT_TRUE(streamTags.FromJson(device.tags.at(video.id)));
    EXPECT_EQ(streamTags.Get("urn:x-quorvale:streamInst").Get(size_t(0)).ToString(), "1.1.1.1");
}

TEST(NmosPeersTest, BuildReportsTheTransmitterFixture)
{
    const json fixture = NmosFakePeer::LoadFixture("transmitter.json", "10.231.0.2", 8080);
    NmosBroadcaster::DeviceInfo_t device;
    std::string why;
    ASSERT_TRUE(NmosPeers::Build(AnswersOf(fixture, "10.231.0.2", 8080), device, why)) << why;
    ExpectTransmitter(device, "10.231.0.2", 8080);
}

// Peer answers are outside input: a malformed part leaves that part out, a malformed node the
// whole peer; never more than the limits.
TEST(NmosPeersTest, BuildLeavesOutWhatIsMalformed)
{
    const json fixture = NmosFakePeer::LoadFixture("transmitter.json", "10.231.0.2", 8080);
    struct Case_t
    {
        const char* what;
        std::function<void(NmosPeers::Answers_t&)> change;
        bool built;
        int32_t senders;
        size_t videoLegs;
    };
    const Case_t cases[] = {
        {"as it is", [](NmosPeers::Answers_t&) {}, true, 2, 1},
        {"node id no UUID", [](NmosPeers::Answers_t& a) { a.self["id"] = "../../etc"; }, false, 0, 0},
        {"node no object", [](NmosPeers::Answers_t& a) { a.self = json::array(); }, false, 0, 0},
        {"address no IPv4", [](NmosPeers::Answers_t& a) { a.address = "peer/../x"; }, false, 0, 0},
        {"address with a leading zero", [](NmosPeers::Answers_t& a) { a.address = "10.231.0.02"; }, false, 0, 0},
        {"sender id a number", [](NmosPeers::Answers_t& a) { a.senders[1]["id"] = 7; }, true, 1, 1},
        {"sender of an unknown device",
         [](NmosPeers::Answers_t& a) { a.senders[1]["device_id"] = "00000000-0000-4000-8000-00000000dead"; }, true, 1,
         1},
        {"device id no UUID", [](NmosPeers::Answers_t& a) { a.devices[0]["id"] = "x"; }, true, 0, 0},
        {"legs no array",
         [](NmosPeers::Answers_t& a) { a.active.begin()->second["transport_params"] = "239.1.1.1"; }, true, 2, 0},
        {"leg address and port of wrong types",
         [](NmosPeers::Answers_t& a)
         {
             a.active.begin()->second["transport_params"][0]["destination_ip"] = 5;
             a.active.begin()->second["transport_params"][0]["destination_port"] = "5004";
         },
         true, 2, 1},
        {"tags of wrong types", [](NmosPeers::Answers_t& a) { a.senders[0]["tags"] = json::array({1, 2}); }, true, 2,
         1},
        {"1000 senders",
         [](NmosPeers::Answers_t& a)
         {
             const json one = a.senders[0];
             a.senders.clear();
             for (int i = 0; i < 1000; ++i)
             {
                 json sender = one;
                 sender["id"] = Nmos::NmosUuid::Format({0x80, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0,
                                                         uint8_t(i >> 8), uint8_t(i)});
                 a.senders.push_back(sender);
             }
         },
         true, int32_t(NmosPeers::MAX_RESOURCES), 0},
    };
    for (const Case_t& c : cases)
    {
        NmosPeers::Answers_t answers = AnswersOf(fixture, "10.231.0.2", 8080);
        c.change(answers);
        NmosBroadcaster::DeviceInfo_t device;
        std::string why;
        ASSERT_EQ(NmosPeers::Build(answers, device, why), c.built) << c.what;
        if (!c.built)
        {
            EXPECT_FALSE(why.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(device.senderCount, c.senders) << c.what;
        if (c.senders > 0)
        {
            EXPECT_EQ(device.senders[0].transports.size(), c.videoLegs) << c.what;
        }
        for (const auto& [id, text] : device.tags)
        {
            CSF::CParam tags;
            EXPECT_TRUE(tags.FromJson(text)) << c.what << ": " << text;
        }
        if (std::string(c.what) == "leg address and port of wrong types")
        {
            EXPECT_EQ(device.senders[0].transports[0].ip, "");
            EXPECT_EQ(device.senders[0].transports[0].port, 0);
        }
    }
}

// The reports and activations a subscriber sees.
class Recorder
{
public:
    void OnP2p(const NmosBroadcaster::P2pStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_P2p.push_back(status);
    }
    void OnInfo(const NmosBroadcaster::ResourceStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Info.push_back(status);
    }
    std::vector<NmosBroadcaster::P2pStatus_t> P2p() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_P2p;
    }
    std::vector<NmosBroadcaster::ResourceStatus_t> Info() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Info;
    }
    // The newest peer report; an empty set before the first.
    NmosBroadcaster::P2pStatus_t Last() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_P2p.empty() ? NmosBroadcaster::P2pStatus_t{} : m_P2p.back();
    }

private:
    mutable std::mutex m_Mutex;  // guards both lists
    std::vector<NmosBroadcaster::P2pStatus_t> m_P2p;
    std::vector<NmosBroadcaster::ResourceStatus_t> m_Info;
};

// A started node with the sample records, reporting to a recorder.
class TestNode
{
public:
    explicit TestNode(const Nmos::GeneralConfig_t& config)
    {
        Nmos::NmosSampleRecords::Load(node, 0);
        node.SetGeneralConfig(config);
        static_cast<void>(node.SubscribeP2pUpdate(XP::MakeFunctor(&Recorder::OnP2p, &recorder)));
        static_cast<void>(node.SubscribeInfo(XP::MakeFunctor(&Recorder::OnInfo, &recorder)));
        node.StartNmos();
    }
    ~TestNode()
    {
        static_cast<void>(node.UnsubscribeP2pUpdate(XP::MakeFunctor(&Recorder::OnP2p, &recorder)));
        static_cast<void>(node.UnsubscribeInfo(XP::MakeFunctor(&Recorder::OnInfo, &recorder)));
    }

    // A poll begun after this call, with its report delivered: the polls begun before (one may
    // have read the peer as it was) end first, then the manual clock moves past the period.
    [[nodiscard]] bool NextPoll()
    {
        const size_t begun = node.PeerPollsStarted();
        if (!Eventually([&] { return node.PeerPolls() >= begun; }, kDiscoveryBound))
        {
            return false;
        }
        XP::CClock::Advance(NmosPeers::POLL_MS);
        return Eventually([&] { return node.PeerPolls() > begun; }, kDiscoveryBound) &&
               node.WaitDelivered(std::chrono::milliseconds(10000));
    }

    Recorder recorder;
    Nmos::NmosConfigurator node;
};

// Peer-to-peer: the fake peer in side B advertises itself; the node under test runs in side A
// under the unit's own host policy, its 30 s poll on the manual clock.
class NmosPeersNetnsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeNetnsPairOrSkip(m_Pair);
        if (!m_Pair)
        {
            return;
        }
        XP::CHostPolicy::Install(XP::CHostPolicy{});
        m_Pair->EnterA();
    }
    // The program's own policy (loopback only) again for the tests after this one.
    void TearDown() override { XP::CHostPolicy::Install(*m_PolicyBefore); }
    const std::shared_ptr<const XP::CHostPolicy> m_PolicyBefore = XP::CHostPolicy::Current();

    static Nmos::GeneralConfig_t SideAConfig()
    {
        auto config = Nmos::NmosSampleRecords::Config(0);
        config.nics.resize(1);
        config.nics[0].ipAddress = XP::CIpAddress(NetnsPair::kAddressA);
        config.unicastDns = false;
        return config;
    }

    std::unique_ptr<NetnsPair> m_Pair;  // first in, last out: the node's threads live in side A
};

TEST_F(NmosPeersNetnsTest, APeerFoundByDnsSdIsReportedFollowedAndDropped)
{
    ManualClockScope clock;
    NmosFakePeer::Options_t options;
    options.address = NetnsPair::kAddressB;
    options.prefix = {"ip", "netns", "exec", m_Pair->NameB()};
    options.advertise = true;
    NmosFakePeer peer(options);
    ASSERT_NE(peer.Port(), 0) << peer.Stderr();
    LogCapture log("qvl.nmos.NmosPeers", log4cpp::Priority::INFO);
    TestNode test(SideAConfig());
    auto& node = test.node;
    const std::string key = NmosConnectionApi::DottedId("00000000-8a1e-4c3f-a000-000000000001");

    // Found: one report with the whole peer.
    ASSERT_TRUE(Eventually([&] { return test.recorder.Last().devices.count(key) == 1; }, kDiscoveryBound))
        << peer.Stderr();
    ASSERT_EQ(test.recorder.P2p().size(), 1u);
    ExpectTransmitter(test.recorder.Last().devices.at(key), NetnsPair::kAddressB, peer.Port());
    EXPECT_TRUE(node.IsKnownPeerAddress(NetnsPair::kAddressB));
    EXPECT_FALSE(node.IsKnownPeerAddress(NetnsPair::kAddressA));

    // Unchanged after the poll: no new report.
    ASSERT_TRUE(test.NextPoll());
    EXPECT_EQ(test.recorder.P2p().size(), 1u);

    // The peer moves a destination and counts its senders anew: the TXT change brings a report.
    peer.Control({{"ver_snd", 1}, {"destinations", {{"80000000-0000-4000-8000-000000000011", "239.10.0.9"}}}});
    ASSERT_TRUE(Eventually(
        [&]
        {
            const auto last = test.recorder.Last();
            return last.devices.count(key) == 1 && last.devices.at(key).senders[0].transports[0].ip == "239.10.0.9";
        },
        kDiscoveryBound));
    EXPECT_EQ(test.recorder.P2p().size(), 2u);

    // Answers it cannot use, or none: left out at the next poll, with a line; back when it heals.
    for (const char* mode : {"huge", "many", "invalid", "slow", "silent"})
    {
        SCOPED_TRACE(mode);
        const size_t lines = log.Count("FetchNode(): peer ");
        peer.Control({{"mode", mode}, {"ver_snd", 1}});
        ASSERT_TRUE(test.NextPoll());
        EXPECT_EQ(test.recorder.Last().devices.size(), 0u);
        EXPECT_EQ(log.Count("FetchNode(): peer "), lines + 1);
        // A peer still busy with its last answer may miss one poll more on a loaded machine.
        peer.Control({{"ver_snd", 1}});
        for (int poll = 0; poll < 5 && test.recorder.Last().devices.count(key) == 0; ++poll)
        {
            ASSERT_TRUE(test.NextPoll());
        }
        EXPECT_EQ(test.recorder.Last().devices.count(key), 1u);
    }

    // A goodbye: the peer is gone.
    peer.Control({{"advertise", false}});
    ASSERT_TRUE(Eventually([&] { return test.recorder.Last().devices.empty(); }, kDiscoveryBound));
    EXPECT_TRUE(Eventually([&] { return !node.IsKnownPeerAddress(NetnsPair::kAddressB); }, kDiscoveryBound));
}

// Through a registry: the fake peers register with the stand-in, nothing is advertised; the node
// registers there too and finds the others through the Query API, its pages and all.
class NmosPeersRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        XP::CHostPolicy policy;
        policy.loopbackOnly = true;
        XP::CHostPolicy::Install(policy);
    }
    void TearDown() override { XP::CHostPolicy::Install(*m_PolicyBefore); }
    const std::shared_ptr<const XP::CHostPolicy> m_PolicyBefore = XP::CHostPolicy::Current();
};

TEST_F(NmosPeersRegistryTest, PeersFoundThroughTheRegistryAreReportedAndConnected)
{
    NmosRegistryStandin registry;
    ASSERT_NE(registry.Port(), 0) << registry.Stderr();
    const std::string at = "127.0.0.1:" + std::to_string(registry.Port());
    NmosFakePeer::Options_t options;
    options.registry = at;
    NmosFakePeer transmitter(options);
    ASSERT_NE(transmitter.Port(), 0) << transmitter.Stderr();
    options.idSalt = "second";
    NmosFakePeer second(options);
    ASSERT_NE(second.Port(), 0) << second.Stderr();
    options.fixture = "receiver.json";
    options.idSalt = "";
    NmosFakePeer receiver(options);
    ASSERT_NE(receiver.Port(), 0) << receiver.Stderr();

    auto config = Nmos::NmosSampleRecords::Config(0);
    config.manualRegistration = 1;
    config.registryAddress = "127.0.0.1";
    config.registryPort = registry.Port();
    TestNode test(config);
    auto& node = test.node;
    const std::string txKey = NmosConnectionApi::DottedId("00000000-8a1e-4c3f-a000-000000000001");
    const std::string rxKey = NmosConnectionApi::DottedId("00000000-8a1e-4c3f-a000-0000000000a1");
    ASSERT_TRUE(Eventually([&] { return test.recorder.Last().devices.size() == 3; }, kDiscoveryBound));
    const auto found = test.recorder.Last();
    ASSERT_EQ(found.devices.count(txKey), 1u);
    ExpectTransmitter(found.devices.at(txKey), "127.0.0.1", transmitter.Port());
    ASSERT_EQ(found.devices.count(rxKey), 1u);
    const auto& rx = found.devices.at(rxKey);
    EXPECT_EQ(rx.senderCount, 0);
    ASSERT_EQ(rx.receivers.size(), 1u);
    EXPECT_EQ(rx.receivers[0].format, 4);
    EXPECT_TRUE(node.IsKnownPeerAddress("127.0.0.1"));
    const bool paged = Eventually(
        [&]
        {
            for (const auto& request : registry.Queries())
            {
                const std::string path = request.value("path", "");
                if (path.find("/senders?") != std::string::npos && path.find("paging.since=0:0") == std::string::npos)
                {
                    return true;
                }
            }
            return false;
        });
    EXPECT_TRUE(paged) << "the Query API's next pages were not followed";


    // Our sender to the peer receiver: the peer takes one valid staged PATCH, and one status
    // names the peer receiver.
    const std::string peerReceiver = rx.receivers[0].id;
    node.ConnectToPeerReceiver(rxKey, peerReceiver, "Video_sender.1");
    ASSERT_TRUE(Eventually([&] { return receiver.Patches().size() == 1; }, kDiscoveryBound));
    const json patch = receiver.Patches()[0];
    EXPECT_TRUE(patch.value("valid", false)) << patch;
    EXPECT_EQ(patch["body"]["master_enable"], true);
    EXPECT_EQ(patch["body"]["activation"]["mode"], "activate_immediate");
    // The sender's transport file tells the peer what to join: its one leg.
    ASSERT_TRUE(patch["body"].contains("transport_file")) << patch;
    EXPECT_EQ(patch["body"]["transport_file"]["type"], "application/sdp");
    const std::string sdp = patch["body"]["transport_file"].value("data", "");
    EXPECT_NE(sdp.find("c=IN IP4 239.10.0.1/"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=video 5004 "), std::string::npos) << sdp;
    const std::string ownSender = Nmos::NmosNodeApi::ResourceId(Nmos::NmosNodeApi::NodeId(config),
                                                                Nmos::NmosNodeApi::RESOURCE_SENDER, "Video_sender.1");
    EXPECT_EQ(patch["body"]["sender_id"], ownSender);
    ASSERT_TRUE(Eventually([&] { return test.recorder.Info().size() == 1; }, kDiscoveryBound));
    EXPECT_EQ(test.recorder.Info()[0].name, "Video_sender.1");
    EXPECT_EQ(test.recorder.Info()[0].connectedId, peerReceiver);
    EXPECT_EQ(test.recorder.Info()[0].masterEnable, 1);

    // The peer sender to our receiver: active with the peer's SDP.
    const std::string peerSender = found.devices.at(txKey).senders[0].id;
    node.ConnectToPeerSender(txKey, peerSender, "Video_receiver.1", true);
    ASSERT_TRUE(Eventually([&] { return test.recorder.Info().size() == 2; }, kDiscoveryBound));
    const auto connected = test.recorder.Info()[1];
    EXPECT_EQ(connected.name, "Video_receiver.1");
    EXPECT_EQ(connected.connectedId, peerSender);
    EXPECT_EQ(connected.masterEnable, 1);
    EXPECT_EQ(connected.sdp,
              transmitter.Fixture()["transportfiles"]["80000000-0000-4000-8000-000000000011"].get<std::string>());

    // Disconnected: the peer receiver disabled, our sender's receiver cleared, our receiver off.
    node.DisconnectToPeerReceiver("Video_sender.1");
    node.DisconnectToPeerSender("Video_receiver.1");
    ASSERT_TRUE(Eventually([&] { return receiver.Patches().size() == 2 && test.recorder.Info().size() == 4; },
                           kDiscoveryBound));
    EXPECT_TRUE(receiver.Patches()[1].value("valid", false));
    EXPECT_EQ(receiver.Patches()[1]["body"]["master_enable"], false);
    EXPECT_EQ(test.recorder.Info()[2].connectedId, "");
    EXPECT_EQ(test.recorder.Info()[3].masterEnable, 0);

    // An unknown stream connects nothing, with a line.
    LogCapture log("qvl.nmos.NmosPeers", log4cpp::Priority::WARN);
    node.ConnectToPeerSender(txKey, "1.2.3.4", "Video_receiver.1", false);
    ASSERT_TRUE(Eventually([&] { return log.Count("has no sender 1.2.3.4 known") == 1; }));
    EXPECT_EQ(test.recorder.Info().size(), 4u);
}

}  // namespace
