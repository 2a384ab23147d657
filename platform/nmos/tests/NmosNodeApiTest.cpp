// The Node API router over the sample records: what each record code becomes, ids and versions,
// and the answers of the paths, without a socket.
#include "nmos/NmosNodeApi.h"

#include <gtest/gtest.h>

#include "nmos/NmosUuid.h"
#include "nmos/tests/NmosSampleRecords.h"

namespace
{

using nlohmann::json;
using Nmos::NmosNodeApi;
using Nmos::NmosSampleRecords;

// Only a number here: it goes into the configuration and into the hrefs and endpoints built from
// it, and no socket is opened on it.
constexpr uint16_t API_PORT = 8181;

// The node with the sample records, and the JSON of one of its resources by label.
class NodeApiBench
{
public:
    NodeApiBench() { NmosSampleRecords::Load(m_Node, API_PORT); }

    // Takes a new snapshot at each call, so an update made through m_Node shows in the next Build
    // but not in resources built earlier.
    NmosNodeApi::Resources_t Build() const { return NmosNodeApi::Build(m_Node.GetSnapshot(), API_PORT); }

    // Returns the first match. A sender, its flow and its source carry the same label, so the list
    // passed in decides which of them is found. A miss records a failure and returns a null JSON;
    // it does not end the test.
    static json ByLabel(const std::vector<json>& list, const std::string& label)
    {
        for (const auto& item : list)
        {
            if (item["label"] == label)
            {
                return item;
            }
        }
        ADD_FAILURE() << "no resource labelled " << label;
        return json();
    }

    Nmos::NmosConfigurator m_Node;
};

// One edit of the sample video sender and the one flow field it must produce. A plain function
// pointer is enough because the lambdas capture nothing.
struct FlowCase_t
{
    const char* what;
    void (*change)(Nmos::VideoSender_t&);
    const char* pointer;  // a JSON pointer into the video flow
    json expected;
};

TEST(NmosNodeApiTest, RecordCodesBecomeTheVideoFlowsFields)
{
    // Each row starts from the sample record, so what a row does not set keeps the sample's value.
    // The fractional rates are exact ratios: index 6 is 60000/1001, about 59.94 frames a second,
    // and index 0 is 24000/1001, about 23.98. In the 4:2:2 row component 1 is a chroma plane,
    // which has half the luma width: 1920 / 2 = 960.
    const FlowCase_t CASES[] = {
        {"frame-rate index 6",
         [](Nmos::VideoSender_t& s) { s.frameRateIndex = 6; },
         "/grain_rate",
         {{"numerator", 60000}, {"denominator", 1001}}},
        {"frame-rate index 0",
         [](Nmos::VideoSender_t& s) { s.frameRateIndex = 0; },
         "/grain_rate",
         {{"numerator", 24000}, {"denominator", 1001}}},
        {"frame-rate index 9",
         [](Nmos::VideoSender_t& s) { s.frameRateIndex = 9; },
         "/grain_rate",
         {{"numerator", 120}, {"denominator", 1}}},
        {"colorimetry 2", [](Nmos::VideoSender_t& s) { s.colorimetry = 2; }, "/colorspace", "BT2020"},
        {"colorimetry 0", [](Nmos::VideoSender_t& s) { s.colorimetry = 0; }, "/colorspace", "BT601"},
        {"hdr 1", [](Nmos::VideoSender_t& s) { s.hdr = 1; }, "/transfer_characteristic", "PQ"},
        {"hdr 0", [](Nmos::VideoSender_t& s) { s.hdr = 0; }, "/transfer_characteristic", "SDR"},
        {"interlaced", [](Nmos::VideoSender_t& s) { s.interlaced = 1; }, "/interlace_mode", "interlaced_tff"},
        {"JPEG XS", [](Nmos::VideoSender_t& s) { s.encoding = 4; }, "/media_type", "video/jxsv"},
        {"JPEG XS profile", [](Nmos::VideoSender_t& s) { s.encoding = 4; }, "/profile", "High444.12"},
        {"JPEG XS bit rate", [](Nmos::VideoSender_t& s) { s.bitrateKbps = 1234; }, "/bit_rate", 1234},
        {"H.264", [](Nmos::VideoSender_t& s) { s.encoding = 2; }, "/media_type", "video/H264"},
        {"H.265",
         [](Nmos::VideoSender_t& s)
         {
             s.encoding = 2;
             // Encoding 2 alone gives video/H264, as the row above shows; the codec turns it into
             // H265.
             s.codec = Nmos::VIDEO_SENDER_CODEC_H265;
         },
         "/media_type", "video/H265"},
        {"H.265 bit rate",
         [](Nmos::VideoSender_t& s)
         {
             s.codec = Nmos::VIDEO_SENDER_CODEC_H265;
             // The encoding is left as the sample has it: the codec alone is enough for the bit
             // rate to reach the flow.
             s.bitrateKbps = 4321;
         },
         "/bit_rate", 4321},
        {"the codec before the encoding",
         [](Nmos::VideoSender_t& s)
         {
             s.encoding = 2;
             // The two fields disagree on purpose: encoding 2 by itself would mean H.264, and the
             // codec must win.
             s.codec = Nmos::VIDEO_SENDER_CODEC_JPEG_XS;
         },
         "/media_type", "video/jxsv"},
        {"uncompressed 4:2:2", [](Nmos::VideoSender_t& s) { s.encoding = 1; }, "/components/1/width", 960},
    };
    for (const auto& c : CASES)
    {
        // A new node for each row, so that one row's edit cannot carry over into the next.
        NodeApiBench bench;
        auto sender = NmosSampleRecords::VideoSender(".1");
        c.change(sender);
        bench.m_Node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, false, false);
        const json flow = NodeApiBench::ByLabel(bench.Build().flows, "Video_sender.1");
        // A pointer that leads nowhere yields the null default, so a missing field is reported as
        // a mismatch under the row's name and does not throw.
        EXPECT_EQ(flow.value(json::json_pointer(c.pointer), json()), c.expected) << c.what;
    }
}

TEST(NmosNodeApiTest, SendersReceiversAndTheirSources)
{
    NodeApiBench bench;
    const auto resources = bench.Build();
    // The sample's video sender has two legs, its audio sender one.
    const json video = NodeApiBench::ByLabel(resources.senders, "Video_sender.1");
    EXPECT_EQ(video["interface_bindings"], json::array({"eth0", "eth1"}));
    EXPECT_EQ(video["transport"], "urn:x-nmos:transport:rtp.mcast");
    EXPECT_EQ(video["caps"]["constraint_sets"][0]["urn:x-nmos:cap:format:media_type"]["enum"][0],
              "video/jxsv");
    EXPECT_EQ(video["tags"]["urn:x-quorvale:streamName"], json::array({"Video.1"}));
    EXPECT_EQ(video["subscription"]["active"], false);
    const json audio = NodeApiBench::ByLabel(resources.senders, "Audio_sender.1");
    EXPECT_EQ(audio["interface_bindings"], json::array({"eth0"}));
    // Constraint sets are published for the video sender; the audio sender leaves the whole caps
    // key out and does not send an empty one.
    EXPECT_FALSE(audio.contains("caps"));
    EXPECT_EQ(NodeApiBench::ByLabel(resources.senders, "Anc_sender.1")["transport"],
              "urn:x-nmos:transport:rtp.ucast");

    const json audioFlow = NodeApiBench::ByLabel(resources.flows, "Audio_sender.1");
    EXPECT_EQ(audioFlow["media_type"], "audio/L24");
    EXPECT_EQ(audioFlow["sample_rate"]["numerator"], 48000);
    EXPECT_EQ(audioFlow["bit_depth"], 24);
    // The channels belong to the source, while sample rate and bit depth belong to the flow, so
    // both lists have to be looked at for one audio sender.
    EXPECT_EQ(NodeApiBench::ByLabel(resources.sources, "Audio_sender.1")["channels"].size(), 2u);
    EXPECT_EQ(NodeApiBench::ByLabel(resources.flows, "Anc_sender.1")["media_type"], "video/smpte291");
    EXPECT_EQ(NodeApiBench::ByLabel(resources.sources, "Video_sender.1")["clock_name"], "clk0");
    // The link from sender to flow is by id, and a controller follows it, so the two must be
    // derived in the same way.
    EXPECT_EQ(video["flow_id"], NodeApiBench::ByLabel(resources.flows, "Video_sender.1")["id"]);

    EXPECT_EQ(NodeApiBench::ByLabel(resources.receivers, "Video_receiver.1")["caps"]["media_types"],
              json::array({"video/jxsv", "video/H264"}));
    EXPECT_EQ(NodeApiBench::ByLabel(resources.receivers, "Audio_receiver.1")["caps"]["media_types"],
              json::array({"audio/L24"}));

    ASSERT_EQ(resources.devices.size(), 1u);
    // All the sample's senders hang on the single device, whatever their format.
    EXPECT_EQ(resources.devices[0]["senders"].size(), 6u);
    EXPECT_EQ(resources.devices[0]["controls"].size(), 2u);
    EXPECT_EQ(resources.devices[0]["tags"]["urn:x-quorvale:serial"], json::array({"1234"}));
}

TEST(NmosNodeApiTest, NodeInterfacesEndpointsAndClock)
{
    NodeApiBench bench;
    json node = bench.Build().node;
    EXPECT_EQ(node["label"], "QV-RLT-4-1234");
    // The MAC address appears in lower case with dashes, the form IS-04 asks for, and serves as
    // chassis id and port id alike.
    EXPECT_EQ(
        node["interfaces"][0],
        json({{"chassis_id", "00-1b-21-00-00-02"}, {"port_id", "00-1b-21-00-00-02"}, {"name", "eth0"}}));
    // eth1 has no address: one endpoint, eth0's.
    EXPECT_EQ(node["api"]["endpoints"],
              json::array({{{"host", "127.0.0.1"}, {"port", 8181}, {"protocol", "http"}}}));
    EXPECT_EQ(node["clocks"][1], json({{"name", "clk1"}, {"ref_type", "internal"}}));

    // Identities come in with or without dashes and in upper case, and go out as eight dashed
    // lower-case pairs: "001B21FFFE000001" has 16 hex digits and becomes 00-1b-21-ff-fe-00-00-01.
    // Too few digits ("abc") or too many (nine pairs) give the zero id, and then the clock counts
    // as unlocked even if the status says locked. A valid identity keeps the status's own flag, as
    // the first two rows show.
    const struct
    {
        const char* identity;
        bool locked;
        const char* gmid;
        bool expectLocked;
    } CLOCKS[] = {
        {"00-1B-21-FF-FE-00-00-01", true, "00-1b-21-ff-fe-00-00-01", true},
        {"001B21FFFE000001", false, "00-1b-21-ff-fe-00-00-01", false},
        {"abc", true, "00-00-00-00-00-00-00-00", false},
        {"", true, "00-00-00-00-00-00-00-00", false},
        {"00-1B-21-FF-FE-00-00-01-02", true, "00-00-00-00-00-00-00-00", false},
    };
    for (const auto& c : CLOCKS)
    {
        // Replaces the whole status, so one bench can serve all the rows. The node must be built
        // again afterwards, because the earlier JSON does not follow the change.
        bench.m_Node.SetPtpStatus({c.locked, c.identity});
        node = bench.Build().node;
        EXPECT_EQ(node["clocks"][0]["gmid"], c.gmid) << c.identity;
        EXPECT_EQ(node["clocks"][0]["locked"], c.expectLocked) << c.identity;
        EXPECT_EQ(node["clocks"][0]["ref_type"], "ptp");
    }
}

TEST(NmosNodeApiTest, IdsAreNameBasedAndStable)
{
    // Two nodes loaded separately from the same records: equal ids show that nothing random or
    // time-based goes into them, so an id survives a restart.
    NodeApiBench first;
    NodeApiBench second;
    const auto a = first.Build();
    const auto b = second.Build();
    EXPECT_EQ(a.node["id"], b.node["id"]);
    EXPECT_EQ(a.senders[0]["id"], b.senders[0]["id"]);
    // The node's id comes from the smallest MAC (eth1's), whatever the order of the nics.
    auto config = NmosSampleRecords::Config(API_PORT);
    std::swap(config.nics[0], config.nics[1]);
    EXPECT_EQ(NmosNodeApi::NodeId(config), a.node["id"]);
    // After the swap nics[0] is eth1, whose MAC made the id. The new address, 00-1b-21-00-00-00,
    // is still below eth0's 00-1b-21-00-00-02, so it remains the one the id is made from and the
    // id has to change.
    config.nics[0].macAddress.SetMacInt(0x001b21000000ULL);
    EXPECT_NE(NmosNodeApi::NodeId(config), a.node["id"]);

    const std::string id = a.node["id"];
    Nmos::NmosUuid::Bytes_t bytes{};
    ASSERT_TRUE(Nmos::NmosUuid::Parse(id, bytes));
    // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
    // before it.
    EXPECT_EQ(id[14], '5');  // version 5
    // The kind of resource is part of the hashed name; without it a source and a flow of the same
    // label would share one id.
    EXPECT_NE(NmosNodeApi::ResourceId(id, NmosNodeApi::RESOURCE_SOURCE, "Video_sender.1"),
              NmosNodeApi::ResourceId(id, NmosNodeApi::RESOURCE_FLOW, "Video_sender.1"));
}

// Versions are TAI "seconds:nanoseconds" and grow with each update of their own resource only.
TEST(NmosNodeApiTest, ATagsOnlyUpdateBumpsOnlyThatSendersVersion)
{
    NodeApiBench bench;
    const auto before = bench.m_Node.GetSnapshot().versions;
    auto sender = NmosSampleRecords::VideoSender(".1");
    sender.tags["urn:x-quorvale:streamName"] = {"Renamed"};
    bench.m_Node.UpdateVideoSender(Nmos::UPDATE_MODIFY, sender, true, false);
    const auto after = bench.m_Node.GetSnapshot().versions;
    // With equal sizes, and at() throwing on an unknown key below, the two maps are known to hold
    // the same keys.
    ASSERT_EQ(before.size(), after.size());
    // The halves are compared as numbers because text would order them wrongly: "5:900" sorts
    // after "5:1000".
    auto seconds = [](const std::string& v) { return std::stoll(v.substr(0, v.find(':'))); };
    auto nanos = [](const std::string& v) { return std::stoll(v.substr(v.find(':') + 1)); };
    for (const auto& [key, version] : after)
    {
        if (key == "sender/Video_sender.1")
        {
            const auto& old = before.at(key);
            // Strictly greater, seconds first and nanoseconds only on a tie: 7:5 follows 6:900,
            // and 7:6 follows 7:5. Two updates within one clock tick must therefore still get
            // different versions.
            EXPECT_TRUE(seconds(version) > seconds(old) ||
                        (seconds(version) == seconds(old) && nanos(version) > nanos(old)))
                << old << " then " << version;
            EXPECT_LT(nanos(version), 1000000000);
        }
        else
        {
            // Compared as text, since an untouched resource must keep its version to the last
            // digit.
            EXPECT_EQ(version, before.at(key)) << key;
        }
    }
    // The version a client sees is the one kept in the snapshot, not one made while the JSON is
    // built.
    EXPECT_EQ(NodeApiBench::ByLabel(bench.Build().senders, "Video_sender.1")["version"],
              after.at("sender/Video_sender.1"));
}

// The configuration makes every id and href: a new one gives every resource a new version.
TEST(NmosNodeApiTest, ANewConfigurationBumpsEveryVersion)
{
    NodeApiBench bench;
    const auto before = bench.m_Node.GetSnapshot().versions;
    // The sample configuration goes in unedited: the call itself has to bump the versions, without
    // a comparison of old and new values.
    bench.m_Node.SetGeneralConfig(NmosSampleRecords::Config(API_PORT));
    const auto after = bench.m_Node.GetSnapshot().versions;
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [key, version] : after)
    {
        EXPECT_NE(version, before.at(key)) << key;
    }
}

struct RouteCase_t
{
    const char* method;
    // Not owned: the string behind it must outlive the table, which is why the test keeps
    // senderPath and upperPath in named variables.
    const char* target;
    unsigned status;
};

TEST(NmosNodeApiTest, PathsAndMethods)
{
    NodeApiBench bench;
    const auto snapshot = bench.m_Node.GetSnapshot();
    const std::string sender = bench.Build().senders[0]["id"];
    // Ids are served in lower case; the upper-case copy checks that a lookup ignores case.
    const std::string upper = [&]
    {
        std::string text = sender;
        for (char& c : text)
        {
            // toupper is undefined for negative values, which a plain char can hold, hence the
            // cast to unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }();
    const std::string senderPath = "/x-nmos/node/v1.3/senders/" + sender;
    const std::string upperPath = "/x-nmos/node/v1.3/senders/" + upper;
    // An unknown path is 404 and a known one with an unsupported method is 405. The query is cut
    // off before matching, one trailing slash is ignored, and an empty target or "//" counts as
    // the root. A well-formed id that no sender has and a text that is no id both give 404. Only
    // v1.3 is served, so v1.2 is not found.
    const RouteCase_t CASES[] = {
        {"GET", "/", 200},
        {"GET", "/x-nmos", 200},
        {"GET", "/x-nmos/node/v1.3", 200},
        {"GET", "/x-nmos/node/v1.3/self/", 200},
        {"GET", "/x-nmos/node/v1.3/flows?paging.limit=1", 200},
        {"GET", senderPath.c_str(), 200},
        {"GET", upperPath.c_str(), 200},
        {"HEAD", senderPath.c_str(), 200},
        {"OPTIONS", senderPath.c_str(), 200},
        {"GET", "/x-nmos/node/v1.3/senders/00000000-0000-5000-8000-000000000000", 404},
        {"GET", "/x-nmos/node/v1.3/senders/not-an-id", 404},
        {"GET", "/x-nmos/node/v1.3/self/extra", 404},
        {"GET", "/x-nmos/node/v1.2/", 404},
        {"GET", "/x-nmos/node/v1.3/receivers/x/target", 404},
        {"GET", "", 200},
        {"GET", "//", 200},
        {"POST", "/x-nmos/node/v1.3/senders", 405},
        {"DELETE", senderPath.c_str(), 405},
        {"PUT", "/", 405},
    };
    for (const auto& c : CASES)
    {
        const Nmos::HttpResponse_t response =
            NmosNodeApi::Handle(snapshot, API_PORT, {c.method, c.target, {}, ""});
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        bool cors = false;
        for (const auto& [name, value] : response.headers)
        {
            // Checked on errors as well as on successes: without this header a browser hides even
            // the error from a page of another origin.
            cors = cors || (name == "Access-Control-Allow-Origin" && value == "*");
        }
        EXPECT_TRUE(cors) << c.method << " " << c.target;
        if (c.status >= 400)
        {
            const json body = json::parse(response.body);
            EXPECT_EQ(body["code"], c.status);
            EXPECT_TRUE(body.contains("error") && body.contains("debug"));
        }
    }
    // A target that is no UTF-8 is answered, its text replaced in the error's debug.
    const Nmos::HttpResponse_t odd =
        NmosNodeApi::Handle(snapshot, API_PORT, {"HEAD", "/x-nmos/nodey\x96\x96=1", {}, ""});
    // The two bytes 0x96 are UTF-8 continuation bytes with no lead byte. nlohmann's dump throws on
    // such text by default, so the error's debug needs the replacement before it can be written
    // out.
    EXPECT_EQ(odd.status, 404u);
    // With exceptions switched off, parse reports bad JSON as a discarded value. The request is a
    // HEAD and still has a body here: Handle fills it in, and leaving it off the wire is up to the
    // HTTP server.
    EXPECT_FALSE(json::parse(odd.body, nullptr, false).is_discarded());

    // By id, the resource is the list's entry; with and without the trailing slash.
    EXPECT_EQ(
        json::parse(NmosNodeApi::Handle(snapshot, API_PORT, {"GET", senderPath + "/", {}, ""}).body)["id"],
        sender);
    // The two bodies are compared as raw text, so even the order of the entries has to agree.
    EXPECT_EQ(NmosNodeApi::Handle(snapshot, API_PORT, {"GET", "/x-nmos/node/v1.3/senders/", {}, ""}).body,
              NmosNodeApi::Handle(snapshot, API_PORT, {"GET", "/x-nmos/node/v1.3/senders", {}, ""}).body);
}

}  // namespace
