#pragma once
// The H.264/H.265 decoder of a receiver (AV group 1): the chain receive ring (VcuDecoderInput)
// -> stream parser (VideoStreamParser) -> codec-unit decoder (VcuDecoder, one per stream) ->
// FPGA frame reader (VcuDecoderOutput), restarted whenever its settings, the stream or the
// stream's description change. It owns the expert list "VcuDecode" (".1", row ".1") and a
// schedule of its own (thread "QVL-VcuDecCtl") for the commits of that list and for resets.
//
// Per stream: a commit or reset stops input and codec and starts the input again; the parser
// then describes the stream (ReceiveStreamInfo), which sets the codec up for it and, after a
// restart, tells the private-control subscribers once (the sender restarts its GOP). The codec
// comes back only with the next description; a codec that cannot be set up is not tried again
// until the description changes.
//
// The VideoDecoder contract, with these effects: SetState and a new native timing standard
// restart the chain at the next CommitConfig; a new native format, chroma or depth rewrites the
// FPGA's codec-unit video parameters and the memory QoS mode; the output settings only shape
// the status. ResetDecoder stops the codec and starts the input again, the input only while the
// decoder is enabled (a stream change reaches a disabled decoder too). Stop does nothing.
// GetStatus reports status 1 (decoding) only while the input bit rate is 5000 or more and the
// codec handed out a picture in the last DECODING_HOLD_MS; else 2 (not decoding).
//
// A description that names another codec than the running codec's tears the codec down and sets
// the new one up, as a reset would. In decode modes 2 and 3 a description without a picture size
// is refused and the parser told so; it then probes the stream again instead of forwarding.
//
// Recording: with vcudecodeInputFileState 1, each start of the input empties and writes the
// file vcudecodeInputFilePath (the NAL units, or the access units in decode modes 2 and 3) and
// the path + ".raw" (each ring block's 16-byte header and payload). Files that cannot be opened
// receive nothing, without a message. The schema lets only an administrator write the path.
//
// Threads: the setters, GetState, GetStatus and CommitConfig on the main schedule's thread (the
// decoder controller); CommitConfig after a "VcuDecode" transaction and ResetDecoder on the own
// schedule's thread; ExecuteOp and HandleCsfEvent on the engine's thread; ReceiveStreamInfo,
// the end of stream, the bit rate and the recording writers on the ring reader's thread;
// ReceiveHdr10Meta and ReceivePicture on the codec unit's display thread; ReceiveStreamStopped on the caller's.
// Locks, always taken in this order: m_CodecMutex (every start and stop of input and codec,
// re-entrant) before m_InfoMutex (the last accepted stream description). A stream description
// takes the codec mutex first, so it never holds its own lock while a commit or reset, holding
// the codec mutex, waits for that lock to forget the stream. m_BitrateMutex, m_ConfigMutex (the
// values the setters and ExecuteOp leave for the next commit) and m_RecordMutex are leaves, held
// for a copy or a write only.
//
// Construction logs and carries on: a list the engine refuses or a schedule thread that does
// not start is one error line. The destructor stops the thread, unhooks the chain and tears the
// codec down; the table row stays.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/VcuDecoder.h"
#include "codec/VcuDecoderInput.h"
#include "codec/VcuDecoderOutput.h"
#include "codec/VideoDecoder.h"
#include "codec/VideoStreamParser.h"
#include "csf/CDbThread.h"
#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "drivers/IpmxFpgaHal.h"
#include "formats/Hdr10Meta.h"
#include "formats/UnitTypes.h"
#include "xp/CDelegate.h"
#include "xp/CFile.h"
#include "xp/CMutex.h"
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

class AvcHevcDecoder : public VideoDecoder, public CSF::ICsfHandler
{
public:
    // The FPGA accepts RTP payload types 96, 97, 98 and 99 for the codec-unit stream (one per
    // byte, lowest first).
    static constexpr unsigned RX_RTP_PAYLOAD_TYPES = 0x63626160;
    // Stream changes closer together than this are one change.
    static constexpr int64_t STREAM_STOPPED_HOLD_OFF_US = 300000;
    // Below this input bit rate (bit/s) no stream arrives.
    static constexpr uint64_t MIN_DECODING_BITRATE = 5000;
    static constexpr uint32_t PROBE_WINDOW_US = 1500000;
    // Without a decoded picture for this long the decoder reads as not decoding.
    static constexpr int64_t DECODING_HOLD_MS = 2000;
    // Frame rate assumed for the hidden pictures when the stream gives none.
    static constexpr uint32_t DEFAULT_FRAME_RATE = 60;

    // Decode modes: 1 and 4 feed the codec unit with the ring's NAL units, the others with the
    // parser's access units.
    enum DecodeMode_e : uint32_t
    {
        DECODE_MODE_NAL_LOW_LATENCY = 1,
        DECODE_MODE_ACCESS_UNIT = 2,
        DECODE_MODE_CACHED = 3,
        DECODE_MODE_NAL_REDUCED_LATENCY = 4,
    };

    explicit AvcHevcDecoder(CSF::CCsfServer& server);
    ~AvcHevcDecoder() override;

    void Stop() override;
    void SetState(bool enabled) override;
    bool GetState() override;
    void SetNativeChromaFormat(VideoChromaFormat_e chroma) override;
    void SetNativeColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetNativeFormat(DisplayType_e format) override;
    void SetNativeTimingStd(VideoTimingStandard_e standard) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    void CommitConfig() override;
    void ResetDecoder() override;

    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;

    // Subscriber counts afterwards; an unsubscription removes the first equal functor.
    size_t SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    size_t UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor);
    size_t SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor);

    // The selected IP input's stream changed: stops the input and posts a reset, at most once
    // per STREAM_STOPPED_HOLD_OFF_US for the whole process.
    void ReceiveStreamStopped();

    // Sinks of the chain (public for the wiring; the ring reader's thread).
    void ReceiveStreamInfo(const VideoStreamInfo_t& info);
    void ReceiveHdr10Meta(const Hdr10Meta_t& meta);
    // Each picture the codec hands out (the codec unit's display thread).
    void ReceivePicture(const Cmf::Picture& picture);
    void ReceiveInputBitrate(unsigned long bitrate);
    void ReceiveEndOfStream();

private:
    friend class AvcHevcDecoderTestPeer;

    // The "VcuDecode" values as written; a commit takes a copy (m_Applied) for the chain.
    struct Vars_t
    {
        uint32_t decodeMode = DECODE_MODE_NAL_LOW_LATENCY;
        bool expertMode = false;
        bool recordInput = false;
        std::string recordPath;
        uint32_t srcQueueCachingMs = 0;
        VideoParserConfig_t parser;
        VcuDecodeInputConfig_t input;
        VcuDecodeConfig_t decoder;
        VcuDecodeOutputConfig_t output;
    };

    // Reads the 21 "VcuDecode" variables as ExecuteOp stores them, without comparing.
    void UpdateVars();
    // One "VcuDecode" variable: its name and how it is stored (true when the value changed).
    struct VarRule_t
    {
        const char* name;
        bool (*store)(Vars_t& vars, const CSF::CParam& value);
    };
    // The 21 variables in the list's order.
    static const std::vector<VarRule_t>& VarRules();
    // Stores one variable into vars; true when the stored value changed, false also for a
    // label of another table.
    static bool StoreVar(Vars_t& vars, const std::string& label, const CSF::CParam& value);
    // The per-mode settings of the chain into m_Applied (see the table in the source).
    void CorrectConfig();
    void StartInput();
    void StopInput();
    [[nodiscard]] bool SetUpCodec();
    void TearDownCodec();
    void StartCodec();
    // Stops the output and tears the codec down when it runs; m_CodecMutex is held.
    void StopCodec();
    void PauseCodec();
    void ConfigVideo(const Settings_t& settings);
    [[nodiscard]] bool ConfigQos(const Settings_t& settings);
    static bool FeedsFragments(uint32_t mode);
    // Sends the private-control notice when one is pending.
    void SendPendingPrivateCtl();
    void PostReset();

    // One write to a record file; under m_RecordMutex.
    static void Record(XP::CFile& file, const void* data, size_t size);
    void WriteFragment(const Cmf::Fragment& fragment);
    void WriteRawFragment(const Cmf::Fragment& fragment);
    void WriteAccessUnit(const Cmf::VideoAccessUnit& unit);

    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule m_Schedule;  // the decoder's own work queue
    CSF::CDbThread m_Thread;   // processes m_Schedule
    const CSF::COid m_Instance;
    XP::CSchedule::CEvent m_ResetEvent;
    XP::CSchedule::CEvent m_CommitEvent;
    std::unique_ptr<VcuDecoder> m_Decoder;  // m_CodecMutex
    VcuDecoderInput m_Input;
    VcuDecoderOutput m_Output;
    VideoStreamParser m_Parser;

    // m_ConfigMutex: what the controller and the clients set, until a commit takes it.
    Vars_t m_Vars;
    bool m_VarsChanged = false;
    bool m_Enabled = false;
    bool m_StateChanged = false;
    Settings_t m_Settings;
    bool m_VideoChanged = false;

    // m_CodecMutex: the chain as the last commit set it up.
    Vars_t m_Applied;
    uint32_t m_DecodeModeInUse = DECODE_MODE_NAL_LOW_LATENCY;  // the codec's feed
    bool m_InputStarted = false;
    bool m_CodecStarted = false;
    bool m_RecordFilesOpen = false;
    // The recording's feed, by the mode it was hooked in: unhooked by the same mode, whatever
    // the codec was later set up with.
    uint32_t m_RecordMode = DECODE_MODE_NAL_LOW_LATENCY;
    // The path the record files hold a recording of, in m_RecordMode; empty while recording is
    // off. The input's restarts (end of stream, stream change, reset) append to that recording;
    // switching recording on, or a new path or mode, starts the files anew.
    std::string m_RecordingPath;
    // m_RecordMutex: written on the reader's thread, opened and closed under m_CodecMutex.
    XP::CFile m_RecordFile;
    XP::CFile m_RawRecordFile;

    // m_InfoMutex: the last accepted stream description.
    Cmf::VideoCodecInfo_t m_CodecInfo;
    HcCodec_e m_Codec = HC_CODEC_NONE;
    HcStreamGopMode_e m_GopMode = HC_STREAM_GOP_MODE_NONE;
    bool m_BFrames = false;
    bool m_IFrameProbeFinished = false;

    IpmxFpgaHal m_Hal;
    uint64_t m_InputBitrate = 0;  // m_BitrateMutex
    XP::CMutex m_InfoMutex{"streamInfo"};
    XP::CMutex m_BitrateMutex{"bitrate"};
    XP::CMutex m_CodecMutex{"codec"};
    // Leaves: never held while another lock is taken.
    XP::CMutex m_ConfigMutex{"config"};
    XP::CMutex m_RecordMutex{"record"};
    XP::CDelegate<void()> m_PrivateCtl;
    XP::CDelegate<void(const Hdr10Meta_t&)> m_Hdr10;
    std::atomic<bool> m_PrivateCtlPending{false};
    // When the codec last handed out a picture, ns of the XP clock; NO_PICTURE before the first.
    static constexpr int64_t NO_PICTURE = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> m_LastPictureNs{NO_PICTURE};
    std::atomic<bool> m_Closing{false};  // set once the destructor runs: the reader's notices stop
    log4cpp::Category& m_Log;
};
