/*
 * Keeps one SDP description of the unit's transmit streams in memory and turns it into files on
 * request. Construction subscribes to the engine variables, reads the output rows into m_Config
 * and builds m_Sdp from it. Row and adapter events then patch single slots of m_Config, while the
 * encoder's settings are not cached but read from the engine at every build. A change sets
 * m_Changed, and HandleEvent has HandleCsfEvent consume it at once with one rebuild. A write of
 * the generate variable goes through GenerateFile, which rebuilds, writes, renames and only then
 * publishes the URLs and the status.
 */
#include "transport/SdpController.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "server/CommonInterface.h"
#include "transport/StreamRow.h"
#include "xp/CFs.h"
#include "xp/Str.h"

namespace
{

const char* const SDP_OUTPUT_GROUP = "SdpOutput";
const char* const GENERATE = "sdpoutputSdpGenerate";
const char* const GENERATE_STATUS = "sdpoutputSdpGenerateStatus";
const char* const VIDEO_URL = "sdpoutputVideoSdpUrl";
const char* const AUDIO_URL = "sdpoutputAudioSdpUrl";
const char* const HOST_NAME = "networksettingsHostnameNew";
const char* const APPLY_NEW = "networksettingsApplyNew";
const char* const ADAPTER_ADDRESS = "networkadapterIpAddress";
// Not among the subscriptions below: a path's MAC is read again only together with its source
// address, in SetSourceIp.
const char* const ADAPTER_MAC_ADDRESS = "networkadapterMacAddress";
const char* const OUTPUT_LIST = "IpmxOutput";
const char* const OUTPUT_CONNECTOR = "ipmxoutputConnector";
const char* const OUTPUT_STATE = "ipmxoutputState";
const char* const OUTPUT_PORT = "ipmxoutputDestinationPort";
const char* const OUTPUT_ADDRESS = "ipmxoutputDestinationIpAddress";
const char* const ENCODE_FORMAT = "videoencodeOutputFormat";
const char* const ENCODE_TIMING = "videoencodeOutputTimingStandard";
const char* const ENCODE_CHROMA = "videoencodeOutputChromaFormat";
const char* const ENCODE_DEPTH = "videoencodeOutputColorDepth";
const char* const COLORIMETRY = "hdmiinputVideoColorimetry";
const char* const HDR_STATUS = "hdrStatus";
const char* const BITRATE_STATUS = "videoencodeOutBitrateStatus";
const char* const ENCODE_PROFILE = "videoencodeOutputProfile";
const char* const ENCODE_LEVEL = "videoencodeOutputLevel";
const char* const ENCODE_SUBLEVEL = "videoencodeOutputSublevel";

const char* const SDP_UNIT_WIDE = ".0";
const char* const FIRST_GROUP = ".1";
// Serves only as a subscription pattern. Row events therefore arrive for every group, and
// HandleEvent itself keeps those whose first index is 1.
const char* const ANY = ".%";

// The subscriptions in the order they are made: (variable, instance pattern).
const std::pair<const char*, const char*> SDP_WATCHED[] = {
    {GENERATE, SDP_UNIT_WIDE},
    {HOST_NAME, ANY},
    {APPLY_NEW, ANY},
    {ADAPTER_ADDRESS, ANY},
    {OUTPUT_CONNECTOR, ANY},
    {OUTPUT_STATE, ANY},
    {OUTPUT_PORT, ANY},
    {OUTPUT_ADDRESS, ANY},
    {ENCODE_FORMAT, FIRST_GROUP},
    {ENCODE_TIMING, FIRST_GROUP},
    {ENCODE_CHROMA, FIRST_GROUP},
    {ENCODE_DEPTH, FIRST_GROUP},
    {COLORIMETRY, FIRST_GROUP},
    {HDR_STATUS, SDP_UNIT_WIDE},
};

// The variables whose change only asks for a rebuild.
const char* const FORMAT_VARIABLES[] = {ENCODE_FORMAT, ENCODE_TIMING, ENCODE_CHROMA,
                                        ENCODE_DEPTH,  COLORIMETRY,   HDR_STATUS};

// Both payload types lie in RTP's dynamic range, 96 to 127. Such a number has no fixed meaning, so
// the rtpmap attribute has to name the encoding.
const char* const VIDEO_PAYLOAD_TYPE = "112";
const char* const AUDIO_PAYLOAD_TYPE = "97";
const char* const MULTICAST_TTL = "32";
const char* const FMTP_KEYWORD = "IPMX";
// Written in front of the name while the four new files are not all in place.
const char* const TEMP_PREFIX = ".new.";
const mode_t FILE_MODE = 0644;
// The folder is made at a generation when the active tree has none. Everyone reads the files
// (the web server serves them); only the daemon writes there.
const mode_t FOLDER_MODE = 0755;

// Audio entries at this index or beyond have no stored channel count; ConfigureAudioPaths gives
// them two channels.
constexpr size_t AUDIO_CHANNEL_ENTRIES = 8;

// The sampling code of the encoder's chroma format; unset reads as 4:2:0.
int32_t SamplingOf(uint32_t chroma)
{
    switch (chroma)
    {
        case VIDEO_CHROMA_FORMAT_RGB:
            return Cmf::Sdp::SAMPLING_RGB;
        case VIDEO_CHROMA_FORMAT_422:
            return Cmf::Sdp::SAMPLING_YCBCR_422;
        case VIDEO_CHROMA_FORMAT_444:
            return Cmf::Sdp::SAMPLING_YCBCR_444;
        default:
            return Cmf::Sdp::SAMPLING_YCBCR_420;
    }
}

// The colorimetry code of the input's Colorimetry_e: SMPTE 170M is BT.601, both BT.2020 forms
// are BT.2020, everything else is not said.
int32_t ColorimetryOf(uint32_t colorimetry)
{
    static const int32_t CODES[] = {
        Cmf::Sdp::COLORIMETRY_BT601,       Cmf::Sdp::COLORIMETRY_BT709,
        Cmf::Sdp::COLORIMETRY_UNSPECIFIED, Cmf::Sdp::COLORIMETRY_UNSPECIFIED,
        Cmf::Sdp::COLORIMETRY_UNSPECIFIED, Cmf::Sdp::COLORIMETRY_UNSPECIFIED,
        Cmf::Sdp::COLORIMETRY_UNSPECIFIED, Cmf::Sdp::COLORIMETRY_BT2020,
        Cmf::Sdp::COLORIMETRY_BT2020,
    };
    // The subtraction is unsigned, so a value below COLORIMETRY_SMPTE170M wraps to a huge index:
    // one below gives 4294967295. The single upper bound check thus covers both ends of the table.
    // The table's order has to follow the enum's values.
    const uint32_t index = colorimetry - COLORIMETRY_SMPTE170M;
    return index < std::size(CODES) ? CODES[index] : Cmf::Sdp::COLORIMETRY_UNSPECIFIED;
}

// Bits per component of the encoder's colour depth; anything but 8 and 12 bits is 10.
const char* DepthOf(uint32_t depth)
{
    switch (depth)
    {
        case VIDEO_COLOR_DEPTH_8:
            return "8";
        case VIDEO_COLOR_DEPTH_12:
            return "12";
        default:
            return "10";
    }
}

}  // namespace

SdpController::SdpController(CSF::CCsfServer& server, XP::CSchedule& schedule)
    : m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Log(log4cpp::Category::getInstance("qvl.sdpcontroller")),
      m_Instance(SDP_UNIT_WIDE),
      m_AudioChannelCounts(AUDIO_CHANNEL_ENTRIES, Cmf::Sdp::AUDIO_CHANNEL_COUNT_2)
{
    m_Log.debug("SdpController begin");
    std::lock_guard<XP::CMutex> lock(m_Lock);
    // Neither fails for a handler and a group the schema declares; the engine logs a refusal.
    static_cast<void>(server.RegCsfEventHandler(this));
    // Subscribing comes before reading. A change made in between is then either already in the
    // values InitSdp reads or arrives as an event that waits for m_Lock; the other way round it
    // could be missed.
    CreateDataGroup();
    InitSdp();
}

SdpController::~SdpController()
{
    // Walks the same table as CreateDataGroup, so each subscription is taken back with the name
    // and pattern it was made with. A variable added to the table needs no change here.
    for (const auto& [name, pattern] : SDP_WATCHED)
    {
        static_cast<void>(m_Engine.UnsubscribeVar(name, this, pattern));
    }
    m_Engine.ForgetHandler(this);
    m_Log.debug("~SdpController()");
}

void SdpController::CreateDataGroup()
{
    static_cast<void>(m_Engine.CreateGroup(SDP_OUTPUT_GROUP, m_Instance, this));
    for (const auto& [name, pattern] : SDP_WATCHED)
    {
        static_cast<void>(m_Engine.SubscribeVar(name, this, pattern));
    }
}

// Every single-variable read of this class comes through here, with user authority; only
// InitStreamInfo reads a whole table.
std::string SdpController::GetText(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(DB_AUTH_USER, name, instance).Val().ToString();
}

uint32_t SdpController::GetUInt(const std::string& name, const CSF::COid& instance)
{
    return XP::Str::FromStr<uint32_t>(GetText(name, instance));
}

std::string SdpController::FileNameOfHost()
{
    const std::string host = GetText(HOST_NAME, m_Instance);
    // A host name "studio1" gives "studio1.sdp", which GenerateFile turns into "video_studio1.sdp"
    // and "audio_studio1.sdp". An empty name and the "(none)" placeholder both give the default.
    return host.empty() || host == NONE_HOST_NAME ? DEFAULT_FILE_NAME : host + ".sdp";
}

// The order matters: InitSessionInfo takes the origin address from video path 1, which
// InitStreamInfo fills, and BuildDescription needs both the session part and the paths.
void SdpController::InitSdp()
{
    m_FileName = FileNameOfHost();
    InitStreamInfo();
    InitSessionInfo();
    BuildDescription();
    m_Log.debug("sdp content: %s", m_Sdp.GetMessage().c_str());
}

void SdpController::InitStreamInfo()
{
    const CSF::CParam rows =
        m_Engine.GetTables(DB_AUTH_USER, {OUTPUT_LIST}, m_Instance).Val().Get(OUTPUT_LIST);
    for (const std::string& text : rows.Keys())
    {
        const CSF::COid row(text);
        // A row's indices are group, path, stream type and a last number. Only group 1 is
        // described; the rows of other groups are skipped here, just as HandleEvent ignores their
        // changes.
        if (row[0] != 1)
        {
            continue;
        }
        const unsigned path = row[1];
        switch (row[2])
        {
            case IpmxCommon::IPMX_TYPE_VIDEO:
                // Video has two fixed slots and the last index is not looked at, so if several
                // rows shared a path, the one read last would stay. Any path number other than 1
                // means the second slot.
                GetPathConfig(path == 1 ? m_Config.videoPath1 : m_Config.videoPath2, row);
                break;
            case IpmxCommon::IPMX_TYPE_AUDIO:
            {
                StreamConfig_t entry;
                entry.rowKey = StreamRow::Key(row);
                GetPathConfig(path == 1 ? entry.path1 : entry.path2, row);
                // The position in this vector counts: ConfigureAudioPaths pairs an entry with its
                // channel count by index.
                m_Config.audio.push_back(entry);
                break;
            }
            default:
                break;
        }
    }
}

// Fills a slot from scratch out of the row's variables. HandleIpmxOutput uses it as well, for an
// audio row that turns up after construction.
void SdpController::GetPathConfig(PathConfig_t& path, const CSF::COid& row)
{
    static_cast<void>(path.destinationAddress.Set(GetText(OUTPUT_ADDRESS, row)));
    path.destinationPort = static_cast<uint16_t>(GetUInt(OUTPUT_PORT, row));
    // The slot counts as present because its row exists; a later state event can clear the flag.
    path.present = 1;
    path.connector =
        static_cast<NetworkConnector_e>(XP::Str::FromStr<int32_t>(GetText(OUTPUT_CONNECTOR, row)));
    // The connector must be stored first, as it decides which adapter supplies the source address
    // and MAC.
    SetSourceIp(path, GetNetworkConnectNicOid(path.connector));
}

CSF::COid SdpController::GetNetworkConnectNicOid(NetworkConnector_e connector)
{
    return CommonInterface::GetNetworkConnectNicOid(m_Engine, connector);
}

void SdpController::SetSourceIp(PathConfig_t& path, const CSF::COid& adapter)
{
    // An adapter that is not there reads as empty texts: no MAC and 0.0.0.0.
    if (!path.sourceMacAddress.Set(GetText(ADAPTER_MAC_ADDRESS, adapter)))
    {
        // The explicit reset makes a text that does not parse end in the default value, whatever
        // the slot held before, for example from the adapter of its previous connector.
        path.sourceMacAddress = XP::CMacAddress();
    }
    if (!path.sourceAddress.Set(GetText(ADAPTER_ADDRESS, adapter)))
    {
        path.sourceAddress = XP::CIpAddress();
    }
}

std::string SdpController::SessionId(const XP::CMacAddress& unitMac, uint64_t startMicros)
{
    // Two rounds of the splitmix64 finaliser: units that differ in one MAC bit, or starts a
    // microsecond apart, give unrelated numbers.
    const auto mix = [](uint64_t z)
    {
        // The xor-shifts and the multiplications by odd constants can be undone modulo 2^64, so
        // different inputs give different 64-bit results. Two inputs can meet only once the mask
        // below has dropped the top 11 bits.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    // Kept below 2^53: many SDP readers hold the number in a double and would round it.
    constexpr uint64_t DOUBLE_EXACT = (uint64_t{1} << 53) - 1;
    // The MAC is mixed before the start time is added. With a plain xor, MAC number 1 started at 2
    // and MAC number 2 started at 1 would both give 3 and so the same id. The result is at most
    // 9007199254740991.
    return std::to_string(mix(mix(unitMac.GetMacInt()) ^ startMicros) & DOUBLE_EXACT);
}

void SdpController::InitSessionInfo()
{
    m_SessionInfo.originUserName = GetText(HOST_NAME, m_Instance);
    XP::CMacAddress unitMac;
    // The MAC of the first connector's adapter stands for the whole unit, whichever connectors the
    // streams use. If it cannot be parsed, the id still differs from start to start through the
    // time.
    if (!unitMac.Set(GetText(ADAPTER_MAC_ADDRESS, GetNetworkConnectNicOid(NETWORK_CONNECTOR_1))))
    {
        unitMac = XP::CMacAddress();
    }
    // Wall-clock time, since a steady clock may begin again at every boot and could repeat a value
    // from an earlier start.
    const auto started = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    m_SessionInfo.sessionId = SessionId(unitMac, static_cast<uint64_t>(started.count()));
    m_SessionInfo.sessionVersion = "1";
    m_SessionInfo.originAddressType = 0;
    // Valid only after InitStreamInfo. Without a row for video path 1 this is the text of a
    // default address, and it stays so, because the session part is not filled again.
    m_SessionInfo.originAddress = m_Config.videoPath1.sourceAddress.ToString();
    m_SessionInfo.sessionName = "username";
    // In SDP a start and stop time of 0 mark a session that is permanent and not bounded in time.
    m_SessionInfo.startTime = "0";
    m_SessionInfo.stopTime = "0";
    m_SessionInfo.bandwidthKbps = -1;
}

// The caller must hold m_Lock. The media are added to a fresh object, video first and then audio,
// and m_Sdp is replaced only when that object is complete, so nothing of the previous description
// is carried over.
void SdpController::BuildDescription()
{
    Cmf::Sdp sdp(m_SessionInfo);
    sdp.SetRedundancy(false);
    ConfigureVideoPaths(sdp);
    ConfigureAudioPaths(sdp);
    m_Sdp = sdp;
}

void SdpController::ConfigureVideoPaths(Cmf::Sdp& sdp)
{
    // Both are described whether present or not: a receiver's video rows always have two paths.
    SetVideoInfo(sdp, m_Config.videoPath1, 0);
    // The present flag is not consulted for video. A slot that no row has filled is described with
    // its defaults, such as port 0, and one whose state went to 0 keeps its last address and port.
    SetVideoInfo(sdp, m_Config.videoPath2, 1);
}

// The path supplies only addresses, port and reference clock. Everything about the picture comes
// from the encoder and input variables of the first group, read anew on each call, so both paths
// describe the same picture.
void SdpController::SetVideoInfo(Cmf::Sdp& sdp, const PathConfig_t& path, int32_t index)
{
    const CSF::COid group(FIRST_GROUP);
    const auto format = static_cast<DisplayType_e>(GetUInt(ENCODE_FORMAT, group));
    const auto timing = static_cast<VideoTimingStandard_e>(GetUInt(ENCODE_TIMING, group));
    const uint32_t chroma = GetUInt(ENCODE_CHROMA, group);
    const uint32_t depth = GetUInt(ENCODE_DEPTH, group);
    const uint32_t colorimetry = GetUInt(COLORIMETRY, group);
    const uint32_t hdr = GetUInt(HDR_STATUS, m_Instance);

    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    const IpmxCommon::VideoTimingInfo_t timingInfo = IpmxCommon::GetVideoTimingInfo(format, timing);
    // Both start at 0 so that a frame rate the translation leaves unset is caught by the check for
    // a zero denominator below.
    unsigned numerator = 0;
    unsigned denominator = 0;
    IpmxCommon::GetTranslateFrameRateRatio(static_cast<VideoFrameRate_e>(info.frameRate), numerator,
                                           denominator);

    // Has to be filled completely before the video fields are set: the exact frame rate and the
    // interlace and segmented flags are all derived from it.
    Cmf::PictureInfo_t picture;
    picture.width = info.width;
    picture.height = info.height;
    picture.frameRateNum = numerator;
    picture.frameRateDen = denominator;
    picture.scanType = info.scanType == VIDEO_SCAN_TYPE_PROGRESSIVE
                           ? Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE
                           : Cmf::PictureInfo_t::SCAN_TYPE_INTERLACED;

    // The pixel clock of the whole raster; the product of the totals is taken in 32 bits as the
    // receiving side computes it.
    const uint32_t totalPixels = timingInfo.vTotal * timingInfo.hTotal;
    // For 1080p with totals of 2200 by 1125 the raster has 2475000 pixels, and 60/1 gives
    // 148500000 Hz. At 60000/1001 the intermediate product is 148500000000, too large for 32 bits,
    // hence the cast; the division then truncates to 148351648. A zero denominator gives 0 instead
    // of a division by zero.
    const uint64_t pixelClock =
        denominator == 0 ? 0 : static_cast<uint64_t>(totalPixels) * numerator / denominator;

    Cmf::Sdp::VideoInfo_t video;
    video.encoding = Cmf::Sdp::VIDEO_ENCODING_JXSV;
    // The status is in bit/s and SDP wants kbit/s. The integer division drops the remainder, so
    // 1999 becomes 1.
    video.bandwidthKbps = static_cast<int32_t>(GetUInt(BITRATE_STATUS, group) / 1000);
    video.profile = GetText(ENCODE_PROFILE, group);
    video.level = GetText(ENCODE_LEVEL, group);
    video.sublevel = GetText(ENCODE_SUBLEVEL, group);
    video.port = std::to_string(path.destinationPort);
    video.payloadType = VIDEO_PAYLOAD_TYPE;
    video.address = path.destinationAddress.ToString();
    video.ttl = MULTICAST_TTL;
    video.sourceAddress = path.sourceAddress.ToString();
    video.sampling = SamplingOf(chroma);
    video.depth = DepthOf(depth);
    video.width = std::to_string(info.width);
    video.height = std::to_string(info.height);
    video.exactFrameRate = Cmf::Sdp::TranslateFrameRate(picture);
    video.colorimetry = ColorimetryOf(colorimetry);
    // Only the value 1 selects PQ; any other status is described as SDR.
    video.tcs = hdr == 1 ? Cmf::Sdp::TCS_PQ : Cmf::Sdp::TCS_SDR;
    video.range = Cmf::Sdp::RANGE_NARROW;
    video.refClockKind = Cmf::Sdp::REF_CLOCK_LOCAL_MAC;
    // Differs between the paths, as it is the MAC of the adapter each path leaves through. It must
    // stay in the form that the local MAC clock kind above calls for.
    video.refClock = GetRefClock(path);
    video.interlace = Cmf::Sdp::GetInterlace(picture);
    video.segmented = Cmf::Sdp::GetSegmented(picture);
    video.pathIndex = index;
    video.keyword = FMTP_KEYWORD;
    video.measuredPixClock = std::to_string(pixelClock);
    video.vTotal = std::to_string(timingInfo.vTotal);
    video.hTotal = std::to_string(timingInfo.hTotal);
    video.attributes = {Cmf::Sdp::ATTRIBUTE_SOURCE_FILTER, Cmf::Sdp::ATTRIBUTE_RTPMAP,
                        Cmf::Sdp::ATTRIBUTE_FMTP, Cmf::Sdp::ATTRIBUTE_TS_REFCLK,
                        Cmf::Sdp::ATTRIBUTE_MEDIACLK};
    // Not a JPEG XS parameter, but the files have always carried it and readers may look for it.
    video.packingMode = Cmf::Sdp::PACKING_MODE_GPM;
    sdp.AddVideoInfo(video);
}

void SdpController::ConfigureAudioPaths(Cmf::Sdp& sdp)
{
    sdp.SetRedundancy(false);
    for (size_t j = 0; j < m_Config.audio.size(); ++j)
    {
        const StreamConfig_t& entry = m_Config.audio[j];
        // The index runs over all entries, absent ones included, so switching one stream off does
        // not shift the channel counts of those after it.
        const Cmf::Sdp::AudioChannelCount_e count =
            j < m_AudioChannelCounts.size() ? m_AudioChannelCounts[j] : Cmf::Sdp::AUDIO_CHANNEL_COUNT_2;
        if (entry.path1.present != 0)
        {
            SetAudioInfo(sdp, entry.path1, 0, count, false);
        }
        if (entry.path2.present != 0)
        {
            // The last argument is true only if path 1 of the same entry was added just before;
            // SetAudioInfo then leaves the attribute list empty. An entry with path 2 alone gets
            // the full list but keeps path index 1.
            SetAudioInfo(sdp, entry.path2, 1, count, entry.path1.present != 0);
        }
    }
}

void SdpController::SetAudioInfo(Cmf::Sdp& sdp, const PathConfig_t& path, int32_t index,
                                 Cmf::Sdp::AudioChannelCount_e channelCount, bool secondPath)
{
    Cmf::Sdp::AudioInfo_t audio;
    audio.port = std::to_string(path.destinationPort);
    audio.payloadType = AUDIO_PAYLOAD_TYPE;
    audio.address = path.destinationAddress.ToString();
    audio.ttl = MULTICAST_TTL;
    audio.sourceAddress = path.sourceAddress.ToString();
    audio.bitDepth = Cmf::Sdp::AUDIO_BIT_DEPTH_24;
    audio.sampleRate = Cmf::Sdp::AUDIO_SAMPLE_RATE_48000;
    audio.channelCount = channelCount;
    // A single stereo group fits two channels, which is the count the constructor gives every
    // entry. Whoever changes the counts has to change this order with them.
    audio.channelOrder = {Cmf::Sdp::CHANNEL_GROUP_ST};
    audio.mediaClockOffset = "0";
    // At 48000 samples per second, 125 microseconds hold 6 samples per channel. With two channels
    // of 3 bytes each, that is 36 bytes of audio in a packet.
    audio.packetTime = Cmf::Sdp::AUDIO_PACKET_TIME_125US;
    audio.refClockKind = Cmf::Sdp::REF_CLOCK_LOCAL_MAC;
    audio.refClock = GetRefClock(path);
    audio.pathIndex = index;
    if (!secondPath)
    {
        audio.attributes = {Cmf::Sdp::ATTRIBUTE_RTPMAP,   Cmf::Sdp::ATTRIBUTE_FMTP,
                            Cmf::Sdp::ATTRIBUTE_PTIME,    Cmf::Sdp::ATTRIBUTE_TS_REFCLK,
                            Cmf::Sdp::ATTRIBUTE_MEDIACLK, Cmf::Sdp::ATTRIBUTE_SOURCE_FILTER};
    }
    sdp.AddAudioInfo(audio);
}

std::string SdpController::GetRefClock(const PathConfig_t& path)
{
    // RFC 7273 writes a MAC address with '-' between the bytes.
    return CommonInterface::ReplaceString(path.sourceMacAddress.ToString(true), ":", "-");
}

// At most one branch applies to an event. Those that alter the description set m_Changed, and the
// check at the end rebuilds before the lock is released, so the next event meets a description
// that matches m_Config.
void SdpController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                const std::string& oldVal, const std::string& newVal,
                                const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    std::lock_guard<XP::CMutex> lock(m_Lock);
    if (label == GENERATE)
    {
        // Any write triggers a generation; the new value is not looked at. m_Changed stays
        // untouched because GenerateFile does its own rebuild.
        GenerateFile();
    }
    else if (label == HOST_NAME)
    {
        // Takes effect at the next generation. No rebuild is needed, since the host name enters
        // the description only through the session part, which is fixed.
        m_FileName = FileNameOfHost();
    }
    else if ((label == APPLY_NEW && newVal == "0") || (label == ADAPTER_ADDRESS && newVal != "0.0.0.0"))
    {
        HandleAdapter(instance);
        m_Changed = 1;
    }
    else if (instance[0] == 1 && (label == OUTPUT_ADDRESS || label == OUTPUT_PORT || label == OUTPUT_STATE ||
                                  label == OUTPUT_CONNECTOR))
    {
        // The connector is the remaining case of this chain, which holds only because the
        // condition above admits exactly these four labels. A further label there needs its own
        // case here.
        const SdpIpmxSetType_e kind = label == OUTPUT_ADDRESS ? SDP_IPMX_SET_DESTINATION_ADDRESS
                                      : label == OUTPUT_PORT  ? SDP_IPMX_SET_DESTINATION_PORT
                                      : label == OUTPUT_STATE ? SDP_IPMX_SET_STATE
                                                              : SDP_IPMX_SET_CONNECTOR;
        HandleIpmxOutput(instance, newVal, kind);
        m_Changed = 1;
    }
    else
    {
        for (const char* name : FORMAT_VARIABLES)
        {
            if (label == name)
            {
                m_Changed = 1;
            }
        }
    }
    // Built now rather than at the end of the transaction: the engine's own status writes
    // (the encoder's format, an adapter's address) end none.
    if (m_Changed.load() != 0)
    {
        HandleCsfEvent(CSF::ICsfHandler::TransactionDone);
    }
}

void SdpController::HandleCsfEvent(CSF::CsfEvent_e event)
{
    std::lock_guard<XP::CMutex> lock(m_Lock);
    // The order of the two tests matters: the exchange clears the flag and must run only for a
    // finished transaction. Any other event leaves a recorded change pending.
    if (event == CSF::ICsfHandler::TransactionDone && m_Changed.exchange(0) != 0)
    {
        BuildDescription();
    }
}

// First finds the slot the row belongs to, then changes the one field named by kind. The caller
// must hold m_Lock, since the slot is reached through a pointer into m_Config.
void SdpController::HandleIpmxOutput(const CSF::COid& instance, const std::string& value,
                                     SdpIpmxSetType_e kind)
{
    m_Log.debug("%s  inst %s newVal %s valuetype %d", "HandleIpmxOutput", instance.ToString().c_str(),
                value.c_str(), static_cast<int>(kind));
    const unsigned pathNumber = instance[1];
    PathConfig_t* path = nullptr;
    switch (instance[2])
    {
        case IpmxCommon::IPMX_TYPE_VIDEO:
            path = pathNumber == 1 ? &m_Config.videoPath1 : &m_Config.videoPath2;
            break;
        case IpmxCommon::IPMX_TYPE_AUDIO:
        {
            // Each audio row has its own entry; a row not seen at construction gets one now.
            const unsigned key = StreamRow::Key(instance);
            StreamConfig_t* entry = nullptr;
            for (StreamConfig_t& candidate : m_Config.audio)
            {
                if (candidate.rowKey == key)
                {
                    entry = &candidate;
                }
            }
            if (entry == nullptr)
            {
                // Appending may move the vector's elements, so the pointer is taken only
                // afterwards. The new entry goes to the end, which leaves the indices of the
                // others, and with them their channel counts, as they were.
                m_Config.audio.push_back(StreamConfig_t{key, {}, {}});
                entry = &m_Config.audio.back();
                // One event carries one variable, so the other fields of a new entry are read from
                // the engine here. The event's own value is applied on top further down.
                GetPathConfig(pathNumber == 1 ? entry->path1 : entry->path2, instance);
            }
            path = pathNumber == 1 ? &entry->path1 : &entry->path2;
            break;
        }
        default:
            // Leaves before the null path could be used. The caller still marks a change, which
            // costs one rebuild with the same streams.
            return;
    }

    // Parsed for every kind but used only for port, state and connector; an address event ignores
    // it.
    const auto number = static_cast<uint16_t>(XP::Str::FromStr<uint32_t>(value));
    switch (kind)
    {
        case SDP_IPMX_SET_DESTINATION_ADDRESS:
            if (!path->destinationAddress.Set(value))
            {
                // An address that does not parse clears the destination, so the path does not go
                // on naming the previous one.
                path->destinationAddress = XP::CIpAddress();
            }
            break;
        case SDP_IPMX_SET_DESTINATION_PORT:
            path->destinationPort = number;
            break;
        case SDP_IPMX_SET_STATE:
            path->present = number != 0 ? 1 : 0;
            break;
        case SDP_IPMX_SET_CONNECTOR:
            path->connector = static_cast<NetworkConnector_e>(number);
            // Another connector means another adapter, so source address and MAC are read again
            // right away.
            SetSourceIp(*path, GetNetworkConnectNicOid(path->connector));
            break;
    }
}

// Several paths may leave through the same adapter, so every slot is compared, not just the first
// match. Slots that are not present are refreshed as well and have a current source when a state
// event switches them on.
void SdpController::HandleAdapter(const CSF::COid& instance)
{
    m_Log.debug("%s inst %s ", "HandleAdapter", instance.ToString().c_str());
    const auto refresh = [&](PathConfig_t& path)
    {
        if (GetNetworkConnectNicOid(path.connector) == instance)
        {
            SetSourceIp(path, instance);
        }
    };
    refresh(m_Config.videoPath1);
    refresh(m_Config.videoPath2);
    for (StreamConfig_t& entry : m_Config.audio)
    {
        refresh(entry.path1);
        refresh(entry.path2);
    }
}

void SdpController::GenerateFile()
{
    // The encoder's bit rate and profile are read now: their changes ask for no rebuild.
    BuildDescription();
    const std::string videoText = m_Sdp.GetVideoMessage();
    const std::string audioText = m_Sdp.GetAudioMessage();

    // The name is taken from m_FileName as the last host-name event, or construction, left it.
    const std::string video = "video_" + m_FileName;
    const std::string audio = "audio_" + m_FileName;
    const std::pair<std::string, const std::string*> files[] = {
        {video, &videoText}, {audio, &audioText}, {video + ".txt", &videoText}, {audio + ".txt", &audioText}};

    // A link planted at the folder's name is refused, not followed: the files go nowhere else.
    const std::string folder(SDP_DIR, std::char_traits<char>::length(SDP_DIR) - 1);  // no final '/'
    bool written = XP::CFs::MkDirNoFollow(folder, FOLDER_MODE);
    if (!written)
    {
        m_Log.error("GenerateFile(): %s is not a folder that can be written", folder.c_str());
    }
    // All four new files first, each under a name of its own; only then do they replace the
    // old ones, so a failure leaves the files that were served.
    for (const auto& [name, text] : files)
    {
        // With the file name "studio1.sdp" the first path is
        // "/rfs/active/sdp/.new.video_studio1.sdp". It lies in the same folder as its target, so
        // the later move stays within one directory. After the first failure nothing more is
        // written.
        if (written && !XP::CFs::WriteFile(SDP_DIR + (TEMP_PREFIX + name), *text, FILE_MODE))
        {
            m_Log.error("GenerateFile(): %s could not be written", (SDP_DIR + name).c_str());
            written = false;
        }
    }
    // Runs over all four names even after a failure, because each temporary file still has to be
    // removed. Moves are skipped once one step has failed; after a successful move the deletion
    // has nothing left to remove.
    for (const auto& [name, text] : files)
    {
        const std::string temp = SDP_DIR + (TEMP_PREFIX + name);
        if (written && !XP::CFs::MoveFile(temp, SDP_DIR + name))
        {
            m_Log.error("GenerateFile(): %s could not replace %s", temp.c_str(), (SDP_DIR + name).c_str());
            written = false;
        }
        // A temporary file that stayed behind is never served.
        static_cast<void>(XP::CFs::DelFile(temp));
    }
    if (!written)
    {
        // The URLs are deliberately not touched on this way out; only the status tells a client
        // that the generation failed.
        static_cast<void>(m_Engine.UpdateVar(GENERATE_STATUS, m_Instance, "2"));
        m_Log.error("Generate SDP Files failed");
        return;
    }
    // The URLs are published before the status, so a client that waits for status 1 finds them
    // already up to date. They name the ".sdp" files, for example "/sdp/video_studio1.sdp", not
    // the ".txt" twins.
    static_cast<void>(m_Engine.UpdateVar(VIDEO_URL, m_Instance, URL_PREFIX + video));
    static_cast<void>(m_Engine.UpdateVar(AUDIO_URL, m_Instance, URL_PREFIX + audio));
    static_cast<void>(m_Engine.UpdateVar(GENERATE_STATUS, m_Instance, "1"));
}
