#pragma once
// Undoes the RTP payload formats of H.264 (RFC 6184) and H.265 (RFC 7798) in their
// non-interleaved mode: single NAL unit packets, aggregation packets (STAP-A, AP) and
// fragmentation units (FU-A, FU) become whole NAL units, header first, without start codes.
// A fragmentation unit whose start was never seen is dropped, never glued to another unit; the
// caller says when packets were lost (Reset) and decides which codec a stream carries.
// A value type with no locking: one stream per object, on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Cmf
{

class RtpNalDepacketiser
{
public:
    static constexpr size_t RTP_HEADER_SIZE = 12;

    // One RTP packet's header fields and its payload (after CSRCs and extension, before padding),
    // pointing into the caller's bytes.
    struct Packet_t
    {
        bool marker = false;
        uint8_t payloadType = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        const uint8_t* payload = nullptr;
        size_t length = 0;
    };

    // Called with each complete unit; `endsAccessUnit` is the packet's marker on the unit that
    // ends the packet.
    using Unit_f = std::function<void(const std::vector<uint8_t>& nal, bool endsAccessUnit)>;

    // False (packet untouched) for what is no RTP version 2 packet or carries no payload.
    [[nodiscard]] static bool ParseRtp(const uint8_t* data, size_t size, Packet_t& packet);

    // The units of one packet, in order, through `onUnit`.
    void Push(const Packet_t& packet, bool hevc, const Unit_f& onUnit);
    // Forgets the unit in progress, as after a lost packet.
    void Reset() { m_Fragmented.clear(); }
    // Fragmentation-unit packets met so far.
    uint64_t GetFragmentPackets() const { return m_FragmentPackets; }

private:
    std::vector<uint8_t> m_Fragmented;  // the unit being reassembled; empty: none
    uint64_t m_FragmentPackets = 0;
};

}  // namespace Cmf
