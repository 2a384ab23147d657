/*
 * Builds the 12-byte RTP header in network byte order, dropping whatever the packet held. Each
 * call uses up one sequence number, so a packet that is started but not sent shows as a loss.
 */
#include "cmf/RtpPacketWriter.h"

namespace Cmf
{

void RtpPacketWriter::StartPacket(std::vector<uint8_t>& packet, uint8_t payloadType, uint32_t ssrc,
                                  uint32_t timestamp, bool marker)
{
    const uint16_t sequence = m_Sequence++;
    packet.assign(HEADER_SIZE, 0);
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i)
    {
        packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
}

}  // namespace Cmf
