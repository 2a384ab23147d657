// The transmit path end to end on the simulated board, in process: the frame-writer model stores
// frames into the encoder's own source buffers (VcuEncoderInput), the codec unit's stand-in codes
// them (VcuEncoder), the fragments go through the transmit ring (VcuEncoderOutput) to the
// packetiser model, which sends RTP on "lo"; the access units go to a file. ffprobe decodes the
// file and the stream the RTP packets carry with the configured codec, size and frame count, also
// in low-latency capture (latency mode 5, 35 % of the lines).
#include "codec/VcuEncoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "codec/VcuEncoderInput.h"
#include "codec/VcuEncoderOutput.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "codec/tests/RtpStreamSupport.h"
#include "codec/tests/VcuEncoderTestPeer.h"
#include "codecunit/tests/MediaProbe.h"
#include "sim/models/SimFrameBufferWriter.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"
#include "xp/CHostPolicy.h"

namespace
{
using Cmf::PictureInfo_t;

constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;
constexpr uint32_t FRAMES = 20;
constexpr uint32_t WRITER_RATE = 30;
constexpr uint32_t SSRC = 0x0BADCAFE;

struct Case_t
{
    const char* name;
    Vcu::Codec_e codec;
    uint32_t payloadType;
    uint32_t latencyMode;
    const char* probeName;
};

void PrintTo(const Case_t& c, std::ostream* os)
{
    *os << c.name;
}

class UnitFile
{
public:
    void OnUnit(const Cmf::VideoAccessUnit& unit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Bytes.insert(m_Bytes.end(), unit.GetData(), unit.GetData() + unit.GetSize());
    }
    void Write(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_Bytes.data()),
                   static_cast<std::streamsize>(m_Bytes.size()));
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<uint8_t> m_Bytes;
};

class VcuEncoderTransmitTest : public ::testing::TestWithParam<Case_t>
{
protected:
    void SetUp() override
    {
        // The encode and capture threads ask for real-time priorities; here they run as ordinary
        // threads, as on a simulated board.
        XP::CHostPolicy policy;
        policy.realTimeThreads = false;
        XP::CHostPolicy::Install(policy);
    }
    void TearDown() override { XP::CHostPolicy::Install(XP::CHostPolicy()); }

    TempFolder m_Folder;
};

TEST_P(VcuEncoderTransmitTest, CapturedFramesLeaveAsRtpAndAFileThatDecode)
{
    const Case_t& c = GetParam();
    const bool hevc = c.codec == Vcu::CODEC_HEVC;
    PictureInfo_t picture;
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.frameRateNum = WRITER_RATE;
    picture.frameRateDen = 1;
    picture.pixelFormat = {PictureInfo_t::PIXEL_FORMAT_NV12, true};

    Receiver receiver;
    RoutePacketiserTo(receiver.Port(), c.payloadType, SSRC);
    CodecFpgaBoard::Fpga().Write32(SimTxRingPacketiser::REG_OUTPUT_ENABLE,
                                   SimTxRingPacketiser::OUTPUT_ENABLE_BIT);
    SimTxRingPacketiser& packetiser = *CodecFpgaBoard::Board().ModelAs<SimTxRingPacketiser>("txring");
    Packets_t packets;
    auto collect = [&]
    {
        (void)packetiser.Drain();
        for (auto& p : receiver.Take())
        {
            packets.push_back(std::move(p));
        }
    };

    UnitFile file;
    uint32_t frames = 0;
    {
        LogCapture log(hevc ? "qvl.vcuhevcencoder" : "qvl.vcuavcencoder");
        // The output outlives the encoder: when an assertion ends the test early, the encoder's
        // destructor drains the codec unit into the output that is still subscribed.
        VcuEncoderOutput output;
        VcuEncoder encoder(c.codec);
        // The front end's order of wiring, start and tear-down.
        encoder.SubscribeCodec(XP::MakeFunctor(&VcuEncoderOutput::ReceiveCodec, &output));
        encoder.SubscribeFragment(XP::MakeFunctor(&VcuEncoderOutput::ReceiveFragment, &output));
        output.Configure(VcuEncodeOutputConfig_t());
        ASSERT_TRUE(output.Start());
        encoder.Subscribe(XP::MakeFunctor(&UnitFile::OnUnit, &file));
        VcuEncodeConfig_t config;
        config.picture = picture;
        config.bitrate = 6000000;
        config.maxBitrate = 6000000;
        config.latencyMode = c.latencyMode;
        encoder.Configure(config);
        encoder.Start();
        ASSERT_TRUE(Eventually([&] { return VcuEncoderTestPeer::Ready(encoder); }));

        VcuEncoderInput input;
        input.SubscribeRequestPicture(XP::MakeFunctor(&VcuEncoder::RequestPicture, &encoder));
        input.Subscribe(XP::MakeFunctor(&VcuEncoder::PutPicture, &encoder));
        VcuEncodeInputConfig_t inputConfig;
        inputConfig.pictureInfo = picture;
        inputConfig.latencyMode = c.latencyMode;
        inputConfig.inputDelayRatio = 35;
        input.Configure(inputConfig);
        input.Start();
        ASSERT_TRUE(CodecFpgaBoard::Writer().SetRate(WRITER_RATE));
        ASSERT_TRUE(Eventually(
            [&]
            {
                collect();
                return VcuEncoderTestPeer::Frames(encoder) >= FRAMES;
            },
            std::chrono::milliseconds(60000), std::chrono::milliseconds(5)));
        EXPECT_TRUE(CodecFpgaBoard::Writer().SetRate(0));
        input.Unsubscribe(XP::MakeFunctor(&VcuEncoder::PutPicture, &encoder));
        input.UnsubscribeRequestPicture(XP::MakeFunctor(&VcuEncoder::RequestPicture, &encoder));
        encoder.CloseRequests();
        input.Stop();
        encoder.Drain();
        encoder.UnsubscribeCodec(XP::MakeFunctor(&VcuEncoderOutput::ReceiveCodec, &output));
        encoder.UnsubscribeFragment(XP::MakeFunctor(&VcuEncoderOutput::ReceiveFragment, &output));
        output.Stop();
        collect();
        frames = VcuEncoderTestPeer::Frames(encoder);
        EXPECT_FALSE(log.Contains("Encode failed"));
        EXPECT_FALSE(log.Contains("Get PTS meta data failed")) << "every picture carries its capture time";
    }
    ASSERT_GE(frames, FRAMES);

    size_t fragmented = 0;
    const std::vector<uint8_t> received = Depacketise(packets, hevc, fragmented);
    const std::string rtpPath = m_Folder.Path() + "/rtp." + c.probeName;
    std::ofstream(rtpPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(received.data()), static_cast<std::streamsize>(received.size()));
    const std::string filePath = m_Folder.Path() + "/file." + c.probeName;
    file.Write(filePath);

    HostRoot host;
    for (const std::string& path : {filePath, rtpPath})
    {
        SCOPED_TRACE(path);
        const Probe_t probe = ProbeStream(path);
        EXPECT_EQ(probe.codec, c.probeName);
        EXPECT_EQ(probe.width, static_cast<int>(WIDTH));
        EXPECT_EQ(probe.height, static_cast<int>(HEIGHT));
        EXPECT_EQ(probe.keyFrames.size(), static_cast<size_t>(frames));
        ASSERT_FALSE(probe.keyFrames.empty());
        EXPECT_TRUE(probe.keyFrames[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VcuEncoderTransmitTest,
                         ::testing::Values(Case_t{"h264", Vcu::CODEC_AVC, 96, 3, "h264"},
                                           Case_t{"h265_low_latency", Vcu::CODEC_HEVC, 97, 5, "hevc"}),
                         [](const ::testing::TestParamInfo<Case_t>& info)
                         { return std::string(info.param.name); });
}  // namespace
