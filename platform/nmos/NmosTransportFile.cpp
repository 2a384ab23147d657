/*
 * Builds the SDP text that describes one sender, from a node snapshot and the sender's active
 * transport parameters. Text finds the sender's record by name and passes it to SdpOf with the
 * function that adds media of its kind. SdpOf picks the enabled legs, fills the session fields,
 * then has that function add one media description per leg, with the network and clock fields
 * coming from SdpFillLeg. Nothing is kept between calls, so the result follows from the arguments
 * alone. No text is returned for an unknown name or when no leg is enabled.
 */
#include "nmos/NmosTransportFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "cmf/Sdp.h"
#include "nmos/NmosNodeApi.h"

namespace Nmos
{

namespace
{

using nlohmann::json;

// The unit's packetiser cuts NAL units larger than a packet into FU-A fragments, which a
// receiver may take only in non-interleaved mode; without the parameter it assumes mode 0.
constexpr const char* H264_PACKETIZATION_MODE_NON_INTERLEAVED = "1";
constexpr uint32_t SENDER_HDR_PQ = 1;
constexpr uint32_t SENDER_INTERLACED = 1;
// The record's sampling (0 4:4:4, 1 4:2:2, 2 4:2:0, 3 RGB) as the SDP's.
constexpr int32_t SDP_SAMPLING_OF_RECORD[] = {Cmf::Sdp::SAMPLING_YCBCR_444, Cmf::Sdp::SAMPLING_YCBCR_422,
                                              Cmf::Sdp::SAMPLING_YCBCR_420, Cmf::Sdp::SAMPLING_RGB};
// The record's colorimetry (0 BT601, 1 BT709, 2 BT2020) as the SDP's.
constexpr int32_t SDP_COLORIMETRY_OF_RECORD[] = {Cmf::Sdp::COLORIMETRY_BT601, Cmf::Sdp::COLORIMETRY_BT709,
                                                 Cmf::Sdp::COLORIMETRY_BT2020};
constexpr const char* SDP_PTP_VERSION = "IEEE1588-2008:";
constexpr const char* SDP_KEYWORD = "IPMX";

// N is deduced from the table, so adding a row extends the accepted range by itself. A record
// value past the end gives -1 instead of reading outside the table: sampling 3 gives SAMPLING_RGB,
// 4 gives -1.
template <size_t N>
int32_t SdpCodeOfRecord(const int32_t (&codes)[N], uint32_t value)
{
    return value < N ? codes[value] : -1;
}

std::string SdpUpper(std::string text)
{
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A missing key and a value that is not a string both give "", so callers need no type check
// before using the result.
std::string SdpText(const json& leg, const char* key)
{
    const auto it = leg.find(key);
    return it != leg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One leg to describe: its position, its record's payload type and interface, its active state.
struct SdpLeg_t
{
    // Index into the active parameters, 0 primary and 1 secondary. It is kept even when the other
    // leg is disabled, so a lone secondary leg still has path 1.
    int32_t path;
    uint8_t payloadType;
    std::string interfaceName;
    json active;
};

// The fields every media description of a leg shares, whatever its kind.
template <class Info>
void SdpFillLeg(Info& info, const SdpLeg_t& leg, const NmosConfigurator::Snapshot_t& snapshot)
{
    // Only a JSON number stored as unsigned counts. Text such as "auto", a negative number or a
    // missing key gives port "0".
    const auto port = leg.active.find("destination_port");
    info.port =
        port != leg.active.end() && port->is_number_unsigned() ? std::to_string(port->get<uint64_t>()) : "0";
    // A builder that never set the payload type leaves the writer's dynamic default.
    info.payloadType = leg.payloadType != 0 ? std::to_string(leg.payloadType) : std::string();
    info.address = SdpText(leg.active, "destination_ip");
    // An interface without an address ("auto" resolved to 0.0.0.0) filters nothing.
    const std::string source = SdpText(leg.active, "source_ip");
    info.sourceAddress = source == "0.0.0.0" ? std::string() : source;
    info.pathIndex = leg.path;
    const std::string gmid = NmosNodeApi::Gmid(snapshot.ptpStatus.clockIdentity);
    // A locked PTP clock with a usable identity wins, and the return skips the MAC fallback below.
    // The domain is set in this case only.
    if (snapshot.ptpStatus.locked && !gmid.empty())
    {
        info.refClockKind = Cmf::Sdp::REF_CLOCK_PTP;
        info.refClock = SDP_PTP_VERSION + SdpUpper(gmid);
        info.refClockDomain = std::to_string(snapshot.generalConfig.domainNumber);
        return;
    }
    // Without PTP the reference clock is the MAC address of the leg's own interface, so two legs
    // may name different clocks. If no interface matches with a valid address, the clock fields
    // keep their defaults.
    for (const auto& nic : snapshot.generalConfig.nics)
    {
        if (nic.name == leg.interfaceName && nic.macAddress.IsValid())
        {
            std::string mac = SdpUpper(nic.macAddress.ToString(true));
            // The local MAC form of the reference clock separates bytes with hyphens:
            // "0A:1B:2C:3D:4E:5F" becomes "0A-1B-2C-3D-4E-5F".
            std::replace(mac.begin(), mac.end(), ':', '-');
            info.refClockKind = Cmf::Sdp::REF_CLOCK_LOCAL_MAC;
            info.refClock = mac;
        }
    }
}

template <class Record>
std::vector<SdpLeg_t> SdpLegs(const Record& record, const json& activeParams)
{
    const ConnectionConfig_t* configs[] = {&record.primary, &record.secondary};
    const std::string* interfaces[] = {&record.primaryInterface, &record.secondaryInterface};
    std::vector<SdpLeg_t> legs;
    // Stops at two legs or at the array's end, whichever comes first; parameters that are not an
    // array give no legs.
    for (size_t i = 0; i < 2 && activeParams.is_array() && i < activeParams.size(); ++i)
    {
        const json& active = activeParams[i];
        const auto enabled = active.is_object() ? active.find("rtp_enabled") : active.end();
        // Only an explicit false disables a leg: a missing or non-boolean rtp_enabled counts as
        // enabled. An entry that is not an object is dropped.
        if (active.is_object() && (enabled == active.end() || !enabled->is_boolean() || enabled->get<bool>()))
        {
            legs.push_back({static_cast<int32_t>(i), configs[i]->payloadType, *interfaces[i], active});
        }
    }
    return legs;
}

void SdpAddVideo(Cmf::Sdp& sdp, const VideoSender_t& sender, const SdpLeg_t& leg,
                 const NmosConfigurator::Snapshot_t& snapshot)
{
    Cmf::Sdp::VideoInfo_t video;
    SdpFillLeg(video, leg, snapshot);
    const Cmf::Sdp::VideoEncoding_e encoding = NmosNodeApi::VideoEncoding(sender);
    // H.264 and H.265 return early with just the leg fields, encoding and bitrate; size, sampling
    // and colorimetry are set only for the encodings handled further down.
    if (encoding == Cmf::Sdp::VIDEO_ENCODING_H264 || encoding == Cmf::Sdp::VIDEO_ENCODING_H265)
    {
        video.encoding = encoding;
        if (encoding == Cmf::Sdp::VIDEO_ENCODING_H264)
        {
            video.packetizationMode = H264_PACKETIZATION_MODE_NON_INTERLEAVED;
        }
        video.bandwidthKbps = sender.bitrateKbps > 0 ? static_cast<int32_t>(sender.bitrateKbps) : -1;
        sdp.AddVideoInfo(video);
        return;
    }
    // Serves only to carry the rate and scan type to the Sdp helpers below. When the rate index is
    // not recognised, the picture keeps its default rate.
    Cmf::PictureInfo_t picture;
    uint32_t numerator = 0;
    uint32_t denominator = 0;
    if (NmosNodeApi::GrainRate(sender.frameRateIndex, numerator, denominator))
    {
        picture.frameRateNum = numerator;
        picture.frameRateDen = denominator;
    }
    picture.scanType = sender.interlaced == SENDER_INTERLACED ? Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED
                                                              : Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    video.sampling = SdpCodeOfRecord(SDP_SAMPLING_OF_RECORD, sender.sampling);
    video.depth = std::to_string(sender.bitDepth);
    video.width = std::to_string(sender.width);
    video.height = std::to_string(sender.height);
    video.exactFrameRate = Cmf::Sdp::TranslateFrameRate(picture);
    video.colorimetry = SdpCodeOfRecord(SDP_COLORIMETRY_OF_RECORD, sender.colorimetry);
    video.tcs = sender.hdr == SENDER_HDR_PQ ? Cmf::Sdp::TCS_PQ : Cmf::Sdp::TCS_SDR;
    video.interlace = Cmf::Sdp::GetInterlace(picture);
    video.keyword = SDP_KEYWORD;
    // The three measured values go out together or not at all; one zero leaves all of them unset.
    if (sender.measuredClock != 0 && sender.totalLines != 0 && sender.totalPixels != 0)
    {
        video.measuredPixClock = std::to_string(sender.measuredClock);
        video.vTotal = std::to_string(sender.totalLines);
        video.hTotal = std::to_string(sender.totalPixels);
    }
    // JPEG XS adds its profile, levels and bitrate to the full picture description above. For
    // anything else the encoding stays at the default of VideoInfo_t.
    if (encoding == Cmf::Sdp::VIDEO_ENCODING_JXSV)
    {
        video.encoding = Cmf::Sdp::VIDEO_ENCODING_JXSV;
        video.profile = sender.profile;
        video.level = sender.level;
        video.sublevel = sender.sublevel;
        video.bandwidthKbps = sender.bitrateKbps > 0 ? static_cast<int32_t>(sender.bitrateKbps) : -1;
    }
    sdp.AddVideoInfo(video);
}

void SdpAddAudio(Cmf::Sdp& sdp, const AudioSender_t& sender, const SdpLeg_t& leg,
                 const NmosConfigurator::Snapshot_t& snapshot)
{
    Cmf::Sdp::AudioInfo_t audio;
    SdpFillLeg(audio, leg, snapshot);
    // The encoding the IS-04 flow names (NmosNodeApi): L16, L20 or L24.
    audio.bitDepth = sender.bitDepth == 16   ? Cmf::Sdp::AUDIO_BIT_DEPTH_16
                     : sender.bitDepth == 20 ? Cmf::Sdp::AUDIO_BIT_DEPTH_20
                                             : Cmf::Sdp::AUDIO_BIT_DEPTH_24;
    audio.sampleRate = Cmf::Sdp::SampleRateOf(sender.sampleRate);
    audio.channelCount = Cmf::Sdp::ChannelCountOf(sender.channelCount);
    audio.packetTime = Cmf::Sdp::PacketTimeOf(sender.packetTimeUs);
    sdp.AddAudioInfo(audio);
}

// Ancillary data goes out as a video description with the SMPTE 291 encoding. The record is unused
// but stays in the signature, since SdpOf calls every add function the same way.
void SdpAddAncillary(Cmf::Sdp& sdp, const AncSender_t& /*sender*/, const SdpLeg_t& leg,
                     const NmosConfigurator::Snapshot_t& snapshot)
{
    Cmf::Sdp::VideoInfo_t anc;
    SdpFillLeg(anc, leg, snapshot);
    anc.encoding = Cmf::Sdp::VIDEO_ENCODING_SMPTE291;
    sdp.AddVideoInfo(anc);
}

// "<seconds>:<nanoseconds>" in milliseconds; 0 for another text.
uint64_t SdpVersionMs(const std::string& version)
{
    uint64_t seconds = 0;
    uint64_t nanoseconds = 0;
    const size_t colon = version.find(':');
    if (colon == std::string::npos ||
        std::from_chars(version.data(), version.data() + colon, seconds).ec != std::errc() ||
        std::from_chars(version.data() + colon + 1, version.data() + version.size(), nanoseconds).ec !=
            std::errc())
    {
        return 0;
    }
    // Whole milliseconds only: "10:2999999" gives 10002.
    return seconds * 1000 + nanoseconds / 1000000;
}

// The first 13 hex digits of a UUID as a decimal number.
std::string SdpSessionId(const std::string& uuid)
{
    // Thirteen hex digits are 52 bits, so the value cannot overflow. "0000001a-0000-0..." reads as
    // 0x1a00000 and gives "27262976".
    uint64_t id = 0;
    int digits = 0;
    for (char c : uuid)
    {
        if (digits == 13)
        {
            break;
        }
        uint64_t digit = 0;
        // Parses one character at a time; a hyphen fails to parse and is skipped without counting
        // as a digit.
        if (std::from_chars(&c, &c + 1, digit, 16).ec == std::errc())
        {
            id = id * 16 + digit;
            ++digits;
        }
    }
    return std::to_string(id);
}

template <class Record, class Add>
std::optional<std::string> SdpOf(const NmosConfigurator::Snapshot_t& snapshot, const std::string& name,
                                 const Record& record, const std::string& senderId, const json& activeParams,
                                 const Add& add)
{
    const std::vector<SdpLeg_t> legs = SdpLegs(record, activeParams);
    if (legs.empty())
    {
        return std::nullopt;
    }
    Cmf::Sdp::SessionInfo_t session;
    session.sessionId = SdpSessionId(senderId);
    // The session version follows the sender's resource version, so it changes as that does; a
    // sender with no version entry gets 0.
    const auto version = snapshot.versions.find(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_SENDER, name));
    session.sessionVersion =
        std::to_string(version == snapshot.versions.end() ? 0 : SdpVersionMs(version->second));
    session.originAddress = SdpText(legs.front().active, "source_ip");
    session.sessionName = name;
    Cmf::Sdp sdp(session);
    // Legs are declared redundant only when both are enabled; a single remaining leg is described
    // as an ordinary stream.
    sdp.SetRedundancy(legs.size() == 2);
    for (const SdpLeg_t& leg : legs)
    {
        add(sdp, record, leg, snapshot);
    }
    return sdp.GetMessage();
}

}  // namespace

std::optional<std::string> NmosTransportFile::Text(const NmosConfigurator::Snapshot_t& snapshot,
                                                   const std::string& senderName, const std::string& senderId,
                                                   const json& activeParams)
{
    // The maps are searched in the order video, audio, ancillary, and the first that holds the
    // name decides the kind of media.
    if (const auto it = snapshot.videoSenders.find(senderName); it != snapshot.videoSenders.end())
    {
        return SdpOf(snapshot, senderName, it->second, senderId, activeParams, SdpAddVideo);
    }
    if (const auto it = snapshot.audioSenders.find(senderName); it != snapshot.audioSenders.end())
    {
        return SdpOf(snapshot, senderName, it->second, senderId, activeParams, SdpAddAudio);
    }
    if (const auto it = snapshot.ancSenders.find(senderName); it != snapshot.ancSenders.end())
    {
        return SdpOf(snapshot, senderName, it->second, senderId, activeParams, SdpAddAncillary);
    }
    return std::nullopt;
}

}  // namespace Nmos
