/*
 * Tests the Ethernet, IPv4 and UDP frame writer in two ways: tshark, an independent decoder, reads
 * whole frames, and direct calls check the buffer limit and the checksum. For the tshark test,
 * DelayReqFrame serialises a message with WriteMessage and wraps it with WriteEventFrame, then
 * WritePcap stores the frames in a capture file for the child process. That test needs a tshark
 * that can run, since its exit code must be 0.
 */
#include "ptpkit/PtpFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ptpkit/PtpMessage.h"
#include "testing/ChildProcess.h"
#include "testing/TempFolder.h"

namespace
{
using namespace PTPKIT;

// A pcap file of Ethernet frames, for tshark to read.
void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames)
{
    // The stream closes, and so flushes, when the function returns; tshark opens the file only
    // after that.
    std::ofstream out(path, std::ios::binary);
    // Integers go out in the host's byte order. A pcap reader learns that order from the magic
    // number, so nothing is swapped here.
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xA1B2C3D4);  // microsecond pcap, host byte order
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1);  // LINKTYPE_ETHERNET
    for (const auto& frame : frames)
    {
        put32(1700000000);
        put32(0);
        // Captured and original length are equal because each frame is stored whole; a checksum
        // cannot be verified over a cut frame.
        put32(static_cast<uint32_t>(frame.size()));
        put32(static_cast<uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

std::vector<uint8_t> DelayReqFrame(uint16_t sequenceId, uint16_t ipId)
{
    Message request;
    request.header.messageType = MSG_DELAY_REQ;
    request.header.domainNumber = 127;
    // The clock identity is the source MAC address used below, 02:42:ac:11:00:02, with ff:fe put
    // in its middle.
    request.header.source = PortIdentity{0x0242ACFFFE110002ull, 1};
    request.header.sequenceId = sequenceId;
    request.header.controlField = 1;
    request.header.logMessageInterval = 0x7F;
    uint8_t message[kSyncLength];
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(WriteMessage(request, message, sizeof message), kSyncLength);
    const FrameSource source{{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {10, 231, 0, 1}};
    std::vector<uint8_t> frame(500);
    // The buffer starts larger than needed and shrinks to the length the writer returns; a refusal
    // returns 0 and would leave an empty frame.
    frame.resize(WriteEventFrame(source, ipId, message, sizeof message, frame.data(), frame.size()));
    return frame;
}

// tshark decodes the frames as PTPv2 Delay_Req of domain 127 in UDP to 224.0.1.129:319 with TTL 1,
// and finds both checksums good (two frames, so that one checksum is odd and one even).
TEST(PtpFrameTest, TsharkDecodesTheDelayReqFrameWithGoodChecksums)
{
    TempFolder folder("qvl-ptpframe");
    const std::string pcap = folder.Path() + "/frames.pcap";
    // The IP identification is covered by the IP checksum and the sequence id by the UDP one, so
    // both checksums differ between the two frames.
    WritePcap(pcap, {DelayReqFrame(7, 0), DelayReqFrame(0xFFFF, 0x1234)});
    ChildProcess tshark;
    // The two preferences make tshark verify checksums whatever its defaults; unverified ones
    // would give status 2 and fail the comparison. The fields print in the order of the -e
    // options, one line per frame, so that order and the expected text must change together.
    ASSERT_EQ(tshark.Run({"tshark",
                          "-r",
                          pcap,
                          "-o",
                          "ip.check_checksum:TRUE",
                          "-o",
                          "udp.check_checksum:TRUE",
                          "-T",
                          "fields",
                          "-E",
                          "separator=,",
                          "-e",
                          "eth.dst",
                          "-e",
                          "eth.src",
                          "-e",
                          "ip.src",
                          "-e",
                          "ip.dst",
                          "-e",
                          "ip.ttl",
                          "-e",
                          "ip.checksum.status",
                          "-e",
                          "udp.srcport",
                          "-e",
                          "udp.dstport",
                          "-e",
                          "udp.checksum.status",
                          "-e",
                          "ptp.v2.messagetype",
                          "-e",
                          "ptp.v2.domainnumber",
                          "-e",
                          "ptp.v2.sequenceid"}),
              0)
        << tshark.Stderr() << tshark.Error();
    // Checksum status 1 is "Good" (0 bad, 2 unverified).
    EXPECT_EQ(tshark.Stdout(),
              "01:00:5e:00:01:81,02:42:ac:11:00:02,10.231.0.1,224.0.1.129,1,1,319,319,1,0x01,127,7\n"
              "01:00:5e:00:01:81,02:42:ac:11:00:02,10.231.0.1,224.0.1.129,1,1,319,319,1,0x01,127,65535\n");
}

TEST(PtpFrameTest, TheFrameMustFitAndTheChecksumIsRfc1071s)
{
    uint8_t payload[kSyncLength] = {};
    uint8_t out[kFrameOverhead + kSyncLength];
    // One byte less than overhead plus payload writes nothing and returns 0, while the exact size
    // is accepted.
    EXPECT_EQ(WriteEventFrame(FrameSource{}, 0, payload, sizeof payload, out, sizeof out - 1), 0u);
    EXPECT_EQ(WriteEventFrame(FrameSource{}, 0, payload, sizeof payload, out, sizeof out), sizeof out);
    // The worked example of RFC 1071: the sum is ddf2, its complement 220d.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The four words add up to 2ddf0; folding the carry 2 back in gives ddf2.
    EXPECT_EQ(InternetChecksum(words, sizeof words), 0x220d);
    // An odd length is padded with a zero byte.
    const uint8_t odd[] = {0x01};
    // The byte counts as the high half of the word 0100, giving feff. The cast is needed because ~
    // works on int and would otherwise yield a negative value.
    EXPECT_EQ(InternetChecksum(odd, 1), static_cast<uint16_t>(~0x0100));
}

}  // namespace
