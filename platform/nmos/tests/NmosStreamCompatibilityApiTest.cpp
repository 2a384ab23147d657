// The IS-11 API and private control through the node's router, no socket: sender constraints
// refused without a trace, base EDIDs that the EDID library could not apply never written, the
// effective EDID read when asked, and private-control bodies passed on exactly or refused.
// The walker (nmos_walker.py) validates the same answers against the AMWA schemas over HTTP.
#include "nmos/NmosStreamCompatibilityApi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/LogCapture.h"

namespace
{

using nlohmann::json;
using Nmos::HttpResponse_t;
using Nmos::NmosBroadcaster;
using Nmos::NmosNodeApi;
using Nmos::NmosStreamCompatibilityApi;

// Ends in a slash, as do the input and sender paths built from it, so tests append the rest
// directly.
const std::string COMPAT = "/x-nmos/streamcompatibility/v1.0/";
const std::string FRAME_WIDTH = "urn:x-nmos:cap:format:frame_width";

// Makes a minimal image of the given number of 128-byte blocks: zeros, the fixed header, the count
// of extension blocks in byte 126 and a valid checksum per block. It needs at least one block, and
// only the two-block form gets the start of an extension filled in.
std::string Edid(size_t blocks)
{
    std::string image(128 * blocks, '\0');
    // The length is given because the literal begins with a zero byte; without it the string would
    // be empty.
    const std::string header("\x00\xff\xff\xff\xff\xff\xff\x00", 8);
    image.replace(0, 8, header);
    image[126] = static_cast<char>(blocks - 1);
    if (blocks == 2)
    {
        image[128] = 0x02;
        image[129] = 0x03;
    }
    for (size_t block = 0; block < blocks; ++block)
    {
        unsigned sum = 0;
        for (size_t i = block * 128; i < block * 128 + 127; ++i)
        {
            sum += static_cast<unsigned char>(image[i]);
        }
        // Makes the block's 128 bytes sum to 0 modulo 256. For Edid(1) the six 0xff bytes sum to
        // 1530, which leaves 250, so the checksum is 6. The outer modulo turns 256 into 0 when the
        // sum is already a multiple of 256.
        image[block * 128 + 127] = static_cast<char>((256 - sum % 256) % 256);
    }
    return image;
}

// Gives each test its own loaded node, EDID folder and subscriptions. Requests go straight into
// the router, and what the node reports comes back through the two callbacks into lists, which
// tests read after WaitDelivered.
class StreamCompatibilityTest : public ::testing::Test
{
protected:
    StreamCompatibilityTest()
    {
        Nmos::NmosSampleRecords::Load(m_Node, 0);
        // The process id and the test's name keep runs at the same time out of each other's
        // folders, which matters because tests check the folder's exact content.
        m_Folder = std::filesystem::temp_directory_path() /
                   ("nm81-compat-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_Folder);
        m_Node.InitializeBaseEdidPaths(m_Folder.string() + "/");
        static_cast<void>(
            m_Node.SubscribeIs11Constraints(XP::MakeFunctor(&StreamCompatibilityTest::OnConstraints, this)));
        static_cast<void>(
            m_Node.SubscribePrivateCtl(XP::MakeFunctor(&StreamCompatibilityTest::OnPrivateCtl, this)));
        // The ids are derived from the node's own configuration rather than written out, so the
        // paths follow any change to the sample records.
        const std::string nodeId = NmosNodeApi::NodeId(m_Node.GetSnapshot().generalConfig);
        m_Input = COMPAT + "inputs/" + NmosStreamCompatibilityApi::InputId(nodeId, "HDMI_Input.1") + "/";
        m_Sender = COMPAT + "senders/" +
                   NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_SENDER, "Video_sender.1") + "/";
    }

    ~StreamCompatibilityTest() override
    {
        // The callbacks use the mutex and the lists, which are destroyed before m_Node because
        // they are declared after it. Unsubscribing first keeps a late report from reaching
        // members that are gone.
        static_cast<void>(m_Node.UnsubscribeIs11Constraints(
            XP::MakeFunctor(&StreamCompatibilityTest::OnConstraints, this)));
        static_cast<void>(
            m_Node.UnsubscribePrivateCtl(XP::MakeFunctor(&StreamCompatibilityTest::OnPrivateCtl, this)));
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the whole test program.
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
    }

    HttpResponse_t Request(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& peer = "")
    {
        Nmos::HttpRequest_t request{method, target, {}, body};
        request.peerAddress = peer;
        return m_Node.HandleHttp(request);
    }

    // A body that is not JSON gives a discarded value instead of an exception from the parser. The
    // status check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    json Get(const std::string& target)
    {
        const HttpResponse_t response = Request("GET", target);
        EXPECT_EQ(response.status, 200u) << target;
        return json::parse(response.body, nullptr, false);
    }

    // The order of the names is unspecified, which is enough for tests that expect no file or one.
    std::vector<std::string> FolderFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_Folder))
        {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Every IS-11 report delivered so far.
    std::vector<NmosBroadcaster::Is11ConstraintsStatus_t> Reports()
    {
        // Waits before taking the lock: the callbacks need the same mutex, so waiting with it held
        // would stall the delivery being waited for. The caller gets a copy it can read without
        // the lock.
        EXPECT_TRUE(m_Node.WaitDelivered(std::chrono::milliseconds(10000)));
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Constraints;
    }

    void OnConstraints(const NmosBroadcaster::Is11ConstraintsStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Constraints.push_back(status);
    }

    void OnPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_PrivateCtl.push_back(status);
    }

    Nmos::NmosConfigurator m_Node;
    std::filesystem::path m_Folder;
    std::string m_Input;
    std::string m_Sender;
    std::mutex m_Mutex;  // guards the two lists below
    std::vector<NmosBroadcaster::Is11ConstraintsStatus_t> m_Constraints;
    std::vector<NmosBroadcaster::PrivateCtlStatus_t> m_PrivateCtl;
};

// Takes one sender from constrained through a violation to unconstrained, with refused requests in
// between, and counts the reports at the end to show which steps had an effect.
TEST_F(StreamCompatibilityTest, SenderConstraintsAreCheckedAndARefusalChangesNothing)
{
    // The nested braces spell
    // {"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[1920]}}]}; the extra pair
    // makes the array around the single set.
    const json good = {{"constraint_sets", {{{FRAME_WIDTH, {{"enum", {1920}}}}}}}};
    ASSERT_EQ(Request("PUT", m_Sender + "constraints/active", good.dump()).status, 200u);
    EXPECT_EQ(Get(m_Sender + "status")["state"], "constrained");
    // The same sets again change nothing: one report.
    ASSERT_EQ(Request("PUT", m_Sender + "constraints/active", good.dump()).status, 200u);
    {
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].inputName, "HDMI_Input.1");
        // The report holds the sets as they were sent plus the sender's name, not its resource id.
        json expected = good;
        expected["sender"] = "Video_sender.1";
        EXPECT_EQ(json::parse(reports[0].constraints, nullptr, false), expected);
        EXPECT_EQ(reports[0].edidFile, "");
    }
    struct Case
    {
        const char* what;
        std::string body;
        unsigned status;
    };
    // 400 is for bodies that are malformed or break the constraint format, 422 for valid sets that
    // share nothing with the sender's own. The range 1921 to 3839 lies just between the offered
    // widths 1920 and 3840, so it contains neither.
    const std::vector<Case> cases = {
        {"unknown URN", R"({"constraint_sets":[{"urn:x-nmos:cap:format:colour":{"enum":[1]}}]})", 400},
        {"width as text", R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":"1920"}]})", 400},
        {"empty enum", R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[]}}]})", 400},
        {"empty set", R"({"constraint_sets":[{}]})", 400},
        {"mixed enum", R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[1920,"a"]}}]})",
         400},
        {"preference out of range", R"({"constraint_sets":[{"urn:x-nmos:cap:meta:preference":101}]})", 400},
        {"no JSON", "{", 400},
        {"no width it sends", R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[999]}}]})",
         422},
        {"range beside its sizes",
         R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"minimum":1921,"maximum":3839}}]})",
         422},
        {"media type it does not send",
         R"({"constraint_sets":[{"urn:x-nmos:cap:format:media_type":{"enum":["video/raw"]}}]})", 422},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const HttpResponse_t response = Request("PUT", m_Sender + "constraints/active", c.body);
        EXPECT_EQ(response.status, c.status);
        const json error = json::parse(response.body, nullptr, false);
        EXPECT_TRUE(error.contains("code") && error.contains("error") && error.contains("debug"));
        // Read back after every refusal, so a body that was partly applied would show up at the
        // case that caused it.
        EXPECT_EQ(Get(m_Sender + "constraints/active"), good);
    }
    // A set the current flow (1920 wide) falls outside of.
    ASSERT_EQ(Request("PUT", m_Sender + "constraints/active",
                      R"({"constraint_sets":[{"urn:x-nmos:cap:format:frame_width":{"enum":[3840]}}]})")
                  .status,
              200u);
    // The sender offers 3840, so the PUT succeeds; the violation shows only in the status, because
    // the flow is still 1920 wide.
    EXPECT_EQ(Get(m_Sender + "status")["state"], "active_constraints_violation");
    EXPECT_EQ(Request("DELETE", m_Sender + "constraints/active").status, 200u);
    // Deleting leaves an empty list of sets, not a missing resource.
    EXPECT_EQ(Get(m_Sender + "constraints/active"), json({{"constraint_sets", json::array()}}));
    EXPECT_EQ(Get(m_Sender + "status")["state"], "unconstrained");
    // Nothing left to delete: no report. Refusals reported nothing either.
    EXPECT_EQ(Request("DELETE", m_Sender + "constraints/active").status, 200u);
    const auto reports = Reports();
    // One report each for the first PUT, the 3840 PUT and the first DELETE. The total also proves
    // that the repeated PUT, the ten refusals and the second DELETE reported nothing.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(json::parse(reports[1].constraints, nullptr, false)["constraint_sets"][0][FRAME_WIDTH]["enum"],
              json::array({3840}));
    EXPECT_EQ(json::parse(reports[2].constraints, nullptr, false),
              json({{"sender", "Video_sender.1"}, {"constraint_sets", json::array()}}));
}

// Sends bad images first, while the folder is still empty, then stores, reads back and deletes a
// good one. Any file left by a refusal would therefore be seen at once.
TEST_F(StreamCompatibilityTest, OnlyAnEdidTheLibraryCanApplyIsStoredUnderTheLibrarysName)
{
    std::string badChecksum = Edid(2);
    // Byte 255 is the second block's checksum. Its first two bytes sum to 5, so the right value is
    // 251; 252 makes the block sum to 1 modulo 256.
    badChecksum[255] = static_cast<char>(badChecksum[255] + 1);
    std::string wrongCount = Edid(1);
    wrongCount[126] = 1;
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"100 bytes", Edid(1).substr(0, 100)},     {"384 bytes", Edid(2) + Edid(1)},
        {"256 bytes, bad checksum", badChecksum},  {"128 bytes, extension count 1", wrongCount},
        {"1 MiB", std::string(1024 * 1024, '\0')}, {"empty", ""},
    };
    for (const auto& [what, body] : refused)
    {
        SCOPED_TRACE(what);
        EXPECT_EQ(Request("PUT", m_Input + "edid/base", body).status, 400u);
        EXPECT_TRUE(FolderFiles().empty());
    }
    EXPECT_EQ(Request("GET", m_Input + "edid/base").status, 204u);

    const std::string image = Edid(2);
    // The trailing slash is deliberate: the GETs below leave it out and must reach the same
    // resource.
    ASSERT_EQ(Request("PUT", m_Input + "edid/base/", image).status, 204u);
    const std::string nodeId = NmosNodeApi::NodeId(m_Node.GetSnapshot().generalConfig);
    // The file name comes from the input's id alone, so the test can predict it; the report below
    // carries the full path of that file.
    const std::string name =
        NmosStreamCompatibilityApi::BaseEdidName(NmosStreamCompatibilityApi::InputId(nodeId, "HDMI_Input.1"));
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{name});
    const HttpResponse_t base = Request("GET", m_Input + "edid/base");
    EXPECT_EQ(base.status, 200u);
    EXPECT_EQ(base.body, image);
    ASSERT_TRUE(m_Node.WaitDelivered(std::chrono::milliseconds(10000)));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ASSERT_EQ(m_Constraints.size(), 1u);
        EXPECT_EQ(m_Constraints[0].inputName, "HDMI_Input.1");
        EXPECT_EQ(m_Constraints[0].edidFile, (m_Folder / name).string());
    }
    // A refusal after a good one leaves the good one in place.
    EXPECT_EQ(Request("PUT", m_Input + "edid/base", badChecksum).status, 400u);
    // Reads the content again, since a refused PUT that had already opened the file would have
    // damaged the stored image.
    EXPECT_EQ(Request("GET", m_Input + "edid/base").body, image);

    EXPECT_EQ(Request("DELETE", m_Input + "edid/base").status, 204u);
    EXPECT_TRUE(FolderFiles().empty());
    EXPECT_EQ(Request("GET", m_Input + "edid/base").status, 204u);
    // Deleted: reported once without a file; a second DELETE finds nothing to report.
    EXPECT_EQ(Request("DELETE", m_Input + "edid/base").status, 204u);
    {
        const auto reports = Reports();
        // One report for the stored image and one for the first DELETE. The refused PUTs,
        // including the one after the good image, add none.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].inputName, "HDMI_Input.1");
        // An empty file name is how a subscriber learns that the base EDID is gone.
        EXPECT_EQ(reports[1].edidFile, "");
        EXPECT_EQ(reports[1].constraints, "");
    }
    EXPECT_EQ(Request("POST", m_Input + "edid/base", image).status, 405u);
}

// The node is told only a path, and the file is looked up at each GET. The test changes the file
// between requests without telling the node again.
TEST_F(StreamCompatibilityTest, TheEffectiveEdidIsTheFileSetReadWhenAsked)
{
    EXPECT_EQ(Request("GET", m_Input + "edid/effective").status, 204u);
    const std::filesystem::path file = m_Folder / "applied.bin";
    m_Node.SetInputEffectiveEdidFile("HDMI_Input.1", file.string());
    EXPECT_EQ(Request("GET", m_Input + "edid/effective").status, 204u);  // not there yet
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the request below.
    std::ofstream(file, std::ios::binary) << Edid(1);
    const HttpResponse_t effective = Request("GET", m_Input + "edid/effective");
    EXPECT_EQ(effective.status, 200u);
    EXPECT_EQ(effective.body, Edid(1));
    // Opening truncates the earlier image. One byte over the limit is answered with 204, as if
    // there were no EDID, rather than with a cut-off body.
    std::ofstream(file, std::ios::binary)
        << std::string(NmosStreamCompatibilityApi::EDID_FILE_LIMIT + 1, 'x');
    EXPECT_EQ(Request("GET", m_Input + "edid/effective").status, 204u);
    EXPECT_EQ(Request("PUT", m_Input + "edid/effective", Edid(1)).status, 405u);
}

// Covers who may send, then what is passed on. Refused requests must be logged and must never
// reach the subscriber.
TEST_F(StreamCompatibilityTest, PrivateControlOnlyFromAKnownPeerAndExactlyAsSent)
{
    const std::string path = "/x-nmos-ext/privateCtl";
    const LogCapture log("qvl.nmos.NmosConfigurator", log4cpp::Priority::WARN);
    // No peer check yet: nobody is a peer.
    EXPECT_EQ(Request("POST", path, "ReStartVcuGop", "127.0.0.1").status, 403u);
    EXPECT_EQ(log.Count("HandlePrivateCtl(): refused from 127.0.0.1"), 1u);
    // Replaces the state in which everyone is refused. The address must match exactly, so a
    // neighbouring address and an empty one both get 403.
    m_Node.SetPeerCheck([](const std::string& address) { return address == "10.1.0.2"; });
    EXPECT_EQ(Request("POST", path, "ReStartVcuGop", "10.1.0.3").status, 403u);
    EXPECT_EQ(Request("POST", path, "ReStartVcuGop", "").status, 403u);
    // The shorter text also matches the first refusal, so the count is one from before the check
    // was set plus the two just made.
    EXPECT_EQ(log.Count("HandlePrivateCtl(): refused"), 3u);

    // Differences in case, a trailing space and an empty body show that nothing is trimmed, folded
    // or dropped. 256 characters still pass, while 300 below get 413.
    const std::vector<std::string> bodies = {"ReStartVcuGop", "restartvcugop", "ReStartVcuGop ", "",
                                             std::string(256, 'a')};
    for (const std::string& body : bodies)
    {
        const HttpResponse_t response = Request("POST", path, body, "10.1.0.2");
        EXPECT_EQ(response.status, 200u);
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_EQ(Request("POST", path, std::string(300, 'a'), "10.1.0.2").status, 413u);
    EXPECT_EQ(Request("GET", path, "", "10.1.0.2").status, 405u);
    EXPECT_EQ(Request("PUT", path, "ReStartVcuGop", "10.1.0.2").status, 405u);
    ASSERT_TRUE(m_Node.WaitDelivered(std::chrono::milliseconds(10000)));
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Exactly the accepted bodies arrive, in the order sent; an oversized body or a wrong method
    // that got through would make the list longer.
    ASSERT_EQ(m_PrivateCtl.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i)
    {
        EXPECT_EQ(m_PrivateCtl[i].message, bodies[i]);
        EXPECT_EQ(m_PrivateCtl[i].peerIp, "10.1.0.2");
    }
}

// Calls the matching functions directly, without a node: SetsIntersect compares two constraint
// sets, FormatMeets one concrete format with a set.
TEST(StreamCompatibilityMatchTest, SetsAndFormats)
{
    // The first rate has no denominator, which counts as 1, so it must equal 25/1 in the first
    // case. The second is about 59.94.
    const json caps = json::parse(R"({"urn:x-nmos:cap:format:grain_rate":{"enum":[{"numerator":25},
        {"numerator":60000,"denominator":1001}]},"urn:x-nmos:cap:format:frame_width":{"minimum":640,"maximum":1920}})");
    struct Case
    {
        const char* set;
        bool intersects;
    };
    // A minimum rate of 50 still meets 59.94, but 61 is above both rates. Range ends are included:
    // a minimum width of 1920 touches the maximum, while 639 stops one short of 640. In the last
    // case the label is no constraint, and a height that the caps do not mention rules nothing
    // out.
    const std::vector<Case> cases = {
        {R"({"urn:x-nmos:cap:format:grain_rate":{"enum":[{"numerator":25,"denominator":1}]}})", true},
        {R"({"urn:x-nmos:cap:format:grain_rate":{"minimum":{"numerator":50}}})", true},
        {R"({"urn:x-nmos:cap:format:grain_rate":{"minimum":{"numerator":61}}})", false},
        {R"({"urn:x-nmos:cap:format:frame_width":{"minimum":1920}})", true},
        {R"({"urn:x-nmos:cap:format:frame_width":{"enum":[2000]}})", false},
        {R"({"urn:x-nmos:cap:format:frame_width":{"minimum":100,"maximum":639}})", false},
        {R"({"urn:x-nmos:cap:meta:label":"any","urn:x-nmos:cap:format:frame_height":{"enum":[1]}})", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(NmosStreamCompatibilityApi::SetsIntersect(json::parse(c.set), caps), c.intersects);
    }
    // Both values sit on the edge of what is allowed: the rate is one of the listed fractions and
    // 1920 is the maximum width itself.
    const json format = {{"urn:x-nmos:cap:format:grain_rate", {{"numerator", 60000}, {"denominator", 1001}}},
                         {"urn:x-nmos:cap:format:frame_width", 1920}};
    EXPECT_TRUE(NmosStreamCompatibilityApi::FormatMeets(format, caps));
    // This set limits only the width, so 1920 against a maximum of 1280 is what fails.
    EXPECT_FALSE(NmosStreamCompatibilityApi::FormatMeets(
        format, json::parse(R"({"urn:x-nmos:cap:format:frame_width":{"maximum":1280}})")));
}

}  // namespace
