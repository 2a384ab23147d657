/*
 * Writes and reads RTP payloads that carry AAC units behind 16-bit unit headers, and converts
 * between ADTS header bytes and their fields. Append and Read are counterparts: the header holds
 * the size of the whole unit, so a payload with fewer bytes is recognisable as a fragment. The
 * functions keep no state, so joining fragments is left to the caller.
 */
#include "cmf/RtpAacPayload.h"

#include <array>

namespace Cmf
{

namespace
{
// The position is the ADTS rate index, so the order must stay: 48000 is index 3.
constexpr std::array<uint32_t, 13> ADTS_RATES = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr unsigned AU_HEADER_BITS = 16;
}  // namespace

bool RtpAacPayload::Append(std::vector<uint8_t>& packet, const uint8_t* data, size_t bytes, size_t unitSize)
{
    if (unitSize > MAX_UNIT || bytes > unitSize)
    {
        return false;
    }
    // The size takes the upper 13 bits, at most 8191, and the lower three stay 0. A unit of 371
    // bytes gives 2968, written as 0x0B 0x98.
    const auto header = static_cast<uint16_t>(unitSize << 3);
    packet.push_back(0);
    packet.push_back(AU_HEADER_BITS);
    packet.push_back(static_cast<uint8_t>(header >> 8));
    packet.push_back(static_cast<uint8_t>(header));
    packet.insert(packet.end(), data, data + bytes);
    return true;
}

bool RtpAacPayload::Read(const uint8_t* payload, size_t bytes, std::vector<Unit_t>& units)
{
    if (bytes < 2)
    {
        return false;
    }
    const size_t headerBits = size_t{payload[0]} << 8 | payload[1];
    const size_t count = headerBits / AU_HEADER_BITS;
    if (headerBits % AU_HEADER_BITS != 0 || count == 0 || 2 + count * 2 > bytes)
    {
        return false;
    }
    // Units are collected here first, so a payload refused halfway leaves the caller's list
    // untouched.
    std::vector<Unit_t> found;
    size_t at = 2 + count * 2;
    for (size_t i = 0; i < count; ++i)
    {
        const size_t header = size_t{payload[2 + i * 2]} << 8 | payload[3 + i * 2];
        const size_t size = header >> 3;
        if ((header & 7) != 0 || size == 0)
        {
            return false;
        }
        const size_t rest = bytes - at;
        // Only a lone unit may be cut short. With a declared size of 1000 and 500 bytes left, it
        // is reported with 500 bytes taken and size 1000.
        if (size > rest && !(count == 1 && rest != 0))
        {
            return false;
        }
        const size_t taken = size > rest ? rest : size;
        // The entry points into the payload, which must outlive it.
        found.push_back({payload + at, taken, size});
        at += taken;
    }
    if (at != bytes)
    {
        return false;
    }
    units.insert(units.end(), found.begin(), found.end());
    return true;
}

bool RtpAacPayload::ParseAdts(const uint8_t* p, size_t available, Config_t& config, size_t& frameLength)
{
    // The mask checks the rest of the sync word and the layer bits, but lets the MPEG version and
    // CRC bits have either value.
    if (available < ADTS_HEADER_SIZE || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
    {
        return false;
    }
    config.profile = p[2] >> 6;
    config.rateIndex = (p[2] >> 2) & 0xF;
    config.channels = (p[2] & 1U) << 2 | p[3] >> 6;
    // The 13-bit length counts the header too and is not compared with available.
    frameLength = size_t(p[3] & 3) << 11 | size_t(p[4]) << 3 | p[5] >> 5;
    return true;
}

void RtpAacPayload::AdtsHeader(const Config_t& config, size_t rawBytes, uint8_t header[ADTS_HEADER_SIZE])
{
    // The length must fit 13 bits, so rawBytes may be at most 8184. For 371 raw bytes it is 378,
    // which puts 0x2F in header[4] and 0x5F in header[5].
    const size_t length = rawBytes + ADTS_HEADER_SIZE;
    header[0] = 0xFF;
    header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    header[2] = static_cast<uint8_t>((config.profile & 3) << 6 | (config.rateIndex & 0xF) << 2 |
                                     (config.channels >> 2 & 1));
    header[3] = static_cast<uint8_t>((config.channels & 3) << 6 | (length >> 11 & 3));
    header[4] = static_cast<uint8_t>(length >> 3);
    header[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
    header[6] = 0xFC;
}

int RtpAacPayload::RateIndex(uint32_t rate)
{
    for (size_t i = 0; i < ADTS_RATES.size(); ++i)
    {
        if (ADTS_RATES[i] == rate)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A 4-bit index can reach 15, so 13 to 15 give 0.
uint32_t RtpAacPayload::RateOfIndex(unsigned index)
{
    return index < ADTS_RATES.size() ? ADTS_RATES[index] : 0;
}

}  // namespace Cmf
