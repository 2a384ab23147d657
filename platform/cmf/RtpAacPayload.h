#pragma once
// AAC access units in an RTP payload, as RFC 3640 carries them in its high bit-rate mode
// ("mpeg4-generic", mode=AAC-hbr; sizelength=13, indexlength=3, indexdeltalength=3): a 16-bit
// AU-headers-length in bits, one 16-bit AU header per unit (13-bit size, 3-bit index or index
// delta, always 0: units follow one another), then the raw units. A unit larger than one packet
// goes in fragments, each with the one header that gives the whole unit's size; the RTP marker
// is left to the caller (set on the packet that ends a unit).
//
// The units are raw: ADTS headers come off before and are rebuilt after, from the stream's
// configuration (the receiver knows it the way an SDP's "config" would tell it).
//
// Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Cmf
{

class RtpAacPayload
{
public:
    static constexpr size_t ADTS_HEADER_SIZE = 7;
    static constexpr size_t AU_HEADER_SECTION = 4;  // the length field and one AU header
    static constexpr size_t MAX_UNIT = (1U << 13) - 1;
    static constexpr uint32_t FRAME_SAMPLES = 1024;

    // What an ADTS header says of its stream.
    struct Config_t
    {
        unsigned profile = 1;    // ADTS profile field: object type - 1 (1 = AAC LC)
        unsigned rateIndex = 3;  // sampling-frequency index (3 = 48 kHz)
        unsigned channels = 2;   // channel configuration
        bool operator==(const Config_t&) const = default;
    };

    // One unit, or a fragment of one, of a payload; `data` points into the payload read.
    struct Unit_t
    {
        const uint8_t* data = nullptr;
        size_t bytes = 0;     // in this payload
        size_t unitSize = 0;  // of the whole unit: more than `bytes` for a fragment
    };

    // Appends the AU header section of one unit of `unitSize` bytes and `bytes` of it (all of it,
    // or one fragment) to `packet`; false, nothing appended, when the size does not fit 13 bits
    // or the fragment is larger than the unit.
    [[nodiscard]] static bool Append(std::vector<uint8_t>& packet, const uint8_t* data, size_t bytes,
                                     size_t unitSize);
    // The units of a payload, appended to `units`; false, nothing appended, when the header
    // section does not hold whole 16-bit headers, a unit is interleaved (index not 0), the units
    // overrun the payload or bytes follow the last one; a single header whose unit is larger than
    // the rest of the payload is a fragment.
    [[nodiscard]] static bool Read(const uint8_t* payload, size_t bytes, std::vector<Unit_t>& units);

    // The stream an ADTS header describes and the header's length field (the whole frame);
    // false when `p` holds no ADTS header.
    [[nodiscard]] static bool ParseAdts(const uint8_t* p, size_t available, Config_t& config, size_t& frameLength);
    // The 7-byte ADTS header (no CRC) of a raw unit of `rawBytes` in `config`'s stream.
    static void AdtsHeader(const Config_t& config, size_t rawBytes, uint8_t header[ADTS_HEADER_SIZE]);
    // The sampling-frequency index of a rate, and back; -1 and 0 where ADTS has none.
    [[nodiscard]] static int RateIndex(uint32_t rate);
    [[nodiscard]] static uint32_t RateOfIndex(unsigned index);
};

}  // namespace Cmf
