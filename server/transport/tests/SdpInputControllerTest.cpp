// SDP uploads on a receiver in process, on the simulated board: the receive stream groups of
// both IP groups and the SDP input controller; files put into the board's upload folder and
// handed over as a client hands them over ("Upload" rows), the RTCP receive polls called as the
// RTCP controller calls them. Rows, statuses, the upload folder and the published fallback
// values are what the tests read.
#include "transport/SdpInputController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/CServerDataEngine.h"
#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "testing/system/BenchDrivers.h"
#include "testing/system/ControllerTestBench.h"
#include "transport/IpmxInputSource.h"

namespace
{

namespace fs = std::filesystem;

const std::string VIDEO_ROW = CSF::COid::Str2Oid("VideoSdp", false);
const std::string VIDEO_CH1_ROW = CSF::COid::Str2Oid("VideoSdp.ch1", false);
const std::string VIDEO_CH2_ROW = CSF::COid::Str2Oid("VideoSdp.ch2", false);
const std::string AUDIO_ROW = CSF::COid::Str2Oid("AudioSdp", false);
const std::string AUDIO_CH2_ROW = CSF::COid::Str2Oid("AudioSdp.ch2", false);

// 1920x1080 at 59.94 Hz, progressive, and its CTA-861 raster.
constexpr unsigned DISPLAY_TYPE_1080P59 = 41;
constexpr unsigned DISPLAY_TYPE_1080P50 = 40;

// An SDP text as another sender writes it: the session part, then the media given.
std::string Session(const std::string& media)
{
    return "v=0\r\no=- 123 1 IN IP4 10.1.1.1\r\ns=sender\r\nt=0 0\r\n" + media;
}

// A video media description with the fmtp parameters given.
std::string VideoMedia(const std::string& address, unsigned port, const std::string& fmtp,
                       const std::string& mid = "")
{
    return "m=video " + std::to_string(port) + " RTP/AVP 112\r\nc=IN IP4 " + address +
           "/32\r\na=rtpmap:112 jxsv/90000\r\na=fmtp:112 " + fmtp + "\r\n" +
           (mid.empty() ? "" : "a=mid:" + mid + "\r\n");
}

std::string AudioMedia(const std::string& address, unsigned port, const std::string& encoding,
                       const std::string& ptime)
{
    return "m=audio " + std::to_string(port) + " RTP/AVP 97\r\nc=IN IP4 " + address + "/32\r\na=rtpmap:97 " +
           encoding + "\r\na=ptime:" + ptime + "\r\n";
}

const std::string FULL_FMTP =
    "sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; depth=10; "
    "colorimetry=BT709; PM=2110GPM; SSN=ST2110-22:2022; TP=2110TPN; vtotal=1125; htotal=2200";

class SdpInputControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{UNIT_MODE_RECEIVER, ""});
        BoardDrivers& drivers = BenchDrivers();
        m_Bench->StartClock();
        for (const char* group : {".0.1", ".0.2"})
        {
            m_Inputs.push_back(std::make_unique<IpmxInputSource>(
                m_Bench->Server(), group, m_Bench->Schedule(), drivers.IpFpga(), drivers.St20227Fpga()));
        }
        // The received-audio group, as the audio controller makes it on a receiver.
        static_cast<void>(m_Bench->Engine().CreateGroup("St2110InputAudio", CSF::COid(".1"), nullptr));
        m_Bench->Set("st2110inputaudioAes67Enable", ".1", "1");
        m_Controller = std::make_unique<SdpInputController>(m_Bench->Server());
        ASSERT_TRUE(m_Bench->Settle());
        fs::create_directories(Upload(""));
    }

    void TearDown() override
    {
        m_Controller.reset();
        m_Inputs.clear();
        m_Bench.reset();
    }

    std::string Upload(const std::string& name) const { return m_Bench->Root() + "/mnt/upload/" + name; }

    void Put(const std::string& name, const std::string& text) const
    {
        std::ofstream(Upload(name), std::ios::binary) << text;
    }

    // Hands a file of the upload folder to a row as a client does; returns uploadFileStatus.
    std::string Process(const std::string& row, const std::string& name)
    {
        m_Bench->Set("uploadFileStatus", row, "0");
        EXPECT_TRUE(
            m_Bench->ClientSet({{"uploadFileName", row, name}, {"uploadProcessFile", row, "1"}}).Success());
        EXPECT_TRUE(m_Bench->Settle());
        return m_Bench->Get("uploadFileStatus", row);
    }

    // A path an owner (the NMOS node) writes, bypassing the list's name check.
    std::string ProcessPath(const std::string& row, const std::string& path)
    {
        m_Bench->Set("uploadFileStatus", row, "0");
        m_Bench->Set("uploadFilePath", row, path);
        EXPECT_TRUE(m_Bench->ClientSet({{"uploadProcessFile", row, "1"}}).Success());
        EXPECT_TRUE(m_Bench->Settle());
        return m_Bench->Get("uploadFileStatus", row);
    }

    // Address and port of a receive row.
    std::string Destination(const std::string& row)
    {
        return m_Bench->Get("ipmxinputIpAddress", row) + ":" + m_Bench->Get("ipmxinputPort", row);
    }

    void Poll(bool audioValid, unsigned audioGroup, bool videoValid, unsigned videoGroup)
    {
        m_Controller->UpdateSdpSettings(audioValid, audioGroup, videoValid, videoGroup);
        ASSERT_TRUE(m_Bench->Settle());
    }

    std::vector<std::string> NativeVideo()
    {
        std::vector<std::string> values;
        for (const char* name :
             {"videodecodeNativeFormat", "videodecodeNativeChromaFormat", "videodecodeNativeColorDepth",
              "videodecodeNativeColorimetry", "videodecodeNativeTimingStandard"})
        {
            values.push_back(m_Bench->Get(name, ".1"));
        }
        return values;
    }

    std::vector<std::string> ReceivedAudio()
    {
        std::vector<std::string> values;
        for (const char* name :
             {"st2110inputaudioAes67Enable", "st2110inputaudioAes67SampleRate",
              "st2110inputaudioAes67BitDepth", "st2110inputaudioAes67PacketInterval",
              "st2110inputaudioAes67ChannelNumber", "st2110inputaudioMode", "st2110inputaudioSampleRate",
              "st2110inputaudioBitDepth", "st2110inputaudioPacketInterval", "st2110inputaudioChannelNumber"})
        {
            values.push_back(m_Bench->Get(name, ".1"));
        }
        return values;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::vector<std::unique_ptr<IpmxInputSource>> m_Inputs;
    std::unique_ptr<SdpInputController> m_Controller;
};

// A video upload writes each path's destination into the rows of the row's IP group, deletes
// the file and reports 1; the stream parameters wait for a poll without RTCP video information.
TEST_F(SdpInputControllerTest, VideoUploadPointsTheRowsOfItsGroup)
{
    EXPECT_EQ(m_Bench->Get("st2110inputaudioAes67Enable", ".1"), "2");
    const std::string twoPaths =
        Session(VideoMedia("239.192.9.9", 5010, FULL_FMTP) + VideoMedia("239.192.9.10", 5012, FULL_FMTP));
    for (const std::string& row : {VIDEO_ROW, VIDEO_CH1_ROW})
    {
        SCOPED_TRACE(row);
        m_Bench->Set("ipmxinputPort", ".1.1.1.1", "1");
        Put("video.sdp", twoPaths);
        EXPECT_EQ(Process(row, "video.sdp"), "1");
        EXPECT_FALSE(fs::exists(Upload("video.sdp")));
        EXPECT_EQ(Destination(".1.1.1.1"), "239.192.9.9:5010");
        EXPECT_EQ(Destination(".1.2.1.1"), "239.192.9.10:5012");
    }
    EXPECT_NE(Destination(".2.1.1.1"), "239.192.9.9:5010");
    Poll(true, 0, false, 0);
    EXPECT_EQ(NativeVideo(),
              (std::vector<std::string>{std::to_string(DISPLAY_TYPE_1080P59), "3", "2", "3", "1"}));

    // Group 2: its own rows and record, published only by a poll that names group index 1 and
    // brings no video information, and only once.
    m_Bench->Set("videodecodeNativeFormat", ".1", "0");
    Put("video2.sdp", Session(VideoMedia("239.193.9.9", 5020, "width=1920; height=1080; exactframerate=50")));
    EXPECT_EQ(Process(VIDEO_CH2_ROW, "video2.sdp"), "1");
    EXPECT_EQ(Destination(".2.1.1.1"), "239.193.9.9:5020");
    Poll(true, 0, true, 1);
    Poll(true, 0, false, 0);
    EXPECT_EQ(NativeVideo()[0], "0");
    Poll(true, 0, false, 1);
    EXPECT_EQ(NativeVideo()[0], std::to_string(DISPLAY_TYPE_1080P50));
    m_Bench->Set("videodecodeNativeFormat", ".1", "7");
    Poll(true, 0, false, 1);
    EXPECT_EQ(NativeVideo()[0], "7") << "published once";
}

// What the saving steps make of the announced parameters.
TEST_F(SdpInputControllerTest, SavesTheAnnouncedVideoParameters)
{
    struct Case_t
    {
        const char* name;
        std::string fmtp;
        std::vector<std::string> published;  // as read after the poll, from "9" everywhere
    };
    const Case_t cases[] = {
        {"full", FULL_FMTP, {std::to_string(DISPLAY_TYPE_1080P59), "3", "2", "3", "1"}},
        {"no totals",
         "sampling=RGB; width=1920; height=1080; exactframerate=60000/1001; depth=8; colorimetry=BT2020",
         {std::to_string(DISPLAY_TYPE_1080P59), "1", "1", "10", "9"}},
        {"no size",
         "sampling=YCbCr-4:4:4; exactframerate=60; depth=12; colorimetry=BT2100",
         {"42", "4", "3", "13", "9"}},
        {"no frame rate",
         "sampling=YCbCr-4:2:0; width=1920; height=1080; depth=10; vtotal=1125; htotal=2200",
         {"9", "2", "2", "9", "9"}},
        {"unknown codes",
         "sampling=XYZ; width=1920; height=1080; exactframerate=50; depth=16; colorimetry=XYZ",
         {std::to_string(DISPLAY_TYPE_1080P50), "9", "9", "9", "9"}},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const char* name :
             {"videodecodeNativeFormat", "videodecodeNativeChromaFormat", "videodecodeNativeColorDepth",
              "videodecodeNativeColorimetry", "videodecodeNativeTimingStandard"})
        {
            m_Bench->Set(name, ".1", "9");
        }
        Put("v.sdp", Session(VideoMedia("239.192.1.1", 5004, c.fmtp)));
        EXPECT_EQ(Process(VIDEO_ROW, "v.sdp"), "1");
        Poll(false, 0, false, 0);
        EXPECT_EQ(NativeVideo(), c.published);
    }
}

// Audio codes as the received-audio settings, the AES67 switch on and off, and two uploads
// before a poll: only the second is published.
TEST_F(SdpInputControllerTest, AudioUploadPublishesAes67Settings)
{
    LogCapture log("qvl.sdpinputcontroller", log4cpp::Priority::WARN);
    Put("a.sdp", Session(AudioMedia("239.192.2.1", 5030, "L24/48000/2", "1")));
    EXPECT_EQ(Process(AUDIO_ROW, "a.sdp"), "1");
    EXPECT_EQ(Destination(".1.1.2.1"), "239.192.2.1:5030");
    Put("a.sdp", Session(AudioMedia("239.192.2.2", 5032, "L24/48000/12", "0.125")));
    EXPECT_EQ(Process(AUDIO_ROW, "a.sdp"), "1");
    EXPECT_TRUE(log.Contains("Audio channel count 5 exceeds server limit (8), set to 8"));
    Poll(false, 0, true, 0);
    EXPECT_EQ(ReceivedAudio(), (std::vector<std::string>{"1", "3", "3", "1", "8", "5", "3", "3", "1", "8"}));

    // Valid RTCP audio information turns AES67 off at every poll.
    Poll(true, 0, true, 0);
    EXPECT_EQ(m_Bench->Get("st2110inputaudioAes67Enable", ".1"), "2");
    m_Bench->Set("st2110inputaudioAes67Enable", ".1", "1");
    Poll(true, 0, true, 0);
    EXPECT_EQ(m_Bench->Get("st2110inputaudioAes67Enable", ".1"), "2");

    // An upload for group 2 while valid information arrives stays pending until a poll without.
    Put("a.sdp", Session(AudioMedia("239.193.2.1", 5034, "L16/44100/2", "1")));
    EXPECT_EQ(Process(AUDIO_CH2_ROW, "a.sdp"), "1");
    EXPECT_EQ(Destination(".2.1.2.1"), "239.193.2.1:5034");
    Poll(true, 1, true, 1);
    EXPECT_EQ(m_Bench->Get("st2110inputaudioAes67Enable", ".1"), "2");
    Poll(false, 1, true, 1);
    EXPECT_EQ(ReceivedAudio(), (std::vector<std::string>{"1", "2", "1", "2", "2", "3", "2", "1", "2", "2"}));
}

// Files that are refused, unreadable, too large or no SDP of the row's kind report 5 and change
// no row; only files inside the upload folder are deleted.
TEST_F(SdpInputControllerTest, RefusedUploadsReportFailure)
{
    const std::string good = Session(VideoMedia("239.192.5.5", 5050, FULL_FMTP));
    Put("first.sdp", good);
    ASSERT_EQ(Process(VIDEO_ROW, "first.sdp"), "1");
    const std::string applied = Destination(".1.1.1.1");

    LogCapture log("qvl.sdpinputcontroller", log4cpp::Priority::ERROR);
    // 4096 bytes are read, 4097 are not (and the file goes).
    const std::string other = Session(VideoMedia("239.192.6.6", 5060, FULL_FMTP));
    const std::string padding = "a=x-pad:";
    auto sized = [&](size_t size)
    {
        std::string text = other + padding;
        text += std::string(size - text.size() - 2, 'p') + "\r\n";
        return text;
    };
    Put("big.sdp", sized(4097));
    EXPECT_EQ(Process(VIDEO_ROW, "big.sdp"), "5");
    EXPECT_TRUE(log.Contains("File size 4097 is more than 4096"));
    EXPECT_FALSE(fs::exists(Upload("big.sdp")));
    EXPECT_EQ(Destination(".1.1.1.1"), applied);
    Put("edge.sdp", sized(4096));
    EXPECT_EQ(Process(VIDEO_ROW, "edge.sdp"), "1");
    EXPECT_EQ(Destination(".1.1.1.1"), "239.192.6.6:5060");

    struct Case_t
    {
        const char* name;
        std::string file;  // put into the upload folder first when not empty
        std::string row;
    };
    const Case_t cases[] = {
        {"not sdp", "hello\r\n", VIDEO_ROW},
        {"audio only on a video row", Session(AudioMedia("239.192.7.7", 5070, "L24/48000/2", "1")),
         VIDEO_ROW},
        {"video only on an audio row", good, AUDIO_ROW},
        {"address no IPv4", Session(VideoMedia("ff02::1", 5080, FULL_FMTP)), VIDEO_ROW},
        {"missing", "", VIDEO_ROW},
    };
    const std::string audioRow = Destination(".1.1.2.1");
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.file.empty())
        {
            Put("case.sdp", c.file);
        }
        EXPECT_EQ(Process(c.row, "case.sdp"), "5");
        EXPECT_FALSE(fs::exists(Upload("case.sdp")));
        EXPECT_EQ(Destination(".1.1.1.1"), "239.192.6.6:5060");
        EXPECT_EQ(Destination(".1.1.2.1"), audioRow);
    }

    // A path index this unit has no row for changes nothing but counts as applied.
    const std::string secondPath = Destination(".1.2.1.1");
    Put("third.sdp", Session(VideoMedia("239.192.9.1", 5090, FULL_FMTP, "path3")));
    EXPECT_EQ(Process(VIDEO_ROW, "third.sdp"), "1");
    EXPECT_EQ(Destination(".1.1.1.1"), "239.192.6.6:5060");
    EXPECT_EQ(Destination(".1.2.1.1"), secondPath);

    // Written by an owner: an empty path, a link in the upload folder, a file outside it and a
    // path that climbs out of it. None is read or deleted.
    const std::string target = m_Bench->Root() + "/rfs/active/etc/secret.sdp";
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream(target, std::ios::binary) << good;
    fs::create_symlink("/rfs/active/etc/secret.sdp", Upload("link.sdp"));
    fs::create_directories(Upload("sub"));
    fs::create_symlink("/rfs/active/etc", Upload("sub/etc"));
    for (const std::string& path :
         {std::string(), std::string("/mnt/upload/link.sdp"), std::string("/rfs/active/etc/secret.sdp"),
          std::string("/mnt/upload/../../rfs/active/etc/secret.sdp"),
          std::string("/mnt/upload/sub/etc/secret.sdp")})
    {
        SCOPED_TRACE(path);
        log.Clear();
        EXPECT_EQ(ProcessPath(VIDEO_ROW, path), "5");
        EXPECT_TRUE(log.Contains(path.empty() ? std::string("File path is empty")
                                              : "File " + path + " is not valid"));
        EXPECT_TRUE(fs::exists(target));
        EXPECT_TRUE(fs::is_symlink(Upload("link.sdp")));
        EXPECT_EQ(Destination(".1.1.1.1"), "239.192.6.6:5060");
    }
}

// The SDP files ffmpeg's RTP muxer writes (H.264 video, L24 audio) point the rows at their
// streams.
TEST_F(SdpInputControllerTest, AppliesTheSdpFilesFfmpegWrites)
{
    TempFolder folder;
    struct Stream_t
    {
        std::vector<std::string> input;
        std::vector<std::string> codec;
        const char* port;
        std::string row;
        const char* receiveRow;
    };
    const Stream_t streams[] = {
        {{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-frames:v", "2"},
         {"-c:v", "libx264", "-preset", "ultrafast"},
         "15104",
         VIDEO_ROW,
         ".1.1.1.1"},
        {{"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "0.02", "-ac", "2"},
         {"-c:a", "pcm_s24be"},
         "15106",
         AUDIO_ROW,
         ".1.1.2.1"},
    };
    for (const Stream_t& s : streams)
    {
        SCOPED_TRACE(s.port);
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        command.insert(command.end(), s.input.begin(), s.input.end());
        command.insert(command.end(), s.codec.begin(), s.codec.end());
        // The stream goes to loopback; only the SDP file is used.
        for (const std::string& arg : {std::string("-f"), std::string("rtp"), std::string("-sdp_file"),
                                       Upload("ffmpeg.sdp"), std::string("rtp://127.0.0.1:") + s.port})
        {
            command.push_back(arg);
        }
        ASSERT_TRUE(ChildProcess::RunTool(command)) << "ffmpeg failed (tools/install-deps installs it)";
        EXPECT_EQ(Process(s.row, "ffmpeg.sdp"), "1");
        EXPECT_EQ(Destination(s.receiveRow), std::string("127.0.0.1:") + s.port);
    }
}

// A transmitter has no receive rows: an upload reports 5 and makes none, and the received-audio
// group stays absent.
TEST(SdpInputControllerTransmitterTest, UploadOnATransmitterMakesNoRows)
{
    ControllerTestBench bench(ControllerTestBench::Options{UNIT_MODE_TRANSMITTER, ""});
    bench.StartClock();
    SdpInputController controller(bench.Server());
    ASSERT_TRUE(bench.Settle());
    fs::create_directories(bench.Root() + "/mnt/upload");
    std::ofstream(bench.Root() + "/mnt/upload/v.sdp", std::ios::binary)
        << Session(VideoMedia("239.192.9.9", 5010, FULL_FMTP));
    ASSERT_TRUE(
        bench.ClientSet({{"uploadFileName", VIDEO_ROW, "v.sdp"}, {"uploadProcessFile", VIDEO_ROW, "1"}})
            .Success());
    ASSERT_TRUE(bench.Settle());
    EXPECT_EQ(bench.Get("uploadFileStatus", VIDEO_ROW), "5");
    EXPECT_TRUE(bench.Engine().GetTableInstances("IpmxInput").empty());
    EXPECT_TRUE(bench.Engine().GetTableInstances("St2110InputAudio").empty());
}

}  // namespace
