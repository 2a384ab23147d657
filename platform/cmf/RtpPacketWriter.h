#pragma once
// Writes the fixed RTP header (RFC 3550, version 2, no padding, extension or CSRCs) of one sender:
// the payload type and SSRC it was given, and a sequence number that advances by one per packet
// from 0 and wraps at 16 bits. The counterpart of RtpNalDepacketiser::ParseRtp; payload formats
// append their own bytes after the header.
// A value type with no locking: one stream per object, on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Cmf
{

class RtpPacketWriter
{
public:
    static constexpr size_t HEADER_SIZE = 12;

    // Replaces `packet` with the next packet's header; the payload type is taken modulo 128.
    void StartPacket(std::vector<uint8_t>& packet, uint8_t payloadType, uint32_t ssrc, uint32_t timestamp,
                     bool marker);
    // The sequence number the next packet gets.
    uint16_t GetNextSequence() const { return m_Sequence; }

private:
    uint16_t m_Sequence = 0;
};

}  // namespace Cmf
