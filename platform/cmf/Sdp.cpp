/*
 * Writes a session description (SDP) for RTP video and audio streams and reads one back into the
 * same fields. Render tags the media descriptions, prints the session lines, then one block per
 * stream, turning numeric codes into text through the name tables. SetMessage goes the other way:
 * it splits the text into lines, gathers each media block in a ParsedMedia_t, and settles
 * addresses and path indexes after the last line. Both directions share the tables, so a code is
 * the position of its name, and -1 marks a text that matched nothing.
 */
#include "cmf/Sdp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <numeric>
#include <string_view>

namespace Cmf
{

namespace
{

// The lists the codes index, in the order of their standards.
constexpr std::array<const char*, 12> SAMPLING_NAMES{
    "YCbCr-4:4:4", "YCbCr-4:2:2", "YCbCr-4:2:0", "CLYCbCr-4:4:4", "CLYCbCr-4:2:2", "CLYCbCr-4:2:0",
    "ICtCp-4:4:4", "ICtCp-4:2:2", "ICtCp-4:2:0", "RGB",           "XYZ",           "KEY"};
constexpr std::array<const char*, 8> COLORIMETRY_NAMES{"BT601",    "BT709",    "BT2020",      "BT2100",
                                                       "ST2065-1", "ST2065-3", "UNSPECIFIED", "XYZ"};
constexpr std::array<const char*, 10> TCS_NAMES{"SDR",         "PQ",           "HLG",      "LINEAR",
                                                "BT2100LINPQ", "BT2100LINHLG", "ST2065-1", "ST428-1",
                                                "DENSITY",     "UNSPECIFIED"};
constexpr std::array<const char*, 3> RANGE_NAMES{"NARROW", "FULLPROTECT", "FULL"};
constexpr std::array<const char*, 2> PACKING_MODE_NAMES{"2110GPM", "2110BPM"};
constexpr std::array<const char*, 8> CHANNEL_GROUP_NAMES{"M", "DM", "ST", "LtRt", "51", "71", "222", "SGRP"};
// The order must agree with the VIDEO_ENCODING constants of Sdp: VideoFormatParameters picks its
// parameters by those constants, while the rtpmap line takes its name from here.
constexpr std::array<const char*, 5> VIDEO_ENCODING_NAMES{"raw", "jxsv", "H264", "smpte291", "H265"};
constexpr std::array<const char*, 4> AUDIO_ENCODING_NAMES{"L16", "L24", "AM824", "L20"};
constexpr std::array<const char*, 3> AUDIO_RATE_NAMES{"44100", "48000", "96000"};
// ChannelCountOf and SampleRateOf search their tables for the text std::to_string makes, so the
// entries must stay plain decimal digits.
constexpr std::array<const char*, 11> CHANNEL_COUNT_NAMES{"1",  "2",  "4",  "6",  "8", "12",
                                                          "16", "24", "32", "48", "64"};
// Must keep the order of PACKET_TIME_US below: the reader finds an index there and the writer uses
// it here.
constexpr std::array<const char*, 5> PACKET_TIME_NAMES{"0.125", "0.250", "0.333", "1", "4"};
// Packet times in microseconds, for reading other senders' spellings ("0.25", "1.000").
constexpr std::array<int, 5> PACKET_TIME_US{125, 250, 333, 1000, 4000};

// The reader skips this prefix with a literal 7, so a change of its length has to be made there
// too.
constexpr const char* MEDIA_CLOCK_DIRECT = "direct=";
constexpr const char* FORMAT_SIGNALLING = "SSN=ST2110-20:2017";
constexpr const char* JPEG_XS_SIGNALLING = "SSN=ST2110-22:2022";
constexpr const char* DEFAULT_JPEG_XS_PACKET_MODE = "0";
constexpr const char* DEFAULT_SENDER_TYPE = "2110TPN";
constexpr const char* DEFAULT_TTL = "32";
// Used for the m= line as well as for rtpmap and fmtp, which name their stream by this number; the
// three must fall back alike or a receiver could not match them.
constexpr const char* DEFAULT_PAYLOAD_TYPE = "96";

// Null for a code outside the table, -1 included; the callers take null as a reason to leave the
// item out or to use a default.
template <size_t N>
const char* NameOf(const std::array<const char*, N>& names, int32_t code)
{
    return code >= 0 && static_cast<size_t>(code) < N ? names[static_cast<size_t>(code)] : nullptr;
}

// Case is ignored because senders differ in how they spell names. The length test has to come
// first: std::equal gets no end for b and would read past a shorter one.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) {
                                                  // std::tolower is undefined for negative values
                                                  // other than EOF, which a plain char above 0x7F can
                                                  // be; hence the casts.
                                                  return std::tolower(static_cast<unsigned char>(x)) ==
                                                         std::tolower(static_cast<unsigned char>(y));
                                              });
}

bool StartsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// The inverse of NameOf. An unknown name becomes -1, so a sampling this table lacks is read as -1
// and then left out when the message is written again.
template <size_t N>
int32_t CodeOf(const std::array<const char*, N>& names, std::string_view text)
{
    for (size_t i = 0; i < N; ++i)
    {
        if (SameText(names[i], text))
        {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The result is a view of the same characters, so it is valid only as long as the text behind it;
// text of blanks alone gives an empty view.
std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
    {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A run of blanks separates like a single one, so no token is empty. Tokens are views into the
// text passed in, and ReadMediaAttribute depends on that to work out where the first token ends.
std::vector<std::string_view> Tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while (pos < text.size())
    {
        const size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos)
        {
            break;
        }
        // For the last token find_first_of returns npos, which the minimum turns into the end of
        // the text.
        const size_t end = std::min(text.find_first_of(" \t", start), text.size());
        tokens.push_back(text.substr(start, end - start));
        pos = end;
    }
    return tokens;
}

// A decimal number made only of digits, no larger than max.
bool ReadNumber(std::string_view text, uint64_t max, uint64_t& value)
{
    // The digits are checked beforehand because from_chars stops at the first other character and
    // still reports success: "12x" would read as 12.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return false;
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits shows in ec. One above max also gives false, but by then
    // value has been overwritten: "70000" with a max of 65535 leaves 70000 there.
    return result.ec == std::errc() && value <= max;
}

// Field text as written: CR, LF and NUL would end the line and let the text write lines of its own.
std::string Clean(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
    {
        if (c != '\r' && c != '\n' && c != '\0')
        {
            clean += c;
        }
    }
    return clean;
}

// The test is made on the cleaned text, so a field holding nothing but line ends gets the fallback
// too.
std::string Or(const std::string& text, const char* fallback)
{
    std::string clean = Clean(text);
    return clean.empty() ? fallback : clean;
}

bool IsIp6(const std::string& address)
{
    return address.find(':') != std::string::npos;
}

// IPv4 multicast covers first octets 224 to 239, so that octet alone decides: 239 passes, 192 does
// not. A host name fails the number test and is treated as unicast.
bool IsIp4Multicast(const std::string& address)
{
    uint64_t firstOctet = 0;
    const size_t dot = address.find('.');
    return dot != std::string::npos &&
           ReadNumber(std::string_view(address).substr(0, dot), 255, firstOctet) && firstOctet >= 224 &&
           firstOctet <= 239;
}

class Writer
{
public:
    void Line(const std::string& line)
    {
        m_Text += line;
        m_Text += "\r\n";
    }
    // Moves the text out, so it is meant as the last call on a writer.
    std::string Take() { return std::move(m_Text); }

private:
    std::string m_Text;
};

// The fields every media description has, whatever its kind.
struct MediaCommon_t
{
    // Render fills this struct by position. Many neighbouring fields share a type, so a changed
    // order here would still compile there and put values on the wrong lines.
    const char* media;
    // The strings and the attribute list are references into the stream being written; an object
    // of this type must not outlive that stream.
    const std::string& port;
    const std::string& payloadType;
    const std::string& address;
    const std::string& ttl;
    const std::string& sourceAddress;
    int32_t refClockKind;
    const std::string& refClock;
    const std::string& refClockDomain;
    // Codes of the a= lines in the order they are written; an empty list selects the default set
    // of the media kind.
    const std::vector<int32_t>& attributes;
    // Negative for no b= line.
    int32_t bandwidthKbps;
};

// Shared by the c= line and the source filter, so that both name the same destination even when
// the fallback is used.
std::string AddressOf(const std::string& address)
{
    return Or(address, "0.0.0.0");
}

void WriteConnection(Writer& w, const MediaCommon_t& m)
{
    const std::string address = AddressOf(m.address);
    // IPv6 comes first and takes no TTL, as SDP defines the TTL suffix for IPv4 multicast only.
    if (IsIp6(address))
    {
        w.Line("c=IN IP6 " + address);
    }
    else if (IsIp4Multicast(address))
    {
        w.Line("c=IN IP4 " + address + "/" + Or(m.ttl, DEFAULT_TTL));
    }
    else
    {
        // RFC 4566: a unicast address carries no TTL.
        w.Line("c=IN IP4 " + address);
    }
}

void WriteSourceFilter(Writer& w, const MediaCommon_t& m)
{
    const std::string source = Clean(m.sourceAddress);
    if (source.empty())
    {
        return;
    }
    const std::string address = AddressOf(m.address);
    // The address family is taken from the destination, so the source has to be of the same family
    // for the line to be true.
    w.Line("a=source-filter: incl IN " + std::string(IsIp6(address) ? "IP6 " : "IP4 ") + address + " " +
           source);
}

void WriteRefClock(Writer& w, const MediaCommon_t& m)
{
    const std::string clock = Clean(m.refClock);
    if (clock.empty())
    {
        return;
    }
    // The clock text already holds the PTP version and the grandmaster joined by a colon; the
    // domain, when there is one, follows after another colon. A kind that is neither of these two
    // writes no line.
    if (m.refClockKind == Sdp::REF_CLOCK_PTP)
    {
        const std::string domain = Clean(m.refClockDomain);
        w.Line("a=ts-refclk:ptp=" + clock + (domain.empty() ? "" : ":" + domain));
    }
    else if (m.refClockKind == Sdp::REF_CLOCK_LOCAL_MAC)
    {
        w.Line("a=ts-refclk:localmac=" + clock);
    }
}

// Each parameter ends in a semicolon, the last one too: "width=1920; height=1080;". An empty list
// gives empty text, from which Render concludes that no fmtp line is needed.
std::string JoinParameters(const std::vector<std::string>& parameters)
{
    std::string text;
    for (const std::string& p : parameters)
    {
        text += (text.empty() ? "" : " ") + p + ";";
    }
    return text;
}

std::string VideoFormatParameters(const Sdp::VideoInfo_t& v)
{
    std::vector<std::string> p;
    // Three helpers for three forms: add writes key=value and drops empty values, addCode does the
    // same for a table name that may be null, and addToken writes a bare word such as a flag.
    auto add = [&p](const char* key, const std::string& value)
    {
        const std::string clean = Clean(value);
        if (!clean.empty())
        {
            p.push_back(std::string(key) + "=" + clean);
        }
    };
    auto addCode = [&p](const char* key, const char* name)
    {
        if (name != nullptr)
        {
            p.push_back(std::string(key) + "=" + name);
        }
    };
    auto addToken = [&p](const std::string& token)
    {
        const std::string clean = Clean(token);
        if (!clean.empty())
        {
            p.push_back(clean);
        }
    };
    // H.264, H.265 and SMPTE 291 return early, because the picture parameters further down belong
    // to raw video and JPEG XS.
    if (v.encoding == Sdp::VIDEO_ENCODING_H264)
    {
        add("profile-level-id", v.profileLevelId);
        add("packetization-mode", v.packetizationMode);
        add("sprop-parameter-sets", v.spropParameterSets);
        return JoinParameters(p);
    }
    // A receiver of H.265 needs none: fragmentation units need no parameter (RFC 7798).
    if (v.encoding == Sdp::VIDEO_ENCODING_H265)
    {
        return JoinParameters(p);
    }
    if (v.encoding == Sdp::VIDEO_ENCODING_SMPTE291)
    {
        // Each entry gets a parameter of its own. The braces exist only in the message: the
        // entries are stored bare, so reading and writing again does not pile up a second pair.
        for (const std::string& entry : v.didSdid)
        {
            add("DID_SDID", "{" + Clean(entry) + "}");
        }
        add("VPID_Code", v.vpidCode);
        return JoinParameters(p);
    }
    const bool jpegXs = v.encoding == Sdp::VIDEO_ENCODING_JXSV;
    if (jpegXs)
    {
        // The packet mode is written even when unset, with its default; the other three appear
        // only when they hold text.
        add("packetmode", Or(v.packetMode, DEFAULT_JPEG_XS_PACKET_MODE));
        add("profile", v.profile);
        add("level", v.level);
        add("sublevel", v.sublevel);
    }
    addCode("sampling", NameOf(SAMPLING_NAMES, v.sampling));
    add("width", v.width);
    add("height", v.height);
    add("exactframerate", v.exactFrameRate);
    add("depth", v.depth);
    addCode("TCS", NameOf(TCS_NAMES, v.tcs));
    addCode("colorimetry", NameOf(COLORIMETRY_NAMES, v.colorimetry));
    // The packing mode is raw video's; a JPEG XS text carries it only when the caller names one.
    const char* packing = NameOf(PACKING_MODE_NAMES, v.packingMode);
    // Raw video gets a PM in every case: an unset or unknown code, for which the table gives null,
    // becomes the general packing mode.
    if (packing == nullptr && !jpegXs)
    {
        packing = PACKING_MODE_NAMES[Sdp::PACKING_MODE_GPM];
    }
    addCode("PM", packing);
    p.push_back(jpegXs ? JPEG_XS_SIGNALLING : FORMAT_SIGNALLING);
    add("TP", Or(v.tp, DEFAULT_SENDER_TYPE));
    // These fields hold the very word to write, as GetInterlace and GetSegmented return it; empty
    // means the flag is off.
    addToken(v.interlace);
    addToken(v.segmented);
    addCode("RANGE", NameOf(RANGE_NAMES, v.range));
    add("PAR", v.par);
    addToken(v.keyword);
    add("measuredpixclk", v.measuredPixClock);
    add("vtotal", v.vTotal);
    add("htotal", v.hTotal);
    return JoinParameters(p);
}

std::string AudioRtpMap(const Sdp::AudioInfo_t& a)
{
    const char* encoding = NameOf(AUDIO_ENCODING_NAMES, a.bitDepth);
    const char* rate = NameOf(AUDIO_RATE_NAMES, a.sampleRate);
    // Without a known encoding and rate there is no valid mapping, and the empty result makes
    // Render skip the line. An unknown channel count is only left off, which a reader takes as one
    // channel.
    if (encoding == nullptr || rate == nullptr)
    {
        return {};
    }
    const char* channels = NameOf(CHANNEL_COUNT_NAMES, a.channelCount);
    return std::string(encoding) + "/" + rate + (channels != nullptr ? std::string("/") + channels : "");
}

std::string AudioChannelOrder(const Sdp::AudioInfo_t& a)
{
    std::string symbols;
    // Codes without a name are passed over. Codes 2 and 0 give "channel-order=SMPTE2110.(ST,M)";
    // when no name is left the result is empty and no fmtp line is written.
    for (int32_t code : a.channelOrder)
    {
        if (const char* name = NameOf(CHANNEL_GROUP_NAMES, code))
        {
            symbols += (symbols.empty() ? "" : ",") + std::string(name);
        }
    }
    return symbols.empty() ? std::string() : "channel-order=SMPTE2110.(" + symbols + ")";
}

// The a=mid tags of a message: the path's name, numbered on repeats so that tags stay unique.
class MidTags
{
public:
    // Path indexes 0, 0, 1, 2 in turn give "primary", "primary2", "secondary", "path3". SetMessage
    // reads the path back from these words, so a change here needs one there.
    std::string Next(int32_t pathIndex)
    {
        std::string base = pathIndex == 0   ? "primary"
                           : pathIndex == 1 ? "secondary"
                                            : "path" + std::to_string(pathIndex + 1);
        // A name met for the first time enters the map as 0, so its count becomes 1 and it stays
        // without a number.
        const int count = ++m_Used[base];
        return count == 1 ? base : base + std::to_string(count);
    }

private:
    std::map<std::string, int> m_Used;
};

// The tags of one kind's descriptions, and the DUP groups they form: the k-th first-path
// description with the k-th second-path one.
template <class Info>
void TagMedia(const std::vector<Info>& media, MidTags& tags, std::vector<std::string>& out,
              std::vector<std::string>& groups)
{
    std::vector<std::string> first, second;
    for (const Info& m : media)
    {
        // One tag per description, in the order of the media list: Render picks the tag of a
        // stream by the same index.
        out.push_back(tags.Next(m.pathIndex));
        if (m.pathIndex == 0)
        {
            first.push_back(out.back());
        }
        else if (m.pathIndex == 1)
        {
            second.push_back(out.back());
        }
    }
    // Pairs are made up to the shorter list: three first-path and two second-path streams give two
    // groups. Streams left over, and those of later paths, stay ungrouped.
    for (size_t k = 0; k < std::min(first.size(), second.size()); ++k)
    {
        groups.push_back("a=group:DUP " + first[k] + " " + second[k]);
    }
}

// Reading: one media description while its lines are read.
struct ParsedMedia_t
{
    // Selects which of the two infos below is in use; the accessors branch on it, so it has to be
    // set before the first of them is called.
    bool video = false;
    Sdp::VideoInfo_t videoInfo;
    Sdp::AudioInfo_t audioInfo;
    std::string mid;
    // Becomes true once a c= line of this media gave an address; otherwise SetMessage fills in the
    // session's.
    bool hasConnection = false;
    std::vector<std::string> seen;  // attribute names already taken (the first one counts)

    std::string& Address() { return video ? videoInfo.address : audioInfo.address; }
    std::string& Ttl() { return video ? videoInfo.ttl : audioInfo.ttl; }
    std::string& PayloadType() { return video ? videoInfo.payloadType : audioInfo.payloadType; }
    std::vector<int32_t>& Attributes() { return video ? videoInfo.attributes : audioInfo.attributes; }

    // True the first time an attribute is met.
    bool Take(const std::string& name)
    {
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
        {
            return false;
        }
        seen.push_back(name);
        return true;
    }
};

// "IN IP4 239.1.1.1/32/2" or "IN IP6 ff0e::1/2".
bool ReadConnection(std::string_view value, std::string& address, std::string& ttl)
{
    const std::vector<std::string_view> t = Tokens(value);
    if (t.size() < 3 || !SameText(t[0], "IN"))
    {
        return false;
    }
    const std::string_view text = t[2];
    const size_t slash = text.find('/');
    address = std::string(text.substr(0, slash));
    ttl.clear();
    // With "/32/2" after an IPv4 address the TTL is 32 and the count of addresses is dropped.
    // After an IPv6 address the number is such a count and no TTL, so it is ignored.
    if (slash != std::string_view::npos && SameText(t[1], "IP4"))
    {
        const std::string_view rest = text.substr(slash + 1);
        ttl = std::string(rest.substr(0, rest.find('/')));
    }
    // False for text that begins with the slash; the caller then still counts the connection as
    // not given.
    return !address.empty();
}

void ReadRefClock(std::string_view value, int32_t& kind, std::string& clock, std::string& domain)
{
    if (StartsWithText(value, "ptp="))
    {
        std::string_view rest = value.substr(4);
        kind = Sdp::REF_CLOCK_PTP;
        domain.clear();
        // ptp=<version>:<grandmaster>[:<domain>]; the grandmaster never holds a colon.
        const size_t first = rest.find(':');
        const size_t last = rest.rfind(':');
        uint64_t number = 0;
        // With one colon both searches find the same place, and with none both give npos, so the
        // whole text remains the clock. A last part that is no number up to 127 also stays in it,
        // so it is kept when the message is written back.
        if (first != last && ReadNumber(rest.substr(last + 1), 127, number))
        {
            domain = std::string(rest.substr(last + 1));
            rest = rest.substr(0, last);
        }
        clock = std::string(rest);
    }
    else if (StartsWithText(value, "localmac="))
    {
        kind = Sdp::REF_CLOCK_LOCAL_MAC;
        clock = std::string(value.substr(9));
        domain.clear();
    }
}

// "{0x61,0x02}" as the writer takes it: "0x61,0x02".
std::string Unbraced(std::string_view value)
{
    if (!value.empty() && value.front() == '{')
    {
        value.remove_prefix(1);
    }
    // Without a closing brace find gives npos and substr takes all that is left, so either brace
    // may be absent.
    return std::string(Trim(value.substr(0, value.find('}'))));
}

void ReadVideoFormat(std::string_view params, Sdp::VideoInfo_t& v)
{
    size_t pos = 0;
    // After the last item pos becomes size + 1, which ends the loop. The empty item behind a final
    // semicolon, as JoinParameters writes it, is skipped.
    while (pos <= params.size())
    {
        const size_t end = std::min(params.find(';', pos), params.size());
        const std::string_view item = Trim(params.substr(pos, end - pos));
        pos = end + 1;
        if (item.empty())
        {
            continue;
        }
        const size_t eq = item.find('=');
        const std::string_view key = Trim(item.substr(0, eq));
        // A flag such as "interlace" has no equals sign: the whole item is then the key and its
        // value is empty.
        const std::string value =
            eq == std::string_view::npos ? std::string() : std::string(Trim(item.substr(eq + 1)));
        // Keys not listed are ignored, SSN among them, since the writer derives it from the
        // encoding. A repeated key replaces the earlier value, except DID_SDID, which adds an
        // entry each time. Names missing from a table are stored as -1.
        if (SameText(key, "sampling"))
            v.sampling = CodeOf(SAMPLING_NAMES, value);
        else if (SameText(key, "width"))
            v.width = value;
        else if (SameText(key, "height"))
            v.height = value;
        else if (SameText(key, "exactframerate"))
            v.exactFrameRate = value;
        else if (SameText(key, "depth"))
            v.depth = value;
        else if (SameText(key, "TCS"))
            v.tcs = CodeOf(TCS_NAMES, value);
        else if (SameText(key, "colorimetry"))
            v.colorimetry = CodeOf(COLORIMETRY_NAMES, value);
        else if (SameText(key, "PM"))
            v.packingMode = CodeOf(PACKING_MODE_NAMES, value);
        else if (SameText(key, "TP"))
            v.tp = value;
        else if (SameText(key, "interlace"))
            v.interlace = std::string(item);
        else if (SameText(key, "segmented"))
            v.segmented = std::string(item);
        else if (SameText(key, "RANGE"))
            v.range = CodeOf(RANGE_NAMES, value);
        else if (SameText(key, "PAR"))
            v.par = value;
        else if (SameText(key, "IPMX") && eq == std::string_view::npos)
            v.keyword = std::string(key);
        else if (SameText(key, "measuredpixclk"))
            v.measuredPixClock = value;
        else if (SameText(key, "vtotal"))
            v.vTotal = value;
        else if (SameText(key, "htotal"))
            v.hTotal = value;
        else if (SameText(key, "packetmode"))
            v.packetMode = value;
        else if (SameText(key, "profile"))
            v.profile = value;
        else if (SameText(key, "level"))
            v.level = value;
        else if (SameText(key, "sublevel"))
            v.sublevel = value;
        else if (SameText(key, "profile-level-id"))
            v.profileLevelId = value;
        else if (SameText(key, "packetization-mode"))
            v.packetizationMode = value;
        else if (SameText(key, "sprop-parameter-sets"))
            v.spropParameterSets = value;
        else if (SameText(key, "DID_SDID"))
            v.didSdid.push_back(Unbraced(value));
        else if (SameText(key, "VPID_Code"))
            v.vpidCode = value;
    }
}

void ReadAudioFormat(std::string_view params, Sdp::AudioInfo_t& a)
{
    // channel-order=SMPTE2110.(ST,M)
    const size_t key = params.find("channel-order=");
    if (key == std::string_view::npos)
    {
        return;
    }
    // 14 is the length of "channel-order=", and the 11 further down that of "SMPTE2110.(".
    std::string_view value = params.substr(key + 14);
    if (!StartsWithText(value, "SMPTE2110.("))
    {
        return;
    }
    value = value.substr(11);
    value = value.substr(0, value.find(')'));
    size_t pos = 0;
    while (pos <= value.size())
    {
        const size_t end = std::min(value.find(',', pos), value.size());
        // "ST,M" is stored as 2, 0. An unknown symbol is kept as -1, so the groups after it hold
        // their places in the list.
        a.channelOrder.push_back(CodeOf(CHANNEL_GROUP_NAMES, Trim(value.substr(pos, end - pos))));
        pos = end + 1;
    }
}

void ReadAudioRtpMap(std::string_view encoding, Sdp::AudioInfo_t& a)
{
    // <encoding>/<clock rate>[/<channels>]; no channel count means one channel (RFC 4566).
    const size_t first = encoding.find('/');
    // Without a slash there is no clock rate, and the fields are left as they were.
    if (first == std::string_view::npos)
    {
        return;
    }
    const std::string_view rest = encoding.substr(first + 1);
    const size_t second = rest.find('/');
    // "L16/96000/8" gives the codes 0, 2 and 4, each the position in its own table; a part that is
    // not listed gives -1.
    a.bitDepth = CodeOf(AUDIO_ENCODING_NAMES, encoding.substr(0, first));
    a.sampleRate = CodeOf(AUDIO_RATE_NAMES, rest.substr(0, second));
    const std::string_view channels = second == std::string_view::npos ? "1" : rest.substr(second + 1);
    a.channelCount = static_cast<Sdp::AudioChannelCount_e>(CodeOf(CHANNEL_COUNT_NAMES, channels));
}

int32_t ReadPacketTime(std::string_view text)
{
    double ms = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (result.ec != std::errc() || !(ms > 0 && ms < 1000))
    {
        return -1;
    }
    // Adding 0.5 rounds to the nearest microsecond; without it a product a hair below 125 would be
    // cut to 124.
    const int us = static_cast<int>(ms * 1000 + 0.5);
    for (size_t i = 0; i < PACKET_TIME_US.size(); ++i)
    {
        // "0.33" is a common spelling of a third of a millisecond.
        if (us >= PACKET_TIME_US[i] - 3 && us <= PACKET_TIME_US[i] + 1)
        {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void ReadMediaAttribute(std::string_view name, std::string_view value, ParsedMedia_t& m)
{
    // Records which attributes were present and in what order, so that Render writes the same
    // kinds of line in the same order instead of its defaults.
    auto note = [&m](int32_t code) { m.Attributes().push_back(code); };
    const std::string key(name);
    if (SameText(name, "rtpmap") || SameText(name, "fmtp"))
    {
        // Only the lines of the media's own payload type count.
        const std::vector<std::string_view> t = Tokens(value);
        // Take has to be the last test: an fmtp line of another payload type would otherwise use
        // up the name, and the media's own line after it would be ignored.
        if (t.empty() || t[0] != m.PayloadType() || !m.Take(key))
        {
            return;
        }
        // The token points into value, so the difference of the two pointers is its position; the
        // rest of the line starts right behind it and keeps its inner blanks.
        const std::string_view rest =
            Trim(value.substr(static_cast<size_t>(t[0].data() - value.data()) + t[0].size()));
        if (SameText(name, "rtpmap"))
        {
            note(Sdp::ATTRIBUTE_RTPMAP);
            if (m.video)
            {
                // Only the name before the slash is kept. The clock rate is dropped, as Render
                // writes 90000 for video.
                m.videoInfo.encoding = CodeOf(VIDEO_ENCODING_NAMES, rest.substr(0, rest.find('/')));
            }
            else
            {
                ReadAudioRtpMap(rest, m.audioInfo);
            }
        }
        else
        {
            note(Sdp::ATTRIBUTE_FMTP);
            m.video ? ReadVideoFormat(rest, m.videoInfo) : ReadAudioFormat(rest, m.audioInfo);
        }
        return;
    }
    if (!m.Take(key))
    {
        return;
    }
    if (SameText(name, "source-filter"))
    {
        const std::vector<std::string_view> t = Tokens(value);
        // The tokens are "incl", network type, address type, destination and source, so the source
        // is the fifth; further sources are not kept.
        if (t.size() >= 5 && SameText(t[0], "incl"))
        {
            (m.video ? m.videoInfo.sourceAddress : m.audioInfo.sourceAddress) = std::string(t[4]);
        }
        note(Sdp::ATTRIBUTE_SOURCE_FILTER);
    }
    else if (SameText(name, "ts-refclk"))
    {
        if (m.video)
            ReadRefClock(value, m.videoInfo.refClockKind, m.videoInfo.refClock, m.videoInfo.refClockDomain);
        else
            ReadRefClock(value, m.audioInfo.refClockKind, m.audioInfo.refClock, m.audioInfo.refClockDomain);
        note(Sdp::ATTRIBUTE_TS_REFCLK);
    }
    else if (SameText(name, "mediaclk"))
    {
        // "direct=0 rate=..." leaves "0": the offset ends at the first blank. For video no offset
        // is stored, and Render writes 0.
        if (!m.video && StartsWithText(value, MEDIA_CLOCK_DIRECT))
        {
            const std::string_view offset = value.substr(7);
            m.audioInfo.mediaClockOffset = std::string(offset.substr(0, offset.find_first_of(" \t")));
        }
        note(Sdp::ATTRIBUTE_MEDIACLK);
    }
    else if (SameText(name, "ptime") && !m.video)
    {
        // An unlisted time is stored as -1, for which Render writes no ptime line.
        m.audioInfo.packetTime = ReadPacketTime(Trim(value));
        note(Sdp::ATTRIBUTE_PTIME);
    }
    else if (SameText(name, "mid"))
    {
        // Not noted among the attributes, because Render makes tags of its own; SetMessage needs
        // this one to find the path.
        m.mid = std::string(Trim(value));
    }
}

}  // namespace

std::string Sdp::TranslateFrameRate(const PictureInfo_t& picture)
{
    // A zero in either number means that no rate is known; the empty text makes the writer leave
    // exactframerate out.
    if (picture.frameRateNum == 0 || picture.frameRateDen == 0)
    {
        return {};
    }
    // ST 2110-20 wants the lowest terms, and whole rates without a denominator: 50000 over 1000
    // gives "50", 60000 over 2002 gives "30000/1001".
    const uint64_t divisor = std::gcd(picture.frameRateNum, picture.frameRateDen);
    const uint64_t num = picture.frameRateNum / divisor;
    const uint64_t den = picture.frameRateDen / divisor;
    return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

std::string Sdp::GetInterlace(const PictureInfo_t& picture)
{
    // SMPTE ST 2110-20: a segmented frame is signalled as interlace together with segmented.
    const bool interlace = picture.scanType == PictureInfo_t::SCAN_TYPE_INTERLACED ||
                           picture.scanType == PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED;
    return interlace ? "interlace" : "";
}

std::string Sdp::GetSegmented(const PictureInfo_t& picture)
{
    return picture.scanType == PictureInfo_t::SCAN_TYPE_PROGRESSIVE_SEGMENTED ? "segmented" : "";
}

// 6 channels give code 3; a count that is not listed, such as 3, gives -1 cast to the enumeration.
Sdp::AudioChannelCount_e Sdp::ChannelCountOf(uint32_t channels)
{
    return static_cast<AudioChannelCount_e>(CodeOf(CHANNEL_COUNT_NAMES, std::to_string(channels)));
}

int32_t Sdp::SampleRateOf(uint32_t hertz)
{
    return CodeOf(AUDIO_RATE_NAMES, std::to_string(hertz));
}

// Takes exact values only, unlike ReadPacketTime: 333 gives 2, but 330 gives -1.
int32_t Sdp::PacketTimeOf(uint32_t microseconds)
{
    const auto* at = std::find(PACKET_TIME_US.begin(), PACKET_TIME_US.end(), static_cast<int>(microseconds));
    return at == PACKET_TIME_US.end() ? -1 : static_cast<int32_t>(at - PACKET_TIME_US.begin());
}

const char* Sdp::VideoEncodingName(int32_t encoding)
{
    return NameOf(VIDEO_ENCODING_NAMES, encoding);
}

std::string Sdp::GetMessage() const
{
    return Render(true, true);
}

std::string Sdp::GetVideoMessage() const
{
    return Render(true, false);
}

// Tags are counted afresh for each message, so the first audio stream can be "primary" here and
// "primary2" in GetMessage, where video is tagged before it.
std::string Sdp::GetAudioMessage() const
{
    return Render(false, true);
}

std::string Sdp::Render(bool video, bool audio) const
{
    // All tags are made before any line is written, because the group lines stand in the session
    // part, ahead of the media they name. One counter serves both kinds, which keeps tags unique
    // across the message.
    MidTags tags;
    std::vector<std::string> videoTags, audioTags, groups;
    if (video)
    {
        TagMedia(m_Video, tags, videoTags, groups);
    }
    if (audio)
    {
        TagMedia(m_Audio, tags, audioTags, groups);
    }

    Writer w;
    const SessionInfo_t& s = m_Session;
    const bool ip6 = s.originAddressType == 1;
    w.Line("v=0");
    // The o= line needs all six fields, and an empty one would shift those behind it; hence a
    // placeholder for each, with the address fallback matching the address type.
    w.Line("o=" + Or(s.originUserName, "-") + " " + Or(s.sessionId, "0") + " " + Or(s.sessionVersion, "0") +
           " IN " + (ip6 ? "IP6 " : "IP4 ") + Or(s.originAddress, ip6 ? "::" : "0.0.0.0"));
    w.Line("s=" + Or(s.sessionName, "-"));
    if (!Clean(s.sessionInformation).empty())
    {
        w.Line("i=" + Clean(s.sessionInformation));
    }
    if (s.bandwidthKbps >= 0)
    {
        w.Line("b=AS:" + std::to_string(s.bandwidthKbps));
    }
    w.Line("t=" + Or(s.startTime, "0") + " " + Or(s.stopTime, "0"));
    // Without redundancy only the group lines are left out; the a=mid lines are written either
    // way.
    if (m_Redundancy)
    {
        for (const std::string& group : groups)
        {
            w.Line(group);
        }
    }
    for (const std::string& attribute : s.attributes)
    {
        // Stored without the "a=" prefix, which is how SetMessage keeps them.
        w.Line("a=" + Clean(attribute));
    }

    // The part common to both kinds: m=, c=, b= and then a=, the order SDP prescribes. The source
    // filter and the reference clock are written here, every other code goes to writeOwn, and the
    // mid tag closes the block.
    auto writeMedia = [&w](const MediaCommon_t& m, const std::vector<int32_t>& defaults,
                           const std::function<void(int32_t)>& writeOwn, const std::string& mid)
    {
        w.Line(std::string("m=") + m.media + " " + Or(m.port, "0") + " RTP/AVP " +
               Or(m.payloadType, DEFAULT_PAYLOAD_TYPE));
        WriteConnection(w, m);
        if (m.bandwidthKbps >= 0)
        {
            w.Line("b=AS:" + std::to_string(m.bandwidthKbps));
        }
        // An empty list means the defaults, not a block without attributes.
        for (int32_t code : m.attributes.empty() ? defaults : m.attributes)
        {
            if (code == ATTRIBUTE_SOURCE_FILTER)
                WriteSourceFilter(w, m);
            else if (code == ATTRIBUTE_TS_REFCLK)
                WriteRefClock(w, m);
            else
                writeOwn(code);
        }
        w.Line("a=mid:" + mid);
    };

    // The flag belongs to the loop condition because videoTags is empty when video is not asked
    // for, and the body indexes it.
    for (size_t i = 0; video && i < m_Video.size(); ++i)
    {
        const VideoInfo_t& v = m_Video[i];
        const std::string pt = Or(v.payloadType, DEFAULT_PAYLOAD_TYPE);
        writeMedia(
            {"video", v.port, v.payloadType, v.address, v.ttl, v.sourceAddress, v.refClockKind, v.refClock,
             v.refClockDomain, v.attributes, v.bandwidthKbps},
            {ATTRIBUTE_SOURCE_FILTER, ATTRIBUTE_RTPMAP, ATTRIBUTE_FMTP, ATTRIBUTE_TS_REFCLK,
             ATTRIBUTE_MEDIACLK},
            [&](int32_t code)
            {
                const char* encoding = NameOf(VIDEO_ENCODING_NAMES, v.encoding);
                // An unknown encoding leaves out both the rtpmap and the fmtp line, since
                // parameters without a mapping would mean nothing.
                if (code == ATTRIBUTE_RTPMAP && encoding != nullptr)
                    w.Line("a=rtpmap:" + pt + " " + encoding + "/90000");
                else if (code == ATTRIBUTE_FMTP && encoding != nullptr)
                {
                    const std::string parameters = VideoFormatParameters(v);
                    if (!parameters.empty())
                        w.Line("a=fmtp:" + pt + " " + parameters);
                }
                else if (code == ATTRIBUTE_MEDIACLK)
                    w.Line(std::string("a=mediaclk:") + MEDIA_CLOCK_DIRECT + "0");
            },
            videoTags[i]);
    }
    for (size_t i = 0; audio && i < m_Audio.size(); ++i)
    {
        const AudioInfo_t& a = m_Audio[i];
        const std::string pt = Or(a.payloadType, DEFAULT_PAYLOAD_TYPE);
        // The -1 at the end of the list is the bandwidth: audio blocks get no b= line.
        writeMedia(
            {"audio", a.port, a.payloadType, a.address, a.ttl, a.sourceAddress, a.refClockKind, a.refClock,
             a.refClockDomain, a.attributes, -1},
            {ATTRIBUTE_SOURCE_FILTER, ATTRIBUTE_RTPMAP, ATTRIBUTE_FMTP, ATTRIBUTE_PTIME, ATTRIBUTE_TS_REFCLK,
             ATTRIBUTE_MEDIACLK},
            [&](int32_t code)
            {
                const std::string rtpmap = AudioRtpMap(a);
                const std::string order = AudioChannelOrder(a);
                const char* ptime = NameOf(PACKET_TIME_NAMES, a.packetTime);
                if (code == ATTRIBUTE_RTPMAP && !rtpmap.empty())
                    w.Line("a=rtpmap:" + pt + " " + rtpmap);
                else if (code == ATTRIBUTE_FMTP && !order.empty())
                    w.Line("a=fmtp:" + pt + " " + order);
                else if (code == ATTRIBUTE_PTIME && ptime != nullptr)
                    w.Line(std::string("a=ptime:") + ptime);
                else if (code == ATTRIBUTE_MEDIACLK)
                    w.Line(std::string("a=mediaclk:") + MEDIA_CLOCK_DIRECT + Or(a.mediaClockOffset, "0"));
            },
            audioTags[i]);
    }
    return w.Take();
}

bool Sdp::SetMessage(const std::string& text)
{
    *this = Sdp();
    // The object has been blanked by now, so nothing of an earlier message shows through. Only a
    // v= line ahead of the media makes the text count as SDP; malformed lines are skipped rather
    // than failing the whole message.
    bool isSdp = false;
    std::string sessionAddress, sessionTtl;
    // The place of each tag within its DUP group, which becomes the path index: "group:DUP primary
    // secondary" gives 0 and 1.
    std::map<std::string, int32_t> dupPositions;
    std::vector<ParsedMedia_t> media;
    bool inMedia = false;    // lines belong to a media description
    bool skipMedia = false;  // the current media description is not one this parser keeps

    size_t pos = 0;
    while (pos < text.size())
    {
        // Splitting at LF and removing a CR afterwards accepts both kinds of line end, and the
        // last line may have none.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        if (line.size() < 2 || line[1] != '=')
        {
            continue;
        }
        const char type = line[0];
        const std::string_view value = line.substr(2);

        if (type == 'm')
        {
            inMedia = true;
            // Set before the checks so that a refused m= line still ends the media before it;
            // otherwise the lines that follow would be added to the wrong stream.
            skipMedia = true;
            const std::vector<std::string_view> t = Tokens(value);
            uint64_t port = 0;
            // Needs media, port, protocol and payload type. "5004/2" counts as port 5004, and of
            // several payload types only the first is used.
            if (t.size() < 4 || !ReadNumber(t[1].substr(0, t[1].find('/')), 65535, port) ||
                !(t[0] == "video" || t[0] == "audio"))
            {
                continue;
            }
            skipMedia = false;
            ParsedMedia_t m;
            // Must come before PayloadType() below, which chooses the info by this flag.
            m.video = t[0] == "video";
            (m.video ? m.videoInfo.port : m.audioInfo.port) = std::to_string(port);
            m.PayloadType() = std::string(t[3]);
            media.push_back(std::move(m));
            continue;
        }
        if (inMedia)
        {
            if (skipMedia)
            {
                continue;
            }
            // Fetched anew for each line, because adding the next media can move the elements of
            // the vector.
            ParsedMedia_t& m = media.back();
            uint64_t kbps = 0;
            // The first c= line that yields an address counts; one that cannot be read leaves the
            // way open for the next.
            if (type == 'c' && !m.hasConnection)
            {
                m.hasConnection = ReadConnection(value, m.Address(), m.Ttl());
            }
            else if (type == 'b' && m.video && m.videoInfo.bandwidthKbps < 0 &&
                     StartsWithText(value, "AS:") && ReadNumber(value.substr(3), INT32_MAX, kbps))
            {
                // Reached for video only; a b= line of an audio block is passed over.
                m.videoInfo.bandwidthKbps = static_cast<int32_t>(kbps);
            }
            else if (type == 'a')
            {
                const size_t colon = value.find(':');
                // An attribute without a colon, such as "recvonly", is all name: npos makes substr
                // take the whole value.
                ReadMediaAttribute(
                    value.substr(0, colon),
                    colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1), m);
            }
            continue;
        }

        // From here on the line stands before the first m= line and so belongs to the session.
        SessionInfo_t& s = m_Session;
        const std::vector<std::string_view> t = Tokens(value);
        switch (type)
        {
            case 'v':
                isSdp = true;
                break;
            case 'o':
                // A line with fewer than six fields is ignored as a whole, so no mixture of old
                // and new origin fields arises.
                if (t.size() >= 6)
                {
                    s.originUserName = std::string(t[0]);
                    s.sessionId = std::string(t[1]);
                    s.sessionVersion = std::string(t[2]);
                    s.originAddressType = SameText(t[4], "IP6") ? 1 : 0;
                    s.originAddress = std::string(t[5]);
                }
                break;
            case 's':
                s.sessionName = std::string(value);
                break;
            case 'i':
                s.sessionInformation = std::string(value);
                break;
            case 't':
                if (t.size() >= 2)
                {
                    s.startTime = std::string(t[0]);
                    s.stopTime = std::string(t[1]);
                }
                break;
            case 'b':
            {
                uint64_t kbps = 0;
                if (StartsWithText(value, "AS:") && ReadNumber(value.substr(3), INT32_MAX, kbps))
                {
                    s.bandwidthKbps = static_cast<int32_t>(kbps);
                }
                break;
            }
            case 'c':
                if (sessionAddress.empty())
                {
                    ReadConnection(value, sessionAddress, sessionTtl);
                }
                break;
            case 'a':
                // Other session attributes are kept word for word, but a DUP group is not: Render
                // builds the groups from the path indexes and would otherwise write them twice.
                if (StartsWithText(value, "group:DUP"))
                {
                    m_Redundancy = true;
                    const std::vector<std::string_view> group = Tokens(value.substr(9));
                    for (size_t k = 0; k < group.size(); ++k)
                    {
                        // emplace keeps the first position of a tag that appears again.
                        dupPositions.emplace(std::string(group[k]), static_cast<int32_t>(k));
                    }
                }
                else
                {
                    s.attributes.emplace_back(value);
                }
                break;
            default:
                break;
        }
    }

    if (!isSdp)
    {
        *this = Sdp();
        return false;
    }
    // Video and audio are counted apart, so without tags the first stream of each kind is path 0
    // and the second path 1.
    int32_t videoOrder = 0, audioOrder = 0;
    for (ParsedMedia_t& m : media)
    {
        // A connection of the media's own wins over the session's; if neither exists the address
        // stays empty.
        if (!m.hasConnection)
        {
            m.Address() = sessionAddress;
            m.Ttl() = sessionTtl;
        }
        // The path: from a DUP group, else from this writer's tag names, else by order.
        int32_t path = m.video ? videoOrder++ : audioOrder++;
        const auto group = dupPositions.find(m.mid);
        // The names are compared by prefix, so "primary2" is path 0 as well, and "path3" gives 3 -
        // 1 = 2. The order counters advance for every stream, including those whose tag decides
        // the path.
        if (group != dupPositions.end())
            path = group->second;
        else if (m.mid.rfind("primary", 0) == 0)
            path = 0;
        else if (m.mid.rfind("secondary", 0) == 0)
            path = 1;
        else if (uint64_t n = 0; m.mid.rfind("path", 0) == 0 &&
                                 ReadNumber(std::string_view(m.mid).substr(4), 1000, n) && n > 0)
            path = static_cast<int32_t>(n) - 1;
        // Each kind goes to a list of its own: the order within a kind is kept, but how video and
        // audio were interleaved is not.
        if (m.video)
        {
            m.videoInfo.pathIndex = path;
            m_Video.push_back(std::move(m.videoInfo));
        }
        else
        {
            m.audioInfo.pathIndex = path;
            m_Audio.push_back(std::move(m.audioInfo));
        }
    }
    return true;
}

}  // namespace Cmf
