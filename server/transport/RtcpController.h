#pragma once
// The IPMX media-info blocks the FPGA carries in RTCP sender reports, and their controller.
//
// A block is a fixed number of 32-bit words: 51 for the video of either IP group, 37 for the
// audio of IP group 1, 38 for the audio of IP group 2 (which adds a codec word). The words move
// to and from the FPGA's RTCP mailboxes one at a time; the program holds a block as an
// RtcpParam_t. The translations between the two (GetTranslateParamToBuffer and
// GetTranslateBufferToParam) and the value tables use no state of the controller.
//
// - Transmitter (unit mode 2): watches the encoder-output, audio-selection, colorimetry, HDR
//   and PTP reference-clock variables, keeps a copy of them per IP group and, after a change,
//   writes the blocks whose inputs changed. Each block carries a change counter (8 bits) of its
//   group and media in w8: the new counter when the media block differs from the one written
//   last, else 1.
// - Receiver (unit mode 1): every 100 ms, while the active source is an IP stream
//   (inputselectionActiveSrc 3), reads the four received blocks, publishes the sender's format
//   of the selected IP groups (videodecodeNative*, st2110inputaudio*, audiodecodeNative*) and
//   fires the RTCP-status notice, then the RTCP-reception notice. The composition root links
//   the clock recovery to the first and the SDP input controller to the second.
// - Both modes write the transmit block lengths (204, 148, 204, 152 bytes) at construction.
//
// Received words come from the network: decoding never reads past the words it is given, a
// block of the wrong length or packet type is dropped (the last decoded values stay), and a
// text stops at its field's end when it carries no zero byte.
//
// Threads: construction, destruction and the subscriptions on the main thread. HandleEvent
// comes on the engine's delivery thread and only records and posts; commits and the receive
// poll run on the schedule handed to the constructor, and the notices fire there, without a
// lock held. m_Mutex guards what both threads touch (the transmit configuration and history).
//
// Errors: nothing is reported to the caller; a variable that cannot be read counts as 0, and
// the results of status writes and FPGA accesses are not examined.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "transport/StackDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class IpmxFpgaHal;

class RtcpController : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // Video format, timing standard and RTCP video clock of the selected video IP group.
    using StatusFunctor_t = XP::CFunctor<void(DisplayType_e, VideoTimingStandard_e, unsigned)>;
    // Audio valid, audio group index, video valid, video group index (a group index is the IP
    // group minus one).
    using RcvFunctor_t = XP::CFunctor<void(bool, unsigned, bool, unsigned)>;

    // The colorimetry names of SMPTE ST 2110-20.
    enum SmpteVideoColorimetry_e : int32_t
    {
        SMPTE_COLORIMETRY_NONE = 0,
        SMPTE_COLORIMETRY_BT601 = 1,
        SMPTE_COLORIMETRY_BT709 = 2,
        SMPTE_COLORIMETRY_BT2020 = 3,
        SMPTE_COLORIMETRY_BT2100 = 4,
        SMPTE_COLORIMETRY_ST2065_1 = 5,
        SMPTE_COLORIMETRY_ST2065_3 = 6,
        SMPTE_COLORIMETRY_UNSPECIFIED = 7,
        SMPTE_COLORIMETRY_XYZ = 8,
        SMPTE_COLORIMETRY_ALPHA = 9,
    };

    static constexpr size_t VIDEO_BLOCK_WORDS = 51;
    static constexpr size_t AUDIO_BLOCK_WORDS = 37;        // IP group 1
    static constexpr size_t AUDIO_CODEC_BLOCK_WORDS = 38;  // IP group 2: the codec word added
    static constexpr size_t REF_CLOCK_WORDS = 16;
    static constexpr size_t ROLE_WORDS = 3;
    static constexpr size_t CHANNEL_ORDER_WORDS = 4;
    static constexpr uint32_t RTCP_PACKET_TYPE_SR = 200;
    static constexpr uint32_t POLL_MS = 100;

    // w28-w50 of a video block.
    struct MediaVideoBlock_t
    {
        uint32_t header = 0;
        std::array<uint32_t, 4> sampling{};
        uint32_t format = 0;
        std::array<uint32_t, 3> range{};
        std::array<uint32_t, 5> colorimetry{};
        std::array<uint32_t, 4> transfer{};
        uint32_t size = 0;  // width << 16 | height
        uint32_t rate = 0;  // numerator << 10 | denominator
        uint64_t measuredClock = 0;
        uint32_t totals = 0;  // horizontal total << 16 | vertical total

        bool operator==(const MediaVideoBlock_t&) const = default;
    };

    // w28-w32 of an audio block and its channel-order words (4 on a transmitter, the count
    // read from w32 but at most 4 on a receiver).
    struct MediaAudioBlock_t
    {
        uint32_t header = 0;
        uint32_t sampleRate = 48000;  // Hz
        uint32_t format = 0;          // bits per sample << 24 | channels << 16 | packet time in us
        uint32_t measuredSampleRate = 0;
        uint32_t orderWordCount = 0;
        XP::CSlice<unsigned> orderWords;

        bool operator==(const MediaAudioBlock_t&) const = default;
    };

    // One block in structured form; a default value is a freshly built one.
    struct RtcpParam_t
    {
        uint32_t header = 0;
        uint32_t ssrc = 0x12345678;
        uint64_t ntpTimestamp = 0;
        uint32_t rtpTimestamp = 0;
        uint32_t packetCount = 0;
        uint32_t octetCount = 0;
        uint32_t infoHeader = 0x5831002B;
        uint32_t change = 0x01000000;  // change counter 1
        std::array<uint32_t, REF_CLOCK_WORDS> refClock{};
        std::array<uint32_t, ROLE_WORDS> role{};
        MediaVideoBlock_t video;
        MediaAudioBlock_t audio;
        uint32_t codecWord = 0;  // audio of IP group 2

        bool operator==(const RtcpParam_t&) const = default;
        friend void PrintTo(const RtcpParam_t& param, std::ostream* os);
    };

    // The drivers outlive the controller. Reads the unit mode; a transmitter subscribes to its
    // 21 variable instances; both modes write the transmit block lengths.
    RtcpController(CSF::CCsfServer& server, XP::CSchedule& schedule, IpmxFpgaHal& ipmxFpga);
    // Cancels the poll, unsubscribes, empties both notices, forgets the handler.
    ~RtcpController() override;

    // Each returns the subscriber count afterwards. A subscription is added at the front; an
    // unsubscription removes the most recent equal one. Subscribers are called earliest first.
    size_t SubscribeRtcpStatus(const StatusFunctor_t& functor);
    size_t UnSubscribeRtcpStatus(const StatusFunctor_t& functor);
    size_t SubscribeRtcpRcv(const RcvFunctor_t& functor);
    size_t UnSubscribeRtcpRcv(const RcvFunctor_t& functor);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // --- The block and its tables (no state) ---

    static const std::map<std::string, VideoChromaFormat_e> m_VideoChromaFormatInfo;
    static const std::map<SmpteVideoColorimetry_e, std::string> m_VideoColorimetryInfo;
    static const std::map<Colorimetry_e, SmpteVideoColorimetry_e> m_CeaColorimetryToSmpteColorimetryMap;
    static const std::map<SmpteVideoColorimetry_e, Colorimetry_e> m_SmpteColorimetryToCeaColorimetryMap;

    // Words of a block: 51 (video), 37 or 38 (audio of group index 0 or 1); 0 for any other type.
    static size_t GetBlockWords(uint8_t groupIndex, IpmxCommon::IpmxType_e type);
    // The words of a block; empty for a type other than video or audio.
    static XP::CSlice<unsigned> GetTranslateParamToBuffer(uint8_t groupIndex, IpmxCommon::IpmxType_e type,
                                                          const RtcpParam_t& param);
    // A fresh value with the words copied back into it. Reads only words that exist: fields
    // beyond the words given keep the fresh value's.
    static RtcpParam_t GetTranslateBufferToParam(uint8_t groupIndex, IpmxCommon::IpmxType_e type,
                                                 const XP::CSlice<unsigned>& words);
    // Packs a text four characters a word (the first in bits 31-24), zero padded, into at most
    // count words; a longer text is cut at the field's end. An empty text or a null pointer
    // writes nothing.
    static void GetTranslateStringToHexBuffer(const std::string& text, uint32_t* words, size_t count);
    // The text up to the first zero byte of count words (all of them when none); empty for a
    // null pointer.
    static std::string GetTranslateHexBufferToString(const uint32_t* words, size_t count);
    static std::string GetTranslateChromaFormatToString(VideoChromaFormat_e chroma);
    static VideoChromaFormat_e GetTranslateStringToChromaFormat(const std::string& text);
    static std::string GetTranslateColorimetryToString(SmpteVideoColorimetry_e colorimetry);
    static SmpteVideoColorimetry_e GetTranslateStringToColorimetry(const std::string& text);
    // "SMPTE2110.(U" + the count as two lower-case hexadecimal digits + ")".
    static std::string GetAudioChannelOrderDataString(unsigned channels);
    // The same text with the layout code's number in place of a channel count.
    static std::string GetAudioChnLayoutToChnlOrderDataString(AudioChannelLayout_e layout);

private:
    friend class RtcpControllerTestPeer;

    // The transmitter's variables of one IP group.
    struct RtcpTxConfig_t
    {
        DisplayType_e videoFormat = static_cast<DisplayType_e>(60);
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_422;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_10;
        Colorimetry_e colorimetry = COLORIMETRY_BT709;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        uint32_t measuredClock = 0;
        bool videoDirty = false;
        AudioSampleRate_e sampleRate = AUDIO_SAMPLE_RATE_48000;
        AudioBitDepth_e bitDepth = AUDIO_BIT_DEPTH_24;
        AudioPacketInterval_e packetInterval = AUDIO_PACKET_INTERVAL_125US;
        AudioChannelNumber_e channelNumber = static_cast<AudioChannelNumber_e>(2);
        uint32_t measuredSampleRate = 48000;
        AudioChannelLayout_e channelLayout = AUDIO_CHANNEL_LAYOUT_STEREO;  // gives the channel count
        AudioSourceType_e sourceType = AUDIO_SOURCE_TYPE_PCM;
        AudioCodecType_e codecType = AUDIO_CODEC_TYPE_NONE;
        AudioProfile_e profile = AUDIO_PROFILE_NONE;
        bool audioDirty = false;
        Enable_e hdrStatus = ENABLE_DISABLED;
        std::string refClock;
        std::string fallbackRefClock;
    };

    // What the receiver decoded from the blocks of one IP group.
    struct RtcpRxStatus_t
    {
        DisplayType_e videoFormat = DISPLAY_TYPE_NONE;
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_NONE;
        Colorimetry_e colorimetry = COLORIMETRY_NOT_DETERMINED;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        uint32_t videoClock = 0;
        AudioSourceType_e audioMode = AUDIO_SOURCE_TYPE_UNSET;
        AudioSampleRate_e sampleRate = AUDIO_SAMPLE_RATE_48000;
        AudioBitDepth_e bitDepth = AUDIO_BIT_DEPTH_24;
        AudioPacketInterval_e packetInterval = AUDIO_PACKET_INTERVAL_125US;
        uint32_t channelCount = 2;
        AudioChannelLayout_e channelLayout = AUDIO_CHANNEL_LAYOUT_STEREO;
        AudioCodecType_e codecType = AUDIO_CODEC_TYPE_NONE;
        AudioProfile_e profile = AUDIO_PROFILE_NONE;
    };

    // The blocks last written for one IP group, and their change counters.
    struct RtcpTxHistory_t
    {
        MediaVideoBlock_t video;
        MediaAudioBlock_t audio;
        uint8_t videoCounter = 0;
        uint8_t audioCounter = 0;
    };

    static constexpr size_t GROUPS = 2;

    bool IsTransmitter() const { return m_UnitMode == UNIT_MODE_TRANSMITTER; }
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    void UpdateVars();
    void CommitConfig();
    void WritePendingPackets();
    void WritePacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type);
    // Caller holds m_Mutex.
    RtcpParam_t GetRtcpParam(uint8_t groupIndex, IpmxCommon::IpmxType_e type);
    static bool CompareMediaVideoBlock(const MediaVideoBlock_t& a, const MediaVideoBlock_t& b);
    static bool CompareMediaAudioBlock(const MediaAudioBlock_t& a, const MediaAudioBlock_t& b);
    void UpdateStatus();
    void ReadPacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type, XP::CSlice<unsigned>& words);
    void ParsePacket(uint8_t groupIndex, IpmxCommon::IpmxType_e type, const XP::CSlice<unsigned>& words);
    void WritePacketLength(uint8_t groupIndex, IpmxCommon::IpmxType_e type);
    AudioSourceType_e GetAudioMode(uint32_t audioIpGroup, unsigned audioIndex);
    // Records one watched variable; false when the notice is ignored.
    bool RecordVar(const std::string& label, const CSF::COid& instance, const std::string& value);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    XP::CSchedule::CEvent m_PollEvent;  // receivers
    IpmxFpgaHal& m_IpmxFpga;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction

    std::mutex m_Mutex;  // guards m_TxConfig and m_TxHistory
    std::array<RtcpTxConfig_t, GROUPS> m_TxConfig;
    std::array<RtcpTxHistory_t, GROUPS> m_TxHistory;
    std::array<RtcpRxStatus_t, GROUPS> m_RxStatus;  // schedule thread only

    StackDelegate<void(DisplayType_e, VideoTimingStandard_e, unsigned)> m_RtcpStatus;
    StackDelegate<void(bool, unsigned, bool, unsigned)> m_RtcpRcv;
};
