/*
 * Builds a complete Ethernet, IPv4 and UDP frame around a PTP payload, front to back in the
 * caller's buffer. Each checksum is taken over bytes already written, with its own field zeroed
 * first. The UDP checksum also reads the addresses back from the IPv4 header, so that header must
 * be filled in before it.
 */
#include "ptpkit/PtpFrame.h"

#include <algorithm>

#include "ptpkit/PtpMessage.h"

namespace PTPKIT
{

namespace
{
void Put16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

constexpr uint8_t kIpv4Version5 = 0x45;  // version 4, header of five words
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint8_t kTtl = 1;
constexpr uint8_t kProtocolUdp = 17;
}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t partialSum)
{
    uint64_t sum = partialSum;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += (uint32_t{data[i]} << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2)
        sum += uint32_t{data[length - 1]} << 8;
    // Adds the carries back in until 16 bits remain: 0x2FFFE becomes 0x10000, then 0x0001, and the
    // result is 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

size_t WriteEventFrame(const FrameSource& source, uint16_t ipId, const uint8_t* payload, size_t length,
                       uint8_t* out, size_t capacity)
{
    const size_t total = kFrameOverhead + length;
    // The second test also refuses a length so large that total wrapped round.
    if (total > capacity || length > kMaxMessageLength)
        return 0;
    uint8_t* eth = out;
    std::copy(kPrimaryGroupMac.begin(), kPrimaryGroupMac.end(), eth);
    std::copy(source.mac.begin(), source.mac.end(), eth + 6);
    Put16(eth + 12, 0x0800);

    uint8_t* ip = out + 14;
    ip[0] = kIpv4Version5;
    ip[1] = 0;
    // Counts from the IPv4 header on, without the 14 Ethernet bytes: a 44-byte payload gives 72
    // here and 52 in the UDP length.
    Put16(ip + 2, static_cast<uint32_t>(20 + 8 + length));
    Put16(ip + 4, ipId);
    Put16(ip + 6, kDontFragment);
    ip[8] = kTtl;
    ip[9] = kProtocolUdp;
    Put16(ip + 10, 0);
    std::copy(source.ip.begin(), source.ip.end(), ip + 12);
    std::copy(kPrimaryGroupIp.begin(), kPrimaryGroupIp.end(), ip + 16);
    Put16(ip + 10, InternetChecksum(ip, 20));

    uint8_t* udp = ip + 20;
    const uint32_t udpLength = static_cast<uint32_t>(8 + length);
    Put16(udp, kEventPort);
    Put16(udp + 2, kEventPort);
    Put16(udp + 4, udpLength);
    Put16(udp + 6, 0);
    std::copy(payload, payload + length, udp + 8);
    // Pseudo-header: both addresses, the protocol and the UDP length.
    uint32_t pseudo = kProtocolUdp + udpLength;
    for (size_t i = 12; i < 20; i += 2)
        pseudo += (uint32_t{ip[i]} << 8) | ip[i + 1];
    uint16_t checksum = InternetChecksum(udp, udpLength, pseudo);
    Put16(udp + 6, checksum == 0 ? 0xFFFF : checksum);  // 0 would mean "no checksum"
    return total;
}

}  // namespace PTPKIT
