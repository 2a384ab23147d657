// The encode controller and the H.264/H.265 encoder's configuration side in process, on the
// simulated board under the manual clock: settings written as a client writes them, the input
// published as the input selection does, and what the commit corrected and published, what the
// status runs published and what reached the update-vars subscribers. The H.264/H.265 encoder is
// kept off here (its pipeline runs in the process tests), so its commits stop after the
// correction and the video output enable.
#include "codec/EncoderController.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/AvcHevcEncoder.h"
#include "codec/tests/EncoderTestPeers.h"
#include "csf/CServerDataEngine.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/IpmxFpgaHal.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimJpegXsEncoder.h"
#include "testing/LogCapture.h"
#include "testing/system/ControllerTestBench.h"

namespace
{
using Values = std::vector<std::vector<std::string>>;
using Peer = EncoderControllerTestPeer;
using EncoderPeer = AvcHevcEncoderTestPeer;

// A progressive display type at 60 Hz.
DisplayType_e Format60(uint32_t width, uint32_t height)
{
    return IpmxCommon::GetTranslateVideoFormat(
        IpmxCommon::VideoInfo_t{width, height, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
}

constexpr unsigned REG_JPEG_XS_OUT_RATE = 0x91054;  // 64 bit/s units
constexpr unsigned REG_VCU_OUT_DELAY = 0x91644;

// The bench's board keeps the feature file the last bench wrote, so every build writes its own.
const char* const ALL_FEATURES = R"({"BaseFeatures": {
    "Ipmx": {"Feature_e": 1, "SupportState": "Supported"},
    "AvcHevc": {"Feature_e": 2, "SupportState": "Supported"},
    "CompressedAudio": {"Feature_e": 4, "SupportState": "Supported"}}})";
const char* const NO_FEATURE_2 = R"({"BaseFeatures": {
    "Ipmx": {"Feature_e": 1, "SupportState": "Supported"},
    "AvcHevc": {"Feature_e": 2, "SupportState": "Unsupported"}}})";

class EncoderControllerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        m_Controller.reset();
        m_Bench.reset();
    }

    // A unit with the input at 3840x2160p60 4:2:2 10 bits, the H.264/H.265 encoder off, the
    // stored values, then the controller and its first commit.
    // prepareBoard: the test's changes to the board, given its root, before the controller.
    void Build(UnitMode_e mode = UNIT_MODE_TRANSMITTER, const Values& stored = {},
               const std::string& features = ALL_FEATURES,
               const std::function<void(const std::string&)>& prepareBoard = nullptr)
    {
        m_Bench = std::make_unique<ControllerTestBench>(ControllerTestBench::Options{mode, features});
        if (prepareBoard)
        {
            prepareBoard(m_Bench->Root());
        }
        m_Hal = std::make_unique<IpmxFpgaHal>(FpgaMemAdapter::Instance());
        m_Bench->Set("inputselectionActiveVideoFormat", ".0", "60");
        m_Bench->Set("inputselectionActiveVideoChromaFormat", ".0", "3");
        m_Bench->Set("inputselectionActiveVideoColorDepth", ".0", "2");
        for (const auto& value : stored)
        {
            m_Bench->Set(value.at(0), value.at(1), value.at(2));
        }
        Peer::ResetReportedBitrate();
        SetJpegXsOutputRate(0);  // the board keeps the rate an earlier test set
        m_Bench->StartClock();
        m_Controller = std::make_unique<EncoderController>(CSF::COid(".1"), m_Bench->Server(),
                                                           m_Bench->Schedule(), *m_Hal);
        m_Controller->SubscribeUpdateVars(XP::MakeFunctor(&EncoderControllerTest::Notice, this));
        ASSERT_TRUE(m_Bench->Settle());
    }

    void Write(const Values& writes)
    {
        ASSERT_TRUE(m_Bench->ClientSet(writes).Success());
        ASSERT_TRUE(m_Bench->Settle());
    }

    void Notice(const std::string& name, const std::string& instance, const std::string& value)
    {
        m_Notices.push_back(name + instance + "=" + value);
    }

    SimRegisterSpace& Fpga() { return m_Bench->Board().Fpga(); }
    // The JPEG XS core's output rate register (64 bit/s units) answers this rate while it runs.
    void SetJpegXsOutputRate(uint32_t bitsPerSecond)
    {
        auto* core = m_Bench->Board().ModelAs<SimJpegXsEncoder>("jpegxsencoder");
        ASSERT_NE(core, nullptr);
        const nlohmann::json reply =
            core->HandleControl({{"op", "jpegxs.rates"}, {"input", 0}, {"output", bitsPerSecond}});
        ASSERT_EQ(Fpga().Read32(REG_JPEG_XS_OUT_RATE), bitsPerSecond / 64) << reply.dump();
    }
    std::string Get(const std::string& name, const std::string& instance)
    {
        return m_Bench->Get(name, instance);
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<IpmxFpgaHal> m_Hal;  // over the bench's board, so made after the first bench
    std::unique_ptr<EncoderController> m_Controller;
    std::vector<std::string> m_Notices;
};

const Values AVC_OFF = {{"videoencodeState", ".2", "2"}};

// Every unsupported general setting is replaced by its default at the next commit, with one
// warning, and the corrected values are published; the expert corrections only outside expert
// mode.
TEST_F(EncoderControllerTest, CorrectsUnsupportedSettingsAndPublishesThem)
{
    struct Case_t
    {
        const char* name;
        Values writes;
        Values expected;  // name, instance, value
        const char* warning;
    };
    const Case_t cases[] = {
        {"codec 5",
         {{"videoencodeCodec", ".2", "5"}},
         {{"videoencodeCodec", ".2", "2"}},
         "unsupport codec 5"},
        {"colour mode 1",
         {{"videoencodeColorMode", ".2", "1"},
          {"videoencodeChromaFormat", ".2", "2"},
          {"videoencodeColorDepth", ".2", "2"}},
         {{"videoencodeColorMode", ".2", "2"},
          {"videoencodeChromaFormat", ".2", "3"},
          {"videoencodeColorDepth", ".2", "1"}},
         "unsupport color mode 1"},
        {"chroma 4",
         {{"videoencodeChromaFormat", ".2", "4"}},
         {{"videoencodeChromaFormat", ".2", "3"}},
         "unsupport chroma format 4"},
        {"depth 3",
         {{"videoencodeColorDepth", ".2", "3"}},
         {{"videoencodeColorDepth", ".2", "1"}},
         "unsupport color depth 3"},
        {"bit-rate mode 1",
         {{"videoencodeBitrateMode", ".2", "1"}},
         {{"videoencodeBitrateMode", ".2", "5"}},
         "unsupport bitrate mode"},
        {"profile mode 0",
         {{"videoencodeProfileMode", ".2", "0"}},
         {{"videoencodeProfileMode", ".2", "1"}},
         "unsupport profile mode"},
        {"80 Mbit/s",
         {{"videoencodeBitrate", ".2", "80"}},
         {{"videoencodeBitrate", ".2", "25"}},
         "unsupport bitrate 80Mbps"},
        {"CBR",
         {{"vcuencodeEncodeMode", ".1", "2"}},
         {{"vcuencodeLatencyMode", ".1", "1"}},
         "unsupport latency mode 3 for cbr mode"},
        {"low latency",
         {{"vcuencodeEncodeMode", ".1", "1"}, {"vcuencodeLatencyMode", ".1", "5"}},
         {{"vcuencodeLatencyMode", ".1", "3"}},
         "unsupport latency mode 5 for low latency mode"},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
        LogCapture log("qvl.vcuAvcHevcEncoder");
        Write(c.writes);
        for (const auto& value : c.expected)
        {
            EXPECT_EQ(Get(value.at(0), value.at(1)), value.at(2)) << value.at(0);
        }
        EXPECT_EQ(log.Count(c.warning), 1u);
        EXPECT_EQ(Get("videoencodeCodec", ".1"), "1") << "the JPEG XS row is never corrected";
        TearDown();
    }
}

// A fresh unit's settings are each encoder's own: the first commits correct nothing, and each row
// keeps the bit-rate mode its encoder takes (JPEG XS a bits-per-pixel mode, H.264/H.265 automatic).
TEST_F(EncoderControllerTest, AFreshUnitsSettingsNeedNoCorrection)
{
    LogCapture warnings("qvl.vcuAvcHevcEncoder", log4cpp::Priority::WARN);
    Build();
    EXPECT_EQ(warnings.Count(""), 0u) << ::testing::PrintToString(warnings.Lines());
    EXPECT_EQ(Get("videoencodeBitrateMode", ".1"), "2");
    EXPECT_EQ(Get("videoencodeBitrateMode", ".2"), "5");
}

// In expert mode the bit rate, the latency mode and the sync channel are used as written.
TEST_F(EncoderControllerTest, ExpertModeTakesTheSettingsAsTheyAre)
{
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    AvcHevcEncoder* encoder = Peer::AvcHevc(*m_Controller);
    ASSERT_NE(encoder, nullptr);
    Write({{"videoencodeBitrateMode", ".2", "4"}, {"vcuencodeSyncIpState", ".1", "1"}});
    EXPECT_FALSE(EncoderPeer::SyncIp(*encoder)) << "outside expert mode the sync channel stays off";

    Write({{"vcuencodeExpertModeState", ".1", "1"},
           {"vcuencodeLatencyMode", ".1", "5"},
           {"vcuencodeSyncIpState", ".1", "0"},
           {"videoencodeBitrate", ".2", "80"}});
    Write({{"vcuencodeSyncIpState", ".1", "1"}});
    EXPECT_EQ(Get("videoencodeBitrate", ".2"), "80");
    EXPECT_EQ(Get("vcuencodeLatencyMode", ".1"), "5");
    EXPECT_EQ(EncoderPeer::TargetBitrate(*encoder, Format60(1920, 1080)), 80000000u);
    EXPECT_TRUE(EncoderPeer::SyncIp(*encoder));
}

// Both rows publish their status every 2000 ms: the H.264/H.265 row without an input rate and
// without profile names, the JPEG XS row with names.
TEST_F(EncoderControllerTest, PublishesEveryEncodersStatusEvery2000Ms)
{
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    SetJpegXsOutputRate(8000000);
    ASSERT_TRUE(m_Bench->Advance(1900));
    EXPECT_EQ(Get("videoencodeOutBitrateStatus", ".1"), "0") << "not before the period";
    ASSERT_TRUE(m_Bench->Advance(200));
    EXPECT_EQ(Get("videoencodeOutBitrateStatus", ".1"), "8000000");
    EXPECT_EQ(Get("videoencodeStatus", ".1"), "1");
    EXPECT_EQ(Get("videoencodeStatus", ".2"), "2") << "the H.264/H.265 encoder is off: no output";
    EXPECT_EQ(Get("videoencodeInBitrateStatus", ".2"), "0");
    EXPECT_EQ(Get("videoencodeOutputFormat", ".2"), "60");
    // 4400 x 2250 x 60 Hz: the nominal clock of 3840x2160p60.
    EXPECT_EQ(Get("videoencodeOutputMeasuredClock", ".2"), "594000000");
    for (const char* name :
         {"videoencodeOutputProfile", "videoencodeOutputLevel", "videoencodeOutputSublevel"})
    {
        EXPECT_EQ(Get(name, ".2"), "") << name;
        EXPECT_NE(Get(name, ".1"), "") << name;
    }
    EXPECT_EQ(Get("videoencodeInputFormat", ".1"), "60");
    EXPECT_EQ(Get("videoencodeInputChromaFormat", ".2"), "3");
}

// The JPEG XS output rate reaches the subscribers when it moved by 1 000 000 bit/s or more since
// the last report; smaller moves are not reported.
TEST_F(EncoderControllerTest, ReportsJpegXsOutputRateMovesOfAMegabit)
{
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    for (uint32_t rate : {5000000u, 5900032u, 6000000u, 5000000u})
    {
        SetJpegXsOutputRate(rate);
        ASSERT_TRUE(m_Bench->Advance(2000));
    }
    EXPECT_EQ(m_Notices, (std::vector<std::string>{"videoencodeOutBitrateStatus.1=5000000",
                                                   "videoencodeOutBitrateStatus.1=6000000",
                                                   "videoencodeOutBitrateStatus.1=5000000"}));
    m_Notices.clear();
    for (unsigned rate : {5900000u, 6000001u, 5000001u})
    {
        Peer::ProcessVideoBitrate(*m_Controller, rate);
    }
    EXPECT_EQ(m_Notices, (std::vector<std::string>{"videoencodeOutBitrateStatus.1=6000001",
                                                   "videoencodeOutBitrateStatus.1=5000001"}));
}

// What reaches a commit: an input without a format is published but commits nothing; a client
// write of the value already stored commits the encoder, whose own commit then finds nothing
// to do; a transaction on other tables posts nothing.
TEST_F(EncoderControllerTest, CommitsOncePerTransactionThatReachesAnEncoder)
{
    LogCapture log("qvl.EncoderController");
    LogCapture jpegXs("qvl.IpmxEncoder");
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    const size_t jpegXsCommits = jpegXs.Count("CommitConfig()");
    log.Clear();

    m_Bench->Set("inputselectionActiveVideoFormat", ".0", "0");
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(Get("videoencodeInputFormat", ".1"), "0");
    EXPECT_EQ(Get("videoencodeInputFormat", ".2"), "0");
    EXPECT_EQ(log.Count("commit config"), 0u);

    Write({{"videoencodeTicoBpp", ".1", Get("videoencodeTicoBpp", ".1")}});
    EXPECT_EQ(log.Count("commit config of encoder 0"), 1u);
    EXPECT_EQ(jpegXs.Count("CommitConfig()"), jpegXsCommits) << "nothing changed for the JPEG XS encoder";

    Write({{"audioencodeOutputCodecType", ".1", "2"}});
    EXPECT_EQ(log.Count("commit config"), 1u);

    Write({{"videoencodeTicoBpp", ".1", "9"},
           {"videoencodeFormatMode", ".1", "1"},
           {"videoencodeBitrate", ".1", "300"}});
    EXPECT_EQ(log.Count("commit config of encoder 0"), 2u) << "one commit for the transaction";
    EXPECT_EQ(jpegXs.Count("CommitConfig()"), jpegXsCommits + 1);

    // Ten writes to the H.264/H.265 encoder's own table: one commit of that encoder.
    LogCapture avcHevc("qvl.vcuAvcHevcEncoder");
    Values writes;
    for (const char* name : {"vcuencodeLogFreq", "vcuencodeSliceQP", "vcuencodeMinQPI", "vcuencodeMaxQPI",
                             "vcuencodeInitialDelayMs", "vcuencodeCPBSizeMs", "vcuencodeGopSize",
                             "vcuencodeFreqIDR", "vcuencodeFreqRp", "vcuencodeNumSlices"})
    {
        writes.push_back({name, ".1", "7"});
    }
    Write(writes);
    EXPECT_EQ(avcHevc.Count("Tear Down VCU encoder"), 1u);
    EXPECT_EQ(log.Count("commit config"), 2u) << "the controller has nothing to commit";
}

// Two equal HDR10 records in a row give one commit; the sink handed out is the same functor on
// every call, so the HDR controller can unsubscribe with a second call.
TEST_F(EncoderControllerTest, EqualHdr10RecordsCommitOnce)
{
    LogCapture log("qvl.vcuAvcHevcEncoder");
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    const XP::CFunctor<void(const Hdr10Meta_t&)> sink = m_Controller->GetHdr10MetaSubscriber();
    EXPECT_TRUE(sink == m_Controller->GetHdr10MetaSubscriber());
    Hdr10Meta_t meta;
    meta.masteringDisplayValid = true;
    meta.maxDisplayMasteringLuminance = 10000000;
    log.Clear();
    sink(meta);
    sink(meta);
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(log.Count("Update HDR meta"), 1u);
    EXPECT_EQ(log.Count("Tear Down VCU encoder"), 1u);
}

// A receiver builds no group and no encoder; a unit without the H.264/H.265 feature has only
// the JPEG XS row, and writes to ".2" are ignored.
TEST_F(EncoderControllerTest, BuildsOnlyTheEncodersTheUnitHas)
{
    Build(UNIT_MODE_RECEIVER);
    EXPECT_EQ(Peer::Encoders(*m_Controller), 0u);
    EXPECT_TRUE(m_Bench->Engine().GetTableInstances("VideoEncode").empty());
    EXPECT_TRUE(m_Bench->Engine().GetTableInstances("VcuEncode").empty());
    m_Controller->RestartVcuStreamGop();
    TearDown();

    LogCapture log("qvl.EncoderController");
    Build(UNIT_MODE_TRANSMITTER, {}, NO_FEATURE_2);
    EXPECT_EQ(Peer::Encoders(*m_Controller), 1u);
    EXPECT_EQ(m_Bench->Engine().GetTableInstances("VideoEncode"), (std::vector<CSF::COid>{".1"}));
    EXPECT_FALSE(m_Controller->GetHdr10MetaSubscriber() == XP::CFunctor<void(const Hdr10Meta_t&)>())
        << "the controller's own sink";
    log.Clear();
    CSF::CRet refusedOrIgnored = m_Bench->ClientSet({{"videoencodeCodec", ".2", "1"}});
    ASSERT_TRUE(m_Bench->Settle());
    EXPECT_EQ(log.Count("commit config"), 0u) << refusedOrIgnored.Message();
}

// The H.264/H.265 encoder's own table: a text written with the value it has marks nothing; the
// payload types, the computed FPGA delay, the first delay notice and the memory-bandwidth mode.
TEST_F(EncoderControllerTest, AvcHevcEncoderProgramsTheStreamAroundTheCodecUnit)
{
    Build(UNIT_MODE_TRANSMITTER, AVC_OFF);
    ASSERT_NE(Peer::AvcHevc(*m_Controller), nullptr);
    AvcHevcEncoder& encoder = *Peer::AvcHevc(*m_Controller);

    EncoderPeer::ClearConfigChanged(encoder);
    Write({{"vcuencodeOutputTsUrl", ".1", Get("vcuencodeOutputTsUrl", ".1")}});
    EXPECT_FALSE(EncoderPeer::ConfigChanged(encoder));
    Write({{"vcuencodeOutputTsUrl", ".1", "udp://127.0.0.1:5004"}});
    EXPECT_TRUE(EncoderPeer::ConfigChanged(encoder));

    struct PayloadCase_t
    {
        VideoCodec_e codec;
        uint32_t encodeMode;
        RtpPayloadType_e expected;
    };
    for (const PayloadCase_t& c : {PayloadCase_t{VIDEO_CODEC_H264, 1, RTP_PAYLOAD_TYPE_98},
                                   PayloadCase_t{VIDEO_CODEC_H265, 1, RTP_PAYLOAD_TYPE_99},
                                   PayloadCase_t{VIDEO_CODEC_H264, 2, RTP_PAYLOAD_TYPE_96},
                                   PayloadCase_t{VIDEO_CODEC_H265, 0, RTP_PAYLOAD_TYPE_97}})
    {
        EXPECT_EQ(AvcHevcEncoder::GetRtpPayloadType(c.codec, c.encodeMode), c.expected)
            << c.codec << "/" << c.encodeMode;
    }

    // A fresh encoder that never ran latency mode 5: 0, then 180 ticks at the first notice.
    EncoderPeer::Delay(encoder, Format60(1920, 1080), 60);
    EXPECT_EQ(Fpga().Peek(REG_VCU_OUT_DELAY), 0u);
    EncoderPeer::DelayNotice(encoder, 12345);
    EXPECT_EQ(Fpga().Peek(REG_VCU_OUT_DELAY), 180u);

    // Latency 5, input delay mode 2 at 50 %, 60 Hz, H.264: (16666 x 50 / 100 + 10000) us.
    Write({{"vcuencodeExpertModeState", ".1", "1"},
           {"vcuencodeLatencyMode", ".1", "5"},
           {"vcuencodeInputDelayMode", ".1", "2"},
           {"vcuencodeInputDelayRatio", ".1", "50"},
           {"videoencodeCodec", ".2", "1"}});
    EncoderPeer::Delay(encoder, Format60(1920, 1080), 60);
    EXPECT_EQ(Fpga().Peek(REG_VCU_OUT_DELAY), 1829u);
    EncoderPeer::DelayNotice(encoder, 1);
    EXPECT_EQ(Fpga().Peek(REG_VCU_OUT_DELAY), 1829u) << "a later notice is ignored";

    const std::string stubLog = m_Bench->Root() + "/var/log/stub-calls.log";
    std::remove(stubLog.c_str());
    for (DisplayType_e format : {Format60(3840, 2160), Format60(4096, 2160), Format60(1920, 1080)})
    {
        EncoderPeer::Qos(encoder, format);
    }
    std::ifstream calls(stubLog);
    std::stringstream text;
    text << calls.rdbuf();
    EXPECT_EQ(text.str(), "/etc/init.d/vcu_qos 2\n/etc/init.d/vcu_qos 2\n/etc/init.d/vcu_qos 1\n");
}

// The encoder's output file defaults into "/tmp": a link planted there at the path (absolute or
// relative), or a folder on the way that is one, never has the encoder empty its target. The
// file output is refused with one log line; the encoder still sets up.
TEST_F(EncoderControllerTest, AvcHevcOutputFileFollowsNoPlantedLink)
{
    struct Case
    {
        const char* what;
        const char* path;
        const char* link;
        const char* target;
    };
    const Case cases[] = {
        {"absolute link", "/tmp/encoded.h264", "/tmp/encoded.h264", "/etc/victim"},
        {"relative link", "/tmp/encoded.h264", "/tmp/encoded.h264", "../etc/victim"},
        {"linked folder", "/tmp/linked/victim", "/tmp/linked", "/etc"},
    };
    // The benches share one board: what a case plants goes before the next case and test.
    std::string root;
    const auto clear = [&]
    {
        for (const char* planted : {"/tmp/encoded.h264", "/tmp/linked", "/etc/victim"})
        {
            std::error_code ignored;
            std::filesystem::remove(root + planted, ignored);
        }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        LogCapture encoder("qvl.vcuAvcHevcEncoder");
        LogCapture file("qvl.xp.CFile", log4cpp::Priority::ERROR);
        LogCapture folder("qvl.xp.CRootDir", log4cpp::Priority::ERROR);
        const Values output = {{"vcuencodeOutputFileState", ".1", "1"},
                               {"vcuencodeOutputFilePath", ".1", c.path}};
        Build(UNIT_MODE_TRANSMITTER, output, ALL_FEATURES,
              [&](const std::string& boardRoot)
              {
                  root = boardRoot;
                  clear();
                  std::filesystem::create_directories(root + "/tmp");
                  std::filesystem::create_directories(root + "/etc");
                  std::ofstream(root + "/etc/victim") << "secret";
                  std::filesystem::create_symlink(c.target, root + c.link);
              });
        ASSERT_EQ(encoder.Count(std::string("Open file output: ") + c.path), 1u);
        std::ifstream victim(m_Bench->Root() + "/etc/victim");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), std::istreambuf_iterator<char>()),
                  "secret");
        EXPECT_TRUE(std::filesystem::is_symlink(m_Bench->Root() + c.link));
        EXPECT_EQ(file.Lines().size() + folder.Lines().size(), 1u)
            << ::testing::PrintToString(file.Lines()) << ::testing::PrintToString(folder.Lines());
        clear();
    }
}
}  // namespace
