#pragma once
// The H.264/H.265 encoder of a transmitter (AV group 1): the VideoEncoder that runs the codec
// unit. Its general settings come from the encoder controller through the VideoEncoder setters
// (row ".2" of "VideoEncode"); its expert settings live in the list "VcuEncode" (row ".1"), for
// which the encoder is the data-model handler itself.
//
// A commit (CommitConfig) tears the pipeline down, corrects unsupported settings (each one a
// warning "unsupport ..." and the corrected value written back to "VideoEncode" ".2" or
// "VcuEncode" ".1"), programs the codec unit's video output enable, and unless the encoder is
// off or the format is one the codec unit cannot take, programs the FPGA output delay, the
// memory-bandwidth mode and the RTP payload type and builds the pipeline:
//
//   FPGA frame writer -> VcuEncoderInput -> VcuEncoder -> VcuEncoderOutput (transmit ring, RTP)
//                                                      -> MpegIpOutput (MPEG-TS to a URL)
//                                                      -> a file of raw access units
//
// Payload types: 96 (H.264) and 97 (H.265), or 98 and 99 with encode mode 1. A commit that stops
// early leaves both changed flags set, so the next one tries again.
//
// Where it departs from the VideoEncoder contract: SetInputTimingStd and SetInputColorimetery
// only store; SetBitsPerPixel is ignored. The construction marks the expert settings changed,
// so the first commit always runs.
//
// Outside input: the file path names a file the daemon creates or empties, which is the
// feature; the schema lets only an administrator write it. A file that cannot be opened, a
// failed write or an MPEG-TS URL that does not open leave the other outputs running.
//
// Threads: ExecuteOp and HandleCsfEvent come on the engine's thread, the setters on the encoder
// controller's threads, CommitConfig, GetStatus and ReceiveHdr10Meta on the main schedule's
// thread; m_Mutex guards every setting and flag between them (a commit holds it throughout, so
// a write arriving meanwhile waits for the commit). The codec unit's output thread calls
// ReceiveEncodeDelay and WriteAccessUnit only while subscribed (subscribed before Start,
// unsubscribed after Drain). RestartGop comes from the NMOS node's thread: it takes its own
// reference to the codec-unit encoder under m_PipelineMutex, so a commit tearing the pipeline
// down at the same moment never leaves it with a destroyed object.
//
// Errors: nothing is reported; values that cannot be read count as 0 and are corrected at the
// commit. The destructor tears the pipeline down.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/MpegIpOutput.h"
#include "codec/VcuEncodeConfig.h"
#include "codec/VcuEncoderInput.h"
#include "codec/VcuEncoderOutput.h"
#include "codec/VideoEncoder.h"
#include "csf/COid.h"
#include "csf/CParam.h"
#include "csf/ICsfHandler.h"
#include "drivers/IpmxFpgaHal.h"
#include "formats/Hdr10Meta.h"
#include "xp/CFile.h"
#include "xp/CSchedule.h"

namespace CSF
{
class CCsfServer;
class CServerDataEngine;
}  // namespace CSF
namespace log4cpp
{
class Category;
}
class VcuEncoder;

class AvcHevcEncoder : public VideoEncoder, public CSF::ICsfHandler
{
public:
    static constexpr VideoCodec_e DEFAULT_CODEC = VIDEO_CODEC_H265;
    static constexpr VideoColorMode_e DEFAULT_COLOR_MODE = VIDEO_COLOR_MODE_MANUAL;
    static constexpr VideoChromaFormat_e DEFAULT_CHROMA_FORMAT = VIDEO_CHROMA_FORMAT_422;
    static constexpr VideoColorDepth_e DEFAULT_COLOR_DEPTH = VIDEO_COLOR_DEPTH_8;
    static constexpr VideoBitrateMode_e DEFAULT_BITRATE_MODE = VIDEO_BITRATE_MODE_AUTO;
    static constexpr VideoProfileMode_e DEFAULT_PROFILE_MODE = VIDEO_PROFILE_MODE_AUTO;
    static constexpr uint32_t BITRATE_MBPS_DEFAULT = 25;
    static constexpr uint32_t MAX_BITRATE_MBPS = 60;     // outside expert mode
    static constexpr uint32_t MIN_BITRATE_BPS = 100000;  // below: idle
    static constexpr uint32_t VCU_AVC_ENCODE_DELAY_US = 10000;
    static constexpr uint32_t VCU_HEVC_ENCODE_DELYA_US = 4000;
    static constexpr uint32_t VCU_ENCODE_JITTER_DELYA_US = 2000;

    // Output 1 of the FPGA's video output enable is the codec unit's.
    static constexpr unsigned CODEC_VIDEO_OUTPUT = 1;
    // Encode mode 1 (low latency) and 2 (constant bit rate), and the latency modes the
    // correction forces for them outside expert mode; latency mode 5 programs a computed delay.
    static constexpr uint32_t ENCODE_MODE_LOW_LATENCY = 1;
    static constexpr uint32_t ENCODE_MODE_CBR = 2;
    static constexpr uint32_t LATENCY_MODE_CBR = 1;
    static constexpr uint32_t LATENCY_MODE_LOW = 3;
    static constexpr uint32_t LATENCY_MODE_COMPUTED_DELAY = 5;
    static constexpr uint32_t INPUT_DELAY_MODE_AUTO = 1;

    // Creates the list "VcuEncode" (".1") with its row, reads it and registers for transaction
    // events. encodeInstance: the encoder's row of "VideoEncode" (".2"). Touches no register.
    AvcHevcEncoder(CSF::CCsfServer& server, XP::CSchedule& schedule, const CSF::COid& encodeInstance);
    ~AvcHevcEncoder() override;

    void SetState(bool enabled) override;
    void SetCodec(VideoCodec_e codec) override;
    void SetInputChromaFormat(VideoChromaFormat_e chroma) override;
    void SetInputColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetBitrateMode(VideoBitrateMode_e mode) override;
    void SetProfileMode(VideoProfileMode_e mode) override;
    void SetBitsPerPixel(VideoBpp_e bpp) override;
    void SetBitrate(int mbps) override;
    void SetInputFormat(DisplayType_e format) override;
    void SetInputTimingStd(VideoTimingStandard_e standard) override;
    void SetInputColorimetery(Colorimetry_e colorimetry) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    void CommitConfig() override;

    // Records one write to the "VcuEncode" row; marks a change only when the value differs.
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    // At the end of every transaction while a change is marked: posts one commit.
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

    // Reads every variable of the "VcuEncode" row and marks a change.
    void UpdateVars();

    // The HDR10 sink: a record that differs from the one in the configuration is taken over and
    // committed (an equal one does nothing).
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);
    // The next picture starts a new GOP; nothing while no pipeline runs. Any thread.
    void RestartGop();
    // Writes the codec unit's video output enable from the state.
    void ConfigVideoOutput();

    // The payload type of the stream, by which a receiver knows codec and encode mode: H.264 96,
    // H.265 97; 98 and 99 with encode mode 1.
    static RtpPayloadType_e GetRtpPayloadType(VideoCodec_e codec, uint32_t encodeMode);

private:
    friend class AvcHevcEncoderTestPeer;

    // The "VcuEncode" settings that are not part of a codec-unit configuration.
    struct Expert_t
    {
        bool expertMode = false;
        uint32_t inputDelayRatio = 0;
        uint32_t inputDelayMode = 0;
        bool fpgaOutput = false;
        bool tsOutput = false;
        bool fileOutput = false;
        std::string tsUrl;
        std::string filePath;
    };

    // The fields a "VcuEncode" write reaches, and one variable of the row: where its value goes
    // (true when the stored value changed).
    struct ExpertFields_t;
    struct ExpertVar_t
    {
        const char* name;
        bool (*apply)(ExpertFields_t& fields, const CSF::CParam& value);
    };
    // In the order the row is read at construction.
    static const std::vector<ExpertVar_t>& ExpertVars();
    static const ExpertVar_t* FindExpertVar(const std::string& name);

    // m_Mutex held. Replaces unsupported settings by the defaults and publishes them.
    void CorrectConfigLocked();
    // m_Mutex held. The output values by the rule every coder keeps.
    DisplayType_e OutputFormatLocked() const;
    VideoTimingStandard_e OutputTimingStdLocked() const;
    VideoChromaFormat_e OutputChromaFormatLocked() const;
    VideoColorDepth_e OutputColorDepthLocked() const;
    // m_Mutex held. Target bit rate (bit/s) of the codec-unit configuration.
    uint64_t TargetBitrateLocked(DisplayType_e format) const;
    // m_Mutex held. Profile, level and tier of the codec-unit configuration.
    void ConfigProfileLocked(VideoChromaFormat_e chroma, VideoColorDepth_e depth, DisplayType_e format);
    // m_Mutex held. The encode delay and the FPGA output delay of the output format.
    void ConfigDelayLocked(DisplayType_e format, unsigned frameRateHz);
    // The FPGA output delay (90 kHz ticks) of an encode delay, the jitter margin added.
    static uint32_t OutputDelayTicks(uint32_t encodeDelayUs);
    // m_Mutex held. The memory-bandwidth mode of the output format.
    void ConfigQosLocked(DisplayType_e format);
    void SetUpCodecLocked();
    void TearDownCodecLocked();

    // The codec unit's output thread.
    void ReceiveEncodeDelay(const unsigned long& delayUs);
    void WriteAccessUnit(const Cmf::VideoAccessUnit& unit);

    // Stores a setting and marks the video change when it differs.
    template <typename T>
    void StoreVideo(T& member, T value);
    // Publishes a corrected value of "VideoEncode".
    void PublishEncode(const char* name, uint32_t value);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    log4cpp::Category& m_Log;

    mutable std::mutex m_Mutex;  // guards everything down to m_FileOutputOpen
    XP::CSchedule::CEvent m_CommitEvent;
    VcuEncoderInput m_Input;
    VcuEncoderOutput m_Output;
    MpegIpOutput m_TsOutput;
    XP::CFile m_File;  // written on the encoder's thread while subscribed
    bool m_State = false;
    VideoCodec_e m_Codec = VIDEO_CODEC_NONE;
    VideoChromaFormat_e m_InputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e m_InputColorDepth = VIDEO_COLOR_DEPTH_NONE;
    VideoColorMode_e m_ColorMode = VIDEO_COLOR_MODE_NONE;
    VideoChromaFormat_e m_ChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e m_ColorDepth = VIDEO_COLOR_DEPTH_NONE;
    DisplayType_e m_InputFormat = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e m_InputTimingStd = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
    Colorimetry_e m_InputColorimetry = COLORIMETRY_NOT_DETERMINED;
    ModeAutoManual_e m_FormatMode = MODE_AUTO_MANUAL_NONE;
    DisplayType_e m_ManualFormat = DISPLAY_TYPE_NONE;
    VideoBitrateMode_e m_BitrateMode = VIDEO_BITRATE_MODE_NONE;
    VideoProfileMode_e m_ProfileMode = VIDEO_PROFILE_MODE_NONE;
    uint32_t m_Bitrate = BITRATE_MBPS_DEFAULT;  // Mbit/s
    bool m_VideoChanged = false;
    Expert_t m_Expert;
    VcuEncodeInputConfig_t m_InputConfig;
    VcuEncodeConfig_t m_Config;
    VcuEncodeOutputConfig_t m_OutputConfig;
    bool m_ConfigChanged = false;
    bool m_FpgaOutputOpen = false;
    bool m_TsOutputOpen = false;
    bool m_FileOutputOpen = false;

    // Read by the output thread while the pipeline runs; written by the commit before it starts.
    std::atomic<uint32_t> m_EncodeDelayUs{0};
    std::atomic<bool> m_DelayApplied{false};
    std::atomic<uint32_t> m_LogFreq{0};
    // The output thread's, between the file's subscription and its removal.
    uint64_t m_LargestUnit = 0;
    uint64_t m_UnitsWritten = 0;

    const CSF::COid m_RowInstance{".1"};
    const CSF::COid m_EncodeInstance;
    IpmxFpgaHal m_Hal;

    std::mutex m_PipelineMutex;  // guards the pointer m_Vcu (not the encoder it points to)
    std::shared_ptr<VcuEncoder> m_Vcu;
};
