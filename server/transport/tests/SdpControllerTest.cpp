// The sender's SDP files in process, on the simulated board: the transmit stream groups of both
// IP groups and the SDP controller, settings written as a client or their owner writes them,
// sdpoutputSdpGenerate asked as a client asks. The files are read back with sdp-transform (an
// outside parser) and with the framework's own parser for the ST 2110 codes.
#include "transport/SdpController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmf/Sdp.h"
#include "cmf/tests/SdpTransform.h"
#include "csf/CServerDataEngine.h"
#include "server/CommonInterface.h"
#include "testing/LogCapture.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxOutput.h"

namespace
{

namespace fs = std::filesystem;
using Cmf::Test::SdpTransform;

// A display type from its format row.
DisplayType_e Format(uint32_t width, uint32_t height, VideoFrameRate_e rate)
{
    return IpmxCommon::GetTranslateVideoFormat(
        IpmxCommon::VideoInfo_t{width, height, static_cast<uint32_t>(rate), VIDEO_SCAN_TYPE_PROGRESSIVE});
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

class SdpControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench =
            std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
        // eth0, the adapter of connector 1, as the network settings list it.
        CSF::CServerDataEngine& engine = m_Bench->Engine();
        static_cast<void>(engine.CreateList("NetworkAdapter", CSF::COid(".0"), nullptr));
        CSF::CParam adapter;
        adapter.Set("networkadapterIndex", CSF::CParam("0"));
        adapter.Set("networkadapterName", CSF::CParam("eth0"));
        adapter.Set("networkadapterIpAddress", CSF::CParam("192.168.7.20"));
        adapter.Set("networkadapterMacAddress", CSF::CParam("02:00:00:00:00:10"));
        ASSERT_TRUE(engine.InsertRow("NetworkAdapter", CSF::COid(".0"), m_Adapter, adapter).Success());
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        m_Bench->Set("videoencodeOutputFormat", ".1",
                     std::to_string(Format(1920, 1080, VIDEO_FRAME_RATE_60)));
        m_Bench->Set("videoencodeOutputChromaFormat", ".1", "3");
        m_Bench->Set("videoencodeOutputColorDepth", ".1", "2");
        m_Bench->Set("videoencodeOutBitrateStatus", ".1", "150000000");
        for (const char* group : {".1", ".2"})
        {
            m_Outputs.push_back(std::make_unique<IpmxOutput>(m_Bench->Server(), group, m_Bench->Schedule(),
                                                             drivers.IpFpga()));
        }
        ASSERT_TRUE(m_Bench->Settle());
        // The first address write reaches the controller only once it subscribed.
        m_Sdp = std::make_unique<SdpController>(m_Bench->Server(), m_Bench->Schedule());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void TearDown() override
    {
        m_Sdp.reset();
        m_Outputs.clear();
        // The board outlives the test (one per process): a link a test planted in the SDP
        // folder's place goes with it.
        if (fs::is_symlink(Folder()))
        {
            fs::remove(Folder());
        }
        m_Bench.reset();
    }

    // sdpoutputSdpGenerate as a client writes it.
    void Generate(const std::string& value = "1")
    {
        ASSERT_TRUE(m_Bench->ClientSet({{"sdpoutputSdpGenerate", ".0", value}}).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void ClientSet(const std::string& name, const std::string& instance, const std::string& value)
    {
        ASSERT_TRUE(m_Bench->ClientSet({{name, instance, value}}).Success()) << name << instance;
        ASSERT_TRUE(m_Bench->Settle());
    }

    // The SDP folder on the host, without its final '/' (so a link in its place is not followed).
    std::string Folder() const
    {
        const std::string folder = Host("");
        return folder.substr(0, folder.size() - 1);
    }

    std::string Host(const std::string& name) const
    {
        return m_Bench->Root() + SdpController::SDP_DIR + name;
    }

    // The file's bytes; "(missing)" when there is none.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Host(name), std::ios::binary);
        if (!in)
        {
            return "(missing)";
        }
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static Cmf::Sdp Parse(const std::string& text)
    {
        Cmf::Sdp sdp;
        EXPECT_TRUE(sdp.SetMessage(text)) << text;
        return sdp;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    const CSF::COid m_Adapter{".1"};
    std::vector<std::unique_ptr<IpmxOutput>> m_Outputs;
    std::unique_ptr<SdpController> m_Sdp;
};

// The file names follow the host name; without one (empty or "(none)") they are the default.
// The ".txt" twins carry the same bytes; the URLs name the ".sdp" files.
TEST_F(SdpControllerTest, NamesTheFilesAfterTheHost)
{
    struct Case_t
    {
        const char* host;
        const char* name;
    };
    for (const Case_t& c :
         {Case_t{"enc-7", "enc-7.sdp"}, Case_t{"(none)", "quorvale.sdp"}, Case_t{"", "quorvale.sdp"}})
    {
        SCOPED_TRACE(c.host);
        m_Bench->Set("networksettingsHostnameNew", ".0", c.host);
        ASSERT_TRUE(m_Bench->Settle());
        m_Bench->Set("sdpoutputSdpGenerateStatus", ".0", "0");
        Generate();
        const std::string name = c.name;
        EXPECT_EQ(m_Bench->Get("sdpoutputSdpGenerateStatus", ".0"), "1");
        EXPECT_EQ(m_Bench->Get("sdpoutputVideoSdpUrl", ".0"), "/sdp/video_" + name);
        EXPECT_EQ(m_Bench->Get("sdpoutputAudioSdpUrl", ".0"), "/sdp/audio_" + name);
        const std::string video = Read("video_" + name);
        const std::string audio = Read("audio_" + name);
        EXPECT_NE(video.find("m=video"), std::string::npos) << video;
        EXPECT_NE(audio.find("m=audio"), std::string::npos) << audio;
        EXPECT_EQ(Read("video_" + name + ".txt"), video);
        EXPECT_EQ(Read("audio_" + name + ".txt"), audio);
    }
    // No temporary file stays behind.
    for (const auto& entry : fs::directory_iterator(m_Bench->Root() + SdpController::SDP_DIR))
    {
        EXPECT_NE(entry.path().filename().string().rfind(".new.", 0), 0u) << entry.path();
    }
}

// Both files as sdp-transform reads them: the video file describes the JPEG XS streams of both
// video paths of IP group 1 with their bandwidth, the audio file the two audio rows' L24 streams.
TEST_F(SdpControllerTest, FilesDescribeTheGroupsStreams)
{
    ClientSet("ipmxoutputDestinationIpAddress", ".1.1.1.1", "239.192.9.9");
    ClientSet("ipmxoutputDestinationPort", ".1.1.1.1", "5010");
    Generate();
    const std::string mac = "02-00-00-00-00-10";

    const SdpTransform video(Read("video_quorvale.sdp"));
    ASSERT_EQ(video.Count("media"), 2u);
    EXPECT_EQ(video["media.0.type"], "video");
    EXPECT_EQ(video["media.0.port"], "5010");
    EXPECT_EQ(video["media.0.connection.ip"], "239.192.9.9/32");
    EXPECT_EQ(video["media.0.payloads"], "112");
    EXPECT_EQ(video["media.0.rtp.0.codec"], "jxsv");
    EXPECT_EQ(video["media.0.rtp.0.rate"], "90000");
    EXPECT_EQ(video["media.0.fmtp.0.params.SSN"], "ST2110-22:2022");
    EXPECT_EQ(video["media.0.fmtp.0.params.width"], "1920");
    EXPECT_EQ(video["media.0.fmtp.0.params.height"], "1080");
    EXPECT_EQ(video["media.0.fmtp.0.params.exactframerate"], "60");
    EXPECT_EQ(video["media.0.fmtp.0.params.sampling"], "YCbCr-4:2:2");
    EXPECT_EQ(video["media.0.fmtp.0.params.depth"], "10");
    EXPECT_EQ(video["media.0.sourceFilter.srcList"], "192.168.7.20");
    EXPECT_EQ(video["media.0.sourceFilter.destAddress"], "239.192.9.9");
    EXPECT_EQ(video["media.0.bandwidth.0.type"], "AS");
    EXPECT_EQ(video["media.0.bandwidth.0.limit"], "150000");
    EXPECT_EQ(video["media.0.tsRefClocks.0.clksrc"], "localmac");
    EXPECT_EQ(video["media.0.tsRefClocks.0.clksrcExt"], mac);
    EXPECT_EQ(video["media.1.payloads"], "112");
    EXPECT_EQ(video["media.1.rtp.0.codec"], "jxsv");
    EXPECT_EQ(video["media.1.bandwidth.0.limit"], "150000");
    EXPECT_EQ(video["origin.address"], "192.168.7.20");
    EXPECT_EQ(video["origin.sessionVersion"], "1");
    EXPECT_EQ(video["name"], "username");

    const std::string audioText = Read("audio_quorvale.sdp");
    EXPECT_EQ(audioText.find("b=AS:"), std::string::npos) << audioText;
    const SdpTransform audio(audioText);
    ASSERT_EQ(audio.Count("media"), 2u);
    for (const char* m : {"media.0", "media.1"})
    {
        SCOPED_TRACE(m);
        const std::string media = m;
        EXPECT_EQ(audio[media + ".type"], "audio");
        EXPECT_EQ(audio[media + ".payloads"], "97");
        EXPECT_EQ(audio[media + ".rtp.0.codec"], "L24");
        EXPECT_EQ(audio[media + ".rtp.0.rate"], "48000");
        EXPECT_EQ(audio[media + ".rtp.0.encoding"], "2");
        EXPECT_EQ(audio[media + ".ptime"], "0.125");
        EXPECT_EQ(audio[media + ".tsRefClocks.0.clksrc"], "localmac");
        EXPECT_EQ(audio[media + ".sourceFilter.srcList"], "192.168.7.20");
    }
    // The two audio rows' own destinations, each once.
    EXPECT_EQ(audio["media.0.connection.ip"],
              m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.1.2.1") + "/32");
    EXPECT_EQ(audio["media.1.connection.ip"],
              m_Bench->Get("ipmxoutputDestinationIpAddress", ".1.2.2.1") + "/32");
}

// The origin's session id is the unit's: another unit (another MAC) starting the same way writes
// another one, and regenerating one unit's description after a change keeps it. Each daemon
// starts with the C library's generator at the same seed, so every start below is given it.
TEST_F(SdpControllerTest, OriginSessionIdIsTheUnitsAndStaysAcrossRegenerations)
{
    const auto restart = [&]
    {
        m_Sdp.reset();
        std::srand(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fresh process's seed
        m_Sdp = std::make_unique<SdpController>(m_Bench->Server(), m_Bench->Schedule());
        ASSERT_TRUE(m_Bench->Settle());
    };
    const auto sessionId = [&]
    {
        Generate();
        return SdpTransform(Read("video_quorvale.sdp"))["origin.sessionId"];
    };
    restart();
    const std::string first = sessionId();
    EXPECT_NE(first, "");
    EXPECT_NE(first, "0");
    EXPECT_NE(Read("video_quorvale.sdp").find("o=- " + first + " 1 IN IP4 192.168.7.20\r\n"),
              std::string::npos);

    ClientSet("ipmxoutputDestinationPort", ".1.1.1.1", "5012");
    EXPECT_EQ(sessionId(), first) << "a regeneration keeps the session";
    EXPECT_NE(Read("video_quorvale.sdp").find("m=video 5012 "), std::string::npos);

    m_Bench->Set("networkadapterMacAddress", m_Adapter.ToString(), "02:00:00:00:00:11");
    restart();
    EXPECT_NE(sessionId(), first) << "another unit";
}

// The bandwidth line carries the encoder's bit rate in whole kbit/s, in front of every source
// filter of the video file and nowhere in the audio file.
TEST_F(SdpControllerTest, BandwidthLineStandsBeforeEverySourceFilter)
{
    for (const auto& [rate, line] : {std::pair<const char*, const char*>{"150000000", "b=AS:150000\r\n"},
                                     std::pair<const char*, const char*>{"999", "b=AS:0\r\n"}})
    {
        SCOPED_TRACE(rate);
        m_Bench->Set("videoencodeOutBitrateStatus", ".1", rate);
        Generate();
        const std::string video = Read("video_quorvale.sdp");
        EXPECT_EQ(Occurrences(video, std::string(line) + "a=source-filter:"), 2u) << video;
        EXPECT_EQ(Occurrences(video, "b=AS:"), 2u) << video;
        EXPECT_EQ(Occurrences(video, "raw"), 0u) << video;
        EXPECT_EQ(Occurrences(Read("audio_quorvale.sdp"), "b=AS:"), 0u);
    }
}

// The input's colorimetry and the encoder's chroma format as the ST 2110 codes of the file.
TEST_F(SdpControllerTest, CodesColorimetryAndSampling)
{
    struct Case_t
    {
        const char* colorimetry;
        int32_t code;
    };
    for (const Case_t& c :
         {Case_t{"2", Cmf::Sdp::COLORIMETRY_BT601}, Case_t{"3", Cmf::Sdp::COLORIMETRY_BT709},
          Case_t{"9", Cmf::Sdp::COLORIMETRY_BT2020}, Case_t{"10", Cmf::Sdp::COLORIMETRY_BT2020},
          Case_t{"13", Cmf::Sdp::COLORIMETRY_UNSPECIFIED}, Case_t{"1", Cmf::Sdp::COLORIMETRY_UNSPECIFIED}})
    {
        SCOPED_TRACE(c.colorimetry);
        m_Bench->Set("hdmiinputVideoColorimetry", ".1", c.colorimetry);
        ASSERT_TRUE(m_Bench->Settle());
        Generate();
        const Cmf::Sdp sdp = Parse(Read("video_quorvale.sdp"));
        ASSERT_EQ(sdp.GetVideoInfo().size(), 2u);
        EXPECT_EQ(sdp.GetVideoInfo()[0].colorimetry, c.code);
        EXPECT_EQ(sdp.GetVideoInfo()[1].colorimetry, c.code);
    }
    for (const auto& [chroma, sampling] :
         {std::pair<const char*, int32_t>{"0", Cmf::Sdp::SAMPLING_YCBCR_420},
          std::pair<const char*, int32_t>{"1", Cmf::Sdp::SAMPLING_RGB},
          std::pair<const char*, int32_t>{"4", Cmf::Sdp::SAMPLING_YCBCR_444}})
    {
        SCOPED_TRACE(chroma);
        m_Bench->Set("videoencodeOutputChromaFormat", ".1", chroma);
        ASSERT_TRUE(m_Bench->Settle());
        Generate();
        EXPECT_EQ(Parse(Read("video_quorvale.sdp")).GetVideoInfo().at(0).sampling, sampling);
    }
}

// Only IP group 1's rows are described, an audio row's change reaches only its own media
// description, and an adapter address of 0.0.0.0 is no address.
TEST_F(SdpControllerTest, FollowsTheRowsOfGroupOne)
{
    Generate();
    const std::string before = Read("video_quorvale.sdp");
    ClientSet("ipmxoutputDestinationPort", ".2.1.1.1", "6000");
    ClientSet("ipmxoutputDestinationPort", ".1.1.3.1", "6002");
    Generate();
    EXPECT_EQ(Read("video_quorvale.sdp"), before);

    ClientSet("ipmxoutputDestinationPort", ".1.2.1.1", "6004");
    ClientSet("ipmxoutputDestinationPort", ".1.2.2.1", "6006");
    Generate();
    const Cmf::Sdp video = Parse(Read("video_quorvale.sdp"));
    ASSERT_EQ(video.GetVideoInfo().size(), 2u);
    EXPECT_EQ(video.GetVideoInfo()[1].port, "6004");
    const Cmf::Sdp audio = Parse(Read("audio_quorvale.sdp"));
    ASSERT_EQ(audio.GetAudioInfo().size(), 2u) << Read("audio_quorvale.sdp");
    EXPECT_EQ(audio.GetAudioInfo()[0].port, m_Bench->Get("ipmxoutputDestinationPort", ".1.1.2.1"));
    EXPECT_EQ(audio.GetAudioInfo()[0].pathIndex, 0);
    EXPECT_EQ(audio.GetAudioInfo()[1].port, "6006");
    EXPECT_EQ(audio.GetAudioInfo()[1].pathIndex, 1);

    m_Bench->Set("networkadapterIpAddress", m_Adapter.ToString(), "0.0.0.0");
    ASSERT_TRUE(m_Bench->Settle());
    Generate();
    EXPECT_EQ(Parse(Read("video_quorvale.sdp")).GetVideoInfo().at(0).sourceAddress, "192.168.7.20");
    m_Bench->Set("networkadapterIpAddress", m_Adapter.ToString(), "192.168.7.21");
    ASSERT_TRUE(m_Bench->Settle());
    Generate();
    EXPECT_EQ(Parse(Read("video_quorvale.sdp")).GetVideoInfo().at(0).sourceAddress, "192.168.7.21");
    EXPECT_EQ(Parse(Read("audio_quorvale.sdp")).GetAudioInfo().at(1).sourceAddress, "192.168.7.21");
}

// Every request writes the files, also one with the value before; a request that cannot write
// them reports 2 and leaves the files and URLs of the last one.
TEST_F(SdpControllerTest, WritesOnEveryRequestAndKeepsTheFilesOnFailure)
{
    Generate("1");
    const std::string video = Read("video_quorvale.sdp");
    ASSERT_NE(video, "(missing)");
    fs::remove(Host("video_quorvale.sdp"));
    Generate("1");
    EXPECT_EQ(Read("video_quorvale.sdp"), video);

    // A folder where the new audio file would be written first.
    ClientSet("ipmxoutputDestinationPort", ".1.1.1.1", "5020");
    fs::create_directory(Host(".new.audio_quorvale.sdp"));
    fs::create_directory(Host(".new.audio_quorvale.sdp/x"));
    LogCapture log("qvl.sdpcontroller");
    Generate("0");
    EXPECT_EQ(m_Bench->Get("sdpoutputSdpGenerateStatus", ".0"), "2");
    EXPECT_TRUE(log.Contains("Generate SDP Files failed"));
    EXPECT_EQ(Read("video_quorvale.sdp"), video) << "the last files stay served";
    EXPECT_EQ(m_Bench->Get("sdpoutputVideoSdpUrl", ".0"), "/sdp/video_quorvale.sdp");

    fs::remove_all(Host(".new.audio_quorvale.sdp"));
    Generate("0");
    EXPECT_EQ(m_Bench->Get("sdpoutputSdpGenerateStatus", ".0"), "1");
    EXPECT_EQ(Parse(Read("video_quorvale.sdp")).GetVideoInfo().at(0).port, "5020");
}

// An active tree without the folder: the first generation makes it (0755) and writes files an
// outside parser reads. A link planted at the folder's name is never followed: the generation
// fails and writes nothing where the link points.
TEST_F(SdpControllerTest, MakesAMissingFolderAndRefusesALinkInItsPlace)
{
    const std::string folder = Folder();
    fs::remove_all(folder);
    Generate();
    EXPECT_EQ(m_Bench->Get("sdpoutputSdpGenerateStatus", ".0"), "1");
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    const SdpTransform video(Read("video_quorvale.sdp"));
    EXPECT_EQ(video["media.0.rtp.0.codec"], "jxsv");
    const SdpTransform audio(Read("audio_quorvale.sdp"));
    EXPECT_EQ(audio["media.0.rtp.0.codec"], "L24");

    const std::string elsewhere = m_Bench->Root() + "/var/elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(folder);
    fs::create_directory_symlink("../../var/elsewhere", folder);  // /rfs/active names a folder of /rfs
    LogCapture log("qvl.sdpcontroller");
    Generate("0");
    EXPECT_EQ(m_Bench->Get("sdpoutputSdpGenerateStatus", ".0"), "2");
    EXPECT_TRUE(log.Contains("Generate SDP Files failed"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(folder));
}

// The JPEG XS fields come from the SDP writer, not from editing its raw-video text: a host name
// holding "raw" stays as it is in the origin line and the file name, and the encoder's profile,
// level and sublevel reach the fmtp.
TEST_F(SdpControllerTest, JpegXsFieldsLeaveOtherTextAlone)
{
    m_Bench->Set("networksettingsHostnameNew", ".0", "raw-7");
    m_Bench->Set("videoencodeOutputProfile", ".1", "High444.12");
    m_Bench->Set("videoencodeOutputLevel", ".1", "2k-1");
    m_Bench->Set("videoencodeOutputSublevel", ".1", "Sublev3bpp");
    ASSERT_TRUE(m_Bench->Settle());
    // The origin's user name is taken at construction.
    m_Sdp.reset();
    m_Sdp = std::make_unique<SdpController>(m_Bench->Server(), m_Bench->Schedule());
    ASSERT_TRUE(m_Bench->Settle());
    Generate();

    EXPECT_EQ(m_Bench->Get("sdpoutputVideoSdpUrl", ".0"), "/sdp/video_raw-7.sdp");
    const std::string text = Read("video_raw-7.sdp");
    const SdpTransform video(text);
    EXPECT_EQ(video["origin.username"], "raw-7") << text;
    for (const std::string m : {"media.0.", "media.1."})
    {
        EXPECT_EQ(video[m + "rtp.0.codec"], "jxsv");
        EXPECT_EQ(video[m + "fmtp.0.params.packetmode"], "0");
        EXPECT_EQ(video[m + "fmtp.0.params.profile"], "High444.12");
        EXPECT_EQ(video[m + "fmtp.0.params.level"], "2k-1");
        EXPECT_EQ(video[m + "fmtp.0.params.sublevel"], "Sublev3bpp");
        EXPECT_EQ(video[m + "fmtp.0.params.SSN"], "ST2110-22:2022");
    }
    const Cmf::Sdp sdp = Parse(text);
    ASSERT_EQ(sdp.GetVideoInfo().size(), 2u);
    EXPECT_EQ(sdp.GetVideoInfo()[0].encoding, Cmf::Sdp::VIDEO_ENCODING_JXSV);
    EXPECT_EQ(sdp.GetVideoInfo()[0].bandwidthKbps, 150000);
    EXPECT_EQ(sdp.GetVideoInfo()[0].profile, "High444.12");
}

}  // namespace
