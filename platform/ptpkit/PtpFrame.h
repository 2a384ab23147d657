#pragma once
// The Ethernet frame a PTP event message leaves in when the slave's user sends it through a
// link-layer socket: to the IEEE 1588 primary group 224.0.1.129 (MAC 01:00:5E:00:01:81) on UDP
// port 319, from the slave's own MAC and IPv4 address and port 319, TTL 1 (the group is
// link-local to PTP), with correct IPv4 header and UDP checksums.
//
// Stateless: may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace PTPKIT
{

constexpr std::array<uint8_t, 6> kPrimaryGroupMac = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};
constexpr std::array<uint8_t, 4> kPrimaryGroupIp = {224, 0, 1, 129};
constexpr uint16_t kEventPort = 319;
// Ethernet (14), IPv4 without options (20) and UDP (8) headers.
constexpr size_t kFrameOverhead = 42;

struct FrameSource
{
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, 4> ip{};  // first octet first
};

// Writes the frame around `payload` into out: its length, or 0 when it does not fit in
// capacity. ipId is the IPv4 identification field.
[[nodiscard]] size_t WriteEventFrame(const FrameSource& source, uint16_t ipId, const uint8_t* payload,
                                     size_t length, uint8_t* out, size_t capacity);

// The Internet checksum (RFC 1071) of data, continuing a partial sum (the UDP pseudo-header).
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t partialSum = 0);

}  // namespace PTPKIT
