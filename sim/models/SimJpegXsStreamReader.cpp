#include "sim/models/SimJpegXsStreamReader.h"

#include "sim/models/SimJpegXsCore.h"

namespace
{
using Core = SimJpegXsCore;

constexpr size_t RTP_HEADER = 12;
constexpr unsigned RTP_VERSION = 2;
constexpr uint32_t RTP_CLOCK = 90000;

constexpr size_t PIH_FIELDS = 12;  // Lcod, Ppih, Plev, Wf, Hf
constexpr size_t BOX_HEADER = 8;
// The 'jpvi' box: brat, frat, schar, tcod.
constexpr size_t JPVI_LENGTH = BOX_HEADER + 14;
constexpr uint32_t SCHAR_VALID = 0x8000;

constexpr uint32_t FourCc(const char (&text)[5])
{
    return uint32_t{uint8_t(text[0])} << 24 | uint32_t{uint8_t(text[1])} << 16 |
           uint32_t{uint8_t(text[2])} << 8 | uint32_t{uint8_t(text[3])};
}

uint32_t Get16(const uint8_t* p)
{
    return uint32_t{p[0]} << 8 | p[1];
}

uint32_t Get32(const uint8_t* p)
{
    return Get16(p) << 16 | Get16(p + 2);
}

// The core's colour-mode code of the box's sampling field (0 4:2:2, 1 4:4:4, 2 RGB, 3 4:2:0).
uint32_t ColorModeOfSampling(uint32_t sampling)
{
    switch (sampling)
    {
        case 0:
            return 1;
        case 1:
            return 8;
        case 2:
            return 0;
        default:
            return 2;
    }
}

// The video support box's 'jpvi': frat (divisor code in bits 29-24, whole frames per second in
// bits 15-0, interlace in bits 31-30) as the core's status word lays it out, and the sampling
// when the box fills it in (then true).
bool ReadSupportBox(const uint8_t* box, size_t size, SimJpegXsStreamReader::Picture_t& picture)
{
    bool sampled = false;
    for (size_t at = BOX_HEADER; at + BOX_HEADER <= size;)
    {
        const uint32_t length = Get32(box + at);
        if (length < BOX_HEADER || at + length > size)
        {
            break;
        }
        if (Get32(box + at + 4) == FourCc("jpvi") && length >= JPVI_LENGTH)
        {
            const uint32_t frat = Get32(box + at + 12);
            const uint32_t schar = Get16(box + at + 16);
            picture.frameRateWord = (frat & 0xC0000000U) | (frat & 0x3FU) << 24 | (frat >> 24 & 0x3FU);
            if ((schar & SCHAR_VALID) != 0)
            {
                picture.colorMode = ColorModeOfSampling(schar & 0xFU);
                picture.bitDepth = (schar >> 4 & 0xFU) + 1;
                sampled = true;
            }
        }
        at += length;
    }
    return sampled;
}
}  // namespace

bool SimJpegXsStreamReader::ParsePicture(const uint8_t* data, size_t size, Picture_t& picture)
{
    size_t at = 0;
    bool sampled = false;  // the box gave the sampling
    // Boxes until the codestream's SOC.
    while (at + BOX_HEADER <= size && !(data[at] == 0xFF && data[at + 1] == Core::MARKER_SOC))
    {
        const uint32_t length = Get32(data + at);
        if (length < BOX_HEADER || at + length > size)
        {
            return false;
        }
        if (Get32(data + at + 4) == FourCc("jpvs"))
        {
            sampled = ReadSupportBox(data + at, length, picture) || sampled;
        }
        at += length;
    }
    if (at + 2 > size || data[at] != 0xFF || data[at + 1] != Core::MARKER_SOC)
    {
        return false;
    }
    at += 2;
    bool header = false;
    while (at + 4 <= size && data[at] == 0xFF)
    {
        const uint8_t marker = data[at + 1];
        if (marker == Core::MARKER_EOC || marker == Core::MARKER_SLH)
        {
            break;  // the coded data begins: every header came before it
        }
        const uint32_t length = Get16(data + at + 2);
        if (length < 2 || at + 2 + length > size)
        {
            return false;
        }
        const uint8_t* segment = data + at + 4;
        if (marker == Core::MARKER_PIH && length >= 2 + PIH_FIELDS)
        {
            picture.profile = Get16(segment + 4);
            picture.width = Get16(segment + 8);
            picture.height = Get16(segment + 10);
            header = true;
        }
        else if (marker == Core::MARKER_CDT && length >= 2 + 4 && !sampled)
        {
            // Component 0's precision; component 1's subsampling (RGB and 4:4:4 look alike here).
            picture.bitDepth = segment[0];
            const uint8_t subsampling = segment[3];
            picture.colorMode = subsampling == 0x21 ? 1 : subsampling == 0x22 ? 2 : 8;
        }
        at += 2 + length;
    }
    return header;
}

std::optional<SimJpegXsStreamReader::Picture_t> SimJpegXsStreamReader::Push(const uint8_t* data, size_t size)
{
    if (size < RTP_HEADER || data[0] >> 6 != RTP_VERSION)
    {
        return std::nullopt;
    }
    size_t at = RTP_HEADER + 4 * size_t{data[0] & 0x0FU};
    if ((data[0] & 0x10U) != 0 && at + 4 <= size)
    {
        at += 4 + 4 * size_t{Get16(data + at + 2)};
    }
    if (at + Core::PAYLOAD_HEADER > size)
    {
        return std::nullopt;
    }
    const uint32_t timestamp = Get32(data + 4);
    const uint32_t header = Get32(data + at);
    at += Core::PAYLOAD_HEADER;
    if ((header & Core::PAYLOAD_K) != 0)
    {
        return std::nullopt;  // slice packetisation mode: not what this core takes
    }
    const uint32_t packet = header & Core::PAYLOAD_PACKET_MASK;
    if (!m_Assembling || timestamp != m_Timestamp)
    {
        // A new picture; what was left of the last one never ended.
        m_Picture.clear();
        m_Timestamp = timestamp;
        m_NextPacket = 0;
        m_Assembling = true;
        m_Broken = false;
    }
    if (packet != m_NextPacket)
    {
        m_Broken = true;
    }
    m_NextPacket = (packet + 1) & Core::PAYLOAD_PACKET_MASK;
    if (!m_Broken)
    {
        m_Picture.insert(m_Picture.end(), data + at, data + size);
    }
    if ((header & Core::PAYLOAD_L) == 0)
    {
        return std::nullopt;
    }
    m_Assembling = false;
    if (m_Broken)
    {
        return std::nullopt;
    }
    if (m_LastTimestamp && timestamp != *m_LastTimestamp)
    {
        const uint32_t delta = timestamp - *m_LastTimestamp;
        m_FramesPerSecond = (RTP_CLOCK + delta / 2) / delta;
    }
    m_LastTimestamp = timestamp;
    Picture_t picture;
    picture.framesPerSecond = m_FramesPerSecond;
    // The last packet's interlace field (I = 2 or 3: a field of an interlaced picture).
    const bool interlaced = (header >> Core::PAYLOAD_I_SHIFT & 3U) >= 2;
    picture.frameRateWord = (interlaced ? 1U << 30 : 0U) | (m_FramesPerSecond & 0x3FU) << 24 | 1U;
    picture.bytes = m_Picture.size();
    if (!ParsePicture(m_Picture.data(), m_Picture.size(), picture))
    {
        return std::nullopt;
    }
    return picture;
}
