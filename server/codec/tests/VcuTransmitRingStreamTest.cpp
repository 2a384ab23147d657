// The transmit ring end to end: ffmpeg's H.264 and H.265 access units, cut into fragments as the
// encoder delivers them (timestamp record, one fragment per NAL unit, the empty end-of-frame
// fragment), go through the ring writer into the simulated packetiser, which sends them as RTP
// out of port 0 ("lo") to a socket of the test. tshark reads the packets' RTP headers, and
// ffprobe decodes the stream the packets carry back to the source's frame count.
#include "codec/VcuEncoderOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/AnnexBReader.h"
#include "cmf/tests/MediaTools.h"
#include "codec/tests/CodecFpgaBoard.h"
#include "codec/tests/RtpStreamSupport.h"
#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimTxRingPacketiser.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/TempFolder.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{
// Handed to the packetiser as a number and checked further down as tshark's text "0x12345678", so
// the two have to change together.
constexpr uint32_t SSRC = 0x12345678;
// Count of encoded frames, and therefore of access units, RTP markers and decoded frames. With a
// key frame every 15 frames the stream holds two groups of pictures.
constexpr int FRAMES = 30;
// One frame at 30 Hz in 90 kHz ticks: 90000 / 30 = 3000. It belongs to the rate=30 of the source
// clip; the last frame, number 29, is stamped 87000.
constexpr uint32_t FRAME_90K = 3000;

using Unit_t = std::vector<uint8_t>;

// One test parameter. The encoder arguments must switch on access-unit delimiters, which
// AccessUnits splits at, and switch off B-frames, so that decoding order is display order and the
// stamps rise from one delivery to the next.
struct Codec_t
{
    // Becomes part of the clip's file name and the test's name, where googletest accepts only
    // letters, digits and underscores.
    const char* name;
    Vcu::Codec_e codec;
    uint32_t payloadType;
    std::vector<std::string> encoder;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Codec_t. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Codec_t& codec, std::ostream* os)
{
    *os << codec.name;
}

// NAL units of an Annex-B stream, grouped into access units at each access-unit delimiter.
std::vector<std::vector<Unit_t>> AccessUnits(const std::vector<uint8_t>& stream, bool hevc)
{
    std::vector<std::vector<Unit_t>> units;
    Cmf::AnnexBReader reader(stream.data(), stream.size());
    const uint8_t* unit = nullptr;
    size_t size = 0;
    while (reader.Next(unit, size))
    {
        // The type is read from the first byte, so an empty unit has to be passed over.
        if (size == 0)
        {
            continue;
        }
        // H.264 keeps the type in the low five bits of the first byte, H.265 in the six bits below
        // the top one. The delimiters come out as 0x09 & 0x1F = 9 and 0x46 >> 1 = 35.
        const uint8_t type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        // The empty() case opens a group for units ahead of the first delimiter, so back() is
        // valid below. A stream with no delimiters ends up as one single group, which the caller's
        // count check catches.
        if (type == (hevc ? 35 : 9) || units.empty())
        {
            units.emplace_back();
        }
        units.back().emplace_back(unit, unit + size);
    }
    return units;
}

// The fragments of one access unit as the encoder delivers them to the ring writer.
void DeliverAccessUnit(VcuEncoderOutput& output, const std::vector<Unit_t>& units, uint32_t stamp90k)
{
    const Cmf::Pcr pts(static_cast<uint64_t>(stamp90k), 0);
    std::vector<uint8_t> record = {0, 0, 1, 0x0C, 0xAB, 0xCD, 0xEF, 0x80};
    record.resize(32);
    // The stamp goes in most significant byte first: frame 1's 3000 is 0x0BB8 and gives 0, 0,
    // 0x0B, 0xB8. The resize above has filled the rest of the 32 bytes with zeros.
    record[16] = static_cast<uint8_t>(stamp90k >> 24);
    record[17] = static_cast<uint8_t>(stamp90k >> 16);
    record[18] = static_cast<uint8_t>(stamp90k >> 8);
    record[19] = static_cast<uint8_t>(stamp90k);
    output.ReceiveFragment(
        Cmf::Fragment(XP::CSlice<unsigned char>(record.data(), record.size()), pts, false));
    for (size_t i = 0; i < units.size(); ++i)
    {
        // AccessUnits keeps the units without their start codes, so each gets one back here.
        std::vector<uint8_t> section = {0, 0, 0, 1};
        section.insert(section.end(), units[i].begin(), units[i].end());
        // Only the access unit's last NAL unit carries the time stamp; those before it go with a
        // default Pcr. A single unit is also the last and is stamped.
        output.ReceiveFragment(Cmf::Fragment(XP::CSlice<unsigned char>(section.data(), section.size()),
                                             i + 1 == units.size() ? pts : Cmf::Pcr(), false));
    }
    output.ReceiveFragment(Cmf::Fragment(XP::CSlice<unsigned char>(), pts, false));
}

// A capture file of the packets as IPv4/UDP datagrams on loopback (link type "raw IP").
void WritePcap(const std::string& path, const Packets_t& packets, uint16_t port)
{
    std::ofstream out(path, std::ios::binary);
    // Both helpers write in the host's byte order. A pcap reader learns that order from the magic
    // number, whereas the IP and UDP headers below are laid out by hand in network order.
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);
    for (size_t i = 0; i < packets.size(); ++i)
    {
        const std::vector<uint8_t>& p = packets[i];
        // Each length includes its own header: a 1400-byte RTP packet gives 1408 for UDP and 1428
        // for IP. The 16-bit fields hold packets of up to 65507 bytes.
        const uint16_t udpLength = static_cast<uint16_t>(8 + p.size());
        const uint16_t ipLength = static_cast<uint16_t>(20 + udpLength);
        // The checksum, bytes 10 and 11, has to be zero while the sum is taken and is filled in
        // afterwards.
        std::vector<uint8_t> ip = {0x45,
                                   0,
                                   static_cast<uint8_t>(ipLength >> 8),
                                   static_cast<uint8_t>(ipLength),
                                   0,
                                   0,
                                   0x40,
                                   0,
                                   64,
                                   17,
                                   0,
                                   0,
                                   127,
                                   0,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1};
        uint32_t sum = 0;
        for (size_t w = 0; w < ip.size(); w += 2)
        {
            sum += uint32_t{ip[w]} << 8 | ip[w + 1];
        }
        // Folds the carries back into 16 bits, twice because the first fold can carry again:
        // 0x1FFFF becomes 0x10000, then 1. For an IP length of 1428 the sum 0x1C8A7 folds to
        // 0xC8A8, and its complement 0x3757 is stored.
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        // The destination port is the one tshark is told to read as RTP. A zero checksum means
        // "not computed" in UDP over IPv4.
        const std::vector<uint8_t> udp = {0x13,
                                          0x88,
                                          static_cast<uint8_t>(port >> 8),
                                          static_cast<uint8_t>(port),
                                          static_cast<uint8_t>(udpLength >> 8),
                                          static_cast<uint8_t>(udpLength),
                                          0,
                                          0};
        // The packet's index serves as its capture time in seconds, so the times keep the order
        // but say nothing about when a packet was sent.
        put32(static_cast<uint32_t>(i));
        put32(0);
        // Captured and original length are equal, as no packet is cut short.
        put32(ipLength);
        put32(ipLength);
        out.write(reinterpret_cast<const char*>(ip.data()), static_cast<std::streamsize>(ip.size()));
        out.write(reinterpret_cast<const char*>(udp.data()), static_cast<std::streamsize>(udp.size()));
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

// Both accessors reach the one board of CodecFpgaBoard, so a register written through Fpga() acts
// on the packetiser that is drained.
class VcuTransmitRingStreamTest : public ::testing::TestWithParam<Codec_t>
{
protected:
    SimRegisterSpace& Fpga() { return CodecFpgaBoard::Fpga(); }
    SimTxRingPacketiser& Packetiser()
    {
        return *CodecFpgaBoard::Board().ModelAs<SimTxRingPacketiser>("txring");
    }
};

TEST_P(VcuTransmitRingStreamTest, RingLeavesTheFpgaAsRtpThatDecodes)
{
    const Codec_t& c = GetParam();
    const bool hevc = c.codec == Vcu::CODEC_HEVC;
    std::vector<uint8_t> source;
    {
        // Held while ffmpeg makes the clip and given up at the end of this block, before the ring
        // is driven. A second one is taken for tshark and ffprobe.
        CodecFpgaBoard::HostRoot host;
        std::vector<std::string> args = {
            "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", std::to_string(FRAMES)};
        args.insert(args.end(), c.encoder.begin(), c.encoder.end());
        const std::string clip = Cmf::Test::MakeClip(std::string("ring-") + c.name + "-720p30.es", args);
        ASSERT_FALSE(clip.empty());
        source = Cmf::Test::ReadBytes(clip);
    }
    const std::vector<std::vector<Unit_t>> accessUnits = AccessUnits(source, hevc);
    // One access unit per frame; the loop below also relies on this when it indexes up to FRAMES -
    // 1.
    ASSERT_EQ(accessUnits.size(), static_cast<size_t>(FRAMES));

    Receiver receiver;
    RoutePacketiserTo(receiver.Port(), c.payloadType, SSRC);

    VcuEncoderOutput output;
    output.ReceiveCodec(c.codec);
    ASSERT_TRUE(output.Start());

    // The codec unit's video output off: the ring is read, nothing is sent.
    Fpga().Write32(SimTxRingPacketiser::REG_OUTPUT_ENABLE, 0);
    // The first access unit is delivered here and again in the loop, both times with stamp 0. If
    // this delivery leaked out later, the packets would hold 31 markers instead of 30.
    DeliverAccessUnit(output, accessUnits[0], 0);
    EXPECT_GT(Packetiser().Drain(), 0u);
    EXPECT_TRUE(receiver.Take().empty()) << "sent with the output disabled";

    Fpga().Write32(SimTxRingPacketiser::REG_OUTPUT_ENABLE, SimTxRingPacketiser::OUTPUT_ENABLE_BIT);
    // The whole stream goes out within one measuring period of the rate meter.
    ManualClockScope clock;
    // Advance takes milliseconds, hence the division. The clock is not moved again until the whole
    // stream is out.
    XP::CClock::Advance(2 * SimTxRingPacketiser::MEASURE_PERIOD_NS / 1000000);
    Packets_t packets;
    for (int i = 0; i < FRAMES; ++i)
    {
        // Each frame is drained and its packets are taken before the next is delivered, so ring
        // and socket need room for one frame at a time.
        DeliverAccessUnit(output, accessUnits[static_cast<size_t>(i)], static_cast<uint32_t>(i) * FRAME_90K);
        (void)Packetiser().Drain();
        for (auto& p : receiver.Take())
        {
            packets.push_back(std::move(p));
        }
    }
    output.Stop();
    ASSERT_FALSE(packets.empty());
    uint64_t bytes = 0;
    for (const auto& p : packets)
    {
        // Counts what the socket received, RTP headers included but not the IP and UDP headers.
        bytes += p.size();
    }
    // A rate, not a running total: the period's bits, then 0 after a period without traffic,
    // and 0 while the video output is off.
    const uint64_t periodMs = SimTxRingPacketiser::MEASURE_PERIOD_NS / 1000000;
    EXPECT_EQ(Fpga().Read32(SimTxRingPacketiser::REG_OUT_RATE), 0u) << "the period is not over yet";
    XP::CClock::Advance(periodMs);
    // The register counts in units of 64 bits, rounded down: 6400 bytes in the period would read
    // 51200 / 64 = 800.
    EXPECT_EQ(Fpga().Read32(SimTxRingPacketiser::REG_OUT_RATE), bytes * 8 / 64) << "what the period sent";
    Fpga().Write32(SimTxRingPacketiser::REG_OUTPUT_ENABLE, 0);
    EXPECT_EQ(Fpga().Read32(SimTxRingPacketiser::REG_OUT_RATE), 0u) << "the video output is off";
    // Switched on again so that the next 0 comes from the idle period and not from the disabled
    // output.
    Fpga().Write32(SimTxRingPacketiser::REG_OUTPUT_ENABLE, SimTxRingPacketiser::OUTPUT_ENABLE_BIT);
    XP::CClock::Advance(periodMs);
    EXPECT_EQ(Fpga().Read32(SimTxRingPacketiser::REG_OUT_RATE), 0u) << "a period without traffic";

    TempFolder folder;
    const std::string pcap = folder.Path() + "/ring.pcap";
    WritePcap(pcap, packets, receiver.Port());
    size_t fragments = 0;
    const std::vector<uint8_t> stream = Depacketise(packets, hevc, fragments);
    // Without a fragmented unit the test would pass while leaving the packetiser's splitting of
    // large units untried.
    EXPECT_GT(fragments, 0u) << "no unit was large enough to be fragmented";
    const std::string esPath = folder.Path() + "/received.es";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(esPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

    CodecFpgaBoard::HostRoot host;
    // The receiver's port is not one tshark links with RTP, so the -d rule names the protocol. The
    // -e options fix the order of the columns parsed below.
    const auto fields = Cmf::Test::RunTool(
        {"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(receiver.Port()) + ",rtp", "-T", "fields",
         "-e", "rtp.p_type", "-e", "rtp.ssrc", "-e", "rtp.marker", "-e", "rtp.timestamp"});
    ASSERT_TRUE(fields.has_value()) << "tshark failed (tools/install-deps installs it)";
    std::istringstream lines(*fields);
    std::string line;
    size_t rows = 0;
    size_t markers = 0;
    while (std::getline(lines, line))
    {
        std::istringstream row(line);
        std::string pt, ssrc, marker, timestamp;
        // Splits at white space, so a field tshark left empty would move the later ones one place
        // forward and fail the comparisons.
        row >> pt >> ssrc >> marker >> timestamp;
        ++rows;
        EXPECT_EQ(pt, std::to_string(c.payloadType)) << line;
        EXPECT_EQ(ssrc, "0x12345678") << line;
        // Accepts both spellings of a set marker bit.
        if (marker == "1" || marker == "True")
        {
            // markers still holds the number of frames completed before this one: the third marker
            // sees 2 and expects 6000.
            EXPECT_EQ(std::stoul(timestamp), markers * FRAME_90K)
                << "marker on the last packet of each frame";
            ++markers;
        }
    }
    // Shows that tshark read every packet, so the checks per row have missed none.
    EXPECT_EQ(rows, packets.size());
    EXPECT_EQ(markers, static_cast<size_t>(FRAMES));

    // -count_frames makes ffprobe decode the stream, so the number is of decoded pictures and not
    // of packets. The format is named because the file is a bare elementary stream.
    const auto count =
        Cmf::Test::RunTool({"ffprobe", "-v", "error", "-f", hevc ? "hevc" : "h264", "-count_frames",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", esPath});
    ASSERT_TRUE(count.has_value()) << "ffprobe failed";
    EXPECT_EQ(std::stoi(*count), FRAMES);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VcuTransmitRingStreamTest,
                         ::testing::Values(Codec_t{"h264",
                                                   Vcu::CODEC_AVC,
                                                   96,
                                                   {"-c:v", "libx264", "-bf", "0", "-g", "15", "-x264-params",
                                                    "aud=1", "-f", "h264"}},
                                           Codec_t{
                                               "h265",
                                               Vcu::CODEC_HEVC,
                                               97,
                                               {"-c:v", "libx265", "-x265-params",
                                                "aud=1:bframes=0:keyint=15:log-level=error", "-f", "hevc"}}),
                         [](const ::testing::TestParamInfo<Codec_t>& info)
                         { return std::string(info.param.name); });
}  // namespace

namespace
{
TEST(SimIpPacketEngineNetwork, OnlyLoopbackOrAnOwnNamespaceCarriesTraffic)
{
    auto* engine = CodecFpgaBoard::Board().ModelAs<SimIpPacketEngine>("ippacketengine");
    ASSERT_NE(engine, nullptr);
    // Set up before the first send, so that the count at the end covers both refusals.
    LogCapture log("qvl.sim.SimIpPacketEngine");
    Receiver receiver;
    // Programmed through the control op, as a test does before any stream row exists.
    for (unsigned port : {0u, 1u})
    {
        // Both ports get the same channel and destination, so a different outcome below comes from
        // the port's interface alone.
        const nlohmann::json reply = engine->HandleControl({{"op", "set_tx_channel"},
                                                            {"port", port},
                                                            {"channel", 3},
                                                            {"destIp", "127.0.0.1"},
                                                            {"destPort", receiver.Port()},
                                                            {"destMac", 0x02AABBCCDDEEull},
                                                            {"srcPort", 5002},
                                                            {"tos", 0x88}});
        // The default is the failing answer, so a reply without "ok" fails the test. The refusal
        // check below defaults to true for the same reason.
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    EXPECT_EQ(engine->GetTxChannel(1, 3).tos, 0x88u);
    EXPECT_FALSE(engine->HandleControl({{"op", "set_tx_channel"}, {"port", 0}, {"destIp", "nowhere"}})
                     .value("ok", true));

    const std::vector<uint8_t> packet(100, 0x42);
    EXPECT_TRUE(engine->SendDatagram(0, 3, packet)) << "port 0 sends on lo";
    EXPECT_EQ(receiver.Take().size(), 1u);
    // Port 1's interface is the host's "eth1": silent, with one line however often it is asked.
    EXPECT_FALSE(engine->SendDatagram(1, 3, packet));
    // The second attempt is what gives the count below its meaning: two refusals, one log line.
    EXPECT_FALSE(engine->SendDatagram(1, 3, packet));
    EXPECT_TRUE(receiver.Take().empty());
    // Only the log line depends on the namespace; the refusals and the empty receiver are checked
    // in either case.
    if (!XP::CHostPolicy::InOwnNetworkNamespace())
    {
        EXPECT_EQ(log.Count("port 1 stays silent"), 1u);
    }
}
}  // namespace
