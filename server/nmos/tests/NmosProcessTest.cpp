// The NMOS node of quorvaled in a network namespace pair (root): the daemon runs on a simulated
// board in side A (eth0 10.231.0.1/24), whose carrier follows side B's end of the link. With B's
// end down the node waits for carrier, saying so every second; the FPGA's mDNS filter and
// addresses are programmed meanwhile; once the link is up the node starts. A SIGTERM while a
// retry waits ends the daemon cleanly. The node's Node API answers in side B, every answer valid
// against the AMWA schemas (the walker, tests/nmos_walker.py of the node library), and its label
// follows nmosName over a restart. With a manual registry (the registry stand-in of the node
// library's tests, in side B) the node registers its resources there, parents first and each
// valid, beats every five seconds, registers again when the registry forgot it, and withdraws
// at SIGTERM. A base EDID put over IS-11 from side B is applied by the unit's EDID library and
// served back as the input's effective EDID. Without namespaces the tests skip, except under CI
// (CI set), where they fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmf/Sdp.h"
#include "csf/COid.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosPeers.h"
#include "nmos/tests/NmosRegistryStandin.h"
#include "sim/SimControlClient.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/TempFolder.h"
#include "testing/TestPaths.h"
#include "testing/system/CDaemonHarness.h"
#include "testing/system/NetnsDaemonBoard.h"
#include "testing/system/PeerTransmitter.h"
#include "testing/system/SimHdmiSource.h"
#include "video/tests/EdidBuilder.h"

namespace
{

using CSF::CDaemonHarness;

const std::string DOWN_LINE = "CheckNicStatus(): Nic eth0 is down";
const std::string STARTED_LINE = "Start(): the interface has carrier, the node is published";

class NmosProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair); }

    void TearDown() override
    {
        m_Sim.Close();
        if (m_Daemon)
        {
            static_cast<void>(m_Daemon->Stop());
        }
        m_Daemon.reset();
        m_Pair.reset();
    }

    // Side B's end of the link, which side A's eth0 has carrier with.
    void LinkB(bool up)
    {
        ASSERT_TRUE(
            ChildProcess::RunTool({"ip", "-n", m_Pair->NameB(), "link", "set", "eth0", up ? "up" : "down"}));
    }

    // quorvaled in side A on a board whose only adapter is eth0; resolvConf, when given, is the
    // board's "/etc/resolv.conf".
    void StartDaemon(const std::string& resolvConf = "")
    {
        std::function<void(const std::string&)> prepare;
        if (!resolvConf.empty())
        {
            prepare = [resolvConf](const std::string& root)
            {
                std::filesystem::create_directories(root + "/etc");
                std::ofstream(root + "/etc/resolv.conf") << resolvConf;
            };
        }
        m_Daemon = NetnsDaemonBoard::Start(*m_Pair, m_Folder.Path() + "/board", QVL_DAEMON_PATH,
                                           QVL_QVLCTL_PATH, prepare);
        ASSERT_NE(m_Daemon, nullptr);
    }

    // The link up and the daemon made a transmitter, its node published again as one.
    void StartTransmitter()
    {
        LinkB(true);
        StartDaemon();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
        ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) >= 2; }))
            << m_Daemon->Log();
    }

    nlohmann::json Engine(const std::string& op, unsigned port, unsigned cpu = 0)
    {
        nlohmann::json reply;
        EXPECT_TRUE(
            m_Sim.Call({{"model", "ippacketengine"}, {"op", op}, {"port", port}, {"cpu", cpu}}, &reply))
            << op << " " << port << ": " << reply.dump();
        return reply;
    }

    TempFolder m_Folder{"qvl-nmos-process", TempFolder::MemoryParent()};
    std::unique_ptr<NetnsPair> m_Pair;
    std::unique_ptr<CDaemonHarness> m_Daemon;
    SimControlClient m_Sim;
};

TEST_F(NmosProcessTest, WaitsForCarrierAndProgramsTheMdnsFilter)
{
    LinkB(false);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(DOWN_LINE) >= 2; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 0u);

    // mDNS, 224.0.0.251:5353, reaches channel 6 through entry 6 of every port; port 0 has the
    // address and MAC of side A's eth0.
    ASSERT_TRUE(m_Sim.ConnectRoot(m_Daemon->Root(), 5000));
    for (unsigned port = 0; port < 3; ++port)
    {
        const nlohmann::json entry = Engine("rx_entry", port, 6);
        const uint32_t control = entry.value("control", 0u);
        EXPECT_EQ(control >> 31, 1u) << port;
        EXPECT_EQ((control >> 12) & 0xFFu, 6u) << port;
        EXPECT_EQ(entry.value("ipHigh", 0u), 0xE000u) << port;
        EXPECT_EQ(entry.value("ipLowAndPort", 0u), 0x00FB14E9u) << port;
    }
    const nlohmann::json mdns = Engine("mdns", 0);
    EXPECT_EQ(mdns.value("ip", ""), NetnsPair::kAddressA);
    EXPECT_EQ(mdns.value("mac", ""), m_Pair->MacA());

    // Carrier back: the node starts, and the lines stop.
    LinkB(true);
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const size_t downLines = m_Daemon->BoardLogCount(DOWN_LINE);
    m_Sim.Close();
    EXPECT_EQ(m_Daemon->Stop(), 0);
    EXPECT_EQ(m_Daemon->BoardLogCount(DOWN_LINE), downLines);
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 1u);

    // Down again from the start: SIGTERM while the next try waits.
    LinkB(false);
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(DOWN_LINE) > downLines; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount(STARTED_LINE), 1u);
}

// The walker in side B against the daemon's Node API on side A's address; its output when it
// fails.
// dump: a folder the walker writes each resource list to ("" for none).
::testing::AssertionResult WalkFromB(const NetnsPair& pair, const std::string& expectLabel,
                                     const std::string& dump = "")
{
    std::vector<std::string> command = {"/usr/bin/python3",
                                        QVL_NMOS_WALKER,
                                        "--url",
                                        std::string("http://") + NetnsPair::kAddressA + ":8181",
                                        "--schemas",
                                        QVL_NMOS_SCHEMAS,
                                        "--expect-label",
                                        expectLabel};
    if (!dump.empty())
    {
        command.insert(command.end(), {"--dump", dump});
    }
    ChildProcess walker;
    const int status = walker.Run(pair.InB(command), std::chrono::milliseconds(60000));
    if (status == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the walker exited with " << status << ":\n"
                                         << walker.Stdout() << walker.Stderr();
}

TEST_F(NmosProcessTest, TheNodeApiAnswersInSideBWithValidResources)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const std::string label = m_Daemon->Get("nmosName.0");
    EXPECT_TRUE(WalkFromB(*m_Pair, label)) << m_Daemon->Log();

    ASSERT_TRUE(m_Daemon->Set({"nmosName.0=Studio-A"}));
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 2; }))
        << m_Daemon->Log();
    EXPECT_TRUE(WalkFromB(*m_Pair, "Studio-A")) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// A URL fetched in side A (inA) or B: its body, or nullopt when it does not answer 200.
std::optional<std::string> FetchIn(const NetnsPair& pair, bool inA, const std::string& url)
{
    const std::vector<std::string> command = {
        "/usr/bin/python3", "-c",
        "import sys, urllib.request\n"
        "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())",
        url};
    ChildProcess fetch;
    const int status =
        fetch.Run(inA ? pair.InA(command) : pair.InB(command), std::chrono::milliseconds(20000));
    return status == 0 ? std::optional<std::string>(fetch.Stdout()) : std::nullopt;
}

// A URL of the daemon in side A fetched in side B.
std::optional<std::string> FetchFromB(const NetnsPair& pair, const std::string& url)
{
    return FetchIn(pair, false, url);
}

// A transmitter publishes its six senders, each with its flow and source, valid against the
// schemas; their tags read as the data model's variables. Each sender's manifest_href serves an
// SDP of its active legs (when one is enabled) that the unit's own parser reads back.
TEST_F(NmosProcessTest, TheTransmittersSendersAnswerInSideB)
{
    StartTransmitter();
    ASSERT_FALSE(HasFatalFailure());
    const std::string dump = m_Folder.Path() + "/lists";
    std::filesystem::create_directories(dump);
    ASSERT_TRUE(WalkFromB(*m_Pair, m_Daemon->Get("nmosName.0"), dump)) << m_Daemon->Log();

    const auto list = [&](const std::string& name)
    { return nlohmann::json::parse(std::ifstream(dump + "/" + name + ".json"), nullptr, false); };
    const nlohmann::json senders = list("senders");
    ASSERT_TRUE(senders.is_array()) << senders.dump();
    EXPECT_EQ(senders.size(), 6u);
    EXPECT_EQ(list("flows").size(), 6u);
    EXPECT_EQ(list("sources").size(), 6u);
    const std::string group = m_Daemon->Get("nmosGroupName.0");
    std::set<std::string> hints;
    for (const nlohmann::json& sender : senders)
    {
        const nlohmann::json& tags = sender.at("tags");
        const std::string row = tags.at("streamInst").at(0).get<std::string>();
        ASSERT_EQ(row.size(), 8u) << sender.dump();
        hints.insert(tags.at("urn:x-nmos:tag:grouphint/v1.0").at(0).get<std::string>());
        EXPECT_EQ(tags.at("streamState").at(0), m_Daemon->Get("ipmxoutputState" + row)) << row;
        if (row[5] == '1')
        {
            const std::string encoder = row.substr(0, 2);
            EXPECT_EQ(tags.at("videoStreamBitrate").at(0), m_Daemon->Get("videoencodeBitrate" + encoder))
                << row;
        }
    }
    EXPECT_EQ(hints, (std::set<std::string>{group + " 1:Video", group + " 1:Audio", group + " 1:Anc",
                                            group + " 2:Video", group + " 2:Audio", group + " 2:Anc"}));

    size_t described = 0;
    for (const nlohmann::json& sender : senders)
    {
        const std::string id = sender.at("id");
        SCOPED_TRACE(id);
        const std::string connection = std::string("http://") + NetnsPair::kAddressA +
                                       ":8181/x-nmos/connection/v1.1/single/senders/" + id;
        ASSERT_EQ(sender.at("manifest_href"), connection + "/transportfile");
        const std::optional<std::string> activeText = FetchFromB(*m_Pair, connection + "/active");
        ASSERT_TRUE(activeText.has_value());
        const nlohmann::json active = nlohmann::json::parse(*activeText, nullptr, false);
        const nlohmann::json& first = active.at("transport_params").at(0);
        const std::optional<std::string> file = FetchFromB(*m_Pair, sender.at("manifest_href"));
        if (!first.at("rtp_enabled").get<bool>())
        {
            continue;
        }
        ASSERT_TRUE(file.has_value()) << "an enabled first leg has a transport file";
        Cmf::Sdp sdp;
        ASSERT_TRUE(sdp.SetMessage(*file)) << *file;
        const bool audio = !sdp.GetAudioInfo().empty();
        const std::string address =
            audio ? sdp.GetAudioInfo().at(0).address : sdp.GetVideoInfo().at(0).address;
        const std::string port = audio ? sdp.GetAudioInfo().at(0).port : sdp.GetVideoInfo().at(0).port;
        EXPECT_EQ(address, first.at("destination_ip")) << *file;
        EXPECT_EQ(port, std::to_string(first.at("destination_port").get<int>())) << *file;
        ++described;
    }
    EXPECT_GT(described, 0u) << "no sender had an enabled leg to describe";
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// One answer of the daemon's Node API, fetched in side B; null when it does not answer.
nlohmann::json GetFromB(const NetnsPair& pair, const std::string& path)
{
    const std::optional<std::string> body =
        FetchFromB(pair, std::string("http://") + NetnsPair::kAddressA + ":8181/x-nmos/node/v1.3/" + path);
    return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
}

// A PATCH of the video receiver from side B activates it at once and queues one resource-status
// event in the unit (its event thread logs "ReceiveResourceStatus" once per event).
TEST_F(NmosProcessTest, APatchFromSideBQueuesOneResourceStatusEvent)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount("ReceiveResourceStatus"), 0u);

    // As many legs as the receiver has, the first one to a group.
    ChildProcess patch;
    const int status = patch.Run(
        m_Pair->InB(
            {"/usr/bin/python3", "-c",
             "import json, sys, urllib.request\n"
             "base = sys.argv[1]\n"
             "def get(path):\n"
             "    return json.load(urllib.request.urlopen(base + path, timeout=5))\n"
             "rid = [r['id'] for r in get('/x-nmos/node/v1.3/receivers/') if r['label'] == "
             "'Video_receiver.1'][0]\n"
             "path = '/x-nmos/connection/v1.1/single/receivers/' + rid + '/staged'\n"
             "legs = len(get(path)['transport_params'])\n"
             "body = {'master_enable': True, 'activation': {'mode': 'activate_immediate'},\n"
             "        'transport_params': [{'multicast_ip': '239.1.2.3', 'destination_port': 5004}] +\n"
             "                            [{}] * (legs - 1)}\n"
             "request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method='PATCH',\n"
             "                                 headers={'Content-Type': 'application/json'})\n"
             "answer = urllib.request.urlopen(request, timeout=5)\n"
             "print(answer.status, json.load(answer)['transport_params'][0]['multicast_ip'])\n",
             std::string("http://") + NetnsPair::kAddressA + ":8181"}),
        std::chrono::milliseconds(20000));
    ASSERT_EQ(status, 0) << patch.Stdout() << patch.Stderr();
    EXPECT_EQ(patch.Stdout(), "200 239.1.2.3\n");
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount("ReceiveResourceStatus") >= 1; }))
        << m_Daemon->Log();
    // A later request is answered after the event was queued: still one. On a starved machine
    // one request may wait past its time-out: asked again within the bound.
    ASSERT_TRUE(EventuallyFromProcess([&] { return GetFromB(*m_Pair, "self").is_object(); }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->BoardLogCount("ReceiveResourceStatus"), 1u);
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    // The activation took the node down and up again nowhere.
    EXPECT_EQ(m_Daemon->BoardLogCount("ExecuteReRegister"), 0u) << m_Daemon->Log();
}

// A PATCH of a Connection API resource from side B: the answer's status (0 when none came), its
// body and how long it took to come, in milliseconds.
struct PatchAnswer_t
{
    int status = 0;
    double ms = 0;
    nlohmann::json body;
};

PatchAnswer_t PatchFromB(const NetnsPair& pair, const std::string& kind, const std::string& id,
                         const nlohmann::json& body)
{
    ChildProcess patch;
    const int exit = patch.Run(
        pair.InB({"/usr/bin/python3", "-c",
                  "import sys, time, urllib.request\n"
                  "request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method='PATCH',\n"
                  "                                 headers={'Content-Type': 'application/json'})\n"
                  "start = time.monotonic()\n"
                  "answer = urllib.request.urlopen(request, timeout=5)\n"
                  "text = answer.read().decode()\n"
                  "print(answer.status, (time.monotonic() - start) * 1000)\n"
                  "print(text)\n",
                  std::string("http://") + NetnsPair::kAddressA + ":8181/x-nmos/connection/v1.1/single/" +
                      kind + "/" + id + "/staged",
                  body.dump()}),
        std::chrono::milliseconds(20000));
    PatchAnswer_t answer;
    std::istringstream out(patch.Stdout());
    if (exit != 0 || !(out >> answer.status >> answer.ms))
    {
        ADD_FAILURE() << "the PATCH failed: " << patch.Stdout() << patch.Stderr();
        return {};
    }
    answer.body = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(out), {}), nullptr, false);
    return answer;
}

// The legs of a resource's staged parameters, the first one given, the others left as staged.
nlohmann::json FirstLeg(const NetnsPair& pair, const std::string& kind, const std::string& id,
                        const nlohmann::json& first)
{
    const std::optional<std::string> staged =
        FetchFromB(pair, std::string("http://") + NetnsPair::kAddressA +
                             ":8181/x-nmos/connection/v1.1/single/" + kind + "/" + id + "/staged");
    const nlohmann::json parsed = nlohmann::json::parse(staged.value_or(""), nullptr, false);
    nlohmann::json legs = nlohmann::json::array({first});
    if (!parsed.is_object() || !parsed.contains("transport_params"))
    {
        ADD_FAILURE() << "no staged parameters for " << kind << " " << id;
        return legs;
    }
    for (size_t i = 1; i < parsed["transport_params"].size(); ++i)
    {
        legs.push_back(nlohmann::json::object());
    }
    return legs;
}

// Activations from side B reach the data model; tshark needs to be there too for the stream.
class NmosActivationProcessTest : public NmosProcessTest
{
protected:
    void SetUp() override { MakeNetnsPairOrSkip(m_Pair, {"/usr/bin/tshark"}); }

    // The one resource of a Node API list the predicate picks; null when none or more.
    nlohmann::json Pick(const std::string& list, const std::function<bool(const nlohmann::json&)>& pick)
    {
        nlohmann::json found;
        const nlohmann::json resources = GetFromB(*m_Pair, list);
        for (const nlohmann::json& resource : resources.is_array() ? resources : nlohmann::json::array())
        {
            if (pick(resource))
            {
                if (!found.is_null())
                {
                    return nlohmann::json();
                }
                found = resource;
            }
        }
        return found;
    }
};

// One tag's first value, "" when the resource has none.
std::string FirstTag(const nlohmann::json& resource, const std::string& tag)
{
    const nlohmann::json& tags =
        resource.is_object() ? resource.value("tags", nlohmann::json()) : nlohmann::json();
    return tags.is_object() && tags.contains(tag) && tags[tag].is_array() && !tags[tag].empty() &&
                   tags[tag][0].is_string()
               ? tags[tag][0].get<std::string>()
               : std::string();
}

// A transmitter whose encoder runs 1280x720p60 by hand: its video flow says so. An immediate
// activation of the video sender .1.1 to a group from side B switches the encoder on and points
// the stream row there; the stream reaches side B with the payload type of the sender's
// transport file, and the Node API sender and its transport file follow. Then the HDR state, the
// group name and the node name reach the flows, the group hints and, re-registered, the node's
// label, valid against the schemas.
TEST_F(NmosActivationProcessTest, ASenderActivationReachesTheEncoderAndTheStreamRow)
{
    StartTransmitter();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_Daemon->Set(
        {"videoencodeFormatMode.1=2", "videoencodeManualResolution.1=1", "videoencodeManualFrameRate.1=8"}));
    // The JPEG XS core encodes only what its input brings.
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Sim.ConnectRoot(m_Daemon->Root(), 5000); }));
    ASSERT_TRUE(SimHdmiSource(m_Sim, SIM_HDMI_720P30));
    const auto isVideoSender = [](const nlohmann::json& sender)
    { return FirstTag(sender, "streamInst") == ".1.1.1.1"; };
    const nlohmann::json sender = Pick("senders/", isVideoSender);
    ASSERT_TRUE(sender.is_object()) << GetFromB(*m_Pair, "senders/").dump();
    const std::string id = sender.at("id");
    const std::string flowPath = "flows/" + sender.at("flow_id").get<std::string>();
    nlohmann::json flow;
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            flow = GetFromB(*m_Pair, flowPath);
            return flow.is_object() && flow.value("frame_width", 0) == 1280 &&
                   flow.value("frame_height", 0) == 720 &&
                   flow.value("grain_rate", nlohmann::json()) ==
                       nlohmann::json{{"numerator", 60}, {"denominator", 1}};
        }))
        << flow.dump();

    // Off first, so the activation is what switches the encoder on.
    ASSERT_TRUE(m_Daemon->Set({"videoencodeState.1=2"}));
    ChildProcess tshark;
    ASSERT_TRUE(m_Pair->CaptureInB(tshark, "udp and dst host 239.10.1.1 and dst port 5004", 5,
                                   {"rtp.p_type", "ip.dst", "udp.dstport"}, {"-d", "udp.port==5004,rtp"}))
        << tshark.Error() << tshark.Stderr();
    PatchAnswer_t answer = PatchFromB(
        *m_Pair, "senders", id,
        {{"master_enable", true},
         {"activation", {{"mode", "activate_immediate"}}},
         {"transport_params",
          FirstLeg(*m_Pair, "senders", id, {{"destination_ip", "239.10.1.1"}, {"destination_port", 5004}})}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    RecordProperty("patch_answer_ms", std::to_string(answer.ms));
    EXPECT_EQ(answer.body["transport_params"][0]["destination_ip"], "239.10.1.1") << answer.body.dump();
    EXPECT_TRUE(m_Daemon->Reaches("videoencodeState.1", "1")) << m_Daemon->Log();
    EXPECT_TRUE(m_Daemon->Reaches("ipmxoutputDestinationIpAddress.1.1.1.1", "239.10.1.1"));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxoutputDestinationPort.1.1.1.1", "5004"));

    // The transport file names the group, and the payload type the stream carries.
    const std::string manifest = sender.at("manifest_href");
    std::string file;
    Cmf::Sdp sdp;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            file = FetchFromB(*m_Pair, manifest).value_or("");
            return sdp.SetMessage(file) && !sdp.GetVideoInfo().empty() &&
                   sdp.GetVideoInfo().at(0).address == "239.10.1.1" &&
                   sdp.GetVideoInfo().at(0).port == "5004";
        }))
        << file;
    const std::string payloadType = sdp.GetVideoInfo().at(0).payloadType;
    ASSERT_EQ(tshark.Wait(std::chrono::milliseconds(30000)), 0) << tshark.Stderr() << m_Daemon->Log();
    std::istringstream lines(tshark.Stdout());
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
    {
        EXPECT_EQ(line, payloadType + ",239.10.1.1,5004");
    }
    EXPECT_EQ(count, 5u) << tshark.Stdout();
    nlohmann::json published;
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            published = GetFromB(*m_Pair, "senders/" + id);
            return published.is_object() && published["subscription"]["active"] == true &&
                   FirstTag(published, "streamDstIpAddress") == "239.10.1.1";
        }))
        << published.dump();

    // HDR, the group's and the node's names.
    ASSERT_TRUE(m_Daemon->Set({"hdrStatus.0=1", "nmosGroupName.0=Wall East", "nmosName.0=Studio-B"}));
    // The node is published anew meanwhile: a request may find none.
    const auto text = [](const nlohmann::json& resource, const char* key)
    {
        return resource.is_object() && resource.contains(key) && resource.at(key).is_string()
                   ? resource.at(key).get<std::string>()
                   : std::string();
    };
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return text(GetFromB(*m_Pair, flowPath), "transfer_characteristic") == "PQ" &&
                   FirstTag(GetFromB(*m_Pair, "senders/" + id), "urn:x-nmos:tag:grouphint/v1.0") ==
                       "Wall East 1:Video" &&
                   text(GetFromB(*m_Pair, "self"), "label") == "Studio-B";
        }))
        << GetFromB(*m_Pair, flowPath).dump() << GetFromB(*m_Pair, "senders/" + id).dump() << m_Daemon->Log();
    const std::string dump = m_Folder.Path() + "/lists";
    std::filesystem::create_directories(dump);
    ASSERT_TRUE(WalkFromB(*m_Pair, "Studio-B", dump)) << m_Daemon->Log();
    const auto list = [&](const std::string& name)
    { return nlohmann::json::parse(std::ifstream(dump + "/" + name + ".json"), nullptr, false); };
    size_t videoFlows = 0;
    for (const nlohmann::json& each : list("flows"))
    {
        if (each.value("format", "") == "urn:x-nmos:format:video")
        {
            EXPECT_EQ(each.value("transfer_characteristic", ""), "PQ") << each.dump();
            ++videoFlows;
        }
    }
    EXPECT_EQ(videoFlows, 2u);
    std::set<std::string> hints;
    for (const nlohmann::json& each : list("senders"))
    {
        hints.insert(FirstTag(each, "urn:x-nmos:tag:grouphint/v1.0"));
    }
    EXPECT_EQ(hints, (std::set<std::string>{"Wall East 1:Video", "Wall East 1:Audio", "Wall East 1:Anc",
                                            "Wall East 2:Video", "Wall East 2:Audio", "Wall East 2:Anc"}));
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// A receiver activated from side B with a transport file: the file reaches the SDP input's
// video upload row, which takes it, and the receive row follows it.
TEST_F(NmosActivationProcessTest, AReceiversTransportFileReachesTheSdpInput)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const nlohmann::json receiver = Pick("receivers/", [](const nlohmann::json& each)
                                         { return each.value("label", "") == "Video_receiver.1"; });
    ASSERT_TRUE(receiver.is_object()) << GetFromB(*m_Pair, "receivers/").dump();
    const std::string row = CSF::COid::Str2Oid("VideoSdp.ch1", false);
    const std::string status = m_Daemon->Get("uploadFileStatus" + row);
    ASSERT_NE(status, "1") << "the row must not say it took a file before the activation";
    const std::string file =
        "v=0\r\no=- 1 1 IN IP4 10.231.0.2\r\ns=Camera 3\r\nt=0 0\r\n"
        "m=video 5006 RTP/AVP 112\r\nc=IN IP4 239.20.1.1/32\r\na=rtpmap:112 jxsv/90000\r\n"
        "a=fmtp:112 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60; depth=10\r\n";
    PatchAnswer_t answer = PatchFromB(*m_Pair, "receivers", receiver.at("id"),
                                      {{"master_enable", true},
                                       {"activation", {{"mode", "activate_immediate"}}},
                                       {"transport_file", {{"data", file}, {"type", "application/sdp"}}}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    RecordProperty("patch_answer_ms", std::to_string(answer.ms));
    EXPECT_EQ(answer.body["transport_params"][0]["multicast_ip"], "239.20.1.1") << answer.body.dump();
    EXPECT_TRUE(m_Daemon->Reaches("uploadFileStatus" + row, "1")) << m_Daemon->Log();
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputIpAddress.1.1.1.1", "239.20.1.1"));
    EXPECT_TRUE(m_Daemon->Reaches("ipmxinputPort.1.1.1.1", "5006"));
    EXPECT_EQ(m_Daemon->BoardLogCount("SDP conflict detected"), 0u) << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// A receiver publishes its device and six receivers, valid against the schemas, and its own
// "NmosDevice" row; a webcam plugged into it reaches the device's USB product tag by the USB
// notice, without a re-registration. Made a transmitter, the same board publishes its device and
// six senders.
TEST_F(NmosProcessTest, TheReceiversDeviceFollowsItsUsbDevicesThenItBecomesATransmitter)
{
    LinkB(true);
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) == 1; }))
        << m_Daemon->Log();
    const std::string name = m_Daemon->Get("nmosName.0");
    const std::string dump = m_Folder.Path() + "/receiver";
    std::filesystem::create_directories(dump);
    ASSERT_TRUE(WalkFromB(*m_Pair, name, dump)) << m_Daemon->Log();
    const auto list = [&](const std::string& folder, const std::string& which)
    { return nlohmann::json::parse(std::ifstream(folder + "/" + which + ".json"), nullptr, false); };
    const nlohmann::json receivers = list(dump, "receivers");
    ASSERT_TRUE(receivers.is_array()) << receivers.dump();
    std::set<std::string> labels;
    for (const nlohmann::json& receiver : receivers)
    {
        labels.insert(receiver.value("label", ""));
    }
    EXPECT_EQ(labels, (std::set<std::string>{"Video_receiver.1", "Audio_receiver.1", "Anc_receiver.1",
                                             "Video_receiver.2", "Audio_receiver.2", "Anc_receiver.2"}));
    EXPECT_TRUE(list(dump, "senders").empty());
    const nlohmann::json devices = list(dump, "devices");
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    const std::string deviceId = devices[0].at("id");
    EXPECT_EQ(devices[0].at("tags").at("deviceType"), nlohmann::json::array({"RX"}));

    // The product names of the board's USB devices, as the data model lists them.
    const auto products = [&]
    {
        std::multiset<std::string> names;
        std::string rows;
        std::string rowsErr;
        if (m_Daemon->Qvlctl({"--json", "dump", "UsbDevice"}, rows, rowsErr) == 0)
        {
            for (const nlohmann::json& var : nlohmann::json::parse(rows, nullptr, false))
            {
                if (var.value("name", "") == "usbdeviceProduct")
                {
                    names.insert(var.value("value", ""));
                }
            }
        }
        return names;
    };
    const auto tagged = [](const nlohmann::json& device)
    {
        std::multiset<std::string> names;
        for (const nlohmann::json& name : device["tags"]["deviceUsbdeviceProduct"])
        {
            names.insert(name.get<std::string>());
        }
        return names;
    };
    const std::multiset<std::string> plugged = products();
    EXPECT_EQ(devices[0].at("tags").at("deviceUsbdeviceProductCount"),
              nlohmann::json::array({std::to_string(plugged.size())}));
    EXPECT_EQ(tagged(devices[0]), plugged.empty() ? std::multiset<std::string>{""} : plugged);

    // The unit's own row among the peers.
    std::string out;
    std::string err;
    ASSERT_EQ(m_Daemon->Qvlctl({"--json", "dump", "NmosDevice"}, out, err), 0) << err;
    std::map<std::string, std::string> own;
    for (const nlohmann::json& var : nlohmann::json::parse(out, nullptr, false))
    {
        if (var.value("instance", "") == ".0")
        {
            own[var.value("name", "")] = var.value("value", "");
        }
    }
    EXPECT_EQ(own, (std::map<std::string, std::string>{{"nmosdeviceIp", NetnsPair::kAddressA},
                                                       {"nmosdevicePort", "8181"},
                                                       {"nmosdeviceName", name},
                                                       {"nmosdeviceMode", "1"},
                                                       {"nmosdeviceSupportRs232", "1"}}))
        << out;

    // A webcam: its product name reaches the device by the notice; the node is not registered
    // again (its own version stays).
    const nlohmann::json before = GetFromB(*m_Pair, "self");
    ASSERT_TRUE(before.is_object()) << before.dump();
    ChildProcess qvlsim;
    ASSERT_EQ(qvlsim.Run({QVL_QVLSIM_PATH, "--root", m_Daemon->Root(), "usb.plug", "model=usb", "busid=1-1.3",
                          "fixture=webcam"}),
              0)
        << qvlsim.Stderr() << qvlsim.Stdout();
    std::multiset<std::string> now;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            now = products();
            return now.size() == plugged.size() + 1;
        }))
        << m_Daemon->Log();
    std::string camera;
    for (const std::string& product : now)
    {
        if (now.count(product) > plugged.count(product))
        {
            camera = product;
        }
    }
    EXPECT_FALSE(camera.empty());
    nlohmann::json device;
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            device = GetFromB(*m_Pair, "devices/" + deviceId);
            return device.is_object() && tagged(device) == now;
        }))
        << camera << ": " << device.dump() << m_Daemon->Log();
    EXPECT_EQ(device["tags"]["deviceUsbdeviceProductCount"],
              nlohmann::json::array({std::to_string(now.size())}));
    EXPECT_EQ(GetFromB(*m_Pair, "self").value("version", ""), before.value("version", ""))
        << "registered again";

    // The same board as a transmitter.
    ASSERT_TRUE(m_Daemon->BecomeTransmitter()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->BoardLogCount(STARTED_LINE) >= 2; }))
        << m_Daemon->Log();
    const std::string transmitter = m_Folder.Path() + "/transmitter";
    std::filesystem::create_directories(transmitter);
    ASSERT_TRUE(WalkFromB(*m_Pair, m_Daemon->Get("nmosName.0"), transmitter)) << m_Daemon->Log();
    EXPECT_EQ(list(transmitter, "senders").size(), 6u);
    EXPECT_TRUE(list(transmitter, "receivers").empty());
    const nlohmann::json transmitterDevices = list(transmitter, "devices");
    ASSERT_EQ(transmitterDevices.size(), 1u);
    EXPECT_EQ(transmitterDevices[0].at("tags").at("deviceType"), nlohmann::json::array({"TX"}));
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// The zeroconf peer in side B (tests/nmos_dnssd_peer.py of the node library): what it has seen of
// the node's service.
class ZeroconfPeer
{
public:
    explicit ZeroconfPeer(const NetnsPair& pair)
    {
        m_Started = m_Process.Start(
            pair.InB({"/usr/bin/python3", QVL_NMOS_DNSSD_PEER, "--address", NetnsPair::kAddressB}));
        m_Started = m_Started && m_Process.WaitForStdout("\"browsing\"");
    }
    ~ZeroconfPeer() { static_cast<void>(m_Process.Stop(SIGTERM)); }

    bool Started() const { return m_Started; }
    std::string Output() const { return m_Process.Stdout() + m_Process.Stderr(); }
    std::vector<nlohmann::json> Events() const
    {
        std::vector<nlohmann::json> events;
        std::istringstream lines(m_Process.Stdout());
        for (std::string line; std::getline(lines, line);)
        {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") != "browsing")
            {
                events.push_back(event);
            }
        }
        return events;
    }
    size_t Count(const std::string& kind) const
    {
        size_t count = 0;
        for (const auto& event : Events())
        {
            count += event.value("event", "") == kind ? 1 : 0;
        }
        return count;
    }

private:
    ChildProcess m_Process;
    bool m_Started = false;
};

// A registry stand-in in side B.
NmosRegistryStandin::Options_t StandinInB(const NetnsPair& pair, uint16_t port,
                                          std::vector<std::string> extra = {})
{
    NmosRegistryStandin::Options_t options;
    options.address = NetnsPair::kAddressB;
    options.port = port;
    options.prefix = pair.InB({});
    options.extra = std::move(extra);
    return options;
}

TEST_F(NmosProcessTest, RegistersWithAManualRegistryBeatsRegistersAgainAndWithdrawsAtSigterm)
{
    LinkB(true);
    NmosRegistryStandin standin(StandinInB(*m_Pair, 8235));
    ASSERT_NE(standin.Port(), 0) << standin.Stderr();
    ZeroconfPeer peer(*m_Pair);
    ASSERT_TRUE(peer.Started()) << peer.Output();
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_Daemon->Set(
        {"nmosRegistrationMode.0=2", "nmosManualAddress.0=10.231.0.2", "nmosManualPort.0=8235"}));
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();

    // Everything the node has, before its first heartbeat; the unit's status settling at start
    // may update some of it (a real registry answers 200), never register anything twice.
    const auto indexes = [](const std::vector<nlohmann::json>& log, size_t from, int status)
    {
        std::vector<size_t> at;
        for (size_t index = from; index < log.size(); ++index)
        {
            if (log[index]["type"] == "health" && (status == 0 || log[index]["status"] == status))
            {
                at.push_back(index);
            }
        }
        return at;
    };
    ASSERT_TRUE(Eventually([&] { return indexes(standin.Requests(), 0, 0).size() >= 2; },
                           std::chrono::seconds(40), std::chrono::milliseconds(100)))
        << m_Daemon->Log() << standin.Stderr();
    auto requests = standin.Requests();
    const std::vector<size_t> beats = indexes(requests, 0, 0);
    const std::vector<std::string> ids = NmosRegistryStandin::ExpectRegistered(requests, 0, beats[0]);
    const size_t total = ids.size();
    ASSERT_GE(total, 2u) << "the node and its device at least";
    for (size_t index = beats[0] + 1; index < beats[1]; ++index)
    {
        EXPECT_EQ(requests[index]["status"], 200) << "only updates between heartbeats: " << requests[index];
        EXPECT_NE(std::find(ids.begin(), ids.end(), requests[index].value("id", "")), ids.end())
            << requests[index];
    }
    EXPECT_EQ(requests[beats[0]]["status"], 200);
    const double period = requests[beats[1]]["t"].get<double>() - requests[beats[0]]["t"].get<double>();
    // Measured where the registry handles them: a beat the load delayed shortens the next.
    EXPECT_GT(period, 3.5);
    EXPECT_LT(period, 7.5);

    // The registry forgets the node: at the next heartbeat (404) everything again, as new.
    standin.SetMode("expire");
    size_t expired = 0;
    const auto reRegistered = [&]
    {
        requests = standin.Requests();
        const std::vector<size_t> lost = indexes(requests, beats[1], 404);
        if (lost.empty())
        {
            return false;
        }
        expired = lost[0];
        return static_cast<size_t>(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(expired),
                                                 requests.end(), [](const nlohmann::json& request)
                                                 { return request["status"] == 201; })) >= total;
    };
    ASSERT_TRUE(Eventually(reRegistered, std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << m_Daemon->Log();
    const std::vector<size_t> after = indexes(requests, expired + 1, 0);
    std::vector<std::string> again =
        NmosRegistryStandin::ExpectRegistered(requests, expired + 1, after.empty() ? requests.size() : after[0]);
    std::vector<std::string> before = ids;
    std::sort(again.begin(), again.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(again, before) << "every resource registered again, nothing else";
    // Registered: the TXT has no peer-to-peer counters, and the re-registration after the 404
    // never put them back.
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            return !peer.Events().empty() &&
                   !peer.Events().back().value("txt", nlohmann::json()).contains("ver_slf");
        }))
        << peer.Output();
    bool registered = false;
    for (const auto& event : peer.Events())
    {
        if (event.contains("txt"))  // not a goodbye
        {
            const bool counters = event["txt"].contains("ver_slf");
            EXPECT_FALSE(registered && counters) << "peer-to-peer again while registered: " << peer.Output();
            registered = registered || !counters;
        }
    }

    // SIGTERM: the node is withdrawn, children first, before the daemon goes, and the service
    // says goodbye.
    const size_t removes = peer.Count("remove");
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    EXPECT_TRUE(EventuallyFromProcess([&] { return peer.Count("remove") > removes; })) << peer.Output();
    requests = standin.Requests();
    size_t deletes = 0;
    int previous = Nmos::NmosNodeApi::RESOURCE_COUNT;
    for (const auto& request : requests)
    {
        if (request["method"] == "DELETE")
        {
            ++deletes;
            EXPECT_EQ(request["status"], 204) << request;
            const int kind = Nmos::NmosNodeApi::KindOf(request["type"]);
            EXPECT_LE(kind, previous) << request;
            previous = kind;
        }
    }
    EXPECT_EQ(deletes, total) << "every resource withdrawn once";
    EXPECT_EQ(previous, Nmos::NmosNodeApi::RESOURCE_NODE) << "the node goes last";
}

// dnsmasq in side B answering unicast DNS-SD for studio.test: one registry, reg-y, at
// registry-y.studio.test (side B's address) and `port`.
class UnicastDnsSd
{
public:
    UnicastDnsSd(const NetnsPair& pair, uint16_t port)
    {
        const std::string instance = "reg-y._nmos-register._tcp.studio.test";
        m_Started = m_Process.Start(
            pair.InB({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", std::string("--listen-address=") + NetnsPair::kAddressB,
                      "--port=53", "--user=root", "--pid-file=", "--log-queries",
                      "--ptr-record=_nmos-register._tcp.studio.test," + instance,
                      "--srv-host=" + instance + ",registry-y.studio.test," + std::to_string(port) + ",0,0",
                      "--txt-record=" + instance + ",api_proto=http,api_ver=v1.3,api_auth=false,pri=20",
                      std::string("--host-record=registry-y.studio.test,") + NetnsPair::kAddressB}));
        m_Started = m_Started && m_Process.WaitForStderr("started");
    }
    ~UnicastDnsSd() { static_cast<void>(m_Process.Stop(SIGTERM)); }
    bool Started() const { return m_Started; }
    std::string Output() const { return m_Process.Stderr(); }

private:
    ChildProcess m_Process;
    bool m_Started = false;
};

// How often a stand-in was sent the node.
size_t NodePosts(const NmosRegistryStandin& standin)
{
    size_t count = 0;
    for (const auto& request : standin.Requests())
    {
        count += request["method"] == "POST" && request["type"] == "node" ? 1 : 0;
    }
    return count;
}

TEST_F(NmosProcessTest, AdvertisesTheNodeAndFindsRegistriesByUnicastAndMulticastDns)
{
    LinkB(true);
    ZeroconfPeer peer(*m_Pair);
    ASSERT_TRUE(peer.Started()) << peer.Output();
    // Registries the node cannot use, advertised throughout: v1.2 only, and one that wants
    // authorisation. They never get a request.
    NmosRegistryStandin oldVersion(StandinInB(
        *m_Pair, 8238,
        {"--advertise", "reg-v12", "--txt", "api_proto=http", "api_ver=v1.2", "api_auth=false", "pri=0"}));
    NmosRegistryStandin authorised(StandinInB(
        *m_Pair, 8239,
        {"--advertise", "reg-auth", "--txt", "api_proto=http", "api_ver=v1.3", "api_auth=true", "pri=0"}));
    ASSERT_NE(oldVersion.Port(), 0) << oldVersion.Stderr();
    ASSERT_NE(authorised.Port(), 0) << authorised.Stderr();
    StartDaemon("nameserver 10.231.0.2\nsearch studio.test\n");
    ASSERT_FALSE(HasFatalFailure());

    // Published with no usable registry anywhere: the api keys and the peer-to-peer counters.
    ASSERT_TRUE(EventuallyFromProcess([&] { return peer.Count("add") >= 1; }))
        << peer.Output() << m_Daemon->Log();
    const nlohmann::json added = peer.Events().front();
    EXPECT_EQ(added["port"], 8181) << added;
    EXPECT_EQ(added["addresses"], nlohmann::json::array({NetnsPair::kAddressA})) << added;
    const nlohmann::json txt = added["txt"];
    EXPECT_EQ(txt.value("api_proto", ""), "http");
    EXPECT_EQ(txt.value("api_ver", ""), "v1.3");
    EXPECT_EQ(txt.value("api_auth", ""), "false");
    for (const char* key : {"ver_slf", "ver_src", "ver_flw", "ver_dvc", "ver_snd", "ver_rcv"})
    {
        EXPECT_TRUE(txt.contains(key)) << key << " in " << txt;
    }

    // A new name is a new version of the node: ver_slf moves on.
    ASSERT_TRUE(m_Daemon->Set({"nmosName.0=studio-renamed"}));
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            const nlohmann::json last = peer.Events().back();
            return last.contains("txt") && last["txt"].value("ver_slf", "") != txt.value("ver_slf", "");
        }))
        << peer.Output() << m_Daemon->Log();

    // The unusable registries were found (the stack resolved them) and left alone.
    ASSERT_TRUE(
        EventuallyFromProcess([&] { return m_Daemon->BoardLogCount("OnResolve(): registry reg-") >= 2; }))
        << m_Daemon->Log();
    EXPECT_TRUE(peer.Events().back().value("txt", nlohmann::json()).contains("ver_slf"))
        << "still peer-to-peer: " << peer.Output();

    // A registry by unicast DNS-SD (pri 20): taken at the next start. Then one by mDNS (pri 10);
    // the unicast one stays first, and when it answers 500 the node fails over. The daemon is
    // stopped while the registry comes up: a running node's browse finds it too, and its POST
    // would pass for the new daemon's, which may still find the mDNS registry first.
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    NmosRegistryStandin unicast(StandinInB(*m_Pair, 8237));
    ASSERT_NE(unicast.Port(), 0) << unicast.Stderr();
    UnicastDnsSd dnsmasq(*m_Pair, 8237);
    ASSERT_TRUE(dnsmasq.Started()) << dnsmasq.Output();
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return NodePosts(unicast) >= 1; }))
        << m_Daemon->Log() << dnsmasq.Output();
    NmosRegistryStandin multicast(StandinInB(*m_Pair, 8236,
                                             {"--advertise", "reg-x", "--txt", "api_proto=http",
                                              "api_ver=v1.2,v1.3", "api_auth=false", "pri=10"}));
    ASSERT_NE(multicast.Port(), 0) << multicast.Stderr();
    // With a registry in use the TXT drops the peer-to-peer counters.
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            return !peer.Events().empty() &&
                   !peer.Events().back().value("txt", nlohmann::json()).contains("ver_slf");
        }))
        << peer.Output();
    EXPECT_EQ(NodePosts(multicast), 0u);
    unicast.SetMode("500");
    ASSERT_TRUE(EventuallyFromProcess([&] { return NodePosts(multicast) >= 1; })) << m_Daemon->Log();
    for (const auto& request : multicast.Requests())
    {
        EXPECT_TRUE(request["valid"].get<bool>()) << request;
    }

    // mDNS off, then a re-registration (a restart): the service is withdrawn (goodbye) and not
    // published again; the unicast registry is still found.
    unicast.SetMode("");
    const size_t unicastPosts = NodePosts(unicast);
    ASSERT_TRUE(m_Daemon->Set({"nmosMulticastDns.0=2"}));
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return NodePosts(unicast) > unicastPosts; })) << m_Daemon->Log();
    EXPECT_GE(peer.Count("remove"), 1u) << peer.Output();

    // A registry set by hand by its host name: the stack looks the name up by unicast DNS
    // (dnsmasq's record for registry-y.studio.test) and the node registers at that host and the
    // port given, never with the registry DNS-SD lists.
    const size_t multicastPosts = NodePosts(multicast);
    ASSERT_TRUE(m_Daemon->Set({"nmosRegistrationMode.0=2", "nmosManualAddress.0=registry-y.studio.test",
                               "nmosManualPort.0=8236"}));
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    const size_t listedPosts = NodePosts(unicast);
    ASSERT_TRUE(EventuallyFromProcess([&] { return NodePosts(multicast) > multicastPosts; }))
        << m_Daemon->Log() << dnsmasq.Output();
    EXPECT_GE(m_Daemon->BoardLogCount("OnHost(): the registry host registry-y.studio.test is at 10.231.0.2"), 1u)
        << m_Daemon->Log();
    EXPECT_EQ(NodePosts(unicast), listedPosts);
    const size_t adds = peer.Count("add");
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
    EXPECT_EQ(peer.Count("add"), adds) << "published again without mDNS: " << peer.Output();
    EXPECT_TRUE(oldVersion.Requests().empty());
    EXPECT_TRUE(authorised.Requests().empty());
}

// Two units peer to peer over the link, no registry: the fixture's daemon is a receiver in side
// A, a transmitter (testing/system/PeerTransmitter.h) runs in side B. One test for both units'
// start-up cost, its steps in order.
class NmosPeerProcessTest : public NmosProcessTest
{
protected:
    // One variable of every row of a list table ("nmosdeviceIp"), by row instance; read by a
    // qvlctl of its own, so that an answer a loaded daemon gave late on one read leaves the
    // next read alone.
    static std::map<std::string, std::string> Column(CDaemonHarness& daemon, const std::string& name)
    {
        std::map<std::string, std::string> rows;
        std::string out;
        std::string err;
        if (daemon.Qvlctl({"--json", "get", name + ".%"}, out, err) != 0)
        {
            return rows;
        }
        const nlohmann::json vars = nlohmann::json::parse(out, nullptr, false);
        for (const nlohmann::json& var : vars.is_array() ? vars : nlohmann::json::array())
        {
            rows[var.value("instance", "")] = var.value("value", "");
        }
        return rows;
    }

    // The IS-05 active of the receiver's own receiver with that label, fetched in side B; null
    // while there is none.
    nlohmann::json ReceiverActive(const std::string& label)
    {
        const nlohmann::json receivers = GetFromB(*m_Pair, "receivers/");
        for (const nlohmann::json& receiver : receivers.is_array() ? receivers : nlohmann::json::array())
        {
            if (receiver.value("label", "") == label)
            {
                const std::optional<std::string> active =
                    FetchFromB(*m_Pair, std::string("http://") + NetnsPair::kAddressA +
                                            ":8181/x-nmos/connection/v1.1/single/receivers/" +
                                            receiver.at("id").get<std::string>() + "/active");
                return nlohmann::json::parse(active.value_or(""), nullptr, false);
            }
        }
        return nlohmann::json();
    }

    // Whether the receiver's receiver of that label is active with the sender and an SDP of the
    // media that sender sends (video or audio).
    bool ActiveWith(const std::string& label, const std::string& senderId, bool video)
    {
        m_LastActive = ReceiverActive(label);
        if (!m_LastActive.is_object() || m_LastActive.value("sender_id", nlohmann::json()) != senderId ||
            m_LastActive.value("master_enable", false) != true)
        {
            return false;
        }
        const nlohmann::json file = m_LastActive.value("transport_file", nlohmann::json());
        Cmf::Sdp sdp;
        return file.is_object() && file.value("data", nlohmann::json()).is_string() &&
               sdp.SetMessage(file["data"].get<std::string>()) &&
               !(video ? sdp.GetVideoInfo().empty() : sdp.GetAudioInfo().empty());
    }

    // The transmitter's sender ids (from side A) by their stream row tag (".1.1.1.1").
    std::map<std::string, std::string> TransmitterSenders()
    {
        std::map<std::string, std::string> ids;
        const nlohmann::json senders = nlohmann::json::parse(
            FetchIn(*m_Pair, true,
                    std::string("http://") + NetnsPair::kAddressB + ":8181/x-nmos/node/v1.3/senders/")
                .value_or(""),
            nullptr, false);
        for (const nlohmann::json& sender : senders.is_array() ? senders : nlohmann::json::array())
        {
            ids[FirstTag(sender, "streamInst")] = sender.value("id", "");
        }
        return ids;
    }

    nlohmann::json m_LastActive;
};

// The POST of a private-control message to the transmitter in side B, made in side A: the HTTP
// status, 0 when none came.
int PostPrivateCtlFromA(const NetnsPair& pair, const std::string& body)
{
    ChildProcess post;
    const int exit = post.Run(
        pair.InA({"/usr/bin/python3", "-c",
                  "import sys, urllib.error, urllib.request\n"
                  "request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method='POST')\n"
                  "try:\n"
                  "    print(urllib.request.urlopen(request, timeout=5).status)\n"
                  "except urllib.error.HTTPError as error:\n"
                  "    print(error.code)\n",
                  std::string("http://") + NetnsPair::kAddressB + ":8181/x-nmos-ext/privateCtl", body}),
        std::chrono::milliseconds(20000));
    int status = 0;
    std::istringstream(post.Stdout()) >> status;
    return exit == 0 ? status : 0;
}

// Each unit lists the other; the receiver lists the transmitter's two video streams and, asked
// through a row's connect, takes that channel's video and audio from it, again after its own
// restart. Its H.264 decoder, started on the transmitter's "-H.26x" stream, has the
// transmitter restart its GOP, as a direct request from side A does. The receiver reports the
// peers only when their set changed, and the transmitter's rows go when it stops.
TEST_F(NmosPeerProcessTest, TwoUnitsFindConnectReconnectAndRestartTheGop)
{
    LinkB(true);
    PeerTransmitter transmitter;
    ASSERT_TRUE(
        transmitter.Start(*m_Pair, m_Folder.Path() + "/transmitter", QVL_DAEMON_PATH, QVL_QVLCTL_PATH));
    CDaemonHarness& tx = transmitter.Daemon();
    // The H.264 encoder too, on the HDMI source the JPEG XS core already encodes.
    ASSERT_TRUE(tx.Set(
        {"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1", "videoencodeManualFrameRate.2=8"}));
    StartDaemon();
    ASSERT_FALSE(HasFatalFailure());

    // 1. Each unit's NmosDevice lists itself at ".0" and the other, in the other's mode, by its
    // address.
    const auto listsPeer = [](CDaemonHarness& daemon, const std::string& own, const std::string& peer,
                              const std::string& peerMode)
    {
        std::map<std::string, std::string> ips = Column(daemon, "nmosdeviceIp");
        if (ips.size() != 2 || ips[".0"] != own)
        {
            return false;
        }
        ips.erase(".0");
        return ips.begin()->second == peer &&
               Column(daemon, "nmosdeviceMode")[ips.begin()->first] == peerMode;
    };
    const auto dump = [](CDaemonHarness& daemon, const std::string& table)
    {
        std::string out;
        std::string err;
        static_cast<void>(daemon.Qvlctl({"dump", table}, out, err));
        return out + err;
    };
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return listsPeer(*m_Daemon, NetnsPair::kAddressA, NetnsPair::kAddressB, "2"); }))
        << dump(*m_Daemon, "NmosDevice") << m_Daemon->Log();
    ASSERT_TRUE(
        EventuallyFromProcess([&] { return listsPeer(tx, NetnsPair::kAddressB, NetnsPair::kAddressA, "1"); }))
        << dump(tx, "NmosDevice") << tx.Log();

    // 2. The transmitter's two video streams.
    const std::string name = tx.Get("nmosName.0");
    std::map<std::string, std::string> streams;
    std::string jxsRow;
    std::string h26xRow;
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            streams = Column(*m_Daemon, "nmosdevicestreamName");
            for (const auto& [row, streamName] : streams)
            {
                jxsRow = streamName == name + "-JXS" ? row : jxsRow;
                h26xRow = streamName == name + "-H.26x" ? row : h26xRow;
            }
            return !jxsRow.empty() && !h26xRow.empty();
        }))
        << name << ": " << dump(*m_Daemon, "NmosDeviceStream") << m_Daemon->Log();
    EXPECT_EQ(streams.size(), 2u) << nlohmann::json(streams).dump();

    // 3. Connect: the channel's video and audio receivers take the transmitter's senders.
    const std::map<std::string, std::string> senders = TransmitterSenders();
    ASSERT_EQ(senders.count(".1.1.1.1"), 1u) << nlohmann::json(senders).dump();
    ASSERT_EQ(senders.count(".1.1.2.1"), 1u) << nlohmann::json(senders).dump();
    const std::string videoSender = Nmos::NmosPeers::UuidOfDotted(jxsRow.substr(1));
    EXPECT_EQ(videoSender, senders.at(".1.1.1.1"));
    ASSERT_TRUE(m_Daemon->Set({"nmosdevicestreamConnect" + jxsRow + "=1"}));
    const auto connected = [&]
    {
        return EventuallyFromProcess([&] { return ActiveWith("Video_receiver.1", videoSender, true); }) &&
               EventuallyFromProcess(
                   [&] { return ActiveWith("Audio_receiver.1", senders.at(".1.1.2.1"), false); });
    };
    ASSERT_TRUE(connected()) << m_LastActive.dump() << m_Daemon->Log();
    EXPECT_TRUE(m_Daemon->Reaches("nmosLastConnectId.0", jxsRow));
    EXPECT_TRUE(m_Daemon->Reaches("nmosdevicestreamStatus" + jxsRow, "1"));

    // 4. After its restart the receiver connects to that stream again. From here to the
    // transmitter's stop the receiver's event thread writes one
    // "ReceiveP2pInfo" line per report its peer discovery passed on ("N peer(s) now"), and a
    // poll that finds the set unchanged reports nothing: the first poll after the restart, which
    // finds no peer yet, and those the transmitter's TXT records bring.
    const auto polls = [&] { return m_Daemon->BoardLogCount(" DNS-SD peer(s), registry "); };
    const auto reports = [&] { return m_Daemon->BoardLogCount(" peer(s) now"); };
    const auto handled = [&] { return m_Daemon->BoardLogCount("ReceiveP2pInfo"); };
    const size_t polled = polls();
    const size_t reported = reports();
    const size_t lines = handled();
    const size_t reconnections = m_Daemon->BoardLogCount("(reconnection)");
    ASSERT_TRUE(m_Daemon->Restart()) << m_Daemon->Log();
    ASSERT_TRUE(
        EventuallyFromProcess([&] { return m_Daemon->BoardLogCount("(reconnection)") >= reconnections + 2; }))
        << m_Daemon->Log();
    ASSERT_TRUE(connected()) << m_LastActive.dump() << m_Daemon->Log();
    EXPECT_TRUE(m_Daemon->Reaches("nmosLastConnectId.0", jxsRow));
    EXPECT_TRUE(m_Daemon->Reaches("nmosdevicestreamStatus" + jxsRow, "1"));
    EXPECT_TRUE(m_Daemon->Reaches("nmosdevicestreamConnect" + jxsRow, "1"));

    // 5. The H.26x stream: the receiver's decoder, once started, asks the transmitter for a new
    // GOP. A request from side A itself is taken too. The transmitter takes such a request only
    // from a peer unit it knows: after the receiver's restart, once it has found it again.
    ASSERT_TRUE(
        EventuallyFromProcess([&] { return listsPeer(tx, NetnsPair::kAddressB, NetnsPair::kAddressA, "1"); }))
        << dump(tx, "NmosDevice") << tx.Log();
    const std::string GOP_LINE = "RestartVcuStreamGop()";
    const size_t gopRestarts = tx.BoardLogCount(GOP_LINE);
    ASSERT_TRUE(m_Daemon->Set({"nmosdevicestreamConnect" + h26xRow + "=1"}));
    EXPECT_TRUE(m_Daemon->Reaches("nmosLastConnectId.0", h26xRow));
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        { return ActiveWith("Video_receiver.2", Nmos::NmosPeers::UuidOfDotted(h26xRow.substr(1)), true); }))
        << m_LastActive.dump() << m_Daemon->Log();
    ASSERT_TRUE(EventuallyFromProcess([&] { return tx.BoardLogCount(GOP_LINE) > gopRestarts; }))
        << m_Daemon->Log() << tx.Log();
    const size_t restarts = tx.BoardLogCount(GOP_LINE);
    EXPECT_EQ(PostPrivateCtlFromA(*m_Pair, "ReStartVcuGop"), 200);
    EXPECT_TRUE(EventuallyFromProcess([&] { return tx.BoardLogCount(GOP_LINE) > restarts; })) << tx.Log();

    // 6. The transmitter stops: its rows go.
    EXPECT_EQ(transmitter.Stop(), 0);
    EXPECT_TRUE(EventuallyFromProcess(
        [&]
        {
            return Column(*m_Daemon, "nmosdeviceIp").size() == 1 &&
                   Column(*m_Daemon, "nmosdevicestreamName").empty();
        }))
        << dump(*m_Daemon, "NmosDevice") << dump(*m_Daemon, "NmosDeviceStream") << m_Daemon->Log();
    // The restart and the stop changed the set; the polls that found it unchanged left no line.
    EXPECT_GE(reports() - reported, 2u);
    EXPECT_GT(polls() - polled, reports() - reported) << m_Daemon->Log();
    EXPECT_TRUE(EventuallyFromProcess([&] { return handled() - lines == reports() - reported; }))
        << m_Daemon->Log();
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

// One IS-11 request from side B with curl: the status (0 when no answer came), and the body
// written to `out` ("" for none kept). `body`, when given, is the file PUT as
// application/octet-stream.
int CurlFromB(const NetnsPair& pair, const std::string& method, const std::string& path, const std::string& body,
              const std::string& out)
{
    std::vector<std::string> command = {"curl", "-s", "-X", method, "-o", out.empty() ? "/dev/null" : out,
                                        "-w", "%{http_code}", "--max-time", "10"};
    if (!body.empty())
    {
        command.insert(command.end(),
                       {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + body});
    }
    command.push_back(std::string("http://") + NetnsPair::kAddressA + ":8181/x-nmos/streamcompatibility/v1.0/" +
                      path);
    ChildProcess curl;
    return curl.Run(pair.InB(command), std::chrono::milliseconds(20000)) == 0 ? std::atoi(curl.Stdout().c_str())
                                                                             : 0;
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// edid-decode --check on a file: its verdict, with its report when it refuses.
::testing::AssertionResult EdidDecodeAccepts(const std::string& path)
{
    ChildProcess check;
    const int status = check.Run({"edid-decode", "--check", path}, std::chrono::milliseconds(20000));
    if (status == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "edid-decode --check exited with " << status << ":\n"
                                         << check.Stdout() << check.Stderr();
}

// The builder's monitor with its first detailed timing's image size set to the display's
// 600 x 340 mm, which edid-decode's conformity check asks for.
std::vector<uint8_t> ConformingEdid(uint16_t productCode)
{
    std::vector<uint8_t> bytes = EdidBuilder().ProductCode(productCode).Bytes();
    const size_t timing = EdidBuilder::DESCRIPTOR_AT[0];
    bytes[timing + 12] = 600 & 0xFF;
    bytes[timing + 13] = 340 & 0xFF;
    bytes[timing + 14] = ((600 >> 8) << 4) | (340 >> 8);
    return EdidBuilder::Seal(bytes);
}

// A base EDID PUT over IS-11 from side B reaches a transmitter's EDID library: stored in the
// upload folder under the node's own name, applied (edidLastAppliedEdid moves on), and served
// back as the input's effective EDID, byte for byte, which edid-decode accepts. A base EDID with
// a bad checksum is refused with 400 and changes nothing.
TEST_F(NmosProcessTest, ABaseEdidFromSideBIsAppliedAndServedAsTheEffectiveEdid)
{
    StartTransmitter();
    ASSERT_FALSE(HasFatalFailure());
    // The library applies the default at start; the input is published once the node runs.
    ASSERT_TRUE(EventuallyFromProcess([&] { return !m_Daemon->Get("edidLastAppliedEdid.1").empty(); }))
        << m_Daemon->Log();
    const std::string before = m_Daemon->Get("edidLastAppliedEdid.1");
    const std::string listing = m_Folder.Path() + "/inputs.json";
    ASSERT_TRUE(EventuallyFromProcess(
        [&]
        {
            return CurlFromB(*m_Pair, "GET", "inputs/", "", listing) == 200 &&
                   nlohmann::json::parse(ReadBytes(listing), nullptr, false).size() == 1;
        }))
        << ReadBytes(listing);
    std::string input = nlohmann::json::parse(ReadBytes(listing)).at(0);
    input.pop_back();  // the listing's trailing slash

    const std::vector<uint8_t> edid = ConformingEdid(0x5A17);
    const std::string good = m_Folder.Path() + "/good.bin";
    WriteBytes(good, edid);
    ASSERT_TRUE(EdidDecodeAccepts(good));
    const std::string sent(edid.begin(), edid.end());
    ASSERT_EQ(CurlFromB(*m_Pair, "PUT", "inputs/" + input + "/edid/base", good, ""), 204);
    const std::string stored = m_Daemon->Root() + "/srv/edid/upload/nmos_base_" + input + ".bin";
    EXPECT_EQ(ReadBytes(stored), sent);
    ASSERT_TRUE(EventuallyFromProcess([&] { return m_Daemon->Get("edidLastAppliedEdid.1") != before; }))
        << m_Daemon->Log();
    const std::string applied = m_Daemon->Get("edidLastAppliedEdid.1");
    const std::string effective = m_Folder.Path() + "/effective.bin";
    ASSERT_TRUE(EventuallyFromProcess(
        [&] { return CurlFromB(*m_Pair, "GET", "inputs/" + input + "/edid/effective", "", effective) == 200 &&
                     ReadBytes(effective) == sent; }))
        << ReadBytes(effective).size() << " bytes\n" << m_Daemon->Log();
    EXPECT_TRUE(EdidDecodeAccepts(effective));

    std::vector<uint8_t> broken = ConformingEdid(0x0BAD);
    ++broken[127];
    const std::string bad = m_Folder.Path() + "/bad.bin";
    WriteBytes(bad, broken);
    EXPECT_EQ(CurlFromB(*m_Pair, "PUT", "inputs/" + input + "/edid/base", bad, ""), 400);
    EXPECT_EQ(ReadBytes(stored), sent);
    EXPECT_EQ(m_Daemon->Get("edidLastAppliedEdid.1"), applied);
    EXPECT_EQ(CurlFromB(*m_Pair, "GET", "inputs/" + input + "/edid/effective", "", effective), 200);
    EXPECT_EQ(ReadBytes(effective), sent);
    EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Log();
}

}  // namespace
