// The JPEG XS encoder core model as a sender: started with its output on, it puts out frames of
// the configured budget as RFC 9134 packets on channel 0 of the packet engine model, read back
// here from a loopback socket and taken apart byte by byte; 0x91054 reports the rate it sent.
// The clock is the manual one, so frames come only when the test advances it or asks for one.
#include "sim/models/SimJpegXsEncoder.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "cmf/RtpNalDepacketiser.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/LoopbackReceiver.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

using Bytes_t = std::vector<uint8_t>;

constexpr uint64_t CORE = 0x93000;
constexpr uint32_t WIDTH = 1920;
constexpr uint32_t HEIGHT = 1080;
constexpr uint32_t BUDGET = 10000;
constexpr uint32_t HEADER_BYTES = 60;
constexpr uint32_t SSRC = 0x12345678;
constexpr uint64_t REG_OUTPUT_RATE = 0x91054;

uint32_t Big32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t Big16(const uint8_t* p)
{
    return uint32_t{p[0]} << 8 | p[1];
}

class SimJpegXsEncoderTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        StartBoard(false);
    }

    // followInput: the encoder follows an HDMI receiver chip model named "lt8668sx" (which comes
    // after it, as on the shipped board).
    void StartBoard(bool followInput)
    {
        nlohmann::json encoder = {{"name", "xsenc"}, {"type", "jpegxsencoder"}};
        nlohmann::json models = {encoder, {{"name", "ippacketengine"}, {"type", "ippacketengine"}}};
        if (followInput)
        {
            models[0]["input"] = "lt8668sx";
            models.push_back({{"name", "lt8668sx"}, {"type", "lt8668sx"}, {"bus", "/dev/i2c-1"}, {"address", "0x43"}});
        }
        WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                          {"i2c", {"/dev/i2c-1"}},
                          {"models", models},
                          {"network", {{{"name", "eth0"}, {"simInterface", "lo"}}}}});
        m_board = std::make_unique<SimBoard>(m_root);
        ASSERT_TRUE(m_board->Start());
        m_Encoder = m_board->ModelAs<SimJpegXsEncoder>("xsenc");
        ASSERT_NE(m_Encoder, nullptr);
    }

    SimRegisterSpace& Fpga() { return m_board->Fpga(); }

    // Configured for 1920x1080 4:2:2 10 bit, a 60-byte header of the bytes 0..59, started.
    void StartCore()
    {
        const uint32_t config[] = {WIDTH, HEIGHT, 1, 10, BUDGET, 0, 60, 0x4A50, 0x2406};
        for (uint32_t i = 0; i < 9; ++i)
        {
            Fpga().Write32(CORE + 0x80 + 4 * i, config[i]);
        }
        CoreCommand(CORE, SimJpegXsCore::COMMAND_LOAD_CONFIG);
        Fpga().Write32(CORE + 0xC0, HEADER_BYTES);
        for (uint32_t i = 0; i < HEADER_BYTES / 4; ++i)
        {
            // The words as a little-endian processor's memory holds the bytes 4i..4i+3.
            const uint32_t b = 4 * i;
            Fpga().Write32(CORE + 0x100 + 4 * i, (b + 3) << 24 | (b + 2) << 16 | (b + 1) << 8 | b);
        }
        CoreCommand(CORE, SimJpegXsCore::COMMAND_LOAD_HEADER);
        CoreCommand(CORE, SimJpegXsCore::COMMAND_START);
        Fpga().Write32(SimJpegXsEncoder::REG_SSRC, SSRC);
    }

    void RouteTo(uint16_t port)
    {
        SimIpPacketEngine::TxChannel channel;
        channel.destIp = INADDR_LOOPBACK;
        channel.destPort = port;
        channel.destMac = 0x02AABBCCDDEEull;
        channel.srcPort = 5004;
        m_board->ModelAs<SimIpPacketEngine>("ippacketengine")
            ->SetTxChannel(0, SimJpegXsEncoder::TX_CHANNEL, channel);
    }

    void SetOutput(bool on) { Fpga().Write32(SimJpegXsEncoder::REG_OUTPUT_ENABLE, on ? 1 : 0); }

    ManualClockScope m_Clock;  // made before the board, so the model's ticker runs on it
    SimJpegXsEncoder* m_Encoder = nullptr;
};

// One frame's packets: RTP fields, the payload header's counters and bits, and the frame they
// carry reassembled, with the loaded header, the markers and the filler where they belong.
TEST_F(SimJpegXsEncoderTest, FrameLeavesAsRfc9134PacketsOfTheBudget)
{
    LoopbackReceiver receiver;
    RouteTo(receiver.Port());
    StartCore();
    EXPECT_EQ(m_Encoder->PutFrame().bytes, 0u) << "output bit clear: nothing due";
    SetOutput(true);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), 0u) << "no frame sent yet";

    const SimJpegXsEncoder::FrameResult_t result = m_Encoder->PutFrame();
    const std::vector<Bytes_t> packets = receiver.Take();
    const size_t expected = (BUDGET + 1395) / 1396;
    EXPECT_EQ(result.bytes, BUDGET);
    EXPECT_EQ(result.packets, expected);
    ASSERT_EQ(packets.size(), expected);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), BUDGET * 8 * 2 / 64) << "the sent frame x 8 x 2 frames/s";

    const auto ns = static_cast<unsigned __int128>(XP::CClock::NowNs());
    const auto stamp = static_cast<uint32_t>(ns * 90000 / 1000000000);
    Bytes_t frame;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        const Bytes_t& p = packets[i];
        const bool last = i + 1 == packets.size();
        Cmf::RtpNalDepacketiser::Packet_t rtp;
        ASSERT_TRUE(Cmf::RtpNalDepacketiser::ParseRtp(p.data(), p.size(), rtp));
        EXPECT_EQ(rtp.payloadType, 112);
        EXPECT_EQ(rtp.marker, last) << i;
        EXPECT_EQ(rtp.sequence, i);
        EXPECT_EQ(rtp.timestamp, stamp);
        EXPECT_EQ(Big32(p.data() + 8), SSRC);
        ASSERT_GT(rtp.length, 4u);
        EXPECT_LE(p.size(), 1412u) << "1400 bytes of payload at most";
        // T (sequential) set, K (codestream mode) clear, L on the last, progressive, frame 0, the
        // packet counter with its SEP bits.
        EXPECT_EQ(Big32(rtp.payload), 0x80000000u | (last ? 0x20000000u : 0) | i) << i;
        frame.insert(frame.end(), rtp.payload + 4, rtp.payload + rtp.length);
    }

    ASSERT_EQ(frame.size(), BUDGET);
    for (uint8_t b = 0; b < HEADER_BYTES; ++b)
    {
        ASSERT_EQ(frame[b], b) << "the loaded header first, its bytes in order";
    }
    const uint8_t* cs = frame.data() + HEADER_BYTES;
    EXPECT_EQ(Big32(cs), 0xFF10FF50u) << "start of codestream, capabilities";
    EXPECT_EQ(Big16(cs + 4), 2u);
    EXPECT_EQ(Big32(cs + 6), 0xFF12001Au) << "picture header of 26 bytes";
    EXPECT_EQ(Big32(cs + 10), BUDGET - HEADER_BYTES) << "Lcod: the codestream's length";
    EXPECT_EQ(Big16(cs + 14), 0x4A50u);
    EXPECT_EQ(Big16(cs + 16), 0x2406u);
    EXPECT_EQ(Big16(cs + 18), WIDTH);
    EXPECT_EQ(Big16(cs + 20), HEIGHT);
    EXPECT_EQ(cs[26], 3) << "three components";
    const uint8_t* cdt = cs + 6 + 2 + 26;
    EXPECT_EQ(Bytes_t(cdt, cdt + 10), (Bytes_t{0xFF, 0x13, 0, 8, 10, 0x11, 10, 0x21, 10, 0x21}))
        << "10-bit components, chroma halved across (4:2:2)";
    EXPECT_EQ(Bytes_t(cdt + 10, cdt + 16), (Bytes_t{0xFF, 0x20, 0, 4, 0, 0})) << "the first slice";
    EXPECT_EQ(Big16(frame.data() + BUDGET - 2), 0xFF11u) << "end of codestream";
    size_t markers = 0;
    for (size_t i = HEADER_BYTES; i < frame.size(); ++i)
    {
        markers += frame[i] == 0xFF ? 1 : 0;
    }
    EXPECT_EQ(markers, 6u) << "no filler byte reads as a marker";
}

// Frames at the entry's rate of the XP clock, counters running on; the rate follows what is sent:
// nothing without the output bit, after a reset, and a frame with no channel still counts. A
// budget beyond any picture is bounded.
TEST_F(SimJpegXsEncoderTest, FramesFollowTheClockAndTheRateWhatWasSent)
{
    LoopbackReceiver receiver;
    RouteTo(receiver.Port());
    StartCore();
    SetOutput(true);
    std::vector<Bytes_t> packets;
    const auto frames = [&] {
        return m_board->HandleControl({{"model", "xsenc"}, {"op", "jpegxs.state"}})["frames"];
    };

    for (int frame = 1; frame <= 2; ++frame)
    {
        ASSERT_TRUE(WaitersAtLeast(1)) << "the frame ticker waits on the clock";
        XP::CClock::Advance(500);
        ASSERT_TRUE(Eventually([&] { return frames() == frame; })) << "two frames a second";
    }
    ASSERT_TRUE(Eventually(
        [&]
        {
            for (auto& p : receiver.Take())
                packets.push_back(std::move(p));
            return packets.size() == 2 * ((BUDGET + 1395) / 1396);
        }));
    const size_t perFrame = packets.size() / 2;
    const Bytes_t& first = packets.front();
    const Bytes_t& second = packets[perFrame];
    EXPECT_EQ(Big32(second.data() + 4) - Big32(first.data() + 4), 45000u) << "half a second at 90 kHz";
    EXPECT_EQ(Big32(second.data() + 12) >> 22 & 0x1F, 1u) << "frame counter";
    EXPECT_EQ(Big16(second.data() + 2), perFrame) << "sequence runs across frames";

    SetOutput(false);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), 0u);
    XP::CClock::Advance(500);
    EXPECT_TRUE(Eventually([&] { return m_Encoder->PutFrame().bytes == 0 && frames() == 2; }));
    EXPECT_TRUE(receiver.Take().empty());

    // No destination: the frame is counted, nothing is made or sent.
    SetOutput(true);
    m_board->ModelAs<SimIpPacketEngine>("ippacketengine")->SetTxChannel(0, 0, {});
    const SimJpegXsEncoder::FrameResult_t unrouted = m_Encoder->PutFrame();
    EXPECT_EQ(unrouted.bytes, BUDGET);
    EXPECT_EQ(unrouted.packets, 0u);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), BUDGET * 8 * 2 / 64);
    // A budget word no picture needs is bounded, not allocated.
    ASSERT_TRUE(
        m_board->HandleControl({{"model", "xsenc"}, {"op", "jpegxs.start"}, {"budget", 0xFFFFFFFFu}})["ok"]);
    EXPECT_EQ(m_Encoder->PutFrame().bytes, 32u << 20);

    Fpga().Write32(0x91030, 1);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), 0u) << "held in reset";
    Fpga().Write32(0x91030, 0);
    EXPECT_EQ(m_Encoder->PutFrame().bytes, 0u) << "out of reset idle";
}

}  // namespace

namespace
{

class SimJpegXsEncoderInputTest : public SimJpegXsEncoderTest
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        StartBoard(true);
    }
};

// Following the HDMI input, the core encodes only pictures that come in: with none, no frame is
// due, nothing is sent and both rates read 0; a source makes frames
// at the entry's rate; a source that goes stops them at once.
TEST_F(SimJpegXsEncoderInputTest, EncodesOnlyWhileTheInputBringsAPicture)
{
    LoopbackReceiver receiver;
    RouteTo(receiver.Port());
    StartCore();
    SetOutput(true);
    const auto state = [&] { return m_board->HandleControl({{"model", "xsenc"}, {"op", "jpegxs.state"}}); };
    SimLt8668sx& chip = *m_board->ModelAs<SimLt8668sx>("lt8668sx");

    EXPECT_EQ(m_Encoder->PutFrame().bytes, 0u) << "no picture: nothing due";
    EXPECT_EQ(state()["frames"], 0);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), 0u);
    EXPECT_EQ(Fpga().Read32(0x91050), 0u) << "no input rate";
    EXPECT_TRUE(receiver.Take().empty());

    chip.SetTiming({1920, 1080, 2200, 1125, 148500});
    const SimJpegXsEncoder::FrameResult_t result = m_Encoder->PutFrame();
    EXPECT_EQ(result.bytes, BUDGET);
    EXPECT_EQ(result.packets, (BUDGET + 1395) / 1396);
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), BUDGET * 8 * 2 / 64);
    EXPECT_GT(Fpga().Read32(0x91050), 0u);
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(500);
    EXPECT_TRUE(Eventually([&] { return state()["frames"] == 2; })) << "the ticker's frame too";

    chip.SetTiming({});
    EXPECT_EQ(Fpga().Read32(REG_OUTPUT_RATE), 0u) << "the picture gone: at once";
    EXPECT_EQ(m_Encoder->PutFrame().bytes, 0u);
    EXPECT_EQ(state()["frames"], 2);
}

}  // namespace
