/*
 * Turns an uploaded SDP file into receive settings in two stages. HandleEvent reacts to a client's
 * request, picks the media kind and IP group from the row, and has the matching Apply method parse
 * the file, write each destination into its receive row and keep path 1's stream parameters with a
 * pending flag. UpdateSdpSettings later consumes that flag and publishes the kept parameters when
 * the poll brought no valid information of its own. Both stages run on different threads and meet
 * in the per-group records, which m_Lock covers.
 */
#include "transport/SdpInputController.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "csfserver/CUploadList.h"
#include "server/CommonInterface.h"
#include "transport/StreamRow.h"
#include "xp/CFs.h"
#include "xp/CIpAddress.h"
#include "xp/CRootDir.h"
#include "xp/Str.h"

namespace
{

const char* const UPLOAD_LIST = "Upload";
const char* const PROCESS_FILE = "uploadProcessFile";
const char* const FILE_PATH = "uploadFilePath";
const char* const FILE_STATUS = "uploadFileStatus";
const char* const INPUT_ADDRESS = "ipmxinputIpAddress";
const char* const INPUT_PORT = "ipmxinputPort";
const char* const AES67_ENABLE = "st2110inputaudioAes67Enable";
const char* const AUDIO_GROUP = "St2110InputAudio";
const char* const INPUT_LIST = "IpmxInput";
// The upload list lives at instance .0, while the values that Write sets live at .1.
const CSF::COid UPLOAD_INSTANCE(".0");
const CSF::COid PUBLISHED(".1");

unsigned ToUInt(const std::string& text)
{
    return XP::Str::FromStr<uint32_t>(text);
}

// The receive row .g.P.T.1 of an IP group, path and stream type.
CSF::COid InputRow(unsigned ipGroup, unsigned path, unsigned type)
{
    // StreamRow::Instance takes the type before the path, the reverse of this function's
    // parameters and of the digits in the row: group 2, path 1 and type T give .2.1.T.1.
    return StreamRow::Instance(CSF::COid("." + std::to_string(ipGroup)), type, path);
}

}  // namespace

SdpInputController::SdpInputController(CSF::CCsfServer& server)
    : m_Engine(server.GetDataEngine()),
      m_VideoSdp(CSF::COid::Str2Oid("VideoSdp", false)),
      m_AudioSdp(CSF::COid::Str2Oid("AudioSdp", false)),
      m_VideoSdpCh1(CSF::COid::Str2Oid("VideoSdp.ch1", false)),
      m_VideoSdpCh2(CSF::COid::Str2Oid("VideoSdp.ch2", false)),
      m_AudioSdpCh1(CSF::COid::Str2Oid("AudioSdp.ch1", false)),
      m_AudioSdpCh2(CSF::COid::Str2Oid("AudioSdp.ch2", false)),
      m_Log(log4cpp::Category::getInstance("qvl.sdpinputcontroller"))
{
    m_Log.debug("SdpInputController()");
    // The first pass inserts all six rows before the second pass subscribes, so no subscription
    // names a row that has not been requested yet.
    for (const CSF::COid* row : UploadRows())
    {
        static_cast<void>(m_Engine.InsertRow(UPLOAD_LIST, UPLOAD_INSTANCE, *row));
    }
    for (const CSF::COid* row : UploadRows())
    {
        // From here on the engine holds a pointer to this object and may call HandleEvent, so the
        // members must already be constructed; the initializer list has seen to that.
        static_cast<void>(m_Engine.SubscribeVar(PROCESS_FILE, this, row->ToString()));
    }
    // Only a receiver has the received-audio group; a status write would make one elsewhere.
    if (HasInstance(AUDIO_GROUP, PUBLISHED))
    {
        // m_Aes67Enable still has its initial ENABLE_DISABLED here, so a receiver starts with the
        // AES67 description switched off.
        Write(AES67_ENABLE, m_Aes67Enable);
    }
}

SdpInputController::~SdpInputController()
{
    // Uses the same row list as the constructor, so each subscription made there is matched here
    // and the engine keeps no pointer to a destroyed object.
    for (const CSF::COid* row : UploadRows())
    {
        static_cast<void>(m_Engine.UnsubscribeVar(PROCESS_FILE, this, row->ToString()));
    }
    m_Log.debug("~SdpInputController()");
}

// The pointers refer to members, so they are valid only while this object lives. A new row must be
// added here and in the array size, since construction and destruction both walk this list.
std::array<const CSF::COid*, 6> SdpInputController::UploadRows() const
{
    return {&m_VideoSdp, &m_AudioSdp, &m_VideoSdpCh1, &m_VideoSdpCh2, &m_AudioSdpCh1, &m_AudioSdpCh2};
}

bool SdpInputController::HasInstance(const std::string& table, const CSF::COid& instance) const
{
    // The search compares whole instances: a table that holds only .1.1 does not count as having
    // .1.
    const std::vector<CSF::COid> instances = m_Engine.GetTableInstances(table);
    return std::find(instances.begin(), instances.end(), instance) != instances.end();
}

void SdpInputController::Write(const std::string& name, uint32_t value)
{
    // A write the engine refuses is logged there.
    static_cast<void>(m_Engine.UpdateVar(name, PUBLISHED, std::to_string(value)));
}

// --- Uploads -----------------------------------------------------------------------------------

void SdpInputController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                     const std::string& oldVal, const std::string& newVal,
                                     const CSF::CParam& /*param*/)
{
    // Logged ahead of the filter below, so events that are then ignored also leave a trace.
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    // Only the value 1 of the process variable starts work; a write that resets it to something
    // else ends here.
    if (label != PROCESS_FILE || newVal != "1")
    {
        return;
    }
    const std::string path = m_Engine.GetVar(DB_AUTH_USER, FILE_PATH, instance).Val().ToString();
    const std::string text = instance.ToString();
    // One substring test covers the plain row and its .ch1 and .ch2 rows. It relies on Str2Oid
    // giving a longer name an instance text that contains the shorter name's text.
    const bool video = text.find(m_VideoSdp.ToString()) != std::string::npos;
    if (!video && text.find(m_AudioSdp.ToString()) == std::string::npos)
    {
        // An instance of neither kind leaves without a status write and without touching its file.
        return;
    }
    // The plain row and .ch1 both mean group 1: VideoSdp and VideoSdp.ch1 give 1, and VideoSdp.ch2
    // gives 2.
    const unsigned ipGroup = instance == m_VideoSdpCh2 || instance == m_AudioSdpCh2 ? 2 : 1;

    // Held to the end of the function, so a poll cannot publish between the row writes and the
    // saving of the parameters that belong to them.
    std::lock_guard<XP::CMutex> lock(m_Lock);
    const bool applied = video ? ApplyVideoInfo(path, ipGroup) : ApplyAudioInfo(path, ipGroup);
    // A path that names anything but an uploaded file is left alone: the daemon's rights must
    // not delete what an owner's write of the path points at.
    if (CSF::CUploadList::IsUploadedFile(path) && !XP::CFs::DelFile(path))
    {
        // The file is removed whether or not it was applied. A failed removal is only logged and
        // does not change the status reported below.
        m_Log.error("HandleEvent(): %s could not be deleted", path.c_str());
    }
    // Written last: a client that waits for the status sees it only after the rows are written and
    // the deletion has been tried.
    static_cast<void>(m_Engine.UpdateVar(
        FILE_STATUS, instance,
        std::to_string(applied ? CSF::CCsfServer::FILE_STATUS_TAKEN : CSF::CCsfServer::FILE_STATUS_INVALID)));
}

// Reads the text through CUploadList, which decides whether the path counts as an upload and
// enforces the size limit, then hands it to the SDP parser. True means only that the file was
// read; whether it describes any media is for the callers to check.
bool SdpInputController::ParseSdpFile(const std::string& path, Cmf::Sdp& description)
{
    if (path.empty())
    {
        m_Log.error("File path is empty");
        return false;
    }
    std::string text;
    uint64_t size = 0;
    // The size is filled in for the log line of the too-large case; the text is used only after
    // READ_OK.
    switch (CSF::CUploadList::ReadUploadedFile(path, MAX_FILE_SIZE, text, size))
    {
        case CSF::CUploadList::READ_OK:
            break;
        case CSF::CUploadList::READ_TOO_LARGE:
            m_Log.error("File size %ld is more than %ld", static_cast<long>(size), static_cast<long>(MAX_FILE_SIZE));
            return false;
        case CSF::CUploadList::READ_NOT_UPLOADED:
        case CSF::CUploadList::READ_FAILED:
            m_Log.error("File %s is not valid", path.c_str());
            return false;
    }
    // Text that is not SDP gives an empty description, which the callers report.
    static_cast<void>(description.SetMessage(text));
    return true;
}

// Both checks come before the first write, so a refused description leaves the row's old address
// and port in place. The caller's name is passed in only to mark the log lines.
bool SdpInputController::WriteRowDestination(const char* caller, const CSF::COid& row,
                                             const std::string& address, const std::string& port)
{
    // A transmitter has no receive rows: a status write would make rows nothing receives on.
    if (!HasInstance(INPUT_LIST, row))
    {
        m_Log.error("%s(): no receive row %s", caller, row.ToString().c_str());
        return false;
    }
    // Serves only as a check of the address: what goes into the row is the original text, not a
    // reformatted one.
    XP::CIpAddress parsed;
    if (!parsed.Set(address))
    {
        m_Log.error("%s(): destination %s of row %s is no IPv4 address", caller, address.c_str(),
                    row.ToString().c_str());
        return false;
    }
    // Refused writes are logged by the engine.
    static_cast<void>(m_Engine.UpdateVar(INPUT_ADDRESS, row, address));
    static_cast<void>(m_Engine.UpdateVar(INPUT_PORT, row, port));
    return true;
}

// Parses the file, then walks its video descriptions, sending each to the row of its own path. One
// usable description is enough for success, even when others are refused.
bool SdpInputController::ApplyVideoInfo(const std::string& path, unsigned ipGroup)
{
    Cmf::Sdp description;
    if (!ParseSdpFile(path, description))
    {
        m_Log.error("Parse video sdp failed");
        return false;
    }
    const std::vector<Cmf::Sdp::VideoInfo_t>& media = description.GetVideoInfo();
    // Catches both text that is not SDP and a valid SDP that describes only audio.
    if (media.empty())
    {
        m_Log.error("No video info in sdp");
        return false;
    }
    bool usable = false;
    for (const Cmf::Sdp::VideoInfo_t& video : media)
    {
        if (video.pathIndex != 0 && video.pathIndex != 1)
        {
            // Another sender's third path: nothing of this unit receives it.
            usable = true;
            continue;
        }
        // The description counts paths from 0 and the rows from 1, so pathIndex 1 becomes path 2
        // and row .g.2.T.1. Inside the loop this name hides the file path parameter.
        const unsigned path = static_cast<unsigned>(video.pathIndex) + 1;
        if (!WriteRowDestination("ApplyVideoInfo", InputRow(ipGroup, path, IpmxCommon::IPMX_TYPE_VIDEO),
                                 video.address, video.port))
        {
            // A refused destination skips the parameters as well, so nothing is kept for a path
            // whose row was not written.
            continue;
        }
        usable = true;
        // Path 2 contributes only its destination; the parameters come from path 1. If several
        // descriptions name path 1, the last one accepted wins.
        if (path != 1)
        {
            continue;
        }
        if (ipGroup == 1 || ipGroup == 2)
        {
            // Groups count from 1 in the rows and from 0 in the arrays: group 2 is stored at index
            // 1.
            SaveVideoParams(video, ipGroup - 1);
        }
        else
        {
            m_Log.warn("%s() Invalid channel %u, max supported is %u", "ApplyVideoInfo", ipGroup, 2u);
        }
    }
    return usable;
}

// The audio counterpart of ApplyVideoInfo, with the same rules for paths and for success.
bool SdpInputController::ApplyAudioInfo(const std::string& path, unsigned ipGroup)
{
    Cmf::Sdp description;
    if (!ParseSdpFile(path, description))
    {
        m_Log.error("Parse audio sdp failed");
        return false;
    }
    const std::vector<Cmf::Sdp::AudioInfo_t>& media = description.GetAudioInfo();
    if (media.empty())
    {
        m_Log.error("No audio info in sdp");
        return false;
    }
    // The group is checked before the loop, so an invalid one fails the upload before any row is
    // written.
    if (ipGroup != 1 && ipGroup != 2)
    {
        m_Log.error("%s() Invalid channel %u, max supported is %u", "ApplyAudioInfo", ipGroup, 2u);
        return false;
    }
    bool usable = false;
    for (const Cmf::Sdp::AudioInfo_t& audio : media)
    {
        if (audio.pathIndex != 0 && audio.pathIndex != 1)
        {
            // As with video, a path beyond the two that have rows counts as usable but changes
            // nothing.
            usable = true;
            continue;
        }
        const unsigned path = static_cast<unsigned>(audio.pathIndex) + 1;
        if (!WriteRowDestination("ApplyAudioInfo", InputRow(ipGroup, path, IpmxCommon::IPMX_TYPE_AUDIO),
                                 audio.address, audio.port))
        {
            continue;
        }
        usable = true;
        if (path == 1)
        {
            SaveAudioParams(audio, ipGroup - 1);
        }
    }
    return usable;
}

// Translates the description's text and codes into data-model values, building a whole new record
// before it replaces the group's old one.
void SdpInputController::SaveVideoParams(const Cmf::Sdp::VideoInfo_t& video, unsigned groupIndex)
{
    if (groupIndex >= GROUP_COUNT)
    {
        m_Log.warn("%s() Invalid videoGroupIndex %u, max supported is %u", "SaveVideoParams", groupIndex, 2u);
        return;
    }
    IpmxCommon::VideoInfo_t info;
    // A missing width or height falls back to 1920 or 1080, each on its own, so a description
    // without a size is looked up as 1920x1080.
    info.width = video.width.empty() ? 1920 : ToUInt(video.width);
    info.height = video.height.empty() ? 1080 : ToUInt(video.height);
    if (!video.exactFrameRate.empty())
    {
        // The rate is either a fraction or a whole number: "30000/1001" gives 30000 and 1001,
        // while "25" has no slash, so the whole text is the numerator and the denominator is 1.
        const size_t slash = video.exactFrameRate.find('/');
        const unsigned numerator = ToUInt(video.exactFrameRate.substr(0, slash));
        const unsigned denominator =
            slash == std::string::npos ? 1 : ToUInt(video.exactFrameRate.substr(slash + 1));
        info.frameRate = IpmxCommon::GetTranslateFrameRate(numerator, denominator);
    }
    // A substring test, so "interlaced" matches too; an empty or different text means progressive.
    info.scanType = video.interlace.find("interlace") != std::string::npos ? VIDEO_SCAN_TYPE_INTERLACED
                                                                           : VIDEO_SCAN_TYPE_PROGRESSIVE;

    // Starts from zeros, so a value that this upload lacks does not linger from an earlier one.
    VideoParams_t params;
    // Needs the size, frame rate and scan type gathered above, so it must come after them.
    params.videoFormat = IpmxCommon::GetTranslateVideoFormat(info);
    switch (video.sampling)
    {
        case Cmf::Sdp::SAMPLING_YCBCR_444:
            params.chromaFormat = VIDEO_CHROMA_FORMAT_444;
            break;
        case Cmf::Sdp::SAMPLING_YCBCR_422:
            params.chromaFormat = VIDEO_CHROMA_FORMAT_422;
            break;
        case Cmf::Sdp::SAMPLING_YCBCR_420:
            params.chromaFormat = VIDEO_CHROMA_FORMAT_420;
            break;
        case Cmf::Sdp::SAMPLING_RGB:
            params.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
            break;
        default:
            params.chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
            break;
    }
    params.colorDepth =
        video.depth.empty()
            ? VIDEO_COLOR_DEPTH_NONE
            : IpmxCommon::GetTranslateColorDepth(static_cast<unsigned short>(ToUInt(video.depth)));
    switch (video.colorimetry)
    {
        case Cmf::Sdp::COLORIMETRY_BT601:
            params.colorimetry = COLORIMETRY_SMPTE170M;
            break;
        case Cmf::Sdp::COLORIMETRY_BT709:
            params.colorimetry = COLORIMETRY_BT709;
            break;
        case Cmf::Sdp::COLORIMETRY_BT2020:
            params.colorimetry = COLORIMETRY_BT2020;
            break;
        case Cmf::Sdp::COLORIMETRY_BT2100:
            params.colorimetry = COLORIMETRY_ADDITIONAL_2;
            break;
        default:
            params.colorimetry = COLORIMETRY_NOT_DETERMINED;
            break;
    }
    // The timing lookup needs a recognised format and both totals. Without them timingStandard
    // stays 0, which UpdateSdpSettings does not publish.
    if (params.videoFormat != DISPLAY_TYPE_NONE && !video.hTotal.empty() && !video.vTotal.empty())
    {
        params.timingStandard = IpmxCommon::GetVideoTimingStd(static_cast<DisplayType_e>(params.videoFormat),
                                                              static_cast<int>(ToUInt(video.hTotal)),
                                                              static_cast<int>(ToUInt(video.vTotal)));
    }
    m_VideoParams[groupIndex] = params;
    m_Log.debug(
        "Saved sdp video params for group %u: videoFormat=%d, chromaFormat=%d, colorDepth=%d, "
        "colorimetry=%d, timingStandard=%d",
        groupIndex, params.videoFormat, params.chromaFormat, params.colorDepth, params.colorimetry,
        params.timingStandard);
    // Set after the record is complete. A second upload before the next poll replaces the record
    // and leaves the flag at 1, so only the newer one is published.
    m_VideoPending[groupIndex].store(1);
}

// Maps the description's codes to data-model values. Unlike video, an unknown code becomes a
// usable default with a warning, so each audio field always has something to publish.
void SdpInputController::SaveAudioParams(const Cmf::Sdp::AudioInfo_t& audio, unsigned groupIndex)
{
    if (groupIndex >= GROUP_COUNT)
    {
        m_Log.error("%s() Invalid audioGroupIndex %u, max supported is %u", "SaveAudioParams", groupIndex,
                    2u);
        return;
    }
    AudioParams_t params;
    switch (audio.sampleRate)
    {
        case Cmf::Sdp::AUDIO_SAMPLE_RATE_44100:
            params.sampleRate = AUDIO_SAMPLE_RATE_44100;
            break;
        case Cmf::Sdp::AUDIO_SAMPLE_RATE_48000:
            params.sampleRate = AUDIO_SAMPLE_RATE_48000;
            break;
        case Cmf::Sdp::AUDIO_SAMPLE_RATE_96000:
            params.sampleRate = AUDIO_SAMPLE_RATE_96000;
            break;
        default:
            params.sampleRate = AUDIO_SAMPLE_RATE_48000;
            m_Log.warn("Unknown audio sample rate from SDP: %d, set to 48000", audio.sampleRate);
            break;
    }
    switch (audio.bitDepth)
    {
        case Cmf::Sdp::AUDIO_BIT_DEPTH_16:
            params.bitDepth = AUDIO_BIT_DEPTH_16;
            break;
        case Cmf::Sdp::AUDIO_BIT_DEPTH_24:
            params.bitDepth = AUDIO_BIT_DEPTH_24;
            break;
        default:
            // AUDIO_BIT_DEPTH_AM824 has no case of its own and also ends here with 24 bits; the
            // audio mode below tells it apart.
            params.bitDepth = AUDIO_BIT_DEPTH_24;
            m_Log.warn("Unknown audio bit depth from SDP: %d, set to 24", audio.bitDepth);
            break;
    }
    switch (audio.packetTime)
    {
        case Cmf::Sdp::AUDIO_PACKET_TIME_125US:
            params.packetInterval = AUDIO_PACKET_INTERVAL_125US;
            break;
        case Cmf::Sdp::AUDIO_PACKET_TIME_1MS:
            params.packetInterval = AUDIO_PACKET_INTERVAL_1MS;
            break;
        // These packet times are known to the parser but have no counterpart used here, so they
        // become 1 ms, with a warning of their own.
        case Cmf::Sdp::AUDIO_PACKET_TIME_250US:
        case Cmf::Sdp::AUDIO_PACKET_TIME_333US:
        case Cmf::Sdp::AUDIO_PACKET_TIME_4MS:
            params.packetInterval = AUDIO_PACKET_INTERVAL_1MS;
            m_Log.warn("Audio packet time %d not directly supported, set to 1000US", audio.packetTime);
            break;
        default:
            params.packetInterval = AUDIO_PACKET_INTERVAL_1MS;
            m_Log.warn("Unknown audio packet time from SDP: %d, set to 1000US", audio.packetTime);
            break;
    }
    // channelCount is a code that indexes this table, not a number of channels: code 3 gives 6
    // channels and code 4 gives 8. The order must follow the parser's codes.
    static const uint32_t CHANNELS[] = {1, 2, 4, 6, 8};
    const int32_t count = audio.channelCount;
    // The sign is tested before the cast, since a negative code would turn into a huge index.
    if (count >= 0 && static_cast<size_t>(count) < std::size(CHANNELS))
    {
        params.channelNumber = CHANNELS[count];
    }
    else if (count >= Cmf::Sdp::AUDIO_CHANNEL_COUNT_12 && count <= Cmf::Sdp::AUDIO_CHANNEL_COUNT_64)
    {
        // Larger known layouts are cut to the 8 channels the server handles rather than refused.
        params.channelNumber = 8;
        m_Log.warn("Audio channel count %d exceeds server limit (8), set to 8", count);
    }
    else
    {
        params.channelNumber = 2;
        m_Log.warn("Unknown audio channel count from SDP: %d, set to 2", count);
    }
    // Tests the description's own depth, because params.bitDepth has already been replaced by 24
    // for this format.
    if (audio.bitDepth == Cmf::Sdp::AUDIO_BIT_DEPTH_AM824)
    {
        params.audioMode = AUDIO_SOURCE_TYPE_UNSET;
    }
    else
    {
        // Up to 2 channels is plain PCM and more is multichannel, judged by the number after the
        // limit: a 16-channel stream counts as 8 and so as multichannel.
        params.audioMode = params.channelNumber <= 2 ? AUDIO_SOURCE_TYPE_PCM : AUDIO_SOURCE_TYPE_PCM_MULTI;
    }
    m_AudioParams[groupIndex] = params;
    m_Log.debug(
        "Saved sdp audio params for group %u: audioMode=%d, sampleRate=%d, bitDepth=%d, "
        "packetInterval=%d, channelNumber=%u",
        groupIndex, params.audioMode, params.sampleRate, params.bitDepth, params.packetInterval,
        params.channelNumber);
    // Raised only once the record above is stored, as for video.
    m_AudioPending[groupIndex].store(1);
}

// --- Publishing --------------------------------------------------------------------------------

void SdpInputController::UpdateSdpSettings(bool audioValid, unsigned audioGroupIndex, bool videoValid,
                                           unsigned videoGroupIndex)
{
    // Waits for an upload in progress, so the records read below belong to one finished upload.
    std::lock_guard<XP::CMutex> lock(m_Lock);
    // Joins the four arguments into one text for comparison: valid audio of group 0 with no valid
    // video of group 1 gives "1/0/0/1".
    const std::string settings = std::to_string(audioValid ? 1 : 0) + "/" + std::to_string(audioGroupIndex) + "/" +
                                 std::to_string(videoValid ? 1 : 0) + "/" + std::to_string(videoGroupIndex);
    // The call repeats with every poll, so logging only a change keeps the log short.
    if (settings != m_LoggedSettings)
    {
        m_LoggedSettings = settings;
        m_Log.debug("UpdateSdpSettings(): audio valid %d group %u, video valid %d group %u", audioValid ? 1 : 0,
                    audioGroupIndex, videoValid ? 1 : 0, videoGroupIndex);
    }
    if (audioValid)
    {
        // The stream's own media information takes over from an uploaded AES67 description.
        if (ToUInt(m_Engine.GetVar(DB_AUTH_USER, AES67_ENABLE, PUBLISHED).Val().ToString()) == ENABLE_ENABLED)
        {
            Write(AES67_ENABLE, ENABLE_DISABLED);
        }
    }
    else if (audioGroupIndex < GROUP_COUNT && m_AudioPending[audioGroupIndex].exchange(0) != 0)
    {
        const AudioParams_t& a = m_AudioParams[audioGroupIndex];
        m_Aes67Enable = ENABLE_ENABLED;
        Write(AES67_ENABLE, m_Aes67Enable);
        // The same values go to two sets of variables: the AES67 ones and, further down, the
        // received-audio ones; only the mode has no AES67 twin.
        Write("st2110inputaudioAes67SampleRate", a.sampleRate);
        Write("st2110inputaudioAes67BitDepth", a.bitDepth);
        Write("st2110inputaudioAes67PacketInterval", a.packetInterval);
        Write("st2110inputaudioAes67ChannelNumber", a.channelNumber);
        Write("st2110inputaudioMode", a.audioMode);
        Write("st2110inputaudioSampleRate", a.sampleRate);
        Write("st2110inputaudioBitDepth", a.bitDepth);
        Write("st2110inputaudioPacketInterval", a.packetInterval);
        Write("st2110inputaudioChannelNumber", a.channelNumber);
    }
    // A separate test rather than an else, so audio and video are decided independently in the
    // same poll. Valid video stops the test before the exchange and leaves the flag pending.
    if (!videoValid && videoGroupIndex < GROUP_COUNT && m_VideoPending[videoGroupIndex].exchange(0) != 0)
    {
        const VideoParams_t& v = m_VideoParams[videoGroupIndex];
        // A value the upload did not give keeps what the decoder published.
        const std::pair<const char*, uint32_t> values[] = {
            {"videodecodeNativeFormat", v.videoFormat},
            {"videodecodeNativeChromaFormat", v.chromaFormat},
            {"videodecodeNativeColorDepth", v.colorDepth},
            {"videodecodeNativeColorimetry", v.colorimetry},
            {"videodecodeNativeTimingStandard", v.timingStandard},
        };
        for (const auto& [name, value] : values)
        {
            // For example, an upload without line totals has timingStandard 0, so that variable is
            // left as it is while the others are written.
            if (value != 0)
            {
                Write(name, value);
            }
        }
        m_Log.debug(
            "Updated video settings from SDP backup for group %u: videoFormat=%d, chromaFormat=%d, "
            "colorDepth=%d, colorimetry=%d, timingStandard=%d",
            videoGroupIndex, v.videoFormat, v.chromaFormat, v.colorDepth, v.colorimetry, v.timingStandard);
    }
}
