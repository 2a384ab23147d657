/*
 * Builds the RTCP sender report blocks of a transmitter and decodes the received ones of a
 * receiver, for two stream groups with a video and an audio block each. On a transmitter, variable
 * changes pass through HandleEvent and RecordVar into m_TxConfig and mark blocks dirty; a
 * scheduled CommitConfig then builds the dirty blocks and writes them to the FPGA. On a receiver,
 * UpdateStatus polls the FPGA, decodes the blocks into m_RxStatus, publishes the values and fires
 * the two delegates. Both directions share RtcpParam_t and one word layout. m_Mutex guards
 * m_TxConfig and m_TxHistory.
 */
#include "transport/RtcpController.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/IpmxFpgaHal.h"
#include "server/CommonInterface.h"
#include "server/NoticeValue.h"
#include "xp/Str.h"

namespace
{
const CSF::COid RTCP_UNIT_WIDE(".0");
const CSF::COid FIRST(".1");
// The position in this table is the group index used by the code below: instance .1 is group 0 and
// .2 is group 1. Loops index it up to GROUPS, so it needs that many entries.
const CSF::COid GROUP_INSTANCES[] = {CSF::COid(".1"), CSF::COid(".2")};

constexpr auto VIDEO = IpmxCommon::IPMX_TYPE_VIDEO;
constexpr auto AUDIO = IpmxCommon::IPMX_TYPE_AUDIO;

// Word positions of the block.
constexpr size_t W_REF_CLOCK = 9;
// The positions follow from the field sizes. The reference clock has words 9 to 24, which is 16
// words or 64 characters, the role has words 25 to 27, and the media block starts at 28. The
// channel order lies five words into an audio media block, after its header, rate, format,
// measured rate and count.
constexpr size_t W_ROLE = 25;
constexpr size_t W_MEDIA = 28;
constexpr size_t W_CHANNEL_ORDER = 33;

// RTCP version 2, no padding, report count 0, sender report, length in words minus one.
constexpr uint32_t RTCP_HEADER_BASE = 0x80C80000;
// The low 16 bits of both header bases are zero, so GetRtcpParam can OR a word count into them.
constexpr uint32_t INFO_HEADER_BASE = 0x58310000;
// Media block headers: type << 16 | words that follow.
constexpr uint32_t VIDEO_MEDIA_TYPE = 3;
constexpr uint32_t AUDIO_MEDIA_TYPE_PCM = 2;
constexpr uint32_t AUDIO_MEDIA_TYPE_COMPRESSED = 4;
// Fixed bits of the video format word: bits 23, 8 and 0.
constexpr uint32_t VIDEO_FORMAT_FIXED = (1U << 23) | (1U << 8) | 1U;
constexpr uint32_t VIDEO_FORMAT_INTERLACED = 1U << 22;
constexpr uint32_t AUDIO_BITS_PER_SAMPLE = 24;

constexpr uint32_t ACTIVE_SRC_IP_STREAM = 3;

// The block lengths in bytes the transmit channels are told.
constexpr unsigned BYTES_PER_WORD = 4;

const char* const ROLE_TEXT = "sender";
const char* const RANGE_TEXT = "NARROW";
const char* const REF_CLOCK_FALLBACK_PREFIX = "localmac=";

// The transmitter's watched variable instances, in subscription order.
const char* const WATCHED[][2] = {
    {"inputselectionAudioSampleRate", ".0"},
    {"inputselectionAudioChannelNumber", ".0"},
    {"inputselectionAudioChannelLayout", ".0"},
    {"inputselectionAudioSourceType", ".0"},
    {"hdmiinputVideoColorimetry", ".1"},
    {"hdrStatus", ".0"},
    {"st2110outputaudioPacketInterval", ".1"},
    {"st2110outputaudioMeasuredSampleRate", ".1"},
    {"videoencodeOutputFormat", ".1"},
    {"videoencodeOutputTimingStandard", ".1"},
    {"videoencodeOutputChromaFormat", ".1"},
    {"videoencodeOutputColorDepth", ".1"},
    {"videoencodeOutputMeasuredClock", ".1"},
    {"videoencodeOutputFormat", ".2"},
    {"videoencodeOutputTimingStandard", ".2"},
    {"videoencodeOutputChromaFormat", ".2"},
    {"videoencodeOutputColorDepth", ".2"},
    {"videoencodeOutputMeasuredClock", ".2"},
    {"audioencodeOutputCodecType", ".1"},
    {"audioencodeOutputProfile", ".1"},
    {"ptpRefClock", ".1"},
};

uint32_t ReadNumber(const std::string& text)
{
    return XP::Str::FromStr<uint32_t>(text);
}

// Stores value into field and tells whether it changed.
template <class T>
bool Store(T& field, T value)
{
    // Compared before the assignment, since afterwards the two are equal. Field and value must
    // have the same type T, so a caller that casts to the wrong enum does not compile.
    const bool changed = field != value;
    field = value;
    return changed;
}

// Copies up to count words starting at first and returns how many there were. Input that ends
// early leaves the rest of out as it was: with 30 words, first 28 and count 4, two words are
// copied and 2 is returned.
size_t CopyIn(const XP::CSlice<unsigned>& words, size_t first, uint32_t* out, size_t count)
{
    size_t copied = 0;
    for (; copied < count && first + copied < words.GetLength(); ++copied)
    {
        out[copied] = words[first + copied];
    }
    return copied;
}

// Bounds-checked read: the fallback lets a short slice decode to defaults instead of being read
// past its end.
uint32_t WordAt(const XP::CSlice<unsigned>& words, size_t index, uint32_t fallback)
{
    return index < words.GetLength() ? words[index] : fallback;
}
}  // namespace

// Used in both directions. Text to code accepts both RGB spellings; code to text takes the first
// match in key order, and RGB sorts before RGB-4:4:4, so the short spelling is the one sent.
const std::map<std::string, VideoChromaFormat_e> RtcpController::m_VideoChromaFormatInfo = {
    {"RGB", VIDEO_CHROMA_FORMAT_RGB},         {"RGB-4:4:4", VIDEO_CHROMA_FORMAT_RGB},
    {"YCbCr-4:2:0", VIDEO_CHROMA_FORMAT_420}, {"YCbCr-4:2:2", VIDEO_CHROMA_FORMAT_422},
    {"YCbCr-4:4:4", VIDEO_CHROMA_FORMAT_444},
};

// These names are sent as text in the video block and must match exactly, case included, when a
// block is decoded.
const std::map<RtcpController::SmpteVideoColorimetry_e, std::string> RtcpController::m_VideoColorimetryInfo =
    {
        {SMPTE_COLORIMETRY_BT601, "BT601"},
        {SMPTE_COLORIMETRY_BT709, "BT709"},
        {SMPTE_COLORIMETRY_BT2020, "BT2020"},
        {SMPTE_COLORIMETRY_BT2100, "BT2100"},
        {SMPTE_COLORIMETRY_ST2065_1, "ST2065-1"},
        {SMPTE_COLORIMETRY_ST2065_3, "ST2065-3"},
        {SMPTE_COLORIMETRY_UNSPECIFIED, "UNSPECIFIED"},
        {SMPTE_COLORIMETRY_XYZ, "XYZ"},
        {SMPTE_COLORIMETRY_ALPHA, "ALPHA"},
};

// Several codes fold into UNSPECIFIED, so a trip through the block loses detail:
// COLORIMETRY_SYCC601 is sent as UNSPECIFIED and decodes to COLORIMETRY_NONE. COLORIMETRY_NONE
// itself is sent as BT709.
const std::map<Colorimetry_e, RtcpController::SmpteVideoColorimetry_e>
    RtcpController::m_CeaColorimetryToSmpteColorimetryMap = {
        {COLORIMETRY_NONE, SMPTE_COLORIMETRY_BT709},
        {COLORIMETRY_SMPTE170M, SMPTE_COLORIMETRY_BT601},
        {COLORIMETRY_BT709, SMPTE_COLORIMETRY_BT709},
        {COLORIMETRY_XVYCC601, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_XVYCC709, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_SYCC601, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_OPYCC601, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_OPRGB, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_BT2020_CONSTANT_LUMINANCE, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_BT2020, SMPTE_COLORIMETRY_BT2020},
        {COLORIMETRY_DCI_P3_D65, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_DCI_P3_THEATRE, SMPTE_COLORIMETRY_UNSPECIFIED},
        {COLORIMETRY_ADDITIONAL_2, SMPTE_COLORIMETRY_BT2100},
};

// Not a plain inverse of the table above: BT709 decodes to COLORIMETRY_BT709 even when the sender
// had COLORIMETRY_NONE, and names without a counterpart become COLORIMETRY_NONE. A name added to
// m_VideoColorimetryInfo needs an entry here too.
const std::map<RtcpController::SmpteVideoColorimetry_e, Colorimetry_e>
    RtcpController::m_SmpteColorimetryToCeaColorimetryMap = {
        {SMPTE_COLORIMETRY_BT601, COLORIMETRY_SMPTE170M},
        {SMPTE_COLORIMETRY_BT709, COLORIMETRY_BT709},
        {SMPTE_COLORIMETRY_BT2020, COLORIMETRY_BT2020},
        {SMPTE_COLORIMETRY_BT2100, COLORIMETRY_ADDITIONAL_2},
        {SMPTE_COLORIMETRY_ST2065_1, COLORIMETRY_NONE},
        {SMPTE_COLORIMETRY_ST2065_3, COLORIMETRY_NONE},
        {SMPTE_COLORIMETRY_UNSPECIFIED, COLORIMETRY_NONE},
        {SMPTE_COLORIMETRY_XYZ, COLORIMETRY_NONE},
        {SMPTE_COLORIMETRY_ALPHA, COLORIMETRY_NONE},
};

RtcpController::RtcpController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga)
    : CSF::IManagedEventSink("RtcpController"),
      m_Log(log4cpp::Category::getInstance("qvl.rtcpController")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_IpmxFpga(ipmxFpga)
{
    m_Log.debug("RtcpController()");
    // The mode is read first because UpdateVars decides by it whether to start the receiver's
    // poll.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    if (IsTransmitter())
    {
        m_IpmxFpga.SetRtcpTxOverRide(false);
        // The destructor walks the same table, so an entry added there is also unsubscribed. It
        // needs a branch in RecordVar as well, or its changes are dropped.
        for (const auto& [name, instance] : WATCHED)
        {
            // A refused subscription is logged by the engine; the blocks keep the read values.
            static_cast<void>(m_Engine.SubscribeVar(name, this, instance));
        }
    }
    UpdateVars();
    // Delay 0 without repetition queues a single run on the schedule. UpdateVars has just marked
    // every block dirty, so on a transmitter this run writes all of them.
    m_Schedule.AddEvent(XP::MakeFunctor(&RtcpController::CommitConfig, this), 0, false);
    // The lengths depend only on group and type, not on any variable, so they are written once
    // here, in either unit mode.
    for (uint8_t group = 0; group < GROUPS; ++group)
    {
        WritePacketLength(group, VIDEO);
        WritePacketLength(group, AUDIO);
    }
}

RtcpController::~RtcpController()
{
    // The poll goes first, because UpdateStatus publishes through the engine and fires the
    // delegates that are cleared below.
    m_PollEvent.Cancel();
    if (IsTransmitter())
    {
        for (const auto& [name, instance] : WATCHED)
        {
            static_cast<void>(m_Engine.UnsubscribeVar(name, this, instance));
        }
    }
    m_RtcpStatus.Clear();
    m_RtcpRcv.Clear();
    m_Engine.ForgetHandler(this);
    m_Log.debug("~RtcpController()");
}

// Subscribers are called at every poll while the IP stream input is selected, whether or not a
// value changed, so a subscriber has to filter repeats itself.
size_t RtcpController::SubscribeRtcpStatus(const StatusFunctor_t& functor)
{
    return m_RtcpStatus.Subscribe(functor);
}

size_t RtcpController::UnSubscribeRtcpStatus(const StatusFunctor_t& functor)
{
    return m_RtcpStatus.Unsubscribe(functor);
}

// A report carries the audio validity and group index, then the same pair for video; the indexes
// count from 0.
size_t RtcpController::SubscribeRtcpRcv(const RcvFunctor_t& functor)
{
    return m_RtcpRcv.Subscribe(functor);
}

size_t RtcpController::UnSubscribeRtcpRcv(const RcvFunctor_t& functor)
{
    return m_RtcpRcv.Unsubscribe(functor);
}

// --- The block ---

void PrintTo(const RtcpController::RtcpParam_t& p, std::ostream* os)
{
    // Text fields are packed four characters to a word, so they are turned back into strings here.
    // The numbers print in hex, the channel-order count included, and std::dec at the end sets the
    // stream back for its next user.
    const auto text = [](const auto& field)
    { return RtcpController::GetTranslateHexBufferToString(field.data(), field.size()); };
    *os << std::hex << "{header 0x" << p.header << " ssrc 0x" << p.ssrc << " info 0x" << p.infoHeader
        << " change 0x" << p.change << " clock \"" << text(p.refClock) << "\" role \"" << text(p.role)
        << "\" video {0x" << p.video.header << " \"" << text(p.video.sampling) << "\" 0x" << p.video.format
        << " size 0x" << p.video.size << " rate 0x" << p.video.rate << " totals 0x" << p.video.totals
        << "} audio {0x" << p.audio.header << " 0x" << p.audio.sampleRate << " 0x" << p.audio.format
        << " order " << p.audio.orderWordCount << "} codec 0x" << p.codecWord << std::dec << "}";
}

// The audio block of group 1 has its own length because it ends with the codec word. A type other
// than video and audio gives 0, meaning no block: GetTranslateParamToBuffer then returns an empty
// slice and ParsePacket rejects it.
size_t RtcpController::GetBlockWords(uint8_t groupIndex, IpmxCommon::IpmxType_e type)
{
    if (type == VIDEO)
    {
        return VIDEO_BLOCK_WORDS;
    }
    if (type == AUDIO)
    {
        return groupIndex == 1 ? AUDIO_CODEC_BLOCK_WORDS : AUDIO_BLOCK_WORDS;
    }
    return 0;
}

// Lays the parameters out in block order, and GetTranslateBufferToParam reads the same order back,
// so the two must change together. Media fields go in at a running index w, so the array sizes in
// the media structures fix where each later field lands.
XP::CSlice<unsigned> RtcpController::GetTranslateParamToBuffer(uint8_t groupIndex,
                                                               IpmxCommon::IpmxType_e type,
                                                               const RtcpParam_t& param)
{
    const size_t length = GetBlockWords(groupIndex, type);
    XP::CSlice<unsigned> words(length);
    if (length == 0)
    {
        return words;
    }
    words[0] = param.header;
    words[1] = param.ssrc;
    // 64-bit values go high word first: a time stamp of 0x0000000100000002 gives the words 1 and
    // 2.
    words[2] = static_cast<uint32_t>(param.ntpTimestamp >> 32);
    words[3] = static_cast<uint32_t>(param.ntpTimestamp);
    words[4] = param.rtpTimestamp;
    words[5] = param.packetCount;
    words[6] = param.octetCount;
    words[7] = param.infoHeader;
    words[8] = param.change;
    std::copy(param.refClock.begin(), param.refClock.end(), &words[W_REF_CLOCK]);
    std::copy(param.role.begin(), param.role.end(), &words[W_ROLE]);
    size_t w = W_MEDIA;
    if (type == VIDEO)
    {
        const MediaVideoBlock_t& v = param.video;
        words[w++] = v.header;
        // std::copy returns the position after the last word written; subtracting the start of the
        // slice turns it back into an index for the next field.
        w = std::copy(v.sampling.begin(), v.sampling.end(), &words[w]) - words.GetData();
        words[w++] = v.format;
        w = std::copy(v.range.begin(), v.range.end(), &words[w]) - words.GetData();
        w = std::copy(v.colorimetry.begin(), v.colorimetry.end(), &words[w]) - words.GetData();
        w = std::copy(v.transfer.begin(), v.transfer.end(), &words[w]) - words.GetData();
        words[w++] = v.size;
        words[w++] = v.rate;
        words[w++] = static_cast<uint32_t>(v.measuredClock >> 32);
        words[w++] = static_cast<uint32_t>(v.measuredClock);
        words[w] = v.totals;
        return words;
    }
    const MediaAudioBlock_t& a = param.audio;
    words[w++] = a.header;
    words[w++] = a.sampleRate;
    words[w++] = a.format;
    words[w++] = a.measuredSampleRate;
    words[w++] = a.orderWordCount;
    // The block has room for four channel-order words; a shorter list leaves zeros.
    const size_t order = std::min(a.orderWords.GetLength(), CHANNEL_ORDER_WORDS);
    std::copy(a.orderWords.begin(), a.orderWords.begin() + order, &words[w]);
    if (groupIndex == 1)
    {
        // The codec word has a fixed place here, index 33 + 4 = 37, even when fewer order words
        // were given.
        words[W_CHANNEL_ORDER + CHANNEL_ORDER_WORDS] = param.codecWord;
    }
    return words;
}

// Decodes without failing: words missing at the end keep the member's default or become 0. Whether
// the words are a sender report at all is for ParsePacket to check first.
RtcpController::RtcpParam_t RtcpController::GetTranslateBufferToParam(uint8_t groupIndex,
                                                                      IpmxCommon::IpmxType_e type,
                                                                      const XP::CSlice<unsigned>& words)
{
    RtcpParam_t param;
    param.header = WordAt(words, 0, param.header);
    param.ssrc = WordAt(words, 1, param.ssrc);
    param.ntpTimestamp = (static_cast<uint64_t>(WordAt(words, 2, 0)) << 32) | WordAt(words, 3, 0);
    param.rtpTimestamp = WordAt(words, 4, param.rtpTimestamp);
    param.packetCount = WordAt(words, 5, param.packetCount);
    param.octetCount = WordAt(words, 6, param.octetCount);
    param.infoHeader = WordAt(words, 7, param.infoHeader);
    param.change = WordAt(words, 8, param.change);
    CopyIn(words, W_REF_CLOCK, param.refClock.data(), param.refClock.size());
    CopyIn(words, W_ROLE, param.role.data(), param.role.size());
    size_t w = W_MEDIA;
    if (type == VIDEO)
    {
        MediaVideoBlock_t& v = param.video;
        v.header = WordAt(words, w++, 0);
        // The index moves on by the words really copied. If the slice ends inside a field, w stops
        // at the slice's length, and the reads that follow get their fallback.
        w += CopyIn(words, w, v.sampling.data(), v.sampling.size());
        v.format = WordAt(words, w++, 0);
        w += CopyIn(words, w, v.range.data(), v.range.size());
        w += CopyIn(words, w, v.colorimetry.data(), v.colorimetry.size());
        w += CopyIn(words, w, v.transfer.data(), v.transfer.size());
        v.size = WordAt(words, w++, 0);
        v.rate = WordAt(words, w++, 0);
        v.measuredClock = (static_cast<uint64_t>(WordAt(words, w, 0)) << 32) | WordAt(words, w + 1, 0);
        w += 2;
        v.totals = WordAt(words, w, 0);
    }
    else if (type == AUDIO)
    {
        MediaAudioBlock_t& a = param.audio;
        a.header = WordAt(words, w++, 0);
        a.sampleRate = WordAt(words, w++, a.sampleRate);
        a.format = WordAt(words, w++, 0);
        a.measuredSampleRate = WordAt(words, w++, 0);
        a.orderWordCount = WordAt(words, w++, 0);
        // The sender's count decides where the codec word sits, but never more than the four
        // words the block has room for.
        const size_t order = std::min<size_t>(a.orderWordCount, CHANNEL_ORDER_WORDS);
        a.orderWords = XP::CSlice<unsigned>(order);
        CopyIn(words, W_CHANNEL_ORDER, a.orderWords.GetData(), order);
        if (groupIndex == 1)
        {
            // With a count of 2 the codec word is read from index 35, with 4 from index 37, and a
            // count of 9 is treated as 4.
            param.codecWord = WordAt(words, W_CHANNEL_ORDER + order, 0);
        }
    }
    return param;
}

// Packs text four characters to a word, the first in the top byte, and fills up the last word with
// zero bytes: "sender" becomes 0x73656E64 0x65720000. Text that needs more than count words is
// cut. Words after the text are left untouched and empty text writes nothing, so there the buffer
// keeps what the caller put in it.
void RtcpController::GetTranslateStringToHexBuffer(const std::string& text, uint32_t* words, size_t count)
{
    if (text.empty() || words == nullptr)
    {
        return;
    }
    // Rounds up to whole words: 6 characters need (6 + 3) / 4 = 2.
    const size_t used = std::min((text.size() + 3) / 4, count);
    for (size_t w = 0; w < used; ++w)
    {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b)
        {
            const size_t i = w * 4 + b;
            const auto byte = i < text.size() ? static_cast<uint8_t>(text[i]) : 0U;
            word |= static_cast<uint32_t>(byte) << (24 - 8 * b);
        }
        words[w] = word;
    }
}

// Reverses the packing and stops at the first zero byte, be it padding or an unused word. A field
// filled to its last byte has no terminator and is returned whole, so count must not exceed the
// field's size.
std::string RtcpController::GetTranslateHexBufferToString(const uint32_t* words, size_t count)
{
    std::string text;
    if (words == nullptr)
    {
        return text;
    }
    for (size_t w = 0; w < count; ++w)
    {
        for (size_t b = 0; b < 4; ++b)
        {
            const auto byte = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFF);
            if (byte == '\0')
            {
                return text;
            }
            text.push_back(byte);
        }
    }
    return text;
}

// Searches by value, as the table is keyed by text. A code that has no name in the table is sent
// as YCbCr-4:2:2.
std::string RtcpController::GetTranslateChromaFormatToString(VideoChromaFormat_e chroma)
{
    for (const auto& [name, value] : m_VideoChromaFormatInfo)
    {
        if (value == chroma)
        {
            return name;
        }
    }
    return "YCbCr-4:2:2";
}

// Needs an exact match. Unknown text gives VIDEO_CHROMA_FORMAT_NONE, whereas the other direction
// falls back to a real format.
VideoChromaFormat_e RtcpController::GetTranslateStringToChromaFormat(const std::string& text)
{
    auto it = m_VideoChromaFormatInfo.find(text);
    return it != m_VideoChromaFormatInfo.end() ? it->second : VIDEO_CHROMA_FORMAT_NONE;
}

// A code without a name is sent as BT709. The at() call throws if that entry is ever taken out of
// the table.
std::string RtcpController::GetTranslateColorimetryToString(SmpteVideoColorimetry_e colorimetry)
{
    auto it = m_VideoColorimetryInfo.find(colorimetry);
    return it != m_VideoColorimetryInfo.end() ? it->second
                                              : m_VideoColorimetryInfo.at(SMPTE_COLORIMETRY_BT709);
}

// Unknown or empty text gives UNSPECIFIED, not the BT709 that the other direction falls back to.
RtcpController::SmpteVideoColorimetry_e RtcpController::GetTranslateStringToColorimetry(
    const std::string& text)
{
    for (const auto& [code, name] : m_VideoColorimetryInfo)
    {
        if (name == text)
        {
            return code;
        }
    }
    return SMPTE_COLORIMETRY_UNSPECIFIED;
}

// The number is written with at least two hexadecimal digits: 8 gives SMPTE2110.(U08) and 16 gives
// SMPTE2110.(U10). Both are 15 characters long and so fit the 16 bytes of the four channel-order
// words.
std::string RtcpController::GetAudioChannelOrderDataString(unsigned channels)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02x", channels);
    return std::string("SMPTE2110.(U") + hex + ")";
}

std::string RtcpController::GetAudioChnLayoutToChnlOrderDataString(AudioChannelLayout_e layout)
{
    return GetAudioChannelOrderDataString(static_cast<unsigned>(layout));
}

// --- Transmitter ---

uint32_t RtcpController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Reads everything into a local copy and holds m_Mutex only for the final assignment, so no engine
// call is made under the lock that HandleEvent also takes.
void RtcpController::UpdateVars()
{
    const auto colorimetry = static_cast<Colorimetry_e>(ReadUInt("hdmiinputVideoColorimetry", FIRST));
    const auto hdr = static_cast<Enable_e>(ReadUInt("hdrStatus", RTCP_UNIT_WIDE));
    const auto sampleRate =
        static_cast<AudioSampleRate_e>(ReadUInt("inputselectionAudioSampleRate", RTCP_UNIT_WIDE));
    const auto interval =
        static_cast<AudioPacketInterval_e>(ReadUInt("st2110outputaudioPacketInterval", FIRST));
    const uint32_t measuredRate = ReadUInt("st2110outputaudioMeasuredSampleRate", FIRST);
    const auto number =
        static_cast<AudioChannelNumber_e>(ReadUInt("inputselectionAudioChannelNumber", RTCP_UNIT_WIDE));
    const auto layout =
        static_cast<AudioChannelLayout_e>(ReadUInt("inputselectionAudioChannelLayout", RTCP_UNIT_WIDE));
    const auto source =
        static_cast<AudioSourceType_e>(ReadUInt("inputselectionAudioSourceType", RTCP_UNIT_WIDE));
    const auto codec = static_cast<AudioCodecType_e>(ReadUInt("audioencodeOutputCodecType", FIRST));
    const auto profile = static_cast<AudioProfile_e>(ReadUInt("audioencodeOutputProfile", FIRST));
    std::array<RtcpTxConfig_t, GROUPS> read;
    for (size_t group = 0; group < GROUPS; ++group)
    {
        const CSF::COid& instance = GROUP_INSTANCES[group];
        RtcpTxConfig_t& c = read[group];
        c.videoFormat = static_cast<DisplayType_e>(ReadUInt("videoencodeOutputFormat", instance));
        c.timingStandard =
            static_cast<VideoTimingStandard_e>(ReadUInt("videoencodeOutputTimingStandard", instance));
        c.chromaFormat =
            static_cast<VideoChromaFormat_e>(ReadUInt("videoencodeOutputChromaFormat", instance));
        c.colorDepth = static_cast<VideoColorDepth_e>(ReadUInt("videoencodeOutputColorDepth", instance));
        c.measuredClock = ReadUInt("videoencodeOutputMeasuredClock", instance);
        // Both flags start set, so the first commit writes every block whatever the values are.
        c.videoDirty = true;
        c.audioDirty = true;
        c.colorimetry = colorimetry;
        c.hdrStatus = hdr;
        c.sampleRate = sampleRate;
        c.packetInterval = interval;
        c.measuredSampleRate = measuredRate;
        c.channelNumber = number;
        c.channelLayout = layout;
        c.sourceType = source;
        c.codecType = codec;
        c.profile = profile;
        c.bitDepth = AUDIO_BIT_DEPTH_24;
        // This may be empty, in which case GetRtcpParam sends the fallback text built below.
        c.refClock = m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, "ptpRefClock", FIRST).Val().ToString();
        // The MAC of connector 1 is read once: the fallback names the unit, not a port state.
        c.fallbackRefClock =
            REF_CLOCK_FALLBACK_PREFIX + CommonInterface::GetMacAddress(m_Engine, NETWORK_CONNECTOR_1);
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_TxConfig = read;
    }
    // Only a receiver polls. The handle is kept so that the destructor can cancel the repeating
    // event.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_PollEvent =
            m_Schedule.AddEvent(XP::MakeFunctor(&RtcpController::UpdateStatus, this), POLL_MS, true);
    }
}

// Only records the value and leaves building and writing the blocks to a scheduled CommitConfig,
// so the engine's call does not wait for the FPGA. An accepted value queues a run even when it
// equals the old one; if no flag is dirty by then, that run writes nothing.
void RtcpController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                 const std::string& oldVal, const std::string& newVal,
                                 const CSF::CParam& /*param*/)
{
    m_Log.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        accepted = RecordVar(label, instance, newVal);
    }
    if (accepted)
    {
        m_Schedule.AddEvent(XP::MakeFunctor(&RtcpController::CommitConfig, this), 0, false);
    }
}

// Call with m_Mutex held. Stores the value in one group or in both and updates the dirty flags.
// The result tells whether the value was accepted, not whether it changed; false means that
// nothing was stored and no commit is needed.
bool RtcpController::RecordVar(const std::string& label, const CSF::COid& instance, const std::string& value)
{
    // The value is parsed in three ways up front and each label picks the one that suits it:
    // enumeration where 0 is to be ignored, kept where 0 is a choice of its own, and number for
    // clocks, rates and the channel number.
    int32_t enumeration = 0;
    const bool set = NoticeValue::ReadEnumeration(value, enumeration);  // the "0 ignored" rule
    const int32_t kept = NoticeValue::ReadFlag(value);                  // the "0 kept" rule
    const uint32_t number = ReadNumber(value);

    // The encoder outputs of one group.
    if (label.rfind("videoencodeOutput", 0) == 0)
    {
        // GROUPS is one past the last index and so stands for "not found" after the search.
        size_t group = GROUPS;
        for (size_t g = 0; g < GROUPS; ++g)
        {
            if (instance == GROUP_INSTANCES[g])
            {
                group = g;
            }
        }
        if (group == GROUPS)
        {
            m_Log.debug("inst %s unsupport", instance.ToString().c_str());
            return false;
        }
        RtcpTxConfig_t& c = m_TxConfig[group];
        bool changed = false;
        // The clock is handled before the test of set, because a clock of 0 has to be stored,
        // while a 0 for the enumerations after it is dropped.
        if (label == "videoencodeOutputMeasuredClock")
        {
            changed = Store(c.measuredClock, number);
        }
        else if (!set)
        {
            return false;
        }
        else if (label == "videoencodeOutputFormat")
        {
            changed = Store(c.videoFormat, static_cast<DisplayType_e>(enumeration));
        }
        else if (label == "videoencodeOutputTimingStandard")
        {
            changed = Store(c.timingStandard, static_cast<VideoTimingStandard_e>(enumeration));
        }
        else if (label == "videoencodeOutputChromaFormat")
        {
            changed = Store(c.chromaFormat, static_cast<VideoChromaFormat_e>(enumeration));
        }
        else if (label == "videoencodeOutputColorDepth")
        {
            changed = Store(c.colorDepth, static_cast<VideoColorDepth_e>(enumeration));
        }
        else
        {
            return false;
        }
        // A flag that is already set must survive an unchanged value, since its block has not been
        // picked up for writing yet.
        c.videoDirty = c.videoDirty || changed;
        return true;
    }

    // Shared by both groups; each group's flag follows its own change.
    auto video = [this](auto member, auto v)
    {
        for (RtcpTxConfig_t& c : m_TxConfig)
        {
            // Store stands first on purpose: with c.videoDirty in front, a set flag would
            // short-circuit the || and the new value would not be stored.
            c.videoDirty = Store(c.*member, v) || c.videoDirty;
        }
    };
    auto audio = [this](auto member, auto v)
    {
        for (RtcpTxConfig_t& c : m_TxConfig)
        {
            // Same order as in the video helper: the value must be stored even when the flag is
            // already set.
            c.audioDirty = Store(c.*member, v) || c.audioDirty;
        }
    };
    if (label == "hdmiinputVideoColorimetry")
    {
        if (!set)
        {
            return false;
        }
        video(&RtcpTxConfig_t::colorimetry, static_cast<Colorimetry_e>(enumeration));
    }
    else if (label == "st2110outputaudioPacketInterval" || label == "inputselectionAudioSampleRate")
    {
        if (!set)
        {
            return false;
        }
        if (label == "st2110outputaudioPacketInterval")
        {
            audio(&RtcpTxConfig_t::packetInterval, static_cast<AudioPacketInterval_e>(enumeration));
        }
        else
        {
            audio(&RtcpTxConfig_t::sampleRate, static_cast<AudioSampleRate_e>(enumeration));
        }
    }
    else if (label == "st2110outputaudioMeasuredSampleRate")
    {
        audio(&RtcpTxConfig_t::measuredSampleRate, number);
    }
    else if (label == "inputselectionAudioChannelNumber")
    {
        // No field carries it, but a new channel number rewrites the audio blocks.
        audio(&RtcpTxConfig_t::channelNumber, static_cast<AudioChannelNumber_e>(number));
    }
    else if (label == "inputselectionAudioChannelLayout")
    {
        audio(&RtcpTxConfig_t::channelLayout, static_cast<AudioChannelLayout_e>(kept));
    }
    else if (label == "inputselectionAudioSourceType")
    {
        audio(&RtcpTxConfig_t::sourceType, static_cast<AudioSourceType_e>(kept));
    }
    else if (label == "audioencodeOutputCodecType")
    {
        audio(&RtcpTxConfig_t::codecType, static_cast<AudioCodecType_e>(kept));
    }
    else if (label == "audioencodeOutputProfile")
    {
        audio(&RtcpTxConfig_t::profile, static_cast<AudioProfile_e>(kept));
    }
    else if (label == "hdrStatus")
    {
        if (!set)
        {
            return false;
        }
        for (RtcpTxConfig_t& c : m_TxConfig)
        {
            // Marked dirty without a comparison, so a repeated notice rewrites the video blocks.
            // The change counter still moves only if the media block itself differs.
            c.hdrStatus = static_cast<Enable_e>(enumeration);
            c.videoDirty = true;
        }
    }
    else if (label == "ptpRefClock")
    {
        for (RtcpTxConfig_t& c : m_TxConfig)
        {
            // The clock is part of the video and the audio block, so both are rewritten. An empty
            // value is stored too and brings the fallback text back.
            c.refClock = value;
            c.videoDirty = true;
            c.audioDirty = true;
        }
    }
    else
    {
        return false;
    }
    return true;
}

// Runs as a schedule event. The constructor queues it in every unit mode, and on a unit that is no
// transmitter it ends here.
void RtcpController::CommitConfig()
{
    if (IsTransmitter())
    {
        WritePendingPackets();
    }
}

void RtcpController::WritePendingPackets()
{
    for (uint8_t group = 0; group < GROUPS; ++group)
    {
        bool video = false;
        bool audio = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Each flag is read and cleared under the lock before its block is built. A change
            // that arrives during the write sets the flag again and queues another run; clearing
            // the flag after the write would lose that change.
            video = std::exchange(m_TxConfig[group].videoDirty, false);
            audio = std::exchange(m_TxConfig[group].audioDirty, false);
        }
        if (video)
        {
            WritePacket(group, VIDEO);
        }
        if (audio)
        {
            WritePacket(group, AUDIO);
        }
    }
}

void RtcpController::WritePacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type)
{
    m_Log.debug("%s mediaType = %u", "WritePacket", static_cast<unsigned>(type));
    RtcpParam_t param;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Built under the lock because GetRtcpParam reads m_TxConfig and updates m_TxHistory.
        // Translation and the FPGA write then use the local copy, with the lock released.
        param = GetRtcpParam(groupIndex, type);
    }
    m_IpmxFpga.WriteRtcpCpuData(IpmxCommon::GetFpgaRtcpChannel(groupIndex, type),
                                GetTranslateParamToBuffer(groupIndex, type, param));
}

// Call with m_Mutex held. This is more than a getter: when the media part differs from the last
// one built, it advances the group's history and counter, so a result that is not written would
// leave a gap in the change numbers.
RtcpController::RtcpParam_t RtcpController::GetRtcpParam(uint8_t groupIndex, IpmxCommon::IpmxType_e type)
{
    const RtcpTxConfig_t& c = m_TxConfig[groupIndex];
    RtcpTxHistory_t& history = m_TxHistory[groupIndex];
    const auto words = static_cast<uint32_t>(GetBlockWords(groupIndex, type));
    RtcpParam_t p;
    // Each header counts the words that follow it. A block of 37 words gives 37 - 1 = 36 here, 37
    // - 8 = 29 for the info header at word 7, and 37 - 28 - 1 = 8 for the media header at word 28.
    p.header = RTCP_HEADER_BASE | (words - 1);
    p.infoHeader = INFO_HEADER_BASE | (words - 8);
    GetTranslateStringToHexBuffer(c.refClock.empty() ? c.fallbackRefClock : c.refClock, p.refClock.data(),
                                  p.refClock.size());
    GetTranslateStringToHexBuffer(ROLE_TEXT, p.role.data(), p.role.size());
    if (type == VIDEO)
    {
        MediaVideoBlock_t& v = p.video;
        v.header = (VIDEO_MEDIA_TYPE << 16) | (words - W_MEDIA - 1);
        GetTranslateStringToHexBuffer(GetTranslateChromaFormatToString(c.chromaFormat), v.sampling.data(),
                                      v.sampling.size());
        const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(c.videoFormat);
        const uint32_t bits =
            IpmxCommon::GetTranslateColorDepth(IpmxCommon::GetTranslateSupportedColorDepth(c.colorDepth));
        // The bit depth sits in bits 24 to 29. 10 bits progressive gives 0x0A800101; interlaced
        // adds bit 22, which makes it 0x0AC00101.
        v.format = ((bits & 0x3F) << 24) | VIDEO_FORMAT_FIXED |
                   (info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? VIDEO_FORMAT_INTERLACED : 0U);
        GetTranslateStringToHexBuffer(RANGE_TEXT, v.range.data(), v.range.size());
        // A code missing from the table is sent as BT709, the same as COLORIMETRY_NONE.
        auto smpte = m_CeaColorimetryToSmpteColorimetryMap.find(c.colorimetry);
        GetTranslateStringToHexBuffer(
            GetTranslateColorimetryToString(smpte != m_CeaColorimetryToSmpteColorimetryMap.end()
                                                ? smpte->second
                                                : SMPTE_COLORIMETRY_BT709),
            v.colorimetry.data(), v.colorimetry.size());
        GetTranslateStringToHexBuffer(c.hdrStatus == ENABLE_ENABLED ? "PQ" : "SDR", v.transfer.data(),
                                      v.transfer.size());
        // Width goes in the upper half and height in the lower: 1920 by 1080 gives 0x07800438.
        v.size = ((info.width & 0xFFFF) << 16) | (info.height & 0xFFFF);
        unsigned numerator = 0;
        unsigned denominator = 0;
        IpmxCommon::GetTranslateFrameRateRatio(static_cast<VideoFrameRate_e>(info.frameRate), numerator,
                                               denominator);
        // Whole rates are brought to a denominator of 1: 30000/1000 becomes 30/1 and packs to
        // 0x7801, while 60000/1001 stays as it is and packs to 0x3A983E9. The denominator has 10
        // bits, so it can be 1023 at most.
        if (denominator == 1000)
        {
            numerator /= 1000;
            denominator = 1;
        }
        v.rate = ((numerator & 0x3FFFFF) << 10) | (denominator & 0x3FF);
        v.measuredClock = c.measuredClock;
        const IpmxCommon::VideoTimingInfo_t timing =
            IpmxCommon::GetVideoTimingInfo(c.videoFormat, c.timingStandard);
        // Totals are packed like the size: 2200 by 1125 gives 0x08980465.
        v.totals = ((timing.hTotal & 0xFFFF) << 16) | (timing.vTotal & 0xFFFF);
        // The helper returns true when the blocks differ. Only then does the counter advance, with
        // its low eight bits in the top byte of the change word. An unchanged media block leaves
        // p.change at its default, even if the reference clock is new.
        if (CompareMediaVideoBlock(v, history.video))
        {
            ++history.videoCounter;
            history.video = v;
            p.change = static_cast<uint32_t>(history.videoCounter) << 24;
        }
        return p;
    }
    MediaAudioBlock_t& a = p.audio;
    // HBR counts as compressed media too. The codec type matters for group 1 only, the group whose
    // block carries a codec word.
    const bool compressed = c.sourceType == AUDIO_SOURCE_TYPE_COMPRESSED ||
                            c.sourceType == AUDIO_SOURCE_TYPE_HBR ||
                            (groupIndex == 1 && c.codecType == AUDIO_CODEC_TYPE_COMPRESSED);
    a.header =
        ((compressed ? AUDIO_MEDIA_TYPE_COMPRESSED : AUDIO_MEDIA_TYPE_PCM) << 16) | (words - W_MEDIA - 1);
    a.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(c.sampleRate);
    // The channel count sent is derived from the layout, not from channelNumber.
    const auto channels =
        static_cast<uint32_t>(CommonInterface::GetTranslateAudioChannelNumberLayout(c.channelLayout));
    // 24 bits, 8 channels and a packet time value of 125 give 0x1808007D.
    a.format = (AUDIO_BITS_PER_SAMPLE << 24) | ((channels & 0xFF) << 16) |
               (IpmxCommon::GetTranslateAudioPacketTime(c.packetInterval) & 0xFFFF);
    a.measuredSampleRate = c.measuredSampleRate;
    // The count is the full four even when the text is shorter. GetTranslateBufferToParam looks
    // for the codec word right after that many words, so a smaller count would make it read index
    // 37's value from the wrong place.
    a.orderWordCount = CHANNEL_ORDER_WORDS;
    a.orderWords = XP::CSlice<unsigned>(CHANNEL_ORDER_WORDS);
    GetTranslateStringToHexBuffer(GetAudioChannelOrderDataString(channels), a.orderWords.GetData(),
                                  CHANNEL_ORDER_WORDS);
    if (groupIndex == 1)
    {
        // The profile goes out as its enum value less one, and AUDIO_PROFILE_NONE as 0: value 3
        // with codec 1 gives 0x21. ParsePacket adds the one back, so NONE does not survive the
        // trip and arrives as the value 1.
        const auto profile = static_cast<uint32_t>(c.profile == AUDIO_PROFILE_NONE ? 0 : c.profile - 1);
        p.codecWord = ((profile & 0xFFFF) << 4) | (static_cast<uint32_t>(c.codecType) & 0xF);
    }
    // Same rule as for video, but with a counter of its own, so an audio change does not move the
    // video number.
    if (CompareMediaAudioBlock(a, history.audio))
    {
        ++history.audioCounter;
        history.audio = a;
        p.change = static_cast<uint32_t>(history.audioCounter) << 24;
    }
    return p;
}

// Despite the name, true means that the blocks differ, which is what makes GetRtcpParam advance
// the counter.
bool RtcpController::CompareMediaVideoBlock(const MediaVideoBlock_t& a, const MediaVideoBlock_t& b)
{
    return !(a == b);
}

// As for video, true stands for a difference.
bool RtcpController::CompareMediaAudioBlock(const MediaAudioBlock_t& a, const MediaAudioBlock_t& b)
{
    return !(a == b);
}

// The FPGA is given bytes while the block sizes are in words: 37 words are written as 148.
void RtcpController::WritePacketLength(uint8_t groupIndex, IpmxCommon::IpmxType_e type)
{
    const auto bytes = static_cast<unsigned>(GetBlockWords(groupIndex, type) * BYTES_PER_WORD);
    m_Log.debug("%s mediaType = %u, packet length = %u", "WritePacketLength", static_cast<unsigned>(type),
                bytes);
    m_IpmxFpga.WriteRtcpCpuLength(IpmxCommon::GetFpgaRtcpChannel(groupIndex, type), bytes);
}

// --- Receiver ---

void RtcpController::UpdateStatus()
{
    // With any other source the published values stay as they are and no delegate fires; the next
    // poll looks again.
    if (ReadUInt("inputselectionActiveSrc", RTCP_UNIT_WIDE) != ACTIVE_SRC_IP_STREAM)
    {
        return;
    }
    const uint32_t videoIpGroup = ReadUInt("inputselectionIpGroup", RTCP_UNIT_WIDE);
    const uint32_t audioIpGroup = ReadUInt("inputselectionAudioIpGroup", RTCP_UNIT_WIDE);
    // The variables number the groups from 1, the arrays from 0. A value of 1 gives index 0 and
    // anything else, 0 included, gives index 1, so both indexes stay within the two groups.
    const unsigned v = videoIpGroup == 1 ? 0 : 1;
    const unsigned a = audioIpGroup == 1 ? 0 : 1;
    // The engine reports the clock of RTCP channel 0 only, whichever group is selected.
    m_RxStatus[v].videoClock = m_IpmxFpga.GetRtcpVideoClock();
    // Validity is asked for the selected channels only and before the blocks are read. It decides
    // what is published; the blocks of both groups are decoded either way.
    const bool videoValid = m_IpmxFpga.IsRtcpRcvValid(IpmxCommon::GetFpgaRtcpChannel(v, VIDEO));
    const bool audioValid = m_IpmxFpga.IsRtcpRcvValid(IpmxCommon::GetFpgaRtcpChannel(a, AUDIO));
    for (uint8_t group = 0; group < GROUPS; ++group)
    {
        for (IpmxCommon::IpmxType_e type : {VIDEO, AUDIO})
        {
            // The slice must have exactly the block's length, since ParsePacket rejects any other.
            XP::CSlice<unsigned> words(GetBlockWords(group, type));
            ReadPacket(group, type, words);
            ParsePacket(group, type, words);
        }
    }
    auto publish = [this](const char* name, uint32_t value)
    {
        // A refused write is logged by the engine; the next poll writes again.
        static_cast<void>(m_Engine.UpdateVar(name, FIRST, std::to_string(value)));
    };
    // Refers to the selected group after the decoding above. If its block was rejected, this still
    // holds the values of the last one accepted.
    const RtcpRxStatus_t& video = m_RxStatus[v];
    if (videoValid)
    {
        publish("videodecodeNativeFormat", video.videoFormat);
        publish("videodecodeNativeTimingStandard", video.timingStandard);
        publish("videodecodeNativeChromaFormat", video.chromaFormat);
        publish("videodecodeNativeColorDepth", video.colorDepth);
        publish("videodecodeNativeColorimetry", video.colorimetry);
    }
    if (audioValid)
    {
        RtcpRxStatus_t& audio = m_RxStatus[a];
        publish("st2110inputaudioSampleRate", audio.sampleRate);
        publish("st2110inputaudioBitDepth", audio.bitDepth);
        publish("st2110inputaudioPacketInterval", audio.packetInterval);
        publish("st2110inputaudioChannelLayout", audio.channelLayout);
        publish("st2110inputaudioChannelNumber", audio.channelCount);
        // Must follow the decoding, because it uses the channel count and codec type taken from
        // the blocks. The result is published under two names.
        audio.audioMode = GetAudioMode(audioIpGroup, a);
        publish("st2110inputaudioMode", audio.audioMode);
        publish("audiodecodeNativeSourceType", audio.audioMode);
        publish("audiodecodeNativeCodecType", audio.codecType);
        publish("audiodecodeNativeProfile", audio.profile);
    }
    // Fires even when the video channel is not valid, then with the last decoded format and the
    // clock just read. The validity flags travel only in the second delegate, so a subscriber that
    // depends on them has to listen to that one.
    m_RtcpStatus.Fire(video.videoFormat, video.timingStandard, video.videoClock);
    m_RtcpRcv.Fire(audioValid, a, videoValid, v);
}

// Refines the FPGA's audio mode by the decoded channel count, where more than two channels count
// as multichannel. With six channels COMPRESSED becomes HBR and PCM becomes PCM_MULTI; with two
// channels, or for other modes, the FPGA's answer is returned unchanged.
AudioSourceType_e RtcpController::GetAudioMode(uint32_t audioIpGroup, unsigned audioIndex)
{
    const bool multichannel = m_RxStatus[audioIndex].channelCount > 2;
    // A compressed codec in the second group takes precedence over the FPGA's mode, which is then
    // not read: the result is one of the PCM types, chosen by the channel count. UpdateStatus maps
    // groups by the same test, so audioIndex is 1 here.
    if (audioIpGroup != 1 && m_RxStatus[1].codecType == AUDIO_CODEC_TYPE_COMPRESSED)
    {
        return multichannel ? AUDIO_SOURCE_TYPE_PCM_MULTI : AUDIO_SOURCE_TYPE_PCM;
    }
    const auto mode =
        static_cast<AudioSourceType_e>(m_IpmxFpga.GetAudioMode(static_cast<unsigned char>(audioIndex)));
    if (multichannel && mode == AUDIO_SOURCE_TYPE_COMPRESSED)
    {
        return AUDIO_SOURCE_TYPE_HBR;
    }
    if (multichannel && mode == AUDIO_SOURCE_TYPE_PCM)
    {
        return AUDIO_SOURCE_TYPE_PCM_MULTI;
    }
    return mode;
}

void RtcpController::ReadPacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type, XP::CSlice<unsigned>& words)
{
    m_IpmxFpga.ReadRtcpCpuData(IpmxCommon::GetFpgaRtcpChannel(groupIndex, type), words);
}

void RtcpController::ParsePacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type,
                                 const XP::CSlice<unsigned>& words)
{
    // The order of the tests matters. A type without a block has length 0, so an empty slice
    // passes the length test, and IsEmpty must stop it before words[0] is read. The last test
    // takes the packet type from bits 16 to 23, for example 0xC8 from 0x80C80024.
    if (groupIndex >= GROUPS || words.GetLength() != GetBlockWords(groupIndex, type) || words.IsEmpty() ||
        ((words[0] >> 16) & 0xFF) != RTCP_PACKET_TYPE_SR)
    {
        return;  // not a block of ours: the last decoded values stay
    }
    const RtcpParam_t p = GetTranslateBufferToParam(groupIndex, type, words);
    RtcpRxStatus_t& status = m_RxStatus[groupIndex];
    if (type == VIDEO)
    {
        const MediaVideoBlock_t& v = p.video;
        status.chromaFormat = GetTranslateStringToChromaFormat(
            GetTranslateHexBufferToString(v.sampling.data(), v.sampling.size()));
        status.colorDepth =
            IpmxCommon::GetTranslateColorDepth(static_cast<unsigned short>((v.format >> 24) & 0x3F));
        const SmpteVideoColorimetry_e smpte = GetTranslateStringToColorimetry(
            GetTranslateHexBufferToString(v.colorimetry.data(), v.colorimetry.size()));
        // A name that is not known has already become UNSPECIFIED and so maps to COLORIMETRY_NONE.
        // The fallback below is reached only by a code that has a name but no entry in this map.
        auto cea = m_SmpteColorimetryToCeaColorimetryMap.find(smpte);
        status.colorimetry =
            cea != m_SmpteColorimetryToCeaColorimetryMap.end() ? cea->second : COLORIMETRY_NOT_DETERMINED;
        // The block carries no format code, so the format is looked up from size, rate and scan
        // type: 0x07800438 splits into 1920 and 1080, and the rate 0x7801 into 30 and 1.
        IpmxCommon::VideoInfo_t info;
        info.width = v.size >> 16;
        info.height = v.size & 0xFFFF;
        info.frameRate = IpmxCommon::GetTranslateFrameRate(v.rate >> 10, v.rate & 0x3FF);
        info.scanType = (v.format & VIDEO_FORMAT_INTERLACED) != 0 ? VIDEO_SCAN_TYPE_INTERLACED
                                                                  : VIDEO_SCAN_TYPE_PROGRESSIVE;
        status.videoFormat = IpmxCommon::GetTranslateVideoFormat(info);
        // Comes after the format, since the timing standard is looked up from the format just
        // found together with the horizontal and vertical totals.
        status.timingStandard = IpmxCommon::GetVideoTimingStd(
            status.videoFormat, static_cast<int>(v.totals >> 16), static_cast<int>(v.totals & 0xFFFF));
        return;
    }
    const MediaAudioBlock_t& a = p.audio;
    status.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(a.sampleRate);
    status.bitDepth = IpmxCommon::GetTranslateAudioBitDepth(a.format >> 24);
    // Undoes the packing of GetRtcpParam: 0x1808007D holds 24 bits in its top byte, 8 channels in
    // the next and the packet time value 125 in the low half.
    status.channelCount = (a.format >> 16) & 0xFF;
    status.packetInterval = IpmxCommon::GetTranslateAudioPacketTime(a.format & 0xFFFF);
    // The layout is not sent as a field of its own; it is derived from the channel count.
    status.channelLayout = CommonInterface::GetTranslateAudioChannelLayout(
        static_cast<AudioChannelNumber_e>(status.channelCount));
    if (groupIndex == 1)
    {
        const uint32_t codec = p.codecWord & 0xF;
        // A codec word of 0x21 gives codec 1 and profile 2 + 1 = 3. Four profile values are
        // accepted: a field of 4 or more gives at least 5 and falls back to AUDIO_PROFILE_1, just
        // as a codec from AUDIO_CODEC_TYPE_OTHER upwards falls back to PCM.
        const uint32_t profile = ((p.codecWord >> 4) & 0xF) + 1;
        status.codecType =
            codec >= AUDIO_CODEC_TYPE_OTHER ? AUDIO_CODEC_TYPE_PCM : static_cast<AudioCodecType_e>(codec);
        status.profile = profile >= 5 ? AUDIO_PROFILE_1 : static_cast<AudioProfile_e>(profile);
    }
    else
    {
        // The audio block of group 0 has no codec word, so fixed values are published for it.
        status.codecType = AUDIO_CODEC_TYPE_NONE;
        status.profile = AUDIO_PROFILE_1;
    }
}
