// The H.264/H.265 decoder front end in process, on the simulated board (its receive ring,
// frame reader and codec-unit stand-in) under the manual clock: restarts by configuration,
// the acceptance of stream descriptions and what they start, the per-mode settings, the hidden
// pictures, the status, the stream-change hold-off, the FPGA video parameters and QoS mode,
// the administrator-only record path, and the lock order of commits against descriptions.
#include "codec/AvcHevcDecoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/tests/DecoderTestPeers.h"
#include "csf/CServerDataEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/system/ControllerTestBench.h"
#include "xp/CClock.h"

namespace
{

namespace fs = std::filesystem;
const char* const CATEGORY = "qvl.vcuAvcHevcDecoder";

VideoStreamInfo_t Info(uint64_t width, uint64_t height, uint64_t rateNum = 25, uint64_t rateDen = 1,
                       bool probeFinished = false, bool bFrames = false,
                       HcStreamGopMode_e gop = HC_STREAM_GOP_MODE_1)
{
    VideoStreamInfo_t info;
    info.codecInfo.kind = Cmf::VideoCodecInfo_t::KIND_AVC_HEVC;
    info.codecInfo.picture.width = width;
    info.codecInfo.picture.height = height;
    info.codecInfo.picture.frameRateNum = rateNum;
    info.codecInfo.picture.frameRateDen = rateDen;
    info.codecInfo.picture.pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    info.codecInfo.picture.scanType = Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    info.codec = HC_CODEC_H264;
    info.gopMode = gop;
    info.bFrames = bFrames;
    info.iFrameProbeFinished = probeFinished;
    return info;
}

class AvcHevcDecoderTest : public ::testing::Test
{
protected:
    // The chain's threads poll and wait on the clock: the tests run on the monotonic clock
    // unless they take the manual one themselves.
    void SetUp() override { m_Bench = std::make_unique<ControllerTestBench>(); }
    void TearDown() override
    {
        m_Decoder.reset();
        m_Bench.reset();
    }

    // The decoder on the stored "VcuDecode" values; enabled, its first commit applied.
    void Build(const std::vector<std::vector<std::string>>& stored = {}, bool enable = true)
    {
        for (const std::vector<std::string>& value : stored)
        {
            m_Bench->Set(value.at(0), ".1", value.at(1));
        }
        m_Decoder = std::make_unique<AvcHevcDecoder>(m_Bench->Server());
        m_Decoder->SubscribeSendPrivateCtl(XP::MakeFunctor(&AvcHevcDecoderTest::OnPrivateCtl, this));
        m_Decoder->SetState(enable);
        m_Decoder->CommitConfig();
    }
    void OnPrivateCtl() { ++m_PrivateCtl; }
    AvcHevcDecoderTestPeer::Chain_t Chain() { return AvcHevcDecoderTestPeer::Chain(*m_Decoder); }
    void ClientSet(const std::string& name, const std::string& value)
    {
        const CSF::CRet ret = m_Bench->ClientSet({{name, ".1", value}});
        ASSERT_TRUE(ret.Success()) << ret.Message();
    }
    std::vector<std::string> StubCalls()
    {
        std::ifstream file(m_Bench->Root() + "/var/log/stub-calls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    std::unique_ptr<ControllerTestBench> m_Bench;
    std::unique_ptr<AvcHevcDecoder> m_Decoder;
    std::atomic<int> m_PrivateCtl{0};
};

TEST_F(AvcHevcDecoderTest, AModeWrittenRestartsTheChainOnce)
{
    Build();
    LogCapture log(CATEGORY);
    ClientSet("vcudecodeMode", "2");
    ASSERT_TRUE(Eventually([&] { return log.Count("correct config, decode mode 2") == 1; }));
    ASSERT_TRUE(Eventually([&] { return Chain().inputStarted; }));
    EXPECT_EQ(log.Count("correct config"), 1u);
    EXPECT_EQ(log.Count("ignore stoping codec"), 1u) << "no codec ran yet";
    const AvcHevcDecoderTestPeer::Chain_t chain = Chain();
    EXPECT_TRUE(chain.splitInput);
    EXPECT_FALSE(chain.assembleNalu);
    EXPECT_EQ(chain.latencyMode, 2u);
}

struct ModeCase_t
{
    const char* name;
    const char* mode;
    const char* expert;
    uint32_t sinkBufNum;
    int32_t fifoLow;
    int32_t fifoHigh;
    uint32_t latencyMode;
    uint32_t cachingMs;
    bool splitInput;
};

class AvcHevcDecoderModeTest : public AvcHevcDecoderTest, public ::testing::WithParamInterface<ModeCase_t>
{
};

TEST_P(AvcHevcDecoderModeTest, TheModeSetsTheChain)
{
    const ModeCase_t& c = GetParam();
    Build({{"vcudecodeMode", c.mode},
           {"vcudecodeExpertModeState", c.expert},
           {"vcudecodeSrcQueueCachingMs", "700"},
           {"vcudecodeSinkBufNum", "30"},
           {"vcudecodeOutputFifoLow", "2"},
           {"vcudecodeOutputFifoHigh", "4"}});
    const AvcHevcDecoderTestPeer::Chain_t chain = Chain();
    EXPECT_EQ(chain.sinkBufNum, c.sinkBufNum);
    EXPECT_EQ(chain.fifoLow, c.fifoLow);
    EXPECT_EQ(chain.fifoHigh, c.fifoHigh);
    EXPECT_EQ(chain.latencyMode, c.latencyMode);
    EXPECT_EQ(chain.cachingMs, c.cachingMs);
    EXPECT_EQ(chain.splitInput, c.splitInput);
    EXPECT_EQ(chain.assembleNalu, !c.splitInput);
}

INSTANTIATE_TEST_SUITE_P(Modes, AvcHevcDecoderModeTest,
                         ::testing::Values(ModeCase_t{"mode1", "1", "0", 25, 0, 1, 3, 0, false},
                                           ModeCase_t{"mode2", "2", "0", 25, 1, 3, 2, 0, true},
                                           ModeCase_t{"mode3", "3", "0", 22, 5, 6, 1, 700, true},
                                           ModeCase_t{"mode4", "4", "0", 24, 0, 0, 5, 0, false},
                                           ModeCase_t{"mode0", "0", "0", 22, 5, 6, 1, 700, true},
                                           ModeCase_t{"mode7", "7", "0", 22, 5, 6, 1, 700, true},
                                           ModeCase_t{"mode3_expert", "3", "1", 30, 2, 4, 1, 700, true},
                                           ModeCase_t{"mode1_expert", "1", "1", 30, 2, 4, 3, 0, false}),
                         [](const ::testing::TestParamInfo<ModeCase_t>& info)
                         { return std::string(info.param.name); });

TEST_F(AvcHevcDecoderTest, TheSameDescriptionStartsOnceAndFlagChangesRestartNothing)
{
    Build();
    LogCapture log(CATEGORY);
    m_Decoder->ReceiveStreamInfo(Info(1280, 720));
    m_Decoder->ReceiveStreamInfo(Info(1280, 720));
    EXPECT_EQ(log.Count("start codec"), 1u);
    EXPECT_EQ(m_PrivateCtl, 1) << "one notice after the commit's restart";
    // Only the B-frame flag, then only the GOP mode: stored and handed on, nothing restarted.
    m_Decoder->ReceiveStreamInfo(Info(1280, 720, 25, 1, false, true));
    m_Decoder->ReceiveStreamInfo(Info(1280, 720, 25, 1, false, true, HC_STREAM_GOP_MODE_2));
    EXPECT_EQ(log.Count("start codec"), 1u);
    EXPECT_EQ(log.Count("ignore starting codec"), 2u);
    EXPECT_EQ(log.Count("stop codec"), 0u);
    EXPECT_EQ(m_PrivateCtl, 1);
    const AvcHevcDecoderTestPeer::Chain_t chain = Chain();
    EXPECT_TRUE(chain.codecStarted);
    EXPECT_TRUE(chain.decoderExists);
    VideoDecoder::Status_t status{};
    m_Decoder->GetStatus(status);
    EXPECT_EQ(status.width, 1280u);
    EXPECT_EQ(status.height, 720u);
    EXPECT_EQ(status.codec, VIDEO_CODEC_H264);
    EXPECT_EQ(status.chromaFormat, VIDEO_CHROMA_FORMAT_420);
    // A reset forgets the description: the same one again sets the codec up anew.
    m_Decoder->ResetDecoder();
    EXPECT_FALSE(Chain().codecStarted);
    m_Decoder->ReceiveStreamInfo(Info(1280, 720, 25, 1, false, true, HC_STREAM_GOP_MODE_2));
    EXPECT_EQ(log.Count("start codec"), 2u);
}

struct WidthZeroCase_t
{
    const char* name;
    const char* mode;
    bool codecStarted;
};

class AvcHevcDecoderWidthZeroTest : public AvcHevcDecoderTest,
                                    public ::testing::WithParamInterface<WidthZeroCase_t>
{
};

TEST_P(AvcHevcDecoderWidthZeroTest, AnIncompleteDescription)
{
    const WidthZeroCase_t& c = GetParam();
    Build({{"vcudecodeMode", c.mode}});
    LogCapture log(CATEGORY);
    m_Decoder->ReceiveStreamInfo(Info(0, 720));
    EXPECT_EQ(log.Count("unsupport codec info"), 1u);
    EXPECT_EQ(m_PrivateCtl, 1) << "the pending notice goes out either way";
    EXPECT_EQ(Chain().codecStarted, c.codecStarted);
    // A refused description has the parser probe again, so parameter sets that come late still
    // reach a codec that needs the size.
    EXPECT_EQ(AvcHevcDecoderTestPeer::ParserToldRefused(*m_Decoder), !c.codecStarted);
}

INSTANTIATE_TEST_SUITE_P(Modes, AvcHevcDecoderWidthZeroTest,
                         ::testing::Values(WidthZeroCase_t{"mode2_notice_only", "2", false},
                                           WidthZeroCase_t{"mode3_notice_only", "3", false},
                                           WidthZeroCase_t{"mode1_starts", "1", true},
                                           WidthZeroCase_t{"mode4_starts", "4", true}),
                         [](const ::testing::TestParamInfo<WidthZeroCase_t>& info)
                         { return std::string(info.param.name); });

TEST_F(AvcHevcDecoderTest, ACommitWhileDisabledStopsAndLeavesNoNotice)
{
    Build({}, false);
    m_Decoder->ReceiveStreamInfo(Info(1280, 720));
    EXPECT_EQ(m_PrivateCtl, 0);
    EXPECT_FALSE(Chain().inputStarted);
    // Enabled, then disabled again while a codec runs: input and codec stop.
    m_Decoder->SetState(true);
    m_Decoder->CommitConfig();
    m_Decoder->ReceiveStreamInfo(Info(1920, 1080));
    ASSERT_TRUE(Chain().codecStarted);
    m_Decoder->SetState(false);
    m_Decoder->CommitConfig();
    const AvcHevcDecoderTestPeer::Chain_t chain = Chain();
    EXPECT_FALSE(chain.inputStarted);
    EXPECT_FALSE(chain.codecStarted);
    EXPECT_FALSE(chain.decoderExists);
}

struct HiddenCase_t
{
    const char* name;
    const char* mode;
    uint64_t rateNum;
    uint64_t rateDen;
    uint32_t hidden;
};

class AvcHevcDecoderHiddenTest : public AvcHevcDecoderTest, public ::testing::WithParamInterface<HiddenCase_t>
{
};

TEST_P(AvcHevcDecoderHiddenTest, AFinishedProbeHidesPictures)
{
    const HiddenCase_t& c = GetParam();
    Build({{"vcudecodeMode", c.mode}});
    m_Decoder->ReceiveStreamInfo(Info(1920, 1080, c.rateNum, c.rateDen, true));
    EXPECT_EQ(AvcHevcDecoderTestPeer::HiddenPictures(*m_Decoder), c.hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AvcHevcDecoderHiddenTest,
    ::testing::Values(HiddenCase_t{"p60_mode1", "1", 60, 1, 78}, HiddenCase_t{"p60_mode2", "2", 60, 1, 12},
                      HiddenCase_t{"p25_mode1", "1", 25, 1, 32}, HiddenCase_t{"p25_mode2", "2", 25, 1, 5},
                      HiddenCase_t{"p5994_mode1", "1", 60000, 1001, 76},
                      HiddenCase_t{"no_rate_mode4", "4", 0, 1, 78}),
    [](const ::testing::TestParamInfo<HiddenCase_t>& info) { return std::string(info.param.name); });

// Decoding (1) needs a stream (an input rate of 5000 bit/s or more) and pictures out of the codec
// within the last 2 s; anything else reads 2.
TEST_F(AvcHevcDecoderTest, StatusFollowsTheInputBitRateAndTheDecodedPictures)
{
    Build();
    ManualClockScope manual;
    struct Case_t
    {
        unsigned long bitrate;
        bool picture;        // a picture comes out before the status is read
        int64_t advanceMs;   // then the clock moves on
        int32_t expected;
    };
    const Case_t cases[] = {
        {8000000, false, 0, 2},  // a stream arrives, nothing decodes (yet)
        {0, true, 0, 2},         {4999, true, 0, 2},    {5000, true, 0, 1},
        {8000000, true, 1999, 1}, {8000000, false, 1, 2},  // 2 s without a picture
        {8000000, true, 0, 1},
    };
    for (const Case_t& c : cases)
    {
        m_Decoder->ReceiveInputBitrate(c.bitrate);
        if (c.picture)
        {
            m_Decoder->ReceivePicture(Cmf::Picture());
        }
        XP::CClock::Advance(c.advanceMs);
        VideoDecoder::Status_t status{};
        m_Decoder->GetStatus(status);
        EXPECT_EQ(status.status, c.expected) << c.bitrate << " " << c.picture << " " << c.advanceMs;
        EXPECT_EQ(status.inBitrate, c.bitrate);
        EXPECT_EQ(status.outBitrate, 0u);
    }
}

// The stream's description names another codec than the running one's: the codec is torn down
// and the new one set up, as a reset would, and the sender is asked for a new GOP.
TEST_F(AvcHevcDecoderTest, ACodecChangeSetsTheNewCodecUp)
{
    for (const char* mode : {"1", "2"})
    {
        SCOPED_TRACE(mode);
        Build({{"vcudecodeMode", mode}});
        LogCapture log(CATEGORY);
        m_Decoder->ReceiveStreamInfo(Info(1280, 720));
        ASSERT_TRUE(Chain().codecStarted);
        const int notices = m_PrivateCtl;
        VideoStreamInfo_t hevc = Info(1280, 720);
        hevc.codec = HC_CODEC_H265;
        m_Decoder->ReceiveStreamInfo(hevc);
        EXPECT_EQ(log.Count("set up codec " + std::to_string(HC_CODEC_H264)), 1u);
        EXPECT_EQ(log.Count("set up codec " + std::to_string(HC_CODEC_H265)), 1u);
        EXPECT_EQ(log.Count("ignore starting codec"), 0u);
        EXPECT_EQ(log.Count("stop codec"), 1u);
        EXPECT_TRUE(Chain().codecStarted);
        EXPECT_EQ(m_PrivateCtl, notices + 1);
        VideoDecoder::Status_t status{};
        m_Decoder->GetStatus(status);
        EXPECT_EQ(status.codec, VIDEO_CODEC_H265);
        // The same codec again restarts nothing.
        m_Decoder->ReceiveStreamInfo(Info(1920, 1080, 25, 1, false, false, HC_STREAM_GOP_MODE_1));
        EXPECT_EQ(log.Count("stop codec"), 2u) << "back to H.264";
        m_Decoder->ReceiveStreamInfo(Info(1280, 720));
        EXPECT_EQ(log.Count("stop codec"), 2u);
        m_Decoder.reset();
    }
}

// A disabled decoder in decode mode 2, so that nothing waits on the clock: each accepted change
// posts a reset and makes the next description send the pending notice; a disabled decoder's
// reset leaves its input stopped.
TEST_F(AvcHevcDecoderTest, StreamChangesCloserThan300MsAreOne)
{
    Build({{"vcudecodeMode", "2"}}, false);
    ManualClockScope manual;
    XP::CClock::Advance(1000);  // clear of any change an earlier test made
    LogCapture log(CATEGORY);
    struct Step_t
    {
        uint64_t advanceMs;
        uint64_t width;  // 0: an incomplete description (a new one each step), which starts no codec
        int notices;
        size_t resets;
    };
    const Step_t steps[] = {{0, 0, 1, 1}, {100, 0, 1, 1}, {300, 0, 2, 2}};
    for (const Step_t& step : steps)
    {
        XP::CClock::Advance(step.advanceMs);
        m_Decoder->ReceiveStreamStopped();
        m_Decoder->ReceiveStreamInfo(Info(step.width, 720 + step.advanceMs));
        EXPECT_EQ(m_PrivateCtl, step.notices) << "after " << step.advanceMs << " ms";
        // ResetDecoder finds no codec to stop.
        EXPECT_TRUE(Eventually([&] { return log.Count("ignore stoping codec") == step.resets; }))
            << log.Count("ignore stoping codec") << " resets after " << step.advanceMs << " ms";
    }
    EXPECT_EQ(log.Count("receive stream changed"), 3u);
    EXPECT_FALSE(Chain().inputStarted) << "a disabled decoder's input stays stopped";
}

TEST_F(AvcHevcDecoderTest, ANewTimingStandardRestartsWithoutVideoParameters)
{
    Build();
    m_Decoder->SetNativeFormat(
        IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920X1080, VIDEO_FRAME_RATE_60));
    m_Decoder->CommitConfig();
    LogCapture log(CATEGORY);
    const size_t qosCalls = StubCalls().size();
    m_Decoder->SetNativeTimingStd(VIDEO_TIMING_STANDARD_CTA861);
    m_Decoder->CommitConfig();
    EXPECT_EQ(log.Count("correct config"), 1u) << "restarted";
    EXPECT_EQ(log.Count("configure video stream format"), 0u);
    EXPECT_EQ(StubCalls().size(), qosCalls) << "no QoS mode set";
}

struct QosCase_t
{
    const char* name;
    uint32_t width;
    uint32_t height;
    const char* call;
};

class AvcHevcDecoderQosTest : public AvcHevcDecoderTest, public ::testing::WithParamInterface<QosCase_t>
{
};

TEST_P(AvcHevcDecoderQosTest, TheNativeFormatSetsVideoParametersAndQos)
{
    const QosCase_t& c = GetParam();
    Build();
    LogCapture log(CATEGORY);
    const DisplayType_e format = IpmxCommon::GetTranslateVideoFormat(
        {c.width, c.height, static_cast<uint32_t>(VIDEO_FRAME_RATE_30), VIDEO_SCAN_TYPE_PROGRESSIVE});
    ASSERT_NE(format, DISPLAY_TYPE_NONE);
    m_Decoder->SetNativeFormat(format);
    m_Decoder->CommitConfig();
    EXPECT_EQ(log.Count("configure video stream format"), 1u);
    EXPECT_EQ(log.Count("correct config"), 0u) << "no restart";
    const std::vector<std::string> calls = StubCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.call);
}

INSTANTIATE_TEST_SUITE_P(Formats, AvcHevcDecoderQosTest,
                         ::testing::Values(QosCase_t{"uhd", 3840, 2160, "/etc/init.d/vcu_qos 3"},
                                           QosCase_t{"dci4k", 4096, 2160, "/etc/init.d/vcu_qos 3"},
                                           QosCase_t{"hd", 1920, 1080, "/etc/init.d/vcu_qos 1"}),
                         [](const ::testing::TestParamInfo<QosCase_t>& info)
                         { return std::string(info.param.name); });

TEST_F(AvcHevcDecoderTest, OnlyAnAdministratorNamesTheRecordFile)
{
    Build();
    const std::vector<CSF::COp> write = {
        CSF::COp("vcudecodeInputFilePath", CSF::COid(".1"), CSF::CParam("/etc/passwd"))};
    const CSF::CRet refused = m_Bench->Engine().ExecuteClientTxn("operator", write, false);
    EXPECT_FALSE(refused.Success());
    EXPECT_EQ(refused.Message(), "Variable vcudecodeInputFilePath needs administrator rights.");
    EXPECT_NE(m_Bench->Get("vcudecodeInputFilePath", ".1"), "/etc/passwd");
    const CSF::CRet accepted = m_Bench->Engine().ExecuteClientTxn("admin", write, true);
    EXPECT_TRUE(accepted.Success()) << accepted.Message();
}

std::string Contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The input restarts at every end of stream, stream change and commit: a recording goes on
// across them. Switching recording on again starts the files anew.
TEST_F(AvcHevcDecoderTest, RestartsKeepTheRecordingAndANewOneStartsEmpty)
{
    Build({{"vcudecodeInputFileState", "1"}, {"vcudecodeInputFilePath", "/tmp/record.bin"}});
    const std::string record = m_Bench->Root() + "/tmp/record.bin";
    ASSERT_TRUE(Eventually([&] { return std::ifstream(record + ".raw").good(); }));
    // What the stream had written so far.
    std::ofstream(record, std::ios::binary | std::ios::app) << "units";
    std::ofstream(record + ".raw", std::ios::binary | std::ios::app) << "blocks";

    LogCapture log(CATEGORY);
    ClientSet("vcudecodeSrcQueueCachingMs", "800");
    ASSERT_TRUE(Eventually([&] { return log.Count("Open input record file") == 1; }));
    // The chain's state is read under the codec lock, which the commit holds until it is through.
    ASSERT_TRUE(Chain().inputStarted);
    EXPECT_EQ(Contents(record), "units");
    EXPECT_EQ(Contents(record + ".raw"), "blocks");

    ClientSet("vcudecodeInputFileState", "0");
    ASSERT_TRUE(Eventually([&] { return log.Count("correct config") == 2; }));
    ClientSet("vcudecodeInputFileState", "1");
    ASSERT_TRUE(Eventually([&] { return log.Count("Open input record file") == 2; }));
    ASSERT_TRUE(Chain().inputStarted);
    EXPECT_EQ(Contents(record), "");
    EXPECT_EQ(Contents(record + ".raw"), "");
}

// The record file's default folder is "/tmp": a link planted there at the path, or a folder on
// the way that is one, never has the daemon empty its target. The recording is refused with
// one log line; a plain path records.
TEST_F(AvcHevcDecoderTest, ARecordFileFollowsNoPlantedLink)
{
    struct Case
    {
        const char* what;
        const char* path;
        const char* link;
        const char* target;
        const char* victim;
    };
    const Case cases[] = {
        {"absolute link", "/tmp/record.bin", "/tmp/record.bin", "/etc/victim", "/etc/victim"},
        {"relative link", "/tmp/record.bin", "/tmp/record.bin", "../etc/victim", "/etc/victim"},
        {"linked folder", "/tmp/linked/victim", "/tmp/linked", "/etc", "/etc/victim"},
        {"relative linked folder", "/tmp/linked/victim", "/tmp/linked", "../etc", "/etc/victim"},
    };
    // The benches share one board: what a case plants goes before the next case and test.
    const std::string root = m_Bench->Root();
    const auto clear = [&]
    {
        m_Decoder.reset();
        for (const char* planted : {"/tmp/record.bin", "/tmp/record.bin.raw", "/tmp/linked", "/etc/victim",
                                    "/tmp/plain.bin", "/tmp/plain.bin.raw"})
        {
            std::error_code ignored;
            fs::remove(root + planted, ignored);
        }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        clear();
        fs::create_directories(root + "/tmp");
        std::ofstream(root + c.victim) << "secret";
        fs::create_symlink(c.target, root + c.link);
        LogCapture file("qvl.xp.CFile", log4cpp::Priority::ERROR);
        LogCapture folder("qvl.xp.CRootDir", log4cpp::Priority::ERROR);
        Build({{"vcudecodeInputFileState", "1"}, {"vcudecodeInputFilePath", c.path}});
        // The input starts, its record files opened or refused, under the codec lock the
        // chain's state is read under.
        ASSERT_TRUE(Eventually([&] { return Chain().inputStarted; }));
        EXPECT_EQ(Contents(root + c.victim), "secret");
        EXPECT_TRUE(fs::is_symlink(root + c.link));
        EXPECT_EQ(file.Lines().size() + folder.Lines().size(), 1u)
            << ::testing::PrintToString(file.Lines()) << ::testing::PrintToString(folder.Lines());
    }

    clear();
    Build({{"vcudecodeInputFileState", "1"}, {"vcudecodeInputFilePath", "/tmp/plain.bin"}});
    EXPECT_TRUE(Eventually([&] { return fs::exists(root + "/tmp/plain.bin.raw"); }));
    clear();
}

// Commits and resets (codec lock, then the description's) raced against descriptions arriving
// on another thread. A description that held its own lock while it waited for the codec lock
// would hang here; the watchdog turns a hang into a failure.
TEST_F(AvcHevcDecoderTest, CommitsAndDescriptionsNeverWaitOnEachOther)
{
    Build();
    constexpr int ROUNDS = 500;
    std::atomic<int> committed{0};
    std::atomic<int> described{0};
    std::thread commits(
        [&]
        {
            for (int i = 0; i < ROUNDS; ++i)
            {
                if (i % 2 == 0)
                {
                    m_Decoder->SetNativeTimingStd(i % 4 == 0 ? VIDEO_TIMING_STANDARD_CTA861
                                                             : VIDEO_TIMING_STANDARD_CVT);
                    m_Decoder->CommitConfig();
                }
                else
                {
                    m_Decoder->ResetDecoder();
                }
                ++committed;
            }
        });
    std::thread descriptions(
        [&]
        {
            for (int i = 0; i < ROUNDS; ++i)
            {
                m_Decoder->ReceiveStreamInfo(Info(i % 2 == 0 ? 1280 : 1920, i % 2 == 0 ? 720 : 1080));
                VideoDecoder::Status_t status{};
                m_Decoder->GetStatus(status);
                ++described;
            }
        });
    const bool done = Eventually([&] { return committed == ROUNDS && described == ROUNDS; },
                                 std::chrono::milliseconds(120000), std::chrono::milliseconds(50));
    if (!done)
    {
        // The threads are stuck on each other's locks: nothing can be joined or torn down.
        std::cerr << "hang: " << committed << " commits, " << described << " descriptions of " << ROUNDS
                  << std::endl;
        std::_Exit(1);
    }
    commits.join();
    descriptions.join();
    EXPECT_EQ(committed, ROUNDS);
}

}  // namespace
