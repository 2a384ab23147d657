// The node library: its records' defaults and value semantics, what it keeps of each update,
// its callbacks on a thread of their own with unsubscriptions that wait for a delivery under
// way, the print log kept under its limit by one rotation, and what stays on loopback on a host
// whose network is not the process's own.
#include "nmos/NmosConfigurator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ReadWholeFile.h"
#include "testing/TestBoardRoot.h"
#include "xp/CHostPolicy.h"

namespace
{

using Nmos::NmosBroadcaster;
using Nmos::NmosConfigurator;
using std::chrono::milliseconds;

constexpr milliseconds LIMIT(10000);

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(NmosRecordsTest, DefaultsAndCopies)
{
    const Nmos::ConnectionConfig_t leg;
    EXPECT_EQ(leg.ipAddress.GetIp(), "0.0.0.0");
    EXPECT_TRUE(leg.enabled);
    for (const std::string& text : leg.extraParams)
    {
        EXPECT_TRUE(text.empty());
    }
    const Nmos::GeneralConfig_t config;
    EXPECT_EQ(config.httpPort, 8181);
    EXPECT_EQ(config.registryAddress, "host");
    EXPECT_EQ(config.domainNumber, 127);
    EXPECT_EQ(config.nicName, "undefined");
    EXPECT_TRUE(config.multicastDns && config.unicastDns && config.extraOption);
    EXPECT_EQ(config.unicastDomain, "auto");
    const Nmos::AudioReceiver_t audio;
    EXPECT_EQ(audio.sampleRate, 48000u);
    EXPECT_EQ(audio.bitDepth, 24);
    EXPECT_EQ(audio.channelCount, 16);
    EXPECT_EQ(Nmos::Input_t().signalState, "no_signal");
    EXPECT_EQ(Nmos::Output_t().signalState, "signal_present");

    // A record replaced in a map keeps nothing of the one before.
    std::map<std::string, Nmos::VideoSender_t> senders;
    Nmos::VideoSender_t old;
    old.name = "Video_sender.1";
    old.secondary.ipAddress = XP::CIpAddress("239.0.0.2");
    old.tags["a"] = {"1", "2"};
    senders[old.name] = old;
    Nmos::VideoSender_t fresh;
    fresh.name = old.name;
    fresh.primary.ipAddress = XP::CIpAddress("239.0.0.1");
    fresh.primary.extraParams[8] = "x";
    senders[fresh.name] = fresh;
    const Nmos::VideoSender_t copy = senders.at(fresh.name);
    EXPECT_EQ(copy, fresh);
    EXPECT_EQ(copy.secondary.ipAddress.GetIp(), "0.0.0.0");
    EXPECT_TRUE(copy.tags.empty());
}

// What the node keeps of each kind of update, and the journal of the calls.
TEST(NmosConfiguratorTest, KeepsRecordsByName)
{
    NmosConfigurator node;
    Nmos::VideoSender_t sender;
    sender.name = "Video_sender.1";
    sender.width = 3840;
    node.UpdateVideoSender(Nmos::UPDATE_ADD, sender, false, false);
    Nmos::VideoSender_t changed = sender;
    changed.width = 1280;
    changed.tags["t"] = {"v"};
    node.UpdateVideoSender(Nmos::UPDATE_MODIFY, changed, true, false);
    EXPECT_EQ(node.GetSnapshot().videoSenders.at(sender.name).width, 3840u) << "tags only";
    EXPECT_EQ(node.GetSnapshot().videoSenders.at(sender.name).tags, changed.tags);
    node.UpdateVideoSender(Nmos::UPDATE_MODIFY, changed, false, true);
    EXPECT_EQ(node.GetSnapshot().videoSenders.at(sender.name), changed);

    Nmos::AudioSender_t unknown;
    unknown.name = "Audio_sender.1";
    node.UpdateAudioSender(Nmos::UPDATE_MODIFY, unknown, false, false);
    EXPECT_TRUE(node.GetSnapshot().audioSenders.empty()) << "a modify of an unknown name is dropped";

    Nmos::Input_t input;
    input.name = "HDMI_Input.1";
    node.UpdateIs11Input(Nmos::UPDATE_ADD, input);
    input.connected = true;
    node.UpdateIs11Input(Nmos::UPDATE_ADD, input);
    ASSERT_EQ(node.GetSnapshot().inputs.size(), 1u);
    EXPECT_TRUE(node.GetSnapshot().inputs.at(input.name).connected) << "an add of a known input modifies it";

    node.UpdateVideoSender(Nmos::UPDATE_REMOVE, sender, false, false);
    node.UpdateVideoSender(Nmos::UPDATE_REMOVE, sender, false, false);
    EXPECT_TRUE(node.GetSnapshot().videoSenders.empty());

    Nmos::Device_t device;
    device.name = "QV-RLT-4";
    node.UpdateDevice(Nmos::UPDATE_MODIFY, device, false);
    EXPECT_FALSE(node.GetSnapshot().hasDevice);
    node.UpdateDevice(Nmos::UPDATE_ADD, device, false);
    node.StartNmos();
    EXPECT_TRUE(node.IsStarted());
    node.StopNmos();
    EXPECT_FALSE(node.IsStarted());
    EXPECT_EQ(node.GetSnapshot().device, device);

    const std::vector<std::string> journal = node.Journal();
    ASSERT_EQ(journal.size(), 12u);
    EXPECT_EQ(journal[0], "UpdateVideoSender(add, Video_sender.1, 0, 0)");
    EXPECT_EQ(journal[1], "UpdateVideoSender(modify, Video_sender.1, 1, 0)");
    EXPECT_EQ(journal[4], "UpdateIs11Input(add, HDMI_Input.1)");
    EXPECT_EQ(journal[10], "StartNmos()");
    node.ClearJournal();
    EXPECT_TRUE(node.Journal().empty());
}

// A record without a name would take the id every other nameless record of its kind gets: it is
// refused, one line each, whatever the update, and no version changes.
TEST(NmosConfiguratorTest, RefusesRecordsWithoutAName)
{
    NmosConfigurator node;
    Nmos::Device_t device;
    device.name = "QV-RLT-4";
    node.UpdateDevice(Nmos::UPDATE_ADD, device, false);
    Nmos::VideoReceiver_t named;
    named.name = "Video_receiver.1";
    node.UpdateVideoReceiver(Nmos::UPDATE_ADD, named, false, false);
    const NmosConfigurator::Snapshot_t before = node.GetSnapshot();
    LogCapture log("qvl.nmos.NmosConfigurator");
    Nmos::VideoReceiver_t nameless;
    nameless.secondary.pathPort = 8001;
    for (const Nmos::Update_e update : {Nmos::UPDATE_ADD, Nmos::UPDATE_MODIFY, Nmos::UPDATE_REMOVE})
    {
        node.UpdateVideoReceiver(update, nameless, false, false);
    }
    node.UpdateAudioReceiver(Nmos::UPDATE_ADD, Nmos::AudioReceiver_t(), false, false);
    node.UpdateAncSender(Nmos::UPDATE_ADD, Nmos::AncSender_t(), false);
    node.UpdateIs11Output(Nmos::UPDATE_ADD, Nmos::Output_t());
    EXPECT_EQ(log.Count("UpdateVideoReceiver(): a record without a name is not published"), 3u);
    EXPECT_EQ(log.Count("UpdateAudioReceiver(): a record without a name is not published"), 1u);
    EXPECT_EQ(log.Count("UpdateIs11Output(): a record without a name is not published"), 1u);
    const NmosConfigurator::Snapshot_t after = node.GetSnapshot();
    EXPECT_EQ(after.videoReceivers, before.videoReceivers);
    EXPECT_TRUE(after.audioReceivers.empty());
    EXPECT_TRUE(after.ancSenders.empty());
    EXPECT_TRUE(after.outputs.empty());
    EXPECT_EQ(after.versions, before.versions);
}

// A modify that changes nothing keeps every version, so nothing reaches the registry; a real
// change of the record, of its tags or of the PTP status gives a new version.
TEST(NmosConfiguratorTest, OnlyRealChangesGiveNewVersions)
{
    NmosConfigurator node;
    Nmos::Device_t device;
    device.name = "QV-RLT-4";
    device.tags["d"] = {"1"};
    Nmos::VideoSender_t sender;
    sender.name = "Video_sender.1";
    Nmos::AudioReceiver_t receiver;
    receiver.name = "Audio_receiver.1";
    receiver.tags["r"] = {"1"};
    node.UpdateDevice(Nmos::UPDATE_ADD, device, false);
    node.UpdateVideoSender(Nmos::UPDATE_ADD, sender, false, false);
    node.UpdateAudioReceiver(Nmos::UPDATE_ADD, receiver, false, false);
    NmosBroadcaster::PtpStatus_t ptp;
    ptp.locked = true;
    ptp.clockIdentity = "00-11-22-ff-fe-33-44-55";
    node.SetPtpStatus(ptp);

    Nmos::AudioReceiver_t otherFields = receiver;
    otherFields.channelCount = 2;
    Nmos::Device_t otherTags = device;
    otherTags.tags["d"] = {"2"};
    Nmos::VideoSender_t otherLeg = sender;
    otherLeg.secondary.enabled = false;
    NmosBroadcaster::PtpStatus_t unlocked = ptp;
    unlocked.locked = false;
    struct Case_t
    {
        const char* what;
        std::function<void()> call;
        bool changes;
    };
    const Case_t cases[] = {
        {"device as it was", [&] { node.UpdateDevice(Nmos::UPDATE_MODIFY, device, false); }, false},
        {"device tags as they were", [&] { node.UpdateDevice(Nmos::UPDATE_MODIFY, device, true); }, false},
        {"sender as it was", [&] { node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, false, false); }, false},
        {"receiver tags as they were, other fields aside",
         [&] { node.UpdateAudioReceiver(Nmos::UPDATE_MODIFY, otherFields, true, false); },
         false},
        {"PTP status as it was", [&] { node.SetPtpStatus(ptp); }, false},
        {"receiver fields", [&] { node.UpdateAudioReceiver(Nmos::UPDATE_MODIFY, otherFields, false, false); },
         true},
        {"device tags", [&] { node.UpdateDevice(Nmos::UPDATE_MODIFY, otherTags, true); }, true},
        {"sender leg", [&] { node.UpdateVideoSender(Nmos::UPDATE_MODIFY, otherLeg, false, false); }, true},
        {"PTP lock", [&] { node.SetPtpStatus(unlocked); }, true},
    };
    for (const Case_t& c : cases)
    {
        const auto before = node.GetSnapshot().versions;
        c.call();
        EXPECT_EQ(node.GetSnapshot().versions != before, c.changes) << c.what;
    }
}

// A subscriber that holds its delivery until released.
struct HeldSubscriber
{
    void OnStatus(const NmosBroadcaster::ResourceStatus_t& status)
    {
        thread = std::this_thread::get_id();
        names.push_back(status.name);
        inside = true;
        EXPECT_TRUE(Eventually([&] { return !hold.load(); }, LIMIT));
        inside = false;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    std::thread::id thread;
    std::vector<std::string> names;
};

TEST(NmosConfiguratorTest, CallbacksRunOnTheNodeThreadAndUnsubscribeWaits)
{
    NmosConfigurator node;
    HeldSubscriber subscriber;
    const auto functor = NmosConfigurator::InfoFunctor_t::Bind(&HeldSubscriber::OnStatus, &subscriber);
    EXPECT_EQ(node.SubscribeInfo(functor), 1u);
    for (const char* name : {"a", "b", "c"})
    {
        NmosBroadcaster::ResourceStatus_t status;
        status.name = name;
        node.InjectResourceStatus(status);
    }
    ASSERT_TRUE(node.WaitDelivered(LIMIT));
    EXPECT_EQ(subscriber.names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(subscriber.thread, std::this_thread::get_id());

    // An unsubscription returns only once the delivery under way has ended.
    subscriber.hold = true;
    node.InjectResourceStatus({});
    ASSERT_TRUE(Eventually([&] { return subscriber.inside.load(); }, LIMIT));
    std::atomic<bool> insideAtReturn{true};
    std::thread unsubscriber(
        [&]
        {
            // A functor made anew is the same subscriber.
            EXPECT_EQ(node.UnsubscribeInfo(
                          NmosConfigurator::InfoFunctor_t::Bind(&HeldSubscriber::OnStatus, &subscriber)),
                      0u);
            insideAtReturn = subscriber.inside.load();
        });
    EXPECT_TRUE(Eventually([&] { return Contains(node.Journal(), "UnsubscribeInfo()"); }, LIMIT));
    subscriber.hold = false;
    unsubscriber.join();
    EXPECT_FALSE(insideAtReturn.load());
    node.InjectResourceStatus({});
    ASSERT_TRUE(node.WaitDelivered(LIMIT));
    EXPECT_EQ(subscriber.names.size(), 4u) << "nothing reaches an unsubscribed functor";

    // A subscriber may unsubscribe itself from inside its delivery.
    NmosConfigurator::Is11ConstraintsFunctor_t self;
    std::atomic<int> calls{0};
    self = [&](const NmosBroadcaster::Is11ConstraintsStatus_t&)
    {
        ++calls;
        node.UnsubscribeIs11Constraints(self);
    };
    node.SubscribeIs11Constraints(self);
    node.InjectIs11Constraints({});
    node.InjectIs11Constraints({});
    ASSERT_TRUE(node.WaitDelivered(LIMIT));
    EXPECT_EQ(calls.load(), 1);
}

// The print log under the board root, at a 4 KiB limit: 10 KiB of lines leave the file and one
// older file, each within the limit, and the newest line last.
TEST(NmosConfiguratorTest, PrintLogRotatesOnceAtItsLimit)
{
    TestBoardRoot root(TestBoardRoot::Tree_e::Empty, "qvl-nmoslib");
    NmosConfigurator node;
    node.EnableLibNmosPrintFunc("/var/log/server/nmos.log", 4096);
    const std::string path = root.Host("/var/log/server/nmos.log");
    ASSERT_TRUE(std::filesystem::exists(path));
    node.Print(Nmos::NMOS_LOG_INFO, "below the level set");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    std::string last;
    for (int i = 0; i < 100; ++i)
    {
        last = "line " + std::to_string(i) + " " + std::string(95, 'x');
        node.Print(Nmos::NMOS_LOG_WARNING, last);
    }
    EXPECT_LE(std::filesystem::file_size(path), 4096u);
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_LE(std::filesystem::file_size(path + ".1"), 4096u);
    EXPECT_GT(std::filesystem::file_size(path + ".1"), 4096u - 102u) << "rotated only when full";
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    const std::string text = ReadWholeFile(path);
    ASSERT_GE(text.size(), last.size() + 1);
    EXPECT_EQ(text.substr(text.size() - last.size() - 1), last + "\n");

    // Every call prints its journal line at debug level.
    node.SetNmosLogLevel(Nmos::NMOS_LOG_DEBUG);
    node.StartNmos();
    EXPECT_NE(ReadWholeFile(path).find("StartNmos()\n"), std::string::npos);
    node.DisableLibNmosPrintFunc();
    const auto size = std::filesystem::file_size(path);
    node.StopNmos();
    EXPECT_EQ(std::filesystem::file_size(path), size) << "closed";
}

}  // namespace

namespace
{

// On a host whose network is not the process's own (a simulated unit outside a namespace of its
// own): the API on loopback only, no DNS-SD, and no request to a registry off loopback.
TEST(NmosConfiguratorTest, OnAHostThatIsNotTheUnitsNothingLeavesLoopback)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    ASSERT_FALSE(XP::CHostPolicy::Current()->NetworkIsOwn()) << "the test runs in the host's namespace";
    LogCapture server("qvl.nmos.NmosHttpServer", log4cpp::Priority::INFO);
    LogCapture dnssd("qvl.nmos.NmosDnsSd", log4cpp::Priority::INFO);
    LogCapture registration("qvl.nmos.NmosRegistration", log4cpp::Priority::WARN);
    {
        NmosConfigurator node;
        Nmos::NmosSampleRecords::Load(node, 0);
        auto config = Nmos::NmosSampleRecords::Config(0);
        config.manualRegistration = 1;
        config.registryAddress = "10.231.0.2";
        config.registryPort = 8235;
        node.SetGeneralConfig(config);
        node.StartNmos();
        EXPECT_NE(node.HttpPort(), 0);
        EXPECT_EQ(server.Count("listening on 127.0.0.1:"), 1u);
        EXPECT_EQ(server.Count("listening on 0.0.0.0"), 0u);
        node.StopNmos();
        EXPECT_FALSE(node.RegistryInUse());
    }
    EXPECT_EQ(dnssd.Lines(),
              (std::vector<std::string>{"Start(): DNS-SD does not run: the network is not this process's own"}));
    EXPECT_EQ(registration.Lines(),
              (std::vector<std::string>{
                  "SetRegistries(): registry 10.231.0.2:8235 refused: only loopback is reachable from this host"}));
}

// A registry set by hand is an IPv4 address or a host name that DNS looks up; anything else,
// or a port out of range, is refused with one line and no registry.
TEST(NmosConfiguratorTest, ARegistrySetByHandIsAnAddressOrAHostName)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    struct Case_t
    {
        const char* address;
        uint16_t port;
        const char* line;  // the configurator's line, "" for none
    };
    const Case_t cases[] = {
        {"10.231.0.2", 8235, ""},
        {"registry-y.studio.test", 8235, "Registries(): the registry host registry-y.studio.test is looked up by DNS"},
        {"registry.local.", 80, "Registries(): the registry host registry.local. is looked up by DNS"},
        {"256.1.1.1", 8235, "Registries(): the registry 256.1.1.1:8235 is no IPv4 address or host name and port"},
        {"reg_y.studio.test", 8235,
         "Registries(): the registry reg_y.studio.test:8235 is no IPv4 address or host name and port"},
        {"-reg.studio.test", 8235,
         "Registries(): the registry -reg.studio.test:8235 is no IPv4 address or host name and port"},
        {"", 8235, "Registries(): the registry :8235 is no IPv4 address or host name and port"},
        {"registry-y.studio.test", 0,
         "Registries(): the registry registry-y.studio.test:0 is no IPv4 address or host name and port"},
    };
    for (const Case_t& c : cases)
    {
        LogCapture log("qvl.nmos.NmosConfigurator", log4cpp::Priority::INFO);
        {
            NmosConfigurator node;
            Nmos::NmosSampleRecords::Load(node, 0);
            auto config = Nmos::NmosSampleRecords::Config(0);
            config.manualRegistration = 1;
            config.registryAddress = c.address;
            config.registryPort = c.port;
            node.SetGeneralConfig(config);
            node.StartNmos();
            node.StopNmos();
        }
        EXPECT_EQ(log.Count("Registries(): "), std::string(c.line).empty() ? 0u : 1u) << c.address;
        if (!std::string(c.line).empty())
        {
            EXPECT_EQ(log.Count(c.line), 1u) << c.address;
        }
    }
}

}  // namespace

namespace
{

// The registration's thread refreshes the DNS-SD TXT after every change: a started node destroyed
// while changes come in must not let that refresh reach a DNS-SD object already gone (ASan).
TEST(NmosConfiguratorTest, AStartedNodeDestroyedWhileChangesComeIn)
{
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    auto sender = Nmos::NmosSampleRecords::VideoSender(".1");
    for (int round = 0; round < 20; ++round)
    {
        NmosConfigurator node;
        Nmos::NmosSampleRecords::Load(node, 0);
        node.StartNmos();
        for (int change = 0; change < 50; ++change)
        {
            sender.tags["urn:x-nmos:tag:grouphint/v1.0"] = {"A:" + std::to_string(change)};
            node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, true, false);
        }
    }
}

}  // namespace
