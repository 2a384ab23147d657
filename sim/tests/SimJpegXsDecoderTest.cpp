// The JPEG XS decoder core model as a receiver: the encoder core model's RFC 9134 packets (read
// back from a loopback socket) handed to it describe the stream its status words report: size,
// sampling, profile and frame-rate word from the received headers, lock while pictures come.
// Through the packet engine model on "lo" the same stream arrives by itself once an entry takes
// it, and the clock recovery model's input activity counts its packets. The clock is the manual
// one, so frames come only when the test asks for one.
#include "sim/models/SimJpegXsDecoder.h"

#include <netinet/in.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimJpegXsEncoder.h"
#include "sim/models/SimJpegXsStreamReader.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"
#include "testing/LoopbackReceiver.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"

namespace
{

using Bytes_t = std::vector<uint8_t>;

constexpr uint64_t ENCODER = 0x93000;
constexpr uint64_t DECODER = 0x95000;
constexpr uint64_t REG_FRAME_RATE = 0x91834;
constexpr uint64_t REG_PROFILE = 0x91838;
constexpr uint64_t REG_LOCK = 0x91898;
constexpr uint64_t REG_INPUT_RATE = 0x918A4;
constexpr uint64_t DECODER_REG_OUTPUT_RATE = 0x918A8;
constexpr uint64_t REG_RX_CHANNEL_SELECT = 0x92090;
constexpr uint64_t REG_INPUT_ACTIVITY = 0x92094;
constexpr uint32_t STREAM_BUDGET = 6000;

struct Encoding_t
{
    uint32_t width;
    uint32_t height;
    uint32_t colorMode;  // the encoder core's code
    uint32_t depth;
    uint32_t profile;
    Bytes_t header;  // boxes before the codestream; a multiple of 4 bytes
};

// A video support box as a sender puts it before the codestream: 'jpvs' with 'jpvi' (bit rate,
// frame rate, sampling, time code) and 'jxpl', then a 'colr' box.
Bytes_t SupportBoxes(uint32_t frat, uint16_t schar)
{
    Bytes_t out;
    auto put = [&out](uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(42, 4);
    put(0x6A707673, 4);  // jpvs
    put(22, 4);
    put(0x6A707669, 4);  // jpvi
    put(200, 4);         // Mbit/s
    put(frat, 4);
    put(schar, 2);
    put(0, 4);
    put(12, 4);
    put(0x6A78706C, 4);  // jxpl
    put(0x4240, 2);
    put(0x2406, 2);
    put(18, 4);
    put(0x636F6C72, 4);  // colr
    put(5, 1);
    put(0, 2);
    put(1, 2);
    put(1, 2);
    put(1, 2);
    put(0, 1);
    return out;
}

class SimJpegXsDecoderTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        WriteDescription({{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
                          {"models",
                           {{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
                            {{"name", "xsenc"}, {"type", "jpegxsencoder"}},
                            {{"name", "xsdec"}, {"type", "jpegxsdecoder"}},
                            {{"name", "clockrecovery"}, {"type", "clockrecovery"}}}},
                          {"network", {{{"name", "eth0"}, {"simInterface", "lo"}}}}});
        m_board = std::make_unique<SimBoard>(m_root);
        ASSERT_TRUE(m_board->Start());
        m_Encoder = m_board->ModelAs<SimJpegXsEncoder>("xsenc");
        m_Decoder = m_board->ModelAs<SimJpegXsDecoder>("xsdec");
        m_Engine = m_board->ModelAs<SimIpPacketEngine>("ippacketengine");
        ASSERT_TRUE(m_Encoder != nullptr && m_Decoder != nullptr && m_Engine != nullptr);
    }

    SimRegisterSpace& Fpga() { return m_board->Fpga(); }

    // The encoder core configured and started with its output on, sending to a loopback port.
    void StartEncoder(const Encoding_t& e, uint16_t port)
    {
        const uint32_t config[] = {e.width, e.height, e.colorMode, e.depth, STREAM_BUDGET,
                                   0,       60,       e.profile,   0x2406};
        for (uint32_t i = 0; i < 9; ++i)
            Fpga().Write32(ENCODER + 0x80 + 4 * i, config[i]);
        CoreCommand(ENCODER, SimJpegXsCore::COMMAND_LOAD_CONFIG);
        if (!e.header.empty())
        {
            Fpga().Write32(ENCODER + 0xC0, static_cast<uint32_t>(e.header.size()));
            for (size_t i = 0; i < e.header.size() / 4; ++i)
            {
                const uint8_t* b = e.header.data() + 4 * i;
                Fpga().Write32(ENCODER + 0x100 + 4 * i,
                               uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
            }
            CoreCommand(ENCODER, SimJpegXsCore::COMMAND_LOAD_HEADER);
        }
        CoreCommand(ENCODER, SimJpegXsCore::COMMAND_START);
        SimIpPacketEngine::TxChannel channel;
        channel.destIp = INADDR_LOOPBACK;
        channel.destPort = port;
        channel.destMac = 0x02AABBCCDDEEull;
        m_Engine->SetTxChannel(0, SimJpegXsEncoder::TX_CHANNEL, channel);
        Fpga().Write32(SimJpegXsEncoder::REG_OUTPUT_ENABLE, 1);
    }

    // The decoder core configured for 3840x2160 at 60 and started, as its front end does
    // whatever the stream.
    void StartDecoder()
    {
        const uint32_t config[] = {3840, 2160, 1543, 1929, 0, 0, 11};
        for (uint32_t i = 0; i < 7; ++i)
            Fpga().Write32(DECODER + 0x80 + 4 * i, config[i]);
        CoreCommand(DECODER, SimJpegXsCore::COMMAND_LOAD_CONFIG);
        CoreCommand(DECODER, SimJpegXsCore::COMMAND_START);
    }

    // One frame of the encoder, its packets as sent.
    std::vector<Bytes_t> Frame(LoopbackReceiver& receiver)
    {
        EXPECT_GT(m_Encoder->PutFrame().packets, 0u);
        return receiver.Take();
    }

    void Hand(const std::vector<Bytes_t>& packets)
    {
        for (const Bytes_t& packet : packets)
            m_Decoder->ReceivePacket(packet.data(), packet.size());
    }

    nlohmann::json State() { return m_board->HandleControl({{"model", "xsdec"}, {"op", "jpegxs.state"}}); }

    ManualClockScope m_Clock;  // made before the board, so the models run on it
    SimJpegXsEncoder* m_Encoder = nullptr;
    SimJpegXsDecoder* m_Decoder = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;
};

struct StreamCase_t
{
    const char* name;
    Encoding_t encoding;
    uint32_t colorMode;  // the decoder core's code
    uint32_t frameRateWord;
};

void PrintTo(const StreamCase_t& c, std::ostream* out)
{
    *out << c.name;
}

class SimJpegXsDecoderStreamTest : public SimJpegXsDecoderTest,
                                   public ::testing::WithParamInterface<StreamCase_t>
{
};

// Two pictures half a second apart: the status words describe the sender's stream, not the
// core's configuration; the frame-rate word is the support box's, or measured without one.
TEST_P(SimJpegXsDecoderStreamTest, StatusWordsDescribeTheReceivedStream)
{
    const StreamCase_t& c = GetParam();
    LoopbackReceiver receiver;
    StartEncoder(c.encoding, receiver.Port());
    StartDecoder();
    EXPECT_EQ(Fpga().Read32(REG_LOCK), 0u) << "no picture yet";
    Hand(Frame(receiver));
    // The second half a second later, from the core's own frame ticker.
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(500);
    std::vector<Bytes_t> second;
    ASSERT_TRUE(Eventually(
        [&]
        {
            for (Bytes_t& packet : receiver.Take())
                second.push_back(std::move(packet));
            return !second.empty() && (second.back()[1] & 0x80) != 0;
        }));
    Hand(second);

    EXPECT_EQ(Fpga().Read32(REG_LOCK), 1u);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x14), c.encoding.width);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x1C), c.encoding.height);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x2C), c.colorMode);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x48), c.encoding.depth);
    EXPECT_EQ(Fpga().Read32(REG_PROFILE), c.encoding.profile);
    EXPECT_EQ(Fpga().Read32(REG_FRAME_RATE), c.frameRateWord);
    EXPECT_EQ(Fpga().Read32(REG_INPUT_RATE), STREAM_BUDGET * 8 * 2 / 64) << "a picture's bits twice a second";
    EXPECT_EQ(Fpga().Read32(DECODER_REG_OUTPUT_RATE), c.encoding.width * c.encoding.height * 2 / 4);
    EXPECT_EQ(State()["pictures"], 2);

    // A second after the last picture the lock is gone, and with it the stream's words.
    XP::CClock::Advance(1001);
    EXPECT_EQ(Fpga().Read32(REG_LOCK), 0u);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x14), 0u);
    EXPECT_EQ(Fpga().Read32(REG_INPUT_RATE), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimJpegXsDecoderStreamTest,
    ::testing::Values(
        // 59.94 Hz progressive 4:2:0 8 bit, told by the box (divisor code 2, sampling 3).
        StreamCase_t{
            "box_420_5994", {1280, 720, 2, 8, 0x4240, SupportBoxes(0x0200003C, 0x8073)}, 2, 0x3C000002},
        // The box says RGB where the component table cannot tell it from 4:4:4.
        StreamCase_t{"box_rgb_interlaced",
                     {1920, 1080, 0, 10, 0x4A50, SupportBoxes(0x4100001E, 0x8092)},
                     0,
                     0x5E000001},
        // No box: sampling from the component table, the rate measured (2 frames a second).
        StreamCase_t{"no_box_422", {1920, 1080, 1, 10, 0x4A50, {}}, 1, 0x02000001}),
    [](const ::testing::TestParamInfo<StreamCase_t>& info) { return std::string(info.param.name); });

// A lost packet, or one out of order, drops its picture; the next whole one counts again.
TEST_F(SimJpegXsDecoderTest, APictureWithALostPacketIsDropped)
{
    LoopbackReceiver receiver;
    StartEncoder({1280, 720, 1, 10, 0x4A50, {}}, receiver.Port());
    const std::vector<Bytes_t> packets = Frame(receiver);
    ASSERT_GE(packets.size(), 3u);
    SimJpegXsStreamReader reader;
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_FALSE(i != 1 && reader.Push(packets[i].data(), packets[i].size())) << "packet 1 lost";
    std::vector<Bytes_t> swapped = packets;
    std::swap(swapped[1], swapped[2]);
    for (const Bytes_t& packet : swapped)
        EXPECT_FALSE(reader.Push(packet.data(), packet.size())) << "reordered";
    std::optional<SimJpegXsStreamReader::Picture_t> picture;
    for (const Bytes_t& packet : Frame(receiver))
        picture = reader.Push(packet.data(), packet.size());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280u);
    EXPECT_EQ(picture->bytes, STREAM_BUDGET);
    const uint8_t junk[] = {0x80, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xA0, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_FALSE(reader.Push(junk, sizeof junk)) << "a last packet without a codestream";
}

// Through the packet engine on "lo": nothing arrives until an entry takes the stream's port;
// then the core decodes it, and the input activity of channel 0 counts its packets.
TEST_F(SimJpegXsDecoderTest, TheEngineHandsTheStreamOverAndCountsItsPackets)
{
    uint16_t port = 0;
    {
        LoopbackReceiver free;
        port = free.Port();
    }
    StartEncoder({1280, 720, 1, 10, 0x4A50, {}}, port);
    StartDecoder();
    ASSERT_GT(m_Encoder->PutFrame().packets, 0u);
    EXPECT_EQ(State()["pictures"], 0);

    SimIpPacketEngine::RxEntry entry;
    entry.control = 0x80000000U;
    entry.ipHigh = INADDR_LOOPBACK >> 16;
    entry.ipLowAndPort = (INADDR_LOOPBACK & 0xFFFFU) << 16 | port;
    m_Engine->SetRxEntry(0, 0, entry);
    Fpga().Write32(REG_RX_CHANNEL_SELECT, 0);
    // Pictures sent until a whole second of them was counted (each picture is 5 packets).
    ASSERT_TRUE(Eventually(
        [&]
        {
            (void)m_Encoder->PutFrame();
            return Fpga().Read32(REG_INPUT_ACTIVITY) > 10;
        }));
    EXPECT_GT(State()["pictures"], 0);
    EXPECT_EQ(Fpga().Read32(DECODER + 0x14), 1280u);
    Fpga().Write32(REG_RX_CHANNEL_SELECT, 3);
    EXPECT_EQ(Fpga().Read32(REG_INPUT_ACTIVITY), 0u) << "another channel";
    Fpga().Write32(REG_RX_CHANNEL_SELECT, 0);
    EXPECT_TRUE(Eventually([&] { return Fpga().Read32(REG_INPUT_ACTIVITY) == 0; })) << "two quiet seconds";
}

}  // namespace
