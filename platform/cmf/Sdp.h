#pragma once
// SDP (RFC 4566) session descriptions of SMPTE ST 2110 and IPMX streams: a writer that renders a
// session part and video and audio media descriptions as text, and a parser that reads such text
// (this writer's or another sender's) back into the same records. Video-kind descriptions carry
// one of five encodings: uncompressed video ("raw", ST 2110-20), JPEG XS ("jxsv", RFC 9134),
// H.264 ("H264", RFC 6184), H.265 ("H265", RFC 7798) and ancillary data ("smpte291", ST 2110-40).
//
// Records: texts are written as given; codes are positions in the lists of the standards
// (named by the enumerations below), -1 where a code is not known. The README of the project
// maps every field to its line. What the writer guarantees:
// - lines end in CRLF; no field can start a line of its own (CR, LF and NUL are dropped from
//   field texts, so text from outside cannot add a line or a media description);
// - a video description's optional "b=AS:" line comes directly after its c= line, as RFC 4566
//   orders them, and "a=source-filter:" (when the default attribute order applies) after that;
// - the fmtp holds the parameters of the encoding only: raw video its ST 2110-20 list with
//   "SSN=ST2110-20:2017;", JPEG XS "packetmode" (0 when empty), profile, level and sublevel
//   followed by the same picture list with "SSN=ST2110-22:2022;" (PM only when given), H.264
//   profile-level-id, packetization-mode and sprop-parameter-sets, H.265 none of its own,
//   ancillary data one "DID_SDID={..}" per entry and VPID_Code; an unknown encoding writes
//   neither rtpmap nor fmtp, and a description without a parameter no fmtp;
// - codes outside their list and empty optional texts are left out rather than written wrong.
// What the parser guarantees: it reads only the text it is given, skips lines it does not
// understand, never fails on malformed input, and keeps of a repeated attribute the first.
// A media description whose port is not a number from 0 to 65535 is skipped.
//
// A value type: copies are independent. Not shared between threads while one changes it.

#include <cstdint>
#include <string>
#include <vector>

#include "cmf/PictureInfo.h"

namespace Cmf
{

class Sdp
{
public:
    // Position in the SMPTE ST 2110-20 sampling list.
    enum Sampling_e : int32_t
    {
        SAMPLING_YCBCR_444 = 0,
        SAMPLING_YCBCR_422 = 1,
        SAMPLING_YCBCR_420 = 2,
        SAMPLING_CLYCBCR_444 = 3,
        SAMPLING_CLYCBCR_422 = 4,
        SAMPLING_CLYCBCR_420 = 5,
        SAMPLING_ICTCP_444 = 6,
        SAMPLING_ICTCP_422 = 7,
        SAMPLING_ICTCP_420 = 8,
        SAMPLING_RGB = 9,
        SAMPLING_XYZ = 10,
        SAMPLING_KEY = 11,
    };

    // Position in the SMPTE ST 2110-20 colorimetry list.
    enum Colorimetry_e : int32_t
    {
        COLORIMETRY_BT601 = 0,
        COLORIMETRY_BT709 = 1,
        COLORIMETRY_BT2020 = 2,
        COLORIMETRY_BT2100 = 3,
        COLORIMETRY_ST2065_1 = 4,
        COLORIMETRY_ST2065_3 = 5,
        COLORIMETRY_UNSPECIFIED = 6,
        COLORIMETRY_XYZ = 7,
    };

    // Position in the SMPTE ST 2110-20 transfer characteristic (TCS) list; PQ is HDR10.
    enum Tcs_e : int32_t
    {
        TCS_SDR = 0,
        TCS_PQ = 1,
        TCS_HLG = 2,
        TCS_LINEAR = 3,
        TCS_BT2100LINPQ = 4,
        TCS_BT2100LINHLG = 5,
        TCS_ST2065_1 = 6,
        TCS_ST428_1 = 7,
        TCS_DENSITY = 8,
        TCS_UNSPECIFIED = 9,
    };

    enum Range_e : int32_t
    {
        RANGE_NARROW = 0,
        RANGE_FULLPROTECT = 1,
        RANGE_FULL = 2,
    };

    enum PackingMode_e : int32_t
    {
        PACKING_MODE_GPM = 0,  // 2110GPM, general packing
        PACKING_MODE_BPM = 1,  // 2110BPM, block packing
    };

    // The encoding of a video-kind description, by its rtpmap name.
    enum VideoEncoding_e : int32_t
    {
        VIDEO_ENCODING_RAW = 0,       // "raw"
        VIDEO_ENCODING_JXSV = 1,      // "jxsv"
        VIDEO_ENCODING_H264 = 2,      // "H264"
        VIDEO_ENCODING_SMPTE291 = 3,  // "smpte291", ancillary data
        VIDEO_ENCODING_H265 = 4,      // "H265"
    };

    enum RefClockKind_e : int32_t
    {
        REF_CLOCK_PTP = 0,        // ts-refclk:ptp=<reference clock>[:<domain>]
        REF_CLOCK_LOCAL_MAC = 1,  // ts-refclk:localmac=<reference clock>
    };

    // The media-level attribute lines, in the order a media description's attribute list
    // names them; an empty list writes all that apply in the order of these codes
    // (ptime only for audio). The a=mid line always comes last.
    enum Attribute_e : int32_t
    {
        ATTRIBUTE_SOURCE_FILTER = 0,
        ATTRIBUTE_RTPMAP = 1,
        ATTRIBUTE_FMTP = 2,
        ATTRIBUTE_TS_REFCLK = 3,
        ATTRIBUTE_MEDIACLK = 4,
        ATTRIBUTE_PTIME = 5,
    };

    enum AudioBitDepth_e : int32_t
    {
        AUDIO_BIT_DEPTH_16 = 0,     // L16
        AUDIO_BIT_DEPTH_24 = 1,     // L24
        AUDIO_BIT_DEPTH_AM824 = 2,  // AM824 (SMPTE ST 2110-31), not PCM
        AUDIO_BIT_DEPTH_20 = 3,     // L20 (RFC 3190)
    };

    enum AudioSampleRate_e : int32_t
    {
        AUDIO_SAMPLE_RATE_44100 = 0,
        AUDIO_SAMPLE_RATE_48000 = 1,
        AUDIO_SAMPLE_RATE_96000 = 2,
    };

    enum AudioChannelCount_e : int32_t
    {
        AUDIO_CHANNEL_COUNT_UNKNOWN = -1,
        AUDIO_CHANNEL_COUNT_1 = 0,
        AUDIO_CHANNEL_COUNT_2 = 1,
        AUDIO_CHANNEL_COUNT_4 = 2,
        AUDIO_CHANNEL_COUNT_6 = 3,
        AUDIO_CHANNEL_COUNT_8 = 4,
        AUDIO_CHANNEL_COUNT_12 = 5,
        AUDIO_CHANNEL_COUNT_16 = 6,
        AUDIO_CHANNEL_COUNT_24 = 7,
        AUDIO_CHANNEL_COUNT_32 = 8,
        AUDIO_CHANNEL_COUNT_48 = 9,
        AUDIO_CHANNEL_COUNT_64 = 10,
    };

    // SMPTE ST 2110-30 packet times.
    enum AudioPacketTime_e : int32_t
    {
        AUDIO_PACKET_TIME_125US = 0,
        AUDIO_PACKET_TIME_250US = 1,
        AUDIO_PACKET_TIME_333US = 2,
        AUDIO_PACKET_TIME_1MS = 3,
        AUDIO_PACKET_TIME_4MS = 4,
    };

    // Position in the SMPTE ST 2110-30 channel-grouping symbols of channel-order.
    enum ChannelGroup_e : int32_t
    {
        CHANNEL_GROUP_M = 0,
        CHANNEL_GROUP_DM = 1,
        CHANNEL_GROUP_ST = 2,
        CHANNEL_GROUP_LTRT = 3,
        CHANNEL_GROUP_51 = 4,
        CHANNEL_GROUP_71 = 5,
        CHANNEL_GROUP_222 = 6,
        CHANNEL_GROUP_SGRP = 7,
    };

    struct SessionInfo_t
    {
        std::string originUserName = "-";
        std::string sessionId;             // written "0" when empty
        std::string sessionVersion = "0";  // written "0" when empty
        int32_t originAddressType = 0;     // 0 IP4, 1 IP6
        std::string originAddress;         // written "0.0.0.0" ("::" for IP6) when empty
        std::string sessionName = "-";     // written "-" when empty
        std::string sessionInformation;    // "i=", left out when empty
        std::string startTime = "0";
        std::string stopTime = "0";
        int32_t bandwidthKbps = -1;           // session "b=AS:", left out when negative
        std::vector<std::string> attributes;  // further session "a=" lines, verbatim

        bool operator==(const SessionInfo_t&) const = default;
    };

    struct VideoInfo_t
    {
        std::string port;
        std::string payloadType;
        std::string address;        // destination
        std::string ttl;            // written for IP4 multicast only, "32" when empty
        std::string sourceAddress;  // source-filter, left out when empty
        int32_t sampling = -1;      // Sampling_e
        std::string depth;
        std::string width;
        std::string height;
        std::string exactFrameRate;
        int32_t colorimetry = -1;   // Colorimetry_e
        int32_t tcs = -1;           // Tcs_e
        int32_t range = -1;         // Range_e
        int32_t refClockKind = -1;  // RefClockKind_e
        std::string refClock;
        std::string refClockDomain;  // PTP domain, with REF_CLOCK_PTP
        std::string interlace;       // fmtp token ("interlace"), left out when empty
        std::string segmented;       // fmtp token ("segmented"), left out when empty
        std::string tp;              // sender type, "2110TPN" when empty
        std::string par;             // pixel aspect ratio "w:h", left out when empty
        int32_t pathIndex = 0;       // 0 first path, 1 second path of a redundant pair
        std::string keyword;         // bare fmtp keyword ("IPMX"), left out when empty
        std::string measuredPixClock;
        std::string vTotal;
        std::string hTotal;
        std::vector<int32_t> attributes;  // Attribute_e, in writing order
        int32_t packingMode = -1;         // PackingMode_e, 2110GPM for raw video when not known
        // VideoEncoding_e; raw when the text has no rtpmap, -1 for an rtpmap name not listed.
        int32_t encoding = VIDEO_ENCODING_RAW;
        int32_t bandwidthKbps = -1;  // media "b=AS:", left out when negative
        // JPEG XS.
        std::string packetMode;  // "0" codestream, "1" slice; written "0" when empty
        std::string profile;
        std::string level;
        std::string sublevel;
        // H.264.
        std::string profileLevelId;     // six hex digits
        std::string packetizationMode;  // "0", "1" or "2"
        std::string spropParameterSets;
        // Ancillary data: "0x61,0x02" per entry (the braces are the writer's), and the VPID code.
        std::vector<std::string> didSdid;
        std::string vpidCode;

        bool operator==(const VideoInfo_t&) const = default;
    };

    struct AudioInfo_t
    {
        std::string port;
        std::string payloadType;
        std::string address;
        std::string ttl;
        std::string sourceAddress;
        int32_t bitDepth = -1;    // AudioBitDepth_e
        int32_t sampleRate = -1;  // AudioSampleRate_e
        AudioChannelCount_e channelCount = AUDIO_CHANNEL_COUNT_UNKNOWN;
        std::vector<int32_t> channelOrder;  // ChannelGroup_e; fmtp channel-order, left out when empty
        std::string mediaClockOffset;       // mediaclk:direct=<offset>, "0" when empty
        int32_t packetTime = -1;            // AudioPacketTime_e
        int32_t refClockKind = -1;          // RefClockKind_e
        std::string refClock;
        std::string refClockDomain;
        int32_t pathIndex = 0;
        std::vector<int32_t> attributes;  // Attribute_e, in writing order

        bool operator==(const AudioInfo_t&) const = default;
    };

    // An empty description: the default session part, no media.
    Sdp() = default;
    explicit Sdp(const SessionInfo_t& session) : m_Session(session) {}

    // Redundant paths (SMPTE ST 2022-7): each first-path description is grouped with the
    // second-path description of the same media in the same position ("a=group:DUP").
    void SetRedundancy(bool redundancy) { m_Redundancy = redundancy; }
    bool GetRedundancy() const { return m_Redundancy; }

    // Appended after the descriptions added before.
    void AddVideoInfo(const VideoInfo_t& video) { m_Video.push_back(video); }
    void AddAudioInfo(const AudioInfo_t& audio) { m_Audio.push_back(audio); }

    // The fmtp texts of a picture format: the exact frame rate reduced ("60000/1001", "50";
    // empty when unknown), "interlace" for interlaced and segmented pictures, "segmented" for
    // progressive segmented ones (empty otherwise).
    static std::string TranslateFrameRate(const PictureInfo_t& picture);
    static std::string GetInterlace(const PictureInfo_t& picture);
    static std::string GetSegmented(const PictureInfo_t& picture);

    // The codes of plain numbers (a channel count, a rate in Hz, a packet time in
    // microseconds); -1 (AUDIO_CHANNEL_COUNT_UNKNOWN) for a number not in the list.
    static AudioChannelCount_e ChannelCountOf(uint32_t channels);
    static int32_t SampleRateOf(uint32_t hertz);
    static int32_t PacketTimeOf(uint32_t microseconds);
    // The rtpmap name of a video encoding, which is also the subtype of its media type
    // ("video/H265"); nullptr for a code not listed.
    static const char* VideoEncodingName(int32_t encoding);

    // The session part followed by every video and then every audio description.
    std::string GetMessage() const;
    // The session part with only the video, or only the audio, descriptions.
    std::string GetVideoMessage() const;
    std::string GetAudioMessage() const;

    // Replaces the whole description with the one parsed from text. False when the text has no
    // "v=" line (not SDP); the description is then empty.
    [[nodiscard]] bool SetMessage(const std::string& text);

    const SessionInfo_t& GetSessionInfo() const { return m_Session; }
    const std::vector<VideoInfo_t>& GetVideoInfo() const { return m_Video; }
    const std::vector<AudioInfo_t>& GetAudioInfo() const { return m_Audio; }

private:
    std::string Render(bool video, bool audio) const;

    SessionInfo_t m_Session;
    bool m_Redundancy = false;
    std::vector<VideoInfo_t> m_Video;
    std::vector<AudioInfo_t> m_Audio;
};

}  // namespace Cmf
