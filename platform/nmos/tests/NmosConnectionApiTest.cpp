// The Connection API over the sample records, through the node as its server calls it: PATCHes
// and their activations, immediate and scheduled under the manual clock, the refusals, the
// resource-status reports and the IS-04 subscription they leave.
#include "nmos/NmosConnectionApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmf/Sdp.h"
#include "cmf/tests/SdpTransform.h"
#include "nmos/NmosHttpServer.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CIpAddress.h"
#include "xp/CTaiClock.h"

namespace
{

using Cmf::Test::SdpTransform;
using nlohmann::json;
using Nmos::NmosBroadcaster;
using Nmos::NmosConnectionApi;
using Nmos::NmosNodeApi;
using Nmos::NmosSampleRecords;

constexpr uint16_t CONNECTION_API_PORT = 8181;
const std::string CONNECTION_BASE = "/x-nmos/connection/v1.1/";
const std::string VIDEO_RECEIVER = "Video_receiver.1";
const std::string AUDIO_RECEIVER = "Audio_receiver.1";
const std::string VIDEO_SENDER = "Video_sender.1";
const std::string AUDIO_SENDER = "Audio_sender.1";
const std::string ANC_SENDER = "Anc_sender.1";

// The node with the sample records, the unit's rule for sender destinations, and every
// resource-status report it makes.
class ConnectionBench
{
public:
    ConnectionBench()
    {
        NmosSampleRecords::Load(m_Node, CONNECTION_API_PORT);
        // A rule as the unit's node hands over: 224.0.0.0 - 224.0.1.255 refused.
        m_Node.SetSenderDestinationCheck(
            [](const std::string& address)
            {
                const uint32_t ip = XP::CIpAddress(address).GetIpInt();
                return ip < 0xE0000000u || ip > 0xE00001FFu;
            });
        static_cast<void>(m_Node.SubscribeInfo(XP::MakeFunctor(&ConnectionBench::OnStatus, this)));
    }

    ~ConnectionBench() { static_cast<void>(m_Node.UnsubscribeInfo(XP::MakeFunctor(&ConnectionBench::OnStatus, this))); }

    std::string Id(bool sender, const std::string& name) const
    {
        return NmosNodeApi::ResourceId(NmosNodeApi::NodeId(m_Node.GetSnapshot().generalConfig),
                                       sender ? NmosNodeApi::RESOURCE_SENDER : NmosNodeApi::RESOURCE_RECEIVER, name);
    }

    std::string Path(bool sender, const std::string& name, const std::string& leaf) const
    {
        return CONNECTION_BASE + (sender ? "single/senders/" : "single/receivers/") + Id(sender, name) + "/" + leaf;
    }

    Nmos::HttpResponse_t Request(const std::string& method, const std::string& target, const std::string& body = "")
    {
        return m_Node.HandleHttp({method, target, {{"Content-Type", "application/json"}}, body});
    }

    Nmos::HttpResponse_t Patch(bool sender, const std::string& name, const std::string& body)
    {
        return Request("PATCH", Path(sender, name, "staged"), body);
    }

    json Get(bool sender, const std::string& name, const std::string& leaf)
    {
        const auto response = Request("GET", Path(sender, name, leaf));
        EXPECT_EQ(response.status, 200u) << leaf;
        return json::parse(response.body, nullptr, false);
    }

    json Is04Receiver(const std::string& name)
    {
        const auto response = Request("GET", "/x-nmos/node/v1.3/receivers/" + Id(false, name));
        return json::parse(response.body, nullptr, false);
    }

    // A sender's transport file: the text of a 200 with Content-Type application/sdp; "" else.
    std::string TransportFile(const std::string& name)
    {
        const auto response = Request("GET", Path(true, name, "transportfile"));
        const bool sdp =
            std::any_of(response.headers.begin(), response.headers.end(),
                        [](const auto& header)
                        { return header.first == "Content-Type" && header.second == "application/sdp"; });
        EXPECT_TRUE(response.status == 200 && sdp) << name << ": " << response.status << " " << response.body;
        return response.status == 200 && sdp ? response.body : "";
    }

    std::vector<NmosBroadcaster::ResourceStatus_t> Statuses()
    {
        EXPECT_TRUE(m_Node.WaitDelivered(std::chrono::seconds(10)));
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Statuses;
    }

    size_t StatusCount()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Statuses.size();
    }

    void OnStatus(const NmosBroadcaster::ResourceStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Statuses.push_back(status);
    }

    Nmos::NmosConfigurator m_Node;
    std::mutex m_Mutex;  // guards m_Statuses
    std::vector<NmosBroadcaster::ResourceStatus_t> m_Statuses;
};

TEST(NmosConnectionApiTest, ImmediateReceiverActivationReportsOnceAndSubscribes)
{
    ConnectionBench bench;
    const std::string senderId = bench.Id(true, VIDEO_SENDER);
    const auto response = bench.Patch(false, VIDEO_RECEIVER,
                                      json{{"sender_id", senderId},
                                           {"master_enable", true},
                                           {"transport_params", {{{"multicast_ip", "239.1.2.3"}, {"destination_port", 5004}}}},
                                           {"activation", {{"mode", "activate_immediate"}}}}
                                          .dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    const json answer = json::parse(response.body);
    EXPECT_EQ(answer["activation"]["mode"], "activate_immediate");
    EXPECT_TRUE(answer["activation"]["activation_time"].is_string());

    const json active = bench.Get(false, VIDEO_RECEIVER, "active");
    EXPECT_EQ(active["sender_id"], senderId);
    EXPECT_EQ(active["master_enable"], true);
    EXPECT_EQ(active["transport_params"][0]["multicast_ip"], "239.1.2.3");
    EXPECT_EQ(active["transport_params"][0]["interface_ip"], "127.0.0.1");
    EXPECT_TRUE(bench.Get(false, VIDEO_RECEIVER, "staged")["activation"]["mode"].is_null());

    const json is04 = bench.Is04Receiver(VIDEO_RECEIVER);
    EXPECT_EQ(is04["subscription"]["sender_id"], senderId);
    EXPECT_EQ(is04["subscription"]["active"], true);

    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].name, VIDEO_RECEIVER);
    EXPECT_EQ(statuses[0].masterEnable, 1);
    EXPECT_EQ(statuses[0].connectedId, NmosConnectionApi::DottedId(senderId));
    ASSERT_EQ(statuses[0].receiverLegs.size(), 1u);
    EXPECT_EQ(statuses[0].receiverLegs[0].destinationIp, "239.1.2.3");
    EXPECT_EQ(statuses[0].receiverLegs[0].destinationPort, 5004);
    EXPECT_EQ(statuses[0].receiverLegs[0].sourceIp, "");
    EXPECT_EQ(statuses[0].sdp, "");
}

TEST(NmosConnectionApiTest, ReceiverTransportFileReachesTheStatusByteForByte)
{
    ConnectionBench bench;
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Video\r\nt=0 0\r\nm=video 5004 RTP/AVP 112\r\n"
        "c=IN IP4 239.1.2.3/64\r\na=source-filter: incl IN IP4 239.1.2.3 10.0.0.1\r\na=rtpmap:112 jxsv/90000\r\n";
    const auto response =
        bench.Patch(false, VIDEO_RECEIVER,
                    json{{"master_enable", true},
                         {"transport_file", {{"data", sdp}, {"type", "application/sdp"}}},
                         {"transport_params", {{{"multicast_ip", "239.1.2.3"}, {"source_ip", "10.0.0.1"}}}},
                         {"activation", {{"mode", "activate_immediate"}}}}
                        .dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].sdp, sdp);
    EXPECT_EQ(statuses[0].receiverLegs.at(0).sourceIp, "10.0.0.1");
    EXPECT_EQ(statuses[0].connectedId, "");
    EXPECT_EQ(bench.Get(false, VIDEO_RECEIVER, "active")["transport_file"]["data"], sdp);
}

// A video description on path 0, and with dup one on path 1 too, grouped.
std::string VideoSdp(bool dup, const std::string& address = "239.1.2.3", const std::string& port = "5010")
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Video\r\nt=0 0\r\n";
    if (dup)
    {
        text += "a=group:DUP primary secondary\r\n";
    }
    text += "m=video " + port + " RTP/AVP 112\r\nc=IN IP4 " + address +
            "/64\r\na=source-filter: incl IN IP4 " + address + " 10.0.0.1\r\na=rtpmap:112 jxsv/90000\r\n"
            "a=mid:primary\r\n";
    if (dup)
    {
        text += "m=video 5012 RTP/AVP 112\r\nc=IN IP4 239.2.2.3/64\r\na=rtpmap:112 jxsv/90000\r\n"
                "a=mid:secondary\r\n";
    }
    return text;
}

// A receiver's transport file gives the legs it describes their transport parameters when the
// PATCH gives none for them; legs it leaves out are disabled.
TEST(NmosConnectionApiTest, ReceiverTransportFileGivesItsLegsTheParameters)
{
    ConnectionBench bench;
    Nmos::VideoReceiver_t twoLegs;
    twoLegs.deviceName = "QV-RLT-4-1234";
    twoLegs.name = "Video_receiver.2";
    twoLegs.primary.ipAddress = XP::CIpAddress("239.30.0.5");
    twoLegs.primary.port = 5004;
    twoLegs.secondary = twoLegs.primary;
    twoLegs.primaryInterface = "eth0";
    twoLegs.secondaryInterface = "eth1";
    bench.m_Node.UpdateVideoReceiver(Nmos::UPDATE_ADD, twoLegs, false, false);
    const std::string audioSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Audio\r\nt=0 0\r\n"
                                 "m=audio 5020 RTP/AVP 97\r\nc=IN IP4 239.7.7.7/32\r\na=rtpmap:97 L24/48000/2\r\n";
    struct Case
    {
        const char* what;
        std::string receiver;
        std::string sdp;
        json params;    // the PATCH's transport_params; null for none
        json expected;  // active transport_params, the keys compared
    };
    const json enabled = {{"rtp_enabled", true}};
    const Case cases[] = {
        {"one leg, multicast with filter", VIDEO_RECEIVER, VideoSdp(false), nullptr,
         {{{"multicast_ip", "239.1.2.3"}, {"destination_port", 5010}, {"source_ip", "10.0.0.1"}, {"rtp_enabled", true}}}},
        {"explicit port wins", VIDEO_RECEIVER, VideoSdp(false), {{{"destination_port", 6000}}},
         {{{"multicast_ip", "239.1.2.3"}, {"destination_port", 6000}, {"source_ip", "10.0.0.1"}}}},
        {"explicit null source wins", VIDEO_RECEIVER, VideoSdp(false), {{{"source_ip", nullptr}}},
         {{{"multicast_ip", "239.1.2.3"}, {"source_ip", nullptr}}}},
        {"unicast", VIDEO_RECEIVER, VideoSdp(false, "127.0.0.1"), nullptr,
         {{{"multicast_ip", nullptr}, {"destination_port", 5010}, {"interface_ip", "127.0.0.1"}}}},
        {"port 0 disables the leg", VIDEO_RECEIVER, VideoSdp(false, "239.1.2.3", "0"), nullptr,
         {{{"rtp_enabled", false}}}},
        {"two legs of a DUP group", "Video_receiver.2", VideoSdp(true), nullptr,
         {{{"multicast_ip", "239.1.2.3"}, {"destination_port", 5010}, {"rtp_enabled", true}},
          {{"multicast_ip", "239.2.2.3"}, {"destination_port", 5012}, {"source_ip", nullptr}, {"rtp_enabled", true}}}},
        {"one leg for two", "Video_receiver.2", VideoSdp(false), nullptr,
         {{{"multicast_ip", "239.1.2.3"}, {"rtp_enabled", true}}, {{"rtp_enabled", false}}}},
        {"audio", AUDIO_RECEIVER, audioSdp, nullptr,
         {{{"multicast_ip", "239.7.7.7"}, {"destination_port", 5020}, {"source_ip", nullptr}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json body = {{"master_enable", true},
                     {"transport_file", {{"data", c.sdp}, {"type", "application/sdp"}}},
                     {"activation", {{"mode", "activate_immediate"}}}};
        if (!c.params.is_null())
        {
            body["transport_params"] = c.params;
        }
        const auto response = bench.Patch(false, c.receiver, body.dump());
        ASSERT_EQ(response.status, 200u) << response.body;
        const json active = bench.Get(false, c.receiver, "active")["transport_params"];
        ASSERT_EQ(active.size(), c.expected.size()) << active.dump();
        for (size_t i = 0; i < active.size(); ++i)
        {
            for (const auto& [key, value] : c.expected[i].items())
            {
                EXPECT_EQ(active[i][key], value) << i << " " << key << ": " << active.dump();
            }
        }
        const auto statuses = bench.Statuses();
        ASSERT_FALSE(statuses.empty());
        const auto& legs = statuses.back().receiverLegs;
        ASSERT_EQ(legs.size(), active.size());
        EXPECT_EQ(legs[0].destinationPort, active[0]["destination_port"].get<int>());
        EXPECT_EQ(statuses.back().sdp, c.sdp);
    }
}

TEST(NmosConnectionApiTest, SenderDestinationAndDisableReachTheStatus)
{
    ConnectionBench bench;
    const auto response = bench.Patch(true, VIDEO_SENDER,
                                      json{{"master_enable", false},
                                           {"transport_params", {{{"destination_ip", "239.9.9.9"}}, json::object()}},
                                           {"activation", {{"mode", "activate_immediate"}}}}
                                          .dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].masterEnable, 0);
    ASSERT_EQ(statuses[0].senderLegs.size(), 2u);
    EXPECT_EQ(statuses[0].senderLegs[0].destinationIp, "239.9.9.9");
    EXPECT_EQ(statuses[0].senderLegs[0].destinationPort, 5004);
    EXPECT_EQ(statuses[0].senderLegs[0].sourceIp, "127.0.0.1");
    EXPECT_EQ(statuses[0].senderLegs[1].destinationIp, "239.20.0.1");
    // The second leg's nic has no address: "auto" stays in staged, active has the fallback.
    EXPECT_EQ(bench.Get(true, VIDEO_SENDER, "staged")["transport_params"][1]["source_ip"], "auto");
    EXPECT_EQ(bench.Get(true, VIDEO_SENDER, "active")["transport_params"][1]["source_ip"], "0.0.0.0");
}

// The video sender's SDP describes what is active: both legs grouped, the PTP grandmaster while
// locked, the record's payload type and JPEG XS fields; after an activation the new destination
// and only the enabled leg; with no leg enabled there is nothing to describe (404).
TEST(NmosConnectionApiTest, SenderTransportFileFollowsTheActiveLegs)
{
    ConnectionBench bench;
    std::string text = bench.TransportFile(VIDEO_SENDER);
    {
        const SdpTransform j(text);
        ASSERT_EQ(j.Count("media"), 2u) << text;
        EXPECT_EQ(j["groups.0.type"], "DUP");
        EXPECT_EQ(j["groups.0.mids"], "primary secondary");
        EXPECT_EQ(j["origin.address"], "127.0.0.1");
        EXPECT_EQ(j["name"], VIDEO_SENDER);
        const char* addresses[] = {"239.10.0.1/32", "239.20.0.1/32"};
        for (size_t i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(i);
            const std::string m = "media." + std::to_string(i) + ".";
            EXPECT_EQ(j[m + "type"], "video");
            EXPECT_EQ(j[m + "port"], "5004");
            EXPECT_EQ(j[m + "payloads"], "112");
            EXPECT_EQ(j[m + "connection.ip"], addresses[i]);
            EXPECT_EQ(j[m + "rtp.0.codec"], "jxsv");
            EXPECT_EQ(j[m + "rtp.0.rate"], "90000");
            EXPECT_EQ(j[m + "bandwidth.0.limit"], "800000");
            EXPECT_EQ(j[m + "fmtp.0.params.profile"], "High444.12");
            EXPECT_EQ(j[m + "fmtp.0.params.exactframerate"], "60000/1001");
            EXPECT_EQ(j[m + "fmtp.0.params.colorimetry"], "BT2020");
            EXPECT_EQ(j[m + "fmtp.0.params.SSN"], "ST2110-22:2022");
            EXPECT_EQ(j[m + "tsRefClocks.0.clksrc"], "ptp");
            EXPECT_EQ(j[m + "tsRefClocks.0.clksrcExt"], "IEEE1588-2008:00-1B-21-FF-FE-00-00-01:127");
            EXPECT_EQ(j[m + "mediaClk.mediaClockName"], "direct");
            EXPECT_EQ(j[m + "mediaClk.mediaClockValue"], "0");
        }
        // The second leg's nic has no address: no filter rather than one on 0.0.0.0.
        EXPECT_EQ(j["media.0.sourceFilter.srcList"], "127.0.0.1");
        EXPECT_FALSE(j.Has("media.1.sourceFilter.srcList")) << text;
    }

    ASSERT_EQ(bench
                  .Patch(true, VIDEO_SENDER,
                         json{{"transport_params",
                               {{{"destination_ip", "239.9.9.9"}, {"destination_port", 6000}},
                                {{"rtp_enabled", false}}}},
                              {"activation", {{"mode", "activate_immediate"}}}}
                             .dump())
                  .status,
              200u);
    text = bench.TransportFile(VIDEO_SENDER);
    Cmf::Sdp sdp;
    ASSERT_TRUE(sdp.SetMessage(text)) << text;
    EXPECT_FALSE(sdp.GetRedundancy());
    ASSERT_EQ(sdp.GetVideoInfo().size(), 1u) << text;
    const Cmf::Sdp::VideoInfo_t& video = sdp.GetVideoInfo()[0];
    EXPECT_EQ(video.encoding, Cmf::Sdp::VIDEO_ENCODING_JXSV);
    EXPECT_EQ(video.address, "239.9.9.9");
    EXPECT_EQ(video.port, "6000");
    EXPECT_EQ(video.payloadType, "112");
    EXPECT_EQ(video.sourceAddress, "127.0.0.1");
    EXPECT_EQ(video.refClockKind, Cmf::Sdp::REF_CLOCK_PTP);

    ASSERT_EQ(bench
                  .Patch(true, VIDEO_SENDER,
                         json{{"transport_params", {{{"rtp_enabled", false}}, json::object()}},
                              {"activation", {{"mode", "activate_immediate"}}}}
                             .dump())
                  .status,
              200u);
    const auto none = bench.Request("GET", bench.Path(true, VIDEO_SENDER, "transportfile"));
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(json::parse(none.body, nullptr, false)["code"], 404);
    EXPECT_EQ(bench.Request("POST", bench.Path(true, VIDEO_SENDER, "transportfile")).status, 405u);
}

// Audio and ancillary senders' files; unlocked, the reference clock is the leg's interface MAC;
// the record's packet time as the ptime (0.125 ms, then 1 ms).
TEST(NmosConnectionApiTest, AudioAndAncillaryFilesWithTheLocalClock)
{
    ConnectionBench bench;
    bench.m_Node.SetPtpStatus({false, "00-1B-21-FF-FE-00-00-01"});
    {
        const std::string text = bench.TransportFile(AUDIO_SENDER);
        const SdpTransform j(text);
        ASSERT_EQ(j.Count("media"), 1u) << text;
        EXPECT_EQ(j.Count("groups"), 0u);
        EXPECT_EQ(j["media.0.type"], "audio");
        EXPECT_EQ(j["media.0.port"], "5006");
        EXPECT_EQ(j["media.0.payloads"], "112");
        EXPECT_EQ(j["media.0.connection.ip"], "239.10.0.2/32");
        EXPECT_EQ(j["media.0.rtp.0.codec"], "L24");
        EXPECT_EQ(j["media.0.rtp.0.rate"], "48000");
        EXPECT_EQ(j["media.0.rtp.0.encoding"], "2");
        EXPECT_EQ(j["media.0.ptime"], "0.125");
        EXPECT_EQ(j["media.0.tsRefClocks.0.clksrc"], "localmac");
        EXPECT_EQ(j["media.0.tsRefClocks.0.clksrcExt"], "00-1B-21-00-00-02");
        EXPECT_EQ(j["media.0.mediaClk.mediaClockValue"], "0");
        EXPECT_EQ(j["media.0.sourceFilter.srcList"], "127.0.0.1");
    }
    auto audio = NmosSampleRecords::AudioSender(".1");
    audio.packetTimeUs = 1000;
    bench.m_Node.UpdateAudioSender(Nmos::UPDATE_MODIFY, audio, false, false);
    EXPECT_EQ(SdpTransform(bench.TransportFile(AUDIO_SENDER))["media.0.ptime"], "1");

    const std::string text = bench.TransportFile(ANC_SENDER);
    const SdpTransform j(text);
    ASSERT_EQ(j.Count("media"), 1u) << text;
    EXPECT_EQ(j["media.0.type"], "video");
    EXPECT_EQ(j["media.0.rtp.0.codec"], "smpte291");
    EXPECT_EQ(j["media.0.rtp.0.rate"], "90000");
    EXPECT_EQ(j["media.0.connection.ip"], "10.0.0.9");  // unicast: no TTL
    EXPECT_EQ(j["media.0.port"], "5008");
    EXPECT_EQ(j["media.0.tsRefClocks.0.clksrc"], "localmac");
    Cmf::Sdp sdp;
    ASSERT_TRUE(sdp.SetMessage(text));
    ASSERT_EQ(sdp.GetVideoInfo().size(), 1u);
    EXPECT_EQ(sdp.GetVideoInfo()[0].encoding, Cmf::Sdp::VIDEO_ENCODING_SMPTE291);
}

// The IS-04 flow and the transport file of an audio sender name one encoding, which the unit's
// parser reads back: 20-bit audio is L20 in both (RFC 3190), a depth without an encoding of its
// own is sent as L24 and the flow says 24 bits.
TEST(NmosConnectionApiTest, AudioFlowAndTransportFileNameOneEncoding)
{
    ConnectionBench bench;
    struct Case
    {
        uint16_t depth;
        const char* codec;
        int32_t parsed;
        int flowDepth;
    };
    const Case cases[] = {
        {16, "L16", Cmf::Sdp::AUDIO_BIT_DEPTH_16, 16},
        {20, "L20", Cmf::Sdp::AUDIO_BIT_DEPTH_20, 20},
        {24, "L24", Cmf::Sdp::AUDIO_BIT_DEPTH_24, 24},
        {32, "L24", Cmf::Sdp::AUDIO_BIT_DEPTH_24, 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.depth);
        auto audio = NmosSampleRecords::AudioSender(".1");
        audio.bitDepth = c.depth;
        bench.m_Node.UpdateAudioSender(Nmos::UPDATE_MODIFY, audio, false, false);
        const std::string text = bench.TransportFile(AUDIO_SENDER);
        EXPECT_EQ(SdpTransform(text)["media.0.rtp.0.codec"], c.codec) << text;
        Cmf::Sdp sdp;
        ASSERT_TRUE(sdp.SetMessage(text));
        ASSERT_EQ(sdp.GetAudioInfo().size(), 1u);
        EXPECT_EQ(sdp.GetAudioInfo()[0].bitDepth, c.parsed);

        const auto flows = json::parse(bench.Request("GET", "/x-nmos/node/v1.3/flows/").body, nullptr, false);
        const auto flow = std::find_if(flows.begin(), flows.end(),
                                       [](const json& f) { return f.value("label", "") == AUDIO_SENDER; });
        ASSERT_NE(flow, flows.end());
        EXPECT_EQ((*flow)["media_type"], std::string("audio/") + c.codec);
        EXPECT_EQ((*flow)["bit_depth"], c.flowDepth);
    }
}

// A coded video sender's IS-04 flow and transport file name one encoding, its codec's (else the
// record's encoding's), with the legs' payload type. An H.264 file allows fragmentation units
// (packetization-mode 1): the unit cuts large NAL units into FU-A packets, which a receiver
// holding to the default mode 0 would refuse. H.265 (RFC 7798) needs no parameter for them.
TEST(NmosConnectionApiTest, CodedVideoFlowAndTransportFileNameOneEncoding)
{
    ConnectionBench bench;
    struct Case
    {
        uint32_t encoding;
        Nmos::VideoSenderCodec_e codec;
        uint8_t payloadType;
        const char* name;  // rtpmap name and media subtype
        int32_t parsed;
        const char* packetizationMode;  // "(none)": no fmtp parameter
    };
    const Case cases[] = {
        {2, Nmos::VIDEO_SENDER_CODEC_NONE, 112, "H264", Cmf::Sdp::VIDEO_ENCODING_H264, "1"},
        {2, Nmos::VIDEO_SENDER_CODEC_H264, 98, "H264", Cmf::Sdp::VIDEO_ENCODING_H264, "1"},
        {2, Nmos::VIDEO_SENDER_CODEC_H265, 97, "H265", Cmf::Sdp::VIDEO_ENCODING_H265, "(none)"},
        {4, Nmos::VIDEO_SENDER_CODEC_JPEG_XS, 112, "jxsv", Cmf::Sdp::VIDEO_ENCODING_JXSV, "(none)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.payloadType));
        auto video = NmosSampleRecords::VideoSender(".1");
        video.encoding = c.encoding;
        video.codec = c.codec;
        video.primary.payloadType = c.payloadType;
        video.secondary.payloadType = c.payloadType;
        bench.m_Node.UpdateVideoSender(Nmos::UPDATE_MODIFY, video, false, false);
        const std::string text = bench.TransportFile(VIDEO_SENDER);
        const SdpTransform j(text);
        ASSERT_EQ(j.Count("media"), 2u) << text;
        for (size_t i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(i);
            const std::string m = "media." + std::to_string(i) + ".";
            EXPECT_EQ(j[m + "payloads"], std::to_string(c.payloadType));
            EXPECT_EQ(j[m + "rtp.0.payload"], std::to_string(c.payloadType));
            EXPECT_EQ(j[m + "rtp.0.codec"], c.name);
            EXPECT_EQ(j[m + "rtp.0.rate"], "90000");
            EXPECT_EQ(j[m + "fmtp.0.params.packetization-mode"], c.packetizationMode) << text;
        }
        Cmf::Sdp sdp;
        ASSERT_TRUE(sdp.SetMessage(text)) << text;
        ASSERT_EQ(sdp.GetVideoInfo().size(), 2u);
        for (const Cmf::Sdp::VideoInfo_t& info : sdp.GetVideoInfo())
        {
            EXPECT_EQ(info.encoding, c.parsed);
            EXPECT_EQ(info.payloadType, std::to_string(c.payloadType));
        }

        const auto flows = json::parse(bench.Request("GET", "/x-nmos/node/v1.3/flows/").body, nullptr, false);
        const auto flow = std::find_if(flows.begin(), flows.end(),
                                       [](const json& f) { return f.value("label", "") == VIDEO_SENDER; });
        ASSERT_NE(flow, flows.end());
        EXPECT_EQ((*flow)["media_type"], std::string("video/") + c.name);
    }
}

TEST(NmosConnectionApiTest, RelativeActivationLocksUntilItRuns)
{
    ManualClockScope clock;
    ConnectionBench bench;
    const auto scheduled = bench.Patch(
        false, VIDEO_RECEIVER,
        json{{"transport_params", {{{"multicast_ip", "239.7.7.7"}}}},
             {"activation", {{"mode", "activate_scheduled_relative"}, {"requested_time", "0:100000000"}}}}
            .dump());
    ASSERT_EQ(scheduled.status, 202u) << scheduled.body;
    const json answer = json::parse(scheduled.body);
    EXPECT_EQ(answer["activation"]["activation_time"], XP::CTaiClock::Format(XP::CTaiClock::NowNs() + 100000000));
    EXPECT_EQ(bench.Patch(false, VIDEO_RECEIVER, R"({"master_enable": false})").status, 423u);
    EXPECT_EQ(bench.Get(false, VIDEO_RECEIVER, "active")["transport_params"][0]["multicast_ip"], "239.30.0.1");

    XP::CClock::Advance(100);
    ASSERT_TRUE(Eventually([&] { return bench.StatusCount() > 0; }));
    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].receiverLegs.at(0).destinationIp, "239.7.7.7");
    const json active = bench.Get(false, VIDEO_RECEIVER, "active");
    EXPECT_EQ(active["transport_params"][0]["multicast_ip"], "239.7.7.7");
    EXPECT_EQ(active["activation"]["mode"], "activate_scheduled_relative");
    EXPECT_EQ(active["activation"]["requested_time"], "0:100000000");
    EXPECT_TRUE(bench.Get(false, VIDEO_RECEIVER, "staged")["activation"]["mode"].is_null());
    EXPECT_EQ(bench.Patch(false, VIDEO_RECEIVER, R"({"master_enable": false})").status, 200u);
}

TEST(NmosConnectionApiTest, CancelledAbsoluteActivationNeverRuns)
{
    ManualClockScope clock;
    ConnectionBench bench;
    const std::string at = XP::CTaiClock::Format(XP::CTaiClock::NowNs() + 2000000000LL);
    const auto scheduled = bench.Patch(
        false, VIDEO_RECEIVER,
        json{{"transport_params", {{{"multicast_ip", "239.7.7.7"}}}},
             {"activation", {{"mode", "activate_scheduled_absolute"}, {"requested_time", at}}}}
            .dump());
    ASSERT_EQ(scheduled.status, 202u) << scheduled.body;
    EXPECT_EQ(json::parse(scheduled.body)["activation"]["activation_time"], at);

    const auto cancelled = bench.Patch(false, VIDEO_RECEIVER, R"({"activation": {"mode": null}})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    EXPECT_TRUE(json::parse(cancelled.body)["activation"]["requested_time"].is_null());
    XP::CClock::Advance(3000);

    // An immediate activation afterwards is the one report: the cancelled one would come first.
    ASSERT_EQ(bench.Patch(false, AUDIO_RECEIVER, R"({"activation": {"mode": "activate_immediate"}})").status, 200u);
    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].name, AUDIO_RECEIVER);
    EXPECT_EQ(bench.Get(false, VIDEO_RECEIVER, "active")["transport_params"][0]["multicast_ip"], "239.30.0.1");
}

struct Refusal_t
{
    const char* what;
    bool sender;
    std::string body;
};

TEST(NmosConnectionApiTest, RefusedPatchesChangeNothingAndReportNothing)
{
    ConnectionBench bench;
    // A good PATCH first: a refusal that staged anything would show against it.
    ASSERT_EQ(bench.Patch(false, VIDEO_RECEIVER, R"({"transport_params": [{"multicast_ip": "239.4.4.4"}]})").status, 200u);
    ASSERT_EQ(bench.Patch(true, VIDEO_SENDER, R"({"transport_params": [{"destination_ip": "239.5.5.5"}, {}]})").status,
              200u);
    const Refusal_t CASES[] = {
        {"no JSON", false, "{"},
        {"no object", false, "[]"},
        {"unknown key", false, R"({"colour": 1})"},
        {"sender key on a receiver", false, R"({"receiver_id": null})"},
        {"wrong type", false, R"({"master_enable": "yes"})"},
        {"id no UUID", false, R"({"sender_id": "abc"})"},
        {"time abc", false, R"({"activation": {"mode": "activate_scheduled_relative", "requested_time": "abc"}})"},
        {"negative relative time", false,
         R"({"activation": {"mode": "activate_scheduled_relative", "requested_time": "-1:0"}})"},
        {"nanoseconds of ten digits", false,
         R"({"activation": {"mode": "activate_scheduled_absolute", "requested_time": "1:1000000000"}})"},
        {"scheduled without time", false, R"({"activation": {"mode": "activate_scheduled_absolute"}})"},
        {"unknown mode", false, R"({"activation": {"mode": "now"}})"},
        {"activation without mode", false, R"({"activation": {}})"},
        {"port 70000", false, R"({"transport_params": [{"destination_port": 70000}]})"},
        {"port 0", false, R"({"transport_params": [{"destination_port": 0}]})"},
        {"sender source port 0", true, R"({"transport_params": [{"source_port": 0}, {}]})"},
        {"port as text", false, R"({"transport_params": [{"destination_port": "5004"}]})"},
        {"interface outside the constraints", false, R"({"transport_params": [{"interface_ip": "10.9.9.9"}]})"},
        {"multicast_ip no group", false, R"({"transport_params": [{"multicast_ip": "10.9.9.9"}]})"},
        {"address no address", false, R"({"transport_params": [{"multicast_ip": "239.1.2"}]})"},
        {"IPv6 group", false, R"({"transport_params": [{"multicast_ip": "ff3e::1"}]})"},
        {"unsupported parameter", false, R"({"transport_params": [{"fec_enabled": true}]})"},
        {"unknown parameter", false, R"({"transport_params": [{"colour": 1}]})"},
        {"too many legs", false, R"({"transport_params": [{}, {}]})"},
        {"reserved destination", true,
         R"({"transport_params": [{"destination_ip": "224.0.0.251"}, {}], "activation": {"mode": "activate_immediate"}})"},
        {"source outside the constraints", true, R"({"transport_params": [{"source_ip": "10.1.1.1"}, {}]})"},
        {"transport file above 4096 bytes", false,
         json{{"transport_file", {{"data", std::string(5000, 'a')}, {"type", "application/sdp"}}}}.dump()},
        {"transport file not SDP", false,
         R"({"transport_file": {"data": "v=0", "type": "text/plain"}, "activation": {"mode": "activate_immediate"}})"},
        {"transport file type missing", false, R"({"transport_file": {"data": "v=0"}})"},
        {"transport file data without type", false, R"({"transport_file": {"data": "v=0", "type": null}})"},
        {"transport file no SDP", false,
         R"({"transport_file": {"data": "hello", "type": "application/sdp"}, "activation": {"mode": "activate_immediate"}})"},
        {"transport file of two legs for one", false,
         json{{"transport_file", {{"data", VideoSdp(true)}, {"type", "application/sdp"}}}}.dump()},
        {"transport file of an IPv6 group", false,
         json{{"transport_file", {{"data", VideoSdp(false, "ff3e::1")}, {"type", "application/sdp"}}}}.dump()},
        {"explicit group no group beside a file", false,
         json{{"transport_file", {{"data", VideoSdp(false)}, {"type", "application/sdp"}}},
              {"transport_params", {{{"multicast_ip", "10.1.1.1"}}}}}
             .dump()},
    };
    const json receiverStaged = bench.Get(false, VIDEO_RECEIVER, "staged");
    const json senderStaged = bench.Get(true, VIDEO_SENDER, "staged");
    for (const auto& c : CASES)
    {
        const auto response = bench.Patch(c.sender, c.sender ? VIDEO_SENDER : VIDEO_RECEIVER, c.body);
        EXPECT_EQ(response.status, 400u) << c.what << ": " << response.body;
        const json error = json::parse(response.body, nullptr, false);
        EXPECT_EQ(error.value("code", 0), 400) << c.what;
        EXPECT_TRUE(error.contains("error") && error.contains("debug")) << c.what;
    }
    EXPECT_EQ(bench.Get(false, VIDEO_RECEIVER, "staged"), receiverStaged);
    EXPECT_EQ(bench.Get(true, VIDEO_SENDER, "staged"), senderStaged);
    EXPECT_EQ(bench.Get(false, VIDEO_RECEIVER, "staged")["transport_params"][0]["multicast_ip"], "239.4.4.4");
    EXPECT_TRUE(bench.Statuses().empty());
}

TEST(NmosConnectionApiTest, UnknownIdsAndPathsAnswer404)
{
    ConnectionBench bench;
    for (const std::string& path :
         {CONNECTION_BASE + "single/receivers/00000000-0000-4000-8000-000000000000/staged",
          CONNECTION_BASE + "single/receivers/" + bench.Id(true, VIDEO_SENDER) + "/staged",
          CONNECTION_BASE + "single/receivers/" + bench.Id(false, VIDEO_RECEIVER) + "/transportfile", CONNECTION_BASE + "nothing",
          std::string("/x-nmos/connection/v1.0/")})
    {
        EXPECT_EQ(bench.Request("GET", path).status, 404u) << path;
    }
    EXPECT_EQ(bench.Request("PATCH", CONNECTION_BASE + "single/receivers/00000000-0000-4000-8000-000000000000/staged", "{}").status,
              404u);
    EXPECT_EQ(bench.Request("PATCH", bench.Path(false, VIDEO_RECEIVER, "active"), "{}").status, 405u);
    EXPECT_EQ(bench.Request("GET", CONNECTION_BASE + "bulk/receivers").status, 405u);
}

TEST(NmosConnectionApiTest, BulkPostAnswersPerEntry)
{
    ConnectionBench bench;
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    const auto response =
        bench.Request("POST", CONNECTION_BASE + "bulk/receivers",
                      json::array({{{"id", bench.Id(false, VIDEO_RECEIVER)},
                                    {"params", {{"master_enable", false}, {"activation", {{"mode", "activate_immediate"}}}}}},
                                   {{"id", unknown}, {"params", {{"master_enable", false}}}}})
                          .dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    const json results = json::parse(response.body);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["code"], 200);
    EXPECT_EQ(results[1]["id"], unknown);
    EXPECT_EQ(results[1]["code"], 404);
    EXPECT_EQ(bench.Statuses().size(), 1u);
    EXPECT_EQ(bench.Request("POST", CONNECTION_BASE + "bulk/receivers", R"([{"id": "x", "params": {}}])").status, 400u);
}

// A record update whose legs or only its enable flag changed becomes staged and active at once,
// without a report: the update came from the unit, nothing goes back to it.
TEST(NmosConnectionApiTest, RecordUpdateBecomesStagedAndActiveWithoutAReport)
{
    ConnectionBench bench;
    auto sender = NmosSampleRecords::VideoSender(".1");
    sender.primary.ipAddress = XP::CIpAddress("239.66.0.1");
    sender.primary.port = 6000;
    bench.m_Node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, false, false);
    for (const char* leaf : {"staged", "active"})
    {
        const json state = bench.Get(true, VIDEO_SENDER, leaf);
        EXPECT_EQ(state["transport_params"][0]["destination_ip"], "239.66.0.1") << leaf;
        EXPECT_EQ(state["transport_params"][0]["destination_port"], 6000) << leaf;
        EXPECT_EQ(state["master_enable"], true) << leaf;
    }

    // Only the enable flag of the first leg: the sender and that leg are off, the rest as it was.
    sender.primary.enabled = false;
    bench.m_Node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, false, false);
    for (const char* leaf : {"staged", "active"})
    {
        const json state = bench.Get(true, VIDEO_SENDER, leaf);
        EXPECT_EQ(state["master_enable"], false) << leaf;
        EXPECT_EQ(state["transport_params"][0]["rtp_enabled"], false) << leaf;
        EXPECT_EQ(state["transport_params"][0]["destination_ip"], "239.66.0.1") << leaf;
        EXPECT_EQ(state["transport_params"][1]["rtp_enabled"], true) << leaf;
    }
    EXPECT_TRUE(bench.Statuses().empty());
}

// Two clients PATCH one sender at the same moment, each a whole body activated at once: the
// PATCHes apply one at a time, so staged, active and every report hold one body whole.
TEST(NmosConnectionApiTest, ConcurrentPatchesToOneResourceApplyOneAtATime)
{
    ConnectionBench bench;
    struct Body_t
    {
        bool enable;
        const char* ips[2];
        int ports[2];
    };
    const Body_t BODIES[] = {{true, {"239.1.1.1", "239.2.2.1"}, {5100, 5101}},
                             {false, {"239.1.1.2", "239.2.2.2"}, {5200, 5201}}};
    const auto dump = [](const Body_t& b)
    {
        return json{{"master_enable", b.enable},
                    {"transport_params",
                     {{{"destination_ip", b.ips[0]}, {"destination_port", b.ports[0]}},
                      {{"destination_ip", b.ips[1]}, {"destination_port", b.ports[1]}}}},
                    {"activation", {{"mode", "activate_immediate"}}}}
            .dump();
    };
    // The body a state shows whole; -1 for a mix or neither.
    const auto which = [&](bool enable, const std::string ips[2], const int ports[2])
    {
        for (int k = 0; k < 2; ++k)
        {
            const Body_t& b = BODIES[k];
            if (enable == b.enable && ips[0] == b.ips[0] && ips[1] == b.ips[1] && ports[0] == b.ports[0] &&
                ports[1] == b.ports[1])
            {
                return k;
            }
        }
        return -1;
    };
    const auto ofState = [&](const json& state)
    {
        const json& legs = state["transport_params"];
        const std::string ips[2] = {legs[0].value("destination_ip", ""), legs[1].value("destination_ip", "")};
        const int ports[2] = {legs[0].value("destination_port", 0), legs[1].value("destination_port", 0)};
        return which(state.value("master_enable", false), ips, ports);
    };

    constexpr int ROUNDS = 50;
    for (int round = 0; round < ROUNDS; ++round)
    {
        std::atomic<int> ready{0};
        unsigned statuses[2] = {};
        std::vector<std::thread> clients;
        for (int k = 0; k < 2; ++k)
        {
            clients.emplace_back(
                [&, k]
                {
                    const std::string body = dump(BODIES[k]);
                    ++ready;
                    while (ready.load() < 2)
                    {
                    }
                    statuses[k] = bench.Patch(true, VIDEO_SENDER, body).status;
                });
        }
        for (auto& client : clients)
        {
            client.join();
        }
        ASSERT_EQ(statuses[0], 200u) << round;
        ASSERT_EQ(statuses[1], 200u) << round;
        const json staged = bench.Get(true, VIDEO_SENDER, "staged");
        const int last = ofState(staged);
        ASSERT_NE(last, -1) << round << ": " << staged;
        ASSERT_EQ(ofState(bench.Get(true, VIDEO_SENDER, "active")), last) << round;
    }
    const auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 2u * ROUNDS);
    for (const auto& status : statuses)
    {
        ASSERT_EQ(status.senderLegs.size(), 2u);
        const std::string ips[2] = {status.senderLegs[0].destinationIp, status.senderLegs[1].destinationIp};
        const int ports[2] = {status.senderLegs[0].destinationPort, status.senderLegs[1].destinationPort};
        EXPECT_NE(which(status.masterEnable == 1, ips, ports), -1)
            << status.masterEnable << " " << ips[0] << ":" << ports[0] << " " << ips[1] << ":" << ports[1];
    }
}

TEST(NmosConnectionApiTest, ReceiverTargetActivatesWithTheSendersManifest)
{
    ConnectionBench bench;
    const std::string sdp = "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=peer\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n";
    uint16_t peerPort = 0;
    // The peer's manifests, served in process on loopback. "moved.sdp" redirects to the good
    // one, with that file as its body too: neither the redirect nor its body may be taken.
    Nmos::NmosHttpServer peer(
        [&sdp, &peerPort](const Nmos::HttpRequest_t& request)
        {
            Nmos::HttpResponse_t response;
            response.headers.emplace_back("Content-Type", "application/sdp");
            response.body = request.target == "/big.sdp" ? std::string(5000, 'a') : sdp;
            if (request.target == "/moved.sdp")
            {
                response.status = 302;
                response.headers.emplace_back("Location",
                                              "http://127.0.0.1:" + std::to_string(peerPort) + "/peer.sdp");
            }
            return response;
        });
    ASSERT_TRUE(peer.Start("127.0.0.1", 0));
    peerPort = peer.Port();
    const auto url = [&peer](const std::string& file)
    { return "http://127.0.0.1:" + std::to_string(peer.Port()) + "/" + file; };

    const std::string target = "/x-nmos/node/v1.3/receivers/" + bench.Id(false, VIDEO_RECEIVER) + "/target";
    json sender = json::parse(bench.Request("GET", "/x-nmos/node/v1.3/senders/" + bench.Id(true, VIDEO_SENDER)).body);
    // A manifest that answers a redirect: taken as no manifest, the receiver stays as it is.
    {
        LogCapture warnings("qvl.nmos.NmosConfigurator", log4cpp::Priority::WARN);
        sender["manifest_href"] = url("moved.sdp");
        ASSERT_EQ(bench.Request("PUT", target, sender.dump()).status, 202u);
        ASSERT_TRUE(Eventually([&] { return warnings.Contains("answered 302"); }, std::chrono::seconds(20)))
            << ::testing::PrintToString(warnings.Lines());
        EXPECT_TRUE(bench.Statuses().empty());
        EXPECT_EQ(bench.Is04Receiver(VIDEO_RECEIVER)["subscription"]["sender_id"], nullptr);
    }
    // A manifest above the limit first: it activates nothing, so the one report is the next.
    sender["manifest_href"] = url("big.sdp");
    ASSERT_EQ(bench.Request("PUT", target, sender.dump()).status, 202u);
    sender["manifest_href"] = url("peer.sdp");
    const auto accepted = bench.Request("PUT", target, sender.dump());
    ASSERT_EQ(accepted.status, 202u) << accepted.body;
    EXPECT_EQ(json::parse(accepted.body), sender);
    ASSERT_TRUE(Eventually([&] { return bench.StatusCount() > 0; }, std::chrono::seconds(20)));
    auto statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].sdp, sdp);
    EXPECT_EQ(statuses[0].masterEnable, 1);
    EXPECT_EQ(statuses[0].connectedId, NmosConnectionApi::DottedId(sender["id"]));
    EXPECT_EQ(bench.Is04Receiver(VIDEO_RECEIVER)["subscription"]["sender_id"], sender["id"]);

    ASSERT_EQ(bench.Request("PUT", target, "{}").status, 202u);
    statuses = bench.Statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].masterEnable, 0);
    EXPECT_EQ(statuses[1].sdp, "");
    EXPECT_EQ(bench.Is04Receiver(VIDEO_RECEIVER)["subscription"], json({{"sender_id", nullptr}, {"active", false}}));

    json noHref = sender;
    noHref["manifest_href"] = "http://peer.example/x.sdp";
    for (const std::string& body : {std::string("{\"id\": 1}"), std::string("[]"), noHref.dump()})
    {
        EXPECT_EQ(bench.Request("PUT", target, body).status, 400u) << body;
    }
    EXPECT_EQ(bench.Request("PUT", "/x-nmos/node/v1.3/receivers/00000000-0000-4000-8000-000000000000/target", "{}").status,
              404u);
}

TEST(NmosConnectionApiTest, DottedIdIsTheFourWordsInDecimal)
{
    EXPECT_EQ(NmosConnectionApi::DottedId("00000001-0000-0002-0000-0003ffffffff"), "1.2.3.4294967295");
    EXPECT_EQ(NmosConnectionApi::DottedId("not a uuid"), "");
}

}  // namespace
