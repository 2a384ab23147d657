/*
 * Turns received RTP packets back into H.264 and H.265 NAL units. ParseRtp checks the fixed header
 * and points the packet at its payload inside the caller's bytes; Push takes that packet and hands
 * whole units to the callback. Between calls only a half-built fragmented unit is kept, so packets
 * must be pushed in sequence order, with Reset after a gap.
 */
#include "cmf/RtpNalDepacketiser.h"

namespace Cmf
{

namespace
{
constexpr uint8_t AVC_STAP_A = 24;
constexpr uint8_t AVC_FU_A = 28;
constexpr uint8_t HEVC_AP = 48;
constexpr uint8_t HEVC_FU = 49;
}  // namespace

bool RtpNalDepacketiser::ParseRtp(const uint8_t* data, size_t size, Packet_t& packet)
{
    if (size < RTP_HEADER_SIZE || (data[0] >> 6) != 2)
    {
        return false;
    }
    // The low four bits count 4-byte CSRC entries, and an extension adds a 4-byte head plus its
    // length in words: a first byte of 0x92 gives 12 + 8 = 20, and one extension word moves the
    // payload to 28.
    size_t offset = RTP_HEADER_SIZE + 4 * size_t{data[0] & 0x0FU};
    if ((data[0] & 0x10) != 0)
    {
        if (offset + 4 > size)
        {
            return false;
        }
        offset += 4 + 4 * (size_t{data[offset + 2]} << 8 | data[offset + 3]);
    }
    // The last byte counts the padding, itself included; a count larger than the packet leaves
    // size 0, which the next test rejects.
    if ((data[0] & 0x20) != 0)
    {
        const size_t padding = data[size - 1];
        size = padding <= size ? size - padding : 0;
    }
    if (offset >= size)
    {
        return false;
    }
    packet.marker = (data[1] & 0x80) != 0;
    packet.payloadType = data[1] & 0x7F;
    packet.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    packet.timestamp = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
    packet.payload = data + offset;
    packet.length = size - offset;
    return true;
}

void RtpNalDepacketiser::Push(const Packet_t& packet, bool hevc, const Unit_f& onUnit)
{
    const uint8_t* payload = packet.payload;
    const size_t length = packet.length;
    const size_t headerSize = hevc ? 2 : 1;
    if (length < headerSize)
    {
        return;
    }
    const uint8_t type = hevc ? (payload[0] >> 1) & 0x3F : payload[0] & 0x1F;
    if (type == (hevc ? HEVC_AP : AVC_STAP_A))
    {
        size_t at = headerSize;
        while (at + 2 <= length)
        {
            const size_t unit = size_t{payload[at]} << 8 | payload[at + 1];
            at += 2;
            // A zero or overrunning length ends the walk; units already delivered stand.
            if (unit == 0 || at + unit > length)
            {
                break;
            }
            onUnit({payload + at, payload + at + unit}, packet.marker && at + unit == length);
            at += unit;
        }
        return;
    }
    if (type != (hevc ? HEVC_FU : AVC_FU_A))
    {
        onUnit({payload, payload + length}, packet.marker);
        return;
    }
    ++m_FragmentPackets;
    if (length < headerSize + 1)
    {
        return;
    }
    // The unit's own header comes back from the FU indicator (H.264) or payload header (H.265)
    // with the type the FU header carries.
    const uint8_t fu = payload[headerSize];
    if ((fu & 0x80) != 0)
    {
        if (hevc)
        {
            m_Fragmented = {static_cast<uint8_t>((payload[0] & 0x81) | (fu & 0x3F) << 1), payload[1]};
        }
        else
        {
            // Indicator 0x7C with FU header 0x85 gives 0x60 | 0x05 = 0x65.
            m_Fragmented = {static_cast<uint8_t>((payload[0] & 0xE0) | (fu & 0x1F))};
        }
    }
    else if (m_Fragmented.empty())
    {
        return;
    }
    m_Fragmented.insert(m_Fragmented.end(), payload + headerSize + 1, payload + length);
    if ((fu & 0x40) != 0)
    {
        onUnit(m_Fragmented, packet.marker);
        m_Fragmented.clear();
    }
}

}  // namespace Cmf
