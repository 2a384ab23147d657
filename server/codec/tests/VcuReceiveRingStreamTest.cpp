// The receive ring end to end over loopback: ffmpeg sends an H.264 and an H.265 stream as RTP
// to 127.0.0.1, the IP packet engine model takes them for a receive entry of channel 3 on port
// 0 ("lo"), the ring's depacketiser model writes the blocks, and the reader joins them back
// into the source's NAL units, announces codec and GOP mode, measures the bit rate and reports
// the end of the stream once the packets stop. Then the whole receive chain: the ring's units
// decoded by the codec unit's stand-in and shown through the frame reader, with the stream
// parser recognising the stream beside it.
#include "codec/VcuDecoderInput.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cmf/tests/MediaTools.h"
#include "codec/VcuDecoder.h"
#include "codec/VcuDecoderOutput.h"
#include "codec/VcuPictureInfo.h"
#include "codec/VideoStreamParser.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "codec/tests/StartCodedUnits.h"
#include "codec/tests/TsOutputSupport.h"
#include "codec/tests/VcuDecoderTestPeer.h"
#include "codecunit/tests/MediaProbe.h"
#include "sim/SimBoard.h"
#include "sim/models/SimFrameBufferReader.h"
#include "sim/models/SimIpPacketEngine.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "xp/CFunctor.h"

namespace
{
// Port 0's receive entry for channel 3 (IP group 2 video) at 127.0.0.1:port; 0 disables it.
void ProgramEntry(uint16_t port)
{
    SimIpPacketEngine::RxEntry entry;
    if (port != 0)
    {
        entry.control = 0x80000000U | 3U << 12;
        entry.ipHigh = INADDR_LOOPBACK >> 16;
        entry.ipLowAndPort = (INADDR_LOOPBACK & 0xFFFFU) << 16 | port;
    }
    CodecFpgaBoard::Board().ModelAs<SimIpPacketEngine>("ippacketengine")->SetRxEntry(0, 0, entry);
}

// ffmpeg sends the clip at its pace as RTP; its exit status.
int Send(const std::string& clip, bool hevc, int payloadType, uint16_t port, std::string& errors)
{
    ChildProcess ffmpeg;
    const int status = ffmpeg.Run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", hevc ? "hevc" : "h264", "-framerate",
         "25", "-i", clip, "-c", "copy", "-payload_type", std::to_string(payloadType), "-f", "rtp",
         "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1400"},
        std::chrono::milliseconds(30000));
    errors = ffmpeg.Stderr();
    return status;
}

struct Received_t
{
    std::mutex mutex;  // guards the fields below; filled on the read thread
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<HcCodec_e> codecs;
    std::vector<HcStreamGopMode_e> gopModes;
    std::vector<unsigned long> bitrates;
    size_t ends = 0;

    void OnFragment(const Cmf::Fragment& f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        fragments.emplace_back(f.GetData(), f.GetData() + f.GetSize());
    }
    void OnCodec(const HcCodec_e& codec)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codecs.push_back(codec);
    }
    void OnGopMode(const HcStreamGopMode_e& mode)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gopModes.push_back(mode);
    }
    void OnBitrate(unsigned long bitrate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bitrates.push_back(bitrate);
    }
    void OnEnd()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++ends;
    }
};

struct Case_t
{
    const char* name;
    bool hevc;
    int payloadType;
    HcCodec_e codec;
};

void PrintTo(const Case_t& c, std::ostream* os)
{
    *os << c.name;
}

class VcuReceiveRingStreamTest : public ::testing::TestWithParam<Case_t>
{
};

TEST_P(VcuReceiveRingStreamTest, TheSourcesUnitsComeOutOfTheRing)
{
    const Case_t& c = GetParam();
    // 3 s at 25 Hz, 1280x720, one I-frame a second.
    std::vector<std::string> args = {"-f",        "lavfi", "-i",       "testsrc2=size=1280x720:rate=25",
                                     "-frames:v", "75",    "-pix_fmt", "yuv420p",
                                     "-g",        "25"};
    const std::vector<std::string> encoder =
        c.hevc
            ? std::vector<std::string>{"-c:v",      "libx265",      "-preset",
                                       "ultrafast", "-x265-params", "log-level=error",
                                       "-b:v",      "4M",           "-f",
                                       "hevc"}
            : std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-f", "h264"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    std::string clip;
    std::vector<uint8_t> source;
    {
        CodecFpgaBoard::HostRoot host;
        clip = Cmf::Test::MakeClip(std::string("rxring-") + c.name + "-720p25.es", args);
        source = Cmf::Test::ReadBytes(clip);
    }
    const std::vector<std::vector<uint8_t>> units = StartCodedUnits(source);
    ASSERT_GT(units.size(), 75u);

    const uint16_t port = TsTest::FreePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    ProgramEntry(port);

    Received_t received;
    VcuDecoderInput input;
    input.SubscribeFragment(XP::MakeFunctor(&Received_t::OnFragment, &received));
    input.SubscribeStreamCodec(XP::MakeFunctor(&Received_t::OnCodec, &received));
    input.SubscribeStreamGopMode(XP::MakeFunctor(&Received_t::OnGopMode, &received));
    input.SubscribeVideoBitrate(XP::MakeFunctor(&Received_t::OnBitrate, &received));
    input.SubscribeEndOfStream(XP::MakeFunctor(&Received_t::OnEnd, &received));
    input.Configure(VcuDecodeInputConfig_t());
    input.Start();

    ChildProcess ffmpeg;
    ASSERT_EQ(ffmpeg.Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f",
                          c.hevc ? "hevc" : "h264", "-framerate", "25", "-i", clip, "-c", "copy",
                          "-payload_type", std::to_string(c.payloadType), "-f", "rtp",
                          "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1400"},
                         std::chrono::milliseconds(30000)),
              0)
        << ffmpeg.Stderr();
    // A second after the last packet the model ends the stream; the reader's rate falls to 0.
    ASSERT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            return received.ends == 1 && !received.bitrates.empty() && received.bitrates.back() == 0;
        },
        std::chrono::milliseconds(10000)));
    input.Stop();
    ProgramEntry(0);

    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.codecs, std::vector<HcCodec_e>{c.codec});
    EXPECT_EQ(received.gopModes, std::vector<HcStreamGopMode_e>{HC_STREAM_GOP_MODE_1});
    ASSERT_EQ(received.fragments.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i)
    {
        // ffmpeg's packetiser keeps the zero byte of a following 4-byte start code at a unit's
        // end (a unit's own last byte is never 0), so trailing zeros are not compared.
        std::vector<uint8_t> got = received.fragments[i];
        while (!got.empty() && got.back() == 0)
        {
            got.pop_back();
        }
        ASSERT_TRUE(got == units[i])
            << "unit " << i << ": " << got.size() << " bytes for " << units[i].size()
            << ", first difference at "
            << std::mismatch(got.begin(), got.end(), units[i].begin(), units[i].end()).first - got.begin();
    }
    // The rate the reader published while the stream ran is the stream's own (3 s of bytes),
    // within what a one-second window of a 25-picture GOP gives.
    const double streamBits = static_cast<double>(source.size()) * 8 / 3.0;
    unsigned long peak = 0;
    for (unsigned long bitrate : received.bitrates)
    {
        peak = std::max(peak, bitrate);
    }
    EXPECT_GT(peak, streamBits * 0.5);
    EXPECT_LT(peak, streamBits * 2.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VcuReceiveRingStreamTest,
                         ::testing::Values(Case_t{"h264", false, 96, HC_CODEC_H264},
                                           Case_t{"h265", true, 97, HC_CODEC_H265}),
                         [](const ::testing::TestParamInfo<Case_t>& info)
                         { return std::string(info.param.name); });

// The receive chain of a fragment decode mode: ring units to the decoder, its pictures to the
// frame reader, the parser recognising the stream from the same units.
class Chain_t
{
public:
    explicit Chain_t(bool hevc) : decoder(hevc ? Vcu::CODEC_HEVC : Vcu::CODEC_AVC) {}

    void OnPicture(const Cmf::Picture& picture)
    {
        output.ReceivePicture(picture);
        std::lock_guard<std::mutex> lock(mutex);
        ++pictures;
        const auto* info = dynamic_cast<const VcuPictureInfo_t*>(picture.GetInfo().get());
        lastLuma = info != nullptr ? info->planeAddress[0] : 0;
    }
    void OnStreamInfo(const VideoStreamInfo_t& info)
    {
        std::lock_guard<std::mutex> lock(mutex);
        infos.push_back(info);
    }
    void OnEnd()
    {
        parser.ReceiveEndOfStream();
        std::lock_guard<std::mutex> lock(mutex);
        ++ends;
    }

    VcuDecoderOutput output;
    VideoStreamParser parser;
    VcuDecoder decoder;
    std::mutex mutex;  // guards the fields below
    size_t pictures = 0;
    uint64_t lastLuma = 0;
    std::vector<VideoStreamInfo_t> infos;
    size_t ends = 0;
};

struct ChainCase_t
{
    const char* name;
    bool hevc;
    bool bFrames;
    bool accessUnits;  // the parser forwards access units (latency mode 1), else ring fragments (3)
    std::vector<std::string> encoder;
};

void PrintTo(const ChainCase_t& c, std::ostream* os)
{
    *os << c.name;
}

class VcuReceiveChainTest : public ::testing::TestWithParam<ChainCase_t>
{
};

TEST_P(VcuReceiveChainTest, EveryPictureFfprobeCountsReachesTheFrameReader)
{
    const ChainCase_t& c = GetParam();
    std::vector<std::string> args = {"-f",        "lavfi", "-i",       "testsrc2=size=1920x1080:rate=25",
                                     "-frames:v", "50",    "-pix_fmt", "yuv420p"};
    args.insert(args.end(), c.encoder.begin(), c.encoder.end());
    std::string clip;
    int frames = 0;
    {
        CodecFpgaBoard::HostRoot host;
        clip = Cmf::Test::MakeClip(std::string("rxchain-") + c.name + "-1080p25.es", args);
        frames = CountFrames(clip);
    }
    ASSERT_EQ(frames, 50);
    // Access units reach the decoder from the I-frame that finishes the parser's probe on: the
    // second one (picture 25), as the first B-frame ended the B-frame probe after the first.
    const size_t expected = c.accessUnits ? 25 : 50;

    LogCapture decoderLog(c.hevc ? "qvl.vcuhevcdecoder" : "qvl.vcuavcdecoder");
    Chain_t chain(c.hevc);
    VcuDecodeConfig_t config;
    config.latencyMode = c.accessUnits ? 1 : 3;
    config.splitInput = c.accessUnits;
    config.bFrames = c.bFrames;
    config.cachingMs = 0;
    config.codecInfo.kind = Cmf::VideoCodecInfo_t::KIND_AVC_HEVC;
    config.codecInfo.picture.width = 1920;
    config.codecInfo.picture.height = 1080;
    config.codecInfo.picture.frameRateNum = 25;
    config.codecInfo.picture.pixelFormat = {Cmf::PictureInfo_t::PIXEL_FORMAT_NV12, false};
    chain.decoder.Subscribe(XP::MakeFunctor(&Chain_t::OnPicture, &chain));
    chain.output.Configure(VcuDecodeOutputConfig_t());
    chain.output.Start();
    chain.output.SetIgnoreFrameNumber(10);
    chain.decoder.Configure(config);
    chain.parser.Configure({c.accessUnits ? 1500000u : 0u, c.accessUnits});
    chain.parser.SubscribeStreamInfo(XP::MakeFunctor(&Chain_t::OnStreamInfo, &chain));

    VcuDecoderInput input;
    input.SubscribeFragment(XP::MakeFunctor(&VideoStreamParser::ReceiveFragment, &chain.parser));
    if (c.accessUnits)
    {
        chain.parser.SubscribeAccessUnit(XP::MakeFunctor(&VcuDecoder::PutAu, &chain.decoder));
    }
    else
    {
        input.SubscribeFragment(XP::MakeFunctor(&VcuDecoder::PutFragment, &chain.decoder));
    }
    input.SubscribeStreamCodec(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamCodec, &chain.parser));
    input.SubscribeStreamGopMode(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamGopMode, &chain.parser));
    input.SubscribeEndOfStream(XP::MakeFunctor(&Chain_t::OnEnd, &chain));
    VcuDecodeInputConfig_t inputConfig;
    inputConfig.assembleNalu = !c.accessUnits;
    input.Configure(inputConfig);
    input.Start();
    const uint16_t port = TsTest::FreePort(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    ProgramEntry(port);
    std::string errors;
    ASSERT_EQ(Send(clip, c.hevc, c.hevc ? 97 : 96, port, errors), 0) << errors;
    ASSERT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(chain.mutex);
            return chain.ends == 1 && VcuDecoderTestPeer::Queued(chain.decoder) == 0 &&
                   chain.pictures + 4 >= expected;
        },
        std::chrono::milliseconds(30000)))
        << chain.pictures << " pictures, " << chain.ends << " ends of stream";
    input.Stop();
    ProgramEntry(0);
    chain.decoder.Drain();
    chain.output.Stop();

    std::lock_guard<std::mutex> lock(chain.mutex);
    EXPECT_EQ(chain.pictures, expected);
    EXPECT_TRUE(decoderLog.Contains("End of stream. Flush done")) << "Drain completes through the flush";
    // The frame reader was handed the last picture's planes, with its output on.
    const SimFrameBufferReader::Shown_t shown = CodecFpgaBoard::Reader().Shown().back();
    EXPECT_EQ(shown.luma, chain.lastLuma);
    EXPECT_TRUE(shown.outputEnabled);
    // The parser recognised the stream from the ring's units (window 0: the first picture that
    // is not a B-frame ends the B-frame probe; a window finds the B-frames).
    ASSERT_FALSE(chain.infos.empty());
    if (c.accessUnits)
    {
        ASSERT_EQ(chain.infos.size(), 2u);
        EXPECT_TRUE(chain.infos.back().bFrames);
        EXPECT_TRUE(chain.infos.back().iFrameProbeFinished);
    }
    EXPECT_EQ(chain.infos.front().codec, c.hevc ? HC_CODEC_H265 : HC_CODEC_H264);
    EXPECT_EQ(chain.infos.front().codecInfo.picture.width, 1920u);
    EXPECT_EQ(chain.infos.front().codecInfo.picture.height, 1080u);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VcuReceiveChainTest,
    ::testing::Values(ChainCase_t{"avc-bf2",
                                  false,
                                  true,
                                  false,
                                  {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-f", "h264"}},
                      ChainCase_t{"avc-bf2-gop25-access-units",
                                  false,
                                  true,
                                  true,
                                  {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "25",
                                   "-sc_threshold", "0", "-f", "h264"}},
                      ChainCase_t{"hevc-bf0",
                                  true,
                                  false,
                                  false,
                                  {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                   "log-level=error:bframes=0", "-f", "hevc"}}),
    [](const ::testing::TestParamInfo<ChainCase_t>& info)
    {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });
}  // namespace
