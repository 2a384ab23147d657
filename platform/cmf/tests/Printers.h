/*
 * Gives GoogleTest readable text for the framework's value types, so that a failed EXPECT_EQ shows
 * fields instead of raw bytes. GoogleTest finds a PrintTo overload by argument-dependent lookup,
 * which is why the overloads stand in Cmf, the namespace of the printed types, and not in
 * Cmf::Test. Picture and video codec values go through the framework's own string functions, while
 * the others are written out field by field. The functions are inline so that several test files
 * can include the header in one binary.
 */
#pragma once
// How the media framework's value types print in test failures.

#include <ostream>
#include <string>
#include <vector>

#include "cmf/AudioCodecInfo.h"
#include "cmf/Pcr.h"
#include "cmf/PictureInfo.h"
#include "cmf/RtpAacPayload.h"
#include "cmf/Sdp.h"
#include "cmf/SoundInfo.h"
#include "cmf/VideoCodecInfo.h"
#include "xp/CSlice.h"

namespace Cmf
{

// A base of 100 with an extension of 5 prints as "100+5"; the two numbers are shown only when
// IsValid() holds.
inline void PrintTo(const Pcr& pcr, std::ostream* os)
{
    *os << (pcr.IsValid() ? std::to_string(pcr.GetBase()) + "+" + std::to_string(pcr.GetExtension())
                          : "invalid");
}

inline void PrintTo(const PictureInfo_t& info, std::ostream* os)
{
    *os << GetPictureInfoString(info);
}

inline void PrintTo(const PictureInfo_t::PixelFormat_t& format, std::ostream* os)
{
    *os << "format " << format.format << (format.packed ? " packed" : "");
}

inline void PrintTo(const VideoCodecInfo_t& info, std::ostream* os)
{
    *os << GetVideoCodecInfoString(info);
}

inline void PrintTo(const AudioCodecInfo_t& info, std::ostream* os)
{
    *os << "{codec " << info.codec << ", " << info.sampleRate << " Hz, " << info.channels
        << " ch, samples code " << info.bitsPerSample << "}";
}

// The rate is printed as its table index, not in Hz: 4 means 44100 Hz, as
// RtpAacPayload::RateOfIndex gives it.
inline void PrintTo(const RtpAacPayload::Config_t& config, std::ostream* os)
{
    *os << "{ADTS profile " << config.profile << ", rate index " << config.rateIndex << ", " << config.channels
        << " ch}";
}

inline void PrintTo(const SoundInfo_t& info, std::ostream* os)
{
    *os << "{layout " << info.layout << ", " << info.sampleRate << " Hz}";
}

namespace Test
{

// Stands ahead of the SDP printers because they call it. The codes 1 and 2 give "{1,2}", an empty
// list gives "{}".
inline std::string Codes(const std::vector<int32_t>& codes)
{
    std::string text = "{";
    for (int32_t c : codes)
    {
        // The text is longer than its opening brace only once a code has been added, so the first
        // code gets no comma.
        text += (text.size() > 1 ? "," : "") + std::to_string(c);
    }
    return text + "}";
}

}  // namespace Test

// Attributes appear only as a count, so two sessions that differ just in attribute contents print
// alike.
inline void PrintTo(const Sdp::SessionInfo_t& s, std::ostream* os)
{
    *os << "o=" << s.originUserName << " " << s.sessionId << " " << s.sessionVersion << " "
        << s.originAddressType << " " << s.originAddress << " s=" << s.sessionName
        << " i=" << s.sessionInformation << " t=" << s.startTime << " " << s.stopTime
        << " b=" << s.bandwidthKbps << " a=" << s.attributes.size();
}

// The bars keep the place of each bracketed field visible even when one prints as nothing.
inline void PrintTo(const Sdp::VideoInfo_t& v, std::ostream* os)
{
    *os << v.address << "/" << v.ttl << ":" << v.port << " pt " << v.payloadType << " src " << v.sourceAddress
        << " sampling " << v.sampling << " depth " << v.depth << " " << v.width << "x" << v.height << "@"
        << v.exactFrameRate << " colorimetry " << v.colorimetry << " tcs " << v.tcs << " range " << v.range
        << " refclk " << v.refClockKind << ":" << v.refClock << ":" << v.refClockDomain << " [" << v.interlace
        << "|" << v.segmented << "|" << v.tp << "|" << v.par << "|" << v.keyword << "] path " << v.pathIndex
        << " clk " << v.measuredPixClock << " " << v.vTotal << "x" << v.hTotal << " attributes "
        << Test::Codes(v.attributes) << " pm " << v.packingMode;
}

inline void PrintTo(const Sdp::AudioInfo_t& a, std::ostream* os)
{
    *os << a.address << "/" << a.ttl << ":" << a.port << " pt " << a.payloadType << " src " << a.sourceAddress
        << " depth " << a.bitDepth << " rate " << a.sampleRate << " channels " << a.channelCount << " order "
        << Test::Codes(a.channelOrder) << " offset " << a.mediaClockOffset << " ptime " << a.packetTime
        << " refclk " << a.refClockKind << ":" << a.refClock << ":" << a.refClockDomain << " path "
        << a.pathIndex << " attributes " << Test::Codes(a.attributes);
}

}  // namespace Cmf
