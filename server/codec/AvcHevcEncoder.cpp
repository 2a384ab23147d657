/*
 * Turns stored video and expert settings into a running encode pipeline: capture input, codec
 * unit, then up to three outputs (FPGA, transport stream, file). Setters and engine operations
 * only store values under m_Mutex and mark a change; CommitConfig later tears the old pipeline
 * down, corrects the settings, derives rate, profile and delay, and builds a new one. The end of
 * an engine transaction and new HDR metadata schedule that commit. A second lock, m_PipelineMutex,
 * guards just the m_Vcu pointer, so that status queries and GOP restarts need not wait for a
 * commit to reach the encoder. When both locks are held, m_Mutex is taken first.
 */
#include "codec/AvcHevcEncoder.h"

#include <vector>

#include <log4cpp/Category.hh>

#include "codec/AvcHevcRules.h"
#include "codec/VcuEncoder.h"
#include "csf/COpS.h"
#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "server/CommonInterface.h"

namespace
{
const char* const ENCODE_LIST = "VcuEncode";

// Only 1 counts as on: a value of 2 reads as off, just like 0.
bool Switch(const CSF::CParam& value)
{
    return value.ToUInt32(0) == 1;
}

}  // namespace

// Gives the table's lambdas, which capture nothing, a way to the encoder's private settings. It
// holds references into the live members, so it is built and used while m_Mutex is held and not
// kept beyond that scope.
struct AvcHevcEncoder::ExpertFields_t
{
    // Read by the encoder class itself to choose outputs, delay and limits; the other three
    // structures are handed on to the capture input, the codec unit and the FPGA output.
    Expert_t& expert;
    VcuEncodeInputConfig_t& input;
    VcuEncodeConfig_t& config;
    VcuEncodeOutputConfig_t& output;
};

// Maps each engine variable name to a function that converts the value and stores it in one field.
// UpdateVars walks the whole table for the initial load and ExecuteOp uses one entry per
// operation, so a new entry here serves both. The result of StoreSetting is passed through, and
// ExecuteOp marks the configuration as changed when it is true.
const std::vector<AvcHevcEncoder::ExpertVar_t>& AvcHevcEncoder::ExpertVars()
{
    using F = ExpertFields_t;
    using P = CSF::CParam;
    // Built once, on the first call, and not altered afterwards, which is why FindExpertVar may
    // hand out pointers into it.
    static const std::vector<ExpertVar_t> vars = {
        {"vcuencodeExpertModeState",
         [](F& f, const P& v) { return StoreSetting(f.expert.expertMode, Switch(v)); }},
        {"vcuencodeInputDelayRatio",
         [](F& f, const P& v) { return StoreSetting(f.expert.inputDelayRatio, v.ToUInt32(0)); }},
        {"vcuencodeInputDelayMode",
         [](F& f, const P& v) { return StoreSetting(f.expert.inputDelayMode, v.ToUInt32(0)); }},
        {"vcuencodeOutputFpgaState",
         [](F& f, const P& v) { return StoreSetting(f.expert.fpgaOutput, Switch(v)); }},
        {"vcuencodeOutputTsState",
         [](F& f, const P& v) { return StoreSetting(f.expert.tsOutput, Switch(v)); }},
        {"vcuencodeOutputFileState",
         [](F& f, const P& v) { return StoreSetting(f.expert.fileOutput, Switch(v)); }},
        {"vcuencodeOutputTsUrl",
         [](F& f, const P& v) { return StoreSetting(f.expert.tsUrl, v.ToString("")); }},
        {"vcuencodeOutputFilePath",
         [](F& f, const P& v) { return StoreSetting(f.expert.filePath, v.ToString("")); }},
        {"vcuencodeLogFreq", [](F& f, const P& v) { return StoreSetting(f.config.logFreq, v.ToUInt32(0)); }},
        {"vcuencodeLogDetailedState",
         [](F& f, const P& v) { return StoreSetting(f.config.logDetailedState, Switch(v)); }},
        {"vcuencodeLogDelayTarget",
         [](F& f, const P& v) { return StoreSetting(f.config.logDelayTarget, v.ToUInt32(0)); }},
        {"vcuencodeLogDelayTolerance",
         [](F& f, const P& v) { return StoreSetting(f.config.logDelayTolerance, v.ToUInt32(0)); }},
        {"vcuencodeLogFrameDurationMaxTolerance",
         [](F& f, const P& v) { return StoreSetting(f.config.logFrameDurationMaxTolerance, v.ToUInt32(0)); }},
        {"vcuencodeEncodeMode",
         [](F& f, const P& v) { return StoreSetting(f.config.encodeMode, v.ToUInt32(0)); }},
        {"vcuencodeLatencyMode",
         [](F& f, const P& v)
         {
             // The capture input reads its own copy, made at the commit.
             return StoreSetting(f.config.latencyMode, v.ToUInt32(0));
         }},
        {"vcuencodeRateCtrlMode", [](F& f, const P& v)
         { return StoreSetting(f.config.rateCtrlMode, static_cast<VcuRateCtrlMode_e>(v.ToUInt32(0))); }},
        {"vcuencodeSliceQP", [](F& f, const P& v) { return StoreSetting(f.config.sliceQp, v.ToInt32(0)); }},
        {"vcuencodeMinQPI", [](F& f, const P& v) { return StoreSetting(f.config.minQpI, v.ToInt32(0)); }},
        {"vcuencodeMinQPP", [](F& f, const P& v) { return StoreSetting(f.config.minQpP, v.ToInt32(0)); }},
        {"vcuencodeMinQPB", [](F& f, const P& v) { return StoreSetting(f.config.minQpB, v.ToInt32(0)); }},
        {"vcuencodeMaxQPI", [](F& f, const P& v) { return StoreSetting(f.config.maxQpI, v.ToInt32(0)); }},
        {"vcuencodeMaxQPP", [](F& f, const P& v) { return StoreSetting(f.config.maxQpP, v.ToInt32(0)); }},
        {"vcuencodeMaxQPB", [](F& f, const P& v) { return StoreSetting(f.config.maxQpB, v.ToInt32(0)); }},
        {"vcuencodeInitialDelayMs",
         [](F& f, const P& v) { return StoreSetting(f.config.initialDelayMs, v.ToUInt32(0)); }},
        {"vcuencodeCPBSizeMs",
         [](F& f, const P& v) { return StoreSetting(f.config.cpbSizeMs, v.ToUInt32(0)); }},
        {"vcuencodeSceneChangeResilience",
         [](F& f, const P& v) { return StoreSetting(f.config.sceneChangeResilience, v.ToInt32(0)); }},
        {"vcuencodeMaxPictureSizeKbI",
         [](F& f, const P& v) { return StoreSetting(f.config.maxPictureSizeKbI, v.ToUInt32(0)); }},
        {"vcuencodeMaxPictureSizeKbP",
         [](F& f, const P& v) { return StoreSetting(f.config.maxPictureSizeKbP, v.ToUInt32(0)); }},
        {"vcuencodeMaxPictureSizeKbB",
         [](F& f, const P& v) { return StoreSetting(f.config.maxPictureSizeKbB, v.ToUInt32(0)); }},
        {"vcuencodeGopCtrlMode", [](F& f, const P& v)
         { return StoreSetting(f.config.gopCtrlMode, static_cast<VcuGopCtrlMode_e>(v.ToUInt32(0))); }},
        {"vcuencodeGopSize", [](F& f, const P& v) { return StoreSetting(f.config.gopSize, v.ToUInt32(0)); }},
        {"vcuencodeNumBFrames",
         [](F& f, const P& v) { return StoreSetting(f.config.numBFrames, v.ToUInt32(0)); }},
        {"vcuencodeFreqIDR", [](F& f, const P& v) { return StoreSetting(f.config.freqIdr, v.ToInt32(0)); }},
        {"vcuencodeGopGdrMode", [](F& f, const P& v)
         { return StoreSetting(f.config.gopGdrMode, static_cast<VcuGopGdrMode_e>(v.ToUInt32(0))); }},
        {"vcuencodeFreqRp", [](F& f, const P& v) { return StoreSetting(f.config.freqRp, v.ToUInt32(0)); }},
        {"vcuencodeAvcProfile",
         [](F& f, const P& v) { return StoreSetting(f.config.avcProfile, v.ToUInt32(0)); }},
        {"vcuencodeHevcProfile",
         [](F& f, const P& v) { return StoreSetting(f.config.hevcProfile, v.ToUInt32(0)); }},
        {"vcuencodeAvcLevel",
         [](F& f, const P& v) { return StoreSetting(f.config.avcLevel, v.ToUInt32(0)); }},
        {"vcuencodeHevcLevel",
         [](F& f, const P& v) { return StoreSetting(f.config.hevcLevel, v.ToUInt32(0)); }},
        {"vcuencodeHevcTier",
         [](F& f, const P& v) { return StoreSetting(f.config.hevcTier, v.ToUInt32(0)); }},
        {"vcuencodeNumSlices",
         [](F& f, const P& v) { return StoreSetting(f.config.numSlices, v.ToUInt32(0)); }},
        {"vcuencodeCodecUnitQpMode",
         [](F& f, const P& v) {
             return StoreSetting(f.config.codecUnitQpMode, static_cast<VcuCodecUnitQpMode_e>(v.ToUInt32(0)));
         }},
        {"vcuencodeAvcEntropyMode",
         [](F& f, const P& v) { return StoreSetting(f.config.avcEntropyMode, v.ToUInt32(0)); }},
        {"vcuencodeLoopFilterState",
         [](F& f, const P& v) { return StoreSetting(f.config.loopFilterState, Switch(v)); }},
        {"vcuencodePrefetchState",
         [](F& f, const P& v) { return StoreSetting(f.config.prefetchState, Switch(v)); }},
        {"vcuencodeSyncIpState",
         [](F& f, const P& v) { return StoreSetting(f.config.syncIpState, Switch(v)); }},
        {"vcuencodeInputLogFreq",
         [](F& f, const P& v) { return StoreSetting(f.input.logFreq, v.ToUInt32(0)); }},
        {"vcuencodeOutputLogFreq",
         [](F& f, const P& v) { return StoreSetting(f.output.logFreq, v.ToUInt32(0)); }},
    };
    return vars;
}

// Scans the table in order and gives nullptr for a name that is not an expert variable; ExecuteOp
// relies on this to skip foreign labels.
const AvcHevcEncoder::ExpertVar_t* AvcHevcEncoder::FindExpertVar(const std::string& name)
{
    for (const ExpertVar_t& var : ExpertVars())
    {
        if (name == var.name)
        {
            return &var;
        }
    }
    return nullptr;
}

AvcHevcEncoder::AvcHevcEncoder(CSF::CCsfServer& server, XP::CSchedule& schedule,
                               const CSF::COid& encodeInstance)
    : m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Log(log4cpp::Category::getInstance("qvl.vcuAvcHevcEncoder")),
      m_EncodeInstance(encodeInstance),
      m_Hal(FpgaMemAdapter::Instance())
{
    // A refused registration or table is logged by the engine; the encoder runs on without it.
    static_cast<void>(server.RegCsfEventHandler(this));
    // The order matters: the list comes before its row, and the row before UpdateVars, which reads
    // the variables under m_RowInstance.
    static_cast<void>(m_Engine.CreateList(ENCODE_LIST, m_RowInstance, this));
    static_cast<void>(m_Engine.InsertRow(ENCODE_LIST, m_RowInstance, m_RowInstance));
    // Besides loading the values this marks the configuration as changed, so the first finished
    // transaction schedules a commit even if it touched no expert variable.
    UpdateVars();
    m_Log.debug("construct");
}

AvcHevcEncoder::~AvcHevcEncoder()
{
    m_Log.debug("destruct");
    // Called before m_Mutex is taken: ExecuteOp and HandleCsfEvent lock the same mutex, so one
    // that is already running can still finish.
    m_Engine.ForgetHandler(this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A pending commit is dropped before the teardown, since running it would build the pipeline
    // up again.
    m_CommitEvent.Cancel();
    TearDownCodecLocked();
}

// Loads every variable of the table from the engine in one locked pass, so a commit sees either
// none or all of the new values.
void AvcHevcEncoder::UpdateVars()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ExpertFields_t fields{m_Expert, m_InputConfig, m_Config, m_OutputConfig};
    for (const ExpertVar_t& var : ExpertVars())
    {
        // The changed result is not needed here, because the flag is set for the whole load below.
        static_cast<void>(var.apply(
            fields, m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, var.name, m_RowInstance).Val()));
    }
    m_ConfigChanged = true;
}

// Stores one changed variable and marks it; the pipeline is left alone until HandleCsfEvent sees
// the transaction end. Storing a value for which apply returns false leads to no commit.
void AvcHevcEncoder::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    m_Log.debug("%s label %s, inst %s", "ExecuteOp", op.Label().c_str(), op.Instance().ToString().c_str());
    const ExpertVar_t* var = FindExpertVar(op.Label());
    if (var == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    ExpertFields_t fields{m_Expert, m_InputConfig, m_Config, m_OutputConfig};
    if (var->apply(fields, op.Value()))
    {
        m_ConfigChanged = true;
    }
}

// Waiting for the end of the transaction bundles its operations: three expert variables changed
// together cost one rebuild of the pipeline, not three.
void AvcHevcEncoder::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_ConfigChanged)
    {
        // Replacing the pending event keeps at most one commit queued. The commit goes through the
        // schedule because CommitConfig locks m_Mutex itself, and a direct call from here, with
        // the lock held, would deadlock.
        m_CommitEvent.Cancel();
        m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AvcHevcEncoder::CommitConfig, this), 0, false);
    }
}

// Common body of the video setters. It marks the change but schedules nothing, so a caller can set
// several properties in a row and have them take effect together in one commit.
template <typename T>
void AvcHevcEncoder::StoreVideo(T& member, T value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (StoreSetting(member, value))
    {
        m_VideoChanged = true;
    }
}

void AvcHevcEncoder::SetState(bool enabled)
{
    StoreVideo(m_State, enabled);
}

void AvcHevcEncoder::SetCodec(VideoCodec_e codec)
{
    StoreVideo(m_Codec, codec);
}

void AvcHevcEncoder::SetInputChromaFormat(VideoChromaFormat_e chroma)
{
    StoreVideo(m_InputChromaFormat, chroma);
}

void AvcHevcEncoder::SetInputColorDepth(VideoColorDepth_e depth)
{
    StoreVideo(m_InputColorDepth, depth);
}

void AvcHevcEncoder::SetColorMode(VideoColorMode_e mode)
{
    StoreVideo(m_ColorMode, mode);
}

void AvcHevcEncoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    StoreVideo(m_ChromaFormat, chroma);
}

void AvcHevcEncoder::SetColorDepth(VideoColorDepth_e depth)
{
    StoreVideo(m_ColorDepth, depth);
}

void AvcHevcEncoder::SetBitrateMode(VideoBitrateMode_e mode)
{
    StoreVideo(m_BitrateMode, mode);
}

void AvcHevcEncoder::SetProfileMode(VideoProfileMode_e mode)
{
    StoreVideo(m_ProfileMode, mode);
}

// Accepted and dropped: the rate comes from SetBitrate or from the automatic calculation, and no
// bits-per-pixel value enters the configuration.
void AvcHevcEncoder::SetBitsPerPixel(VideoBpp_e /*bpp*/) {}

// The unit is whole megabits per second; TargetBitrateLocked converts to bits. The upper limit is
// not checked here but at the commit, and there only outside expert mode.
void AvcHevcEncoder::SetBitrate(int mbps)
{
    StoreVideo(m_Bitrate, static_cast<uint32_t>(mbps));
}

void AvcHevcEncoder::SetInputFormat(DisplayType_e format)
{
    StoreVideo(m_InputFormat, format);
}

// Stored without marking a change: CommitConfig does not use the timing standard, which feeds the
// output timing and pixel clock in GetStatus, so the running pipeline need not be rebuilt.
void AvcHevcEncoder::SetInputTimingStd(VideoTimingStandard_e standard)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_InputTimingStd = standard;
}

// As with the timing standard, a new value sets no change flag and so does not by itself cause a
// rebuild.
void AvcHevcEncoder::SetInputColorimetery(Colorimetry_e colorimetry)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_InputColorimetry = colorimetry;
}

void AvcHevcEncoder::SetFormatMode(ModeAutoManual_e mode)
{
    StoreVideo(m_FormatMode, mode);
}

void AvcHevcEncoder::SetManualFormat(DisplayType_e format)
{
    StoreVideo(m_ManualFormat, format);
}

// The suffix Locked means that the caller holds m_Mutex; locking again in here would deadlock. The
// format is worked out afresh on each call, and CommitConfig and GetStatus share this path, so
// what is reported follows the same rule as what is encoded.
DisplayType_e AvcHevcEncoder::OutputFormatLocked() const
{
    return CommonInterface::GetOutputFormat(m_InputFormat, m_FormatMode, m_ManualFormat);
}

// Takes the input's standard and the format mode but no manual format, unlike OutputFormatLocked.
VideoTimingStandard_e AvcHevcEncoder::OutputTimingStdLocked() const
{
    return CommonInterface::GetOutputVideoTimingStd(m_InputTimingStd, m_FormatMode);
}

// The colour mode decides between the input's chroma and the chosen one. A commit calls this after
// CorrectConfigLocked, while GetStatus may call it before a new setting has been corrected.
VideoChromaFormat_e AvcHevcEncoder::OutputChromaFormatLocked() const
{
    return CommonInterface::GetOutputChromaFormat(m_InputChromaFormat, m_ColorMode, m_ChromaFormat);
}

VideoColorDepth_e AvcHevcEncoder::OutputColorDepthLocked() const
{
    return CommonInterface::GetOutputColorDepth(m_InputColorDepth, m_ColorMode, m_ColorDepth);
}

// Combines hardware measurements with the configured output format. The status is 1 while encoding
// and 2 otherwise, so a pipeline that is built but sends less than MIN_BITRATE_BPS reports 2.
void AvcHevcEncoder::GetStatus(Status_t& status)
{
    IpmxFpgaHal::EncoderStatus_t measured;
    m_Hal.GetVcuEncoderStatus(measured);
    status.inBitrate = measured.inBitrate;
    status.outBitrate = measured.outBitrate;
    bool haveContext = false;
    {
        // Kept in its own block so that this lock is released before m_Mutex is taken.
        // SetUpCodecLocked takes the two in the opposite order, m_Mutex first, and holding both
        // here could deadlock with a commit.
        std::lock_guard<std::mutex> pipeline(m_PipelineMutex);
        haveContext = m_Vcu != nullptr && m_Vcu->HasContext();
    }
    // Encoding needs both: a codec unit that took the configuration and a stream on the wire.
    status.status = haveContext && measured.outBitrate >= MIN_BITRATE_BPS ? 1 : 2;

    std::lock_guard<std::mutex> lock(m_Mutex);
    status.outputFormat = OutputFormatLocked();
    status.outputTimingStd = OutputTimingStdLocked();
    status.outputChromaFormat = OutputChromaFormatLocked();
    status.outputColorDepth = OutputColorDepthLocked();
    // The nominal pixel clock of the encoded format, not a measurement.
    const IpmxCommon::VideoTimingInfo_t timing =
        IpmxCommon::GetVideoTimingInfo(status.outputFormat, status.outputTimingStd);
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(status.outputFormat);
    // The totals include blanking, so this is more than the visible pixels: 2200 by 1125 at 60 Hz
    // gives 148500000, the usual clock of 1080p60.
    status.outputMeasuredClock =
        timing.vTotal * timing.hTotal *
        IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));
}

// Writes a corrected setting back under m_EncodeInstance, so that the engine holds the value
// really used and not the one that was refused.
void AvcHevcEncoder::PublishEncode(const char* name, uint32_t value)
{
    // A refused status write is logged by the engine.
    static_cast<void>(m_Engine.UpdateVar(name, m_EncodeInstance, std::to_string(value)));
}

// Replaces settings that the codec unit cannot take and publishes the replacement. It has to run
// before anything is derived from the settings, as rate, profile, delay and capture configuration
// all read the corrected members. The refused value is overwritten, not remembered.
void AvcHevcEncoder::CorrectConfigLocked()
{
    if (m_Codec != VIDEO_CODEC_H264 && m_Codec != VIDEO_CODEC_H265)
    {
        m_Log.warn("unsupport codec %d, change to %d", m_Codec, DEFAULT_CODEC);
        m_Codec = DEFAULT_CODEC;
        PublishEncode("videoencodeCodec", m_Codec);
    }
    if (m_ColorMode == VIDEO_COLOR_MODE_AUTO)
    {
        // The codec unit cannot follow the input's colour: a fixed 4:2:2 8-bit picture.
        m_Log.warn("unsupport color mode %d, change it to %d", m_ColorMode, DEFAULT_COLOR_MODE);
        m_ColorMode = DEFAULT_COLOR_MODE;
        m_ChromaFormat = DEFAULT_CHROMA_FORMAT;
        m_ColorDepth = DEFAULT_COLOR_DEPTH;
        PublishEncode("videoencodeColorMode", m_ColorMode);
        PublishEncode("videoencodeChromaFormat", m_ChromaFormat);
        PublishEncode("videoencodeColorDepth", m_ColorDepth);
    }
    else
    {
        // Chroma and depth are checked separately, so one bad value does not reset the other:
        // 4:4:4 with 10 bits becomes the default chroma and stays at 10 bits.
        if (m_ChromaFormat != VIDEO_CHROMA_FORMAT_420 && m_ChromaFormat != VIDEO_CHROMA_FORMAT_422)
        {
            m_Log.warn("unsupport chroma format %d, change it to %d", m_ChromaFormat, DEFAULT_CHROMA_FORMAT);
            m_ChromaFormat = DEFAULT_CHROMA_FORMAT;
            PublishEncode("videoencodeChromaFormat", m_ChromaFormat);
        }
        if (m_ColorDepth != VIDEO_COLOR_DEPTH_8 && m_ColorDepth != VIDEO_COLOR_DEPTH_10)
        {
            m_Log.warn("unsupport color depth %d, change it to %d", m_ColorDepth, DEFAULT_COLOR_DEPTH);
            m_ColorDepth = DEFAULT_COLOR_DEPTH;
            PublishEncode("videoencodeColorDepth", m_ColorDepth);
        }
    }
    if (m_BitrateMode != VIDEO_BITRATE_MODE_MBPS && m_BitrateMode != VIDEO_BITRATE_MODE_AUTO)
    {
        m_Log.warn("unsupport bitrate mode, change it to auto");
        m_BitrateMode = DEFAULT_BITRATE_MODE;
        PublishEncode("videoencodeBitrateMode", m_BitrateMode);
    }
    if (m_ProfileMode != VIDEO_PROFILE_MODE_AUTO && m_ProfileMode != VIDEO_PROFILE_MODE_MANUAL)
    {
        m_Log.warn("unsupport profile mode, change it to auto");
        m_ProfileMode = DEFAULT_PROFILE_MODE;
        PublishEncode("videoencodeProfileMode", m_ProfileMode);
    }
    // Expert mode skips this block: its bitrate, latency mode and sync IP switch are used as they
    // were set. The checks above apply in both modes.
    if (!m_Expert.expertMode)
    {
        // A rate over the limit falls back to the default rate; it is not cut down to the limit.
        if (m_Bitrate > MAX_BITRATE_MBPS)
        {
            m_Log.warn("unsupport bitrate %uMbps for H.26x encode, change it to %uMbps", m_Bitrate,
                       BITRATE_MBPS_DEFAULT);
            m_Bitrate = BITRATE_MBPS_DEFAULT;
            PublishEncode("videoencodeBitrate", m_Bitrate);
        }
        // CommitConfig copies this switch to the capture input, so outside expert mode neither the
        // codec unit nor the capture side sees it on.
        m_Config.syncIpState = false;
        const bool cbr = m_Config.encodeMode == ENCODE_MODE_CBR;
        // Outside expert mode the latency mode is not a free choice but follows from the encode
        // mode: CBR has its own, and any other encode mode gets the low one.
        const uint32_t latency = cbr ? LATENCY_MODE_CBR : LATENCY_MODE_LOW;
        if (m_Config.latencyMode != latency)
        {
            if (cbr)
            {
                m_Log.warn("unsupport latency mode %u for cbr mode, change it to %u", m_Config.latencyMode,
                           latency);
            }
            else
            {
                m_Log.warn("unsupport latency mode %u for low latency mode, change it to %u",
                           m_Config.latencyMode, latency);
            }
            m_Config.latencyMode = latency;
            // This variable belongs to the encoder's own row, hence m_RowInstance and not
            // PublishEncode, which writes to m_EncodeInstance.
            static_cast<void>(
                m_Engine.UpdateVar("vcuencodeLatencyMode", m_RowInstance, std::to_string(latency)));
        }
    }
    m_Config.expertModeState = m_Expert.expertMode;
}

// Chooses profile, level and tier. In automatic mode the choice depends on m_Config.bitrate, so
// CommitConfig must set the target rate before this call.
void AvcHevcEncoder::ConfigProfileLocked(VideoChromaFormat_e chroma, VideoColorDepth_e depth,
                                         DisplayType_e format)
{
    using Info = Cmf::VideoCodecInfo_t;
    const bool avc = m_Codec == VIDEO_CODEC_H264;
    if (m_ProfileMode == VIDEO_PROFILE_MODE_MANUAL)
    {
        // Manual mode takes the expert variables of the current codec unchecked against format or
        // rate; the tier stays as configured. It does not depend on expert mode being on.
        m_Config.profile = static_cast<Info::Profile_e>(avc ? m_Config.avcProfile : m_Config.hevcProfile);
        m_Config.level = static_cast<Info::Level_e>(avc ? m_Config.avcLevel : m_Config.hevcLevel);
    }
    else if (avc)
    {
        m_Config.profile =
            GetAvcProfile(chroma, depth, format, m_Config.bitrate, static_cast<int>(m_Config.numBFrames));
        // The level is chosen for the profile picked just above, so the two calls cannot change
        // places.
        m_Config.level = GetAvcLevel(m_Config.profile, format, m_Config.bitrate, 0);
        m_Config.hevcTier = Info::TIER_NONE;
    }
    else
    {
        m_Config.profile = GetHevcProfile(chroma, depth);
        bool highTier = false;
        // The tier comes back through highTier, so hevcTier can be set only after this call.
        m_Config.level = GetHevcLevelAndTier(highTier, m_Config.profile, format, m_Config.bitrate,
                                             static_cast<int>(m_Config.numSlices), 0, 0, 0);
        m_Config.hevcTier = highTier ? Info::TIER_HIGH : Info::TIER_MAIN;
    }
    m_Log.debug("profile info: %s %s %s", GetVideoProfileName(m_Config.profile).c_str(),
                GetVideoLevelName(m_Config.level).c_str(),
                avc ? "" : GetVideoTierName(static_cast<Info::Tier_e>(m_Config.hevcTier)).c_str());
}

// Converts microseconds to ticks of a 90 kHz clock, with the jitter allowance added first. A sum
// of 10000 us gives 10000 * 90 / 1000 = 900 ticks. Multiplying before dividing keeps the
// precision; a remaining fraction of a tick is cut off.
uint32_t AvcHevcEncoder::OutputDelayTicks(uint32_t encodeDelayUs)
{
    return (encodeDelayUs + VCU_ENCODE_JITTER_DELYA_US) * 90 / 1000;
}

// Works out how long the hardware holds back the video output. Only the computed-delay latency
// mode calculates anything: a share of the frame period plus a fixed time per codec. Other modes
// write 0 and leave m_EncodeDelayUs as it was.
void AvcHevcEncoder::ConfigDelayLocked(DisplayType_e format, unsigned frameRateHz)
{
    if (m_Config.latencyMode != LATENCY_MODE_COMPUTED_DELAY)
    {
        // The first delay notice of the new pipeline writes the last computed delay.
        m_Hal.SetVcuVideoOutDelay(0);
        return;
    }
    // In automatic mode the percentage is derived from the format; otherwise the expert variable
    // is used as given.
    const uint32_t percent = m_Expert.inputDelayMode == INPUT_DELAY_MODE_AUTO ? CaculateInputDelay(format)
                                                                              : m_Expert.inputDelayRatio;
    // A format without a known frame rate gives a period of 0, which avoids the division by zero
    // and leaves just the codec's fixed delay.
    const uint32_t framePeriodUs = frameRateHz == 0 ? 0 : 1000000 / frameRateHz;
    // At 60 Hz the period is 1000000 / 60 = 16666 us, and 50 percent of it gives 8333 us.
    const uint32_t inputDelayUs = framePeriodUs * percent / 100;
    const uint32_t encodeDelayUs =
        inputDelayUs + (m_Codec == VIDEO_CODEC_H264 ? VCU_AVC_ENCODE_DELAY_US : VCU_HEVC_ENCODE_DELYA_US);
    // Kept for ReceiveEncodeDelay, which reads it without m_Mutex.
    m_EncodeDelayUs = encodeDelayUs;
    // The capture input gets the same percentage that the delay was computed from, so the two
    // sides stay in step.
    m_InputConfig.inputDelayRatio = percent;
    const uint32_t ticks = OutputDelayTicks(encodeDelayUs);
    m_Log.debug("stream format %s, delay mode %s, input delay %d%%, encode delay %dus, fpga delay %d",
                CommonInterface::GetDisplayTypeString(format).c_str(),
                m_Expert.inputDelayMode == INPUT_DELAY_MODE_AUTO ? "auto" : "manual", percent, encodeDelayUs,
                ticks);
    m_Hal.SetVcuVideoOutDelay(ticks);
}

void AvcHevcEncoder::ConfigQosLocked(DisplayType_e format)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    // Both dimensions must reach the limit: 4096x2160 selects the 2160p mode, while 3840x1600
    // stays at normal.
    const QosMode_e mode =
        info.width >= 3840 && info.height >= 2160 ? QOS_MODE_ENCODE_2160P : QOS_MODE_NORMAL;
    m_Log.debug("configure qos, the qos mode is %u", static_cast<unsigned>(mode));
    if (!CommonInterface::SetQos(mode))
    {
        // The script says why; the encoder runs on the bandwidth mode it has.
        m_Log.warn("ConfigQos: mode %u not applied", static_cast<unsigned>(mode));
    }
}

// Gives the target in bits per second. Expert mode takes the configured rate even when the bitrate
// mode is automatic.
uint64_t AvcHevcEncoder::TargetBitrateLocked(DisplayType_e format) const
{
    if (m_BitrateMode == VIDEO_BITRATE_MODE_AUTO && !m_Expert.expertMode)
    {
        return CaculateAutoBitrate(m_Config.encodeMode == ENCODE_MODE_LOW_LATENCY,
                                   m_Codec == VIDEO_CODEC_H264, format);
    }
    // The widening comes before the multiplication because 32 bits would overflow from 4295 Mbps
    // on; 20 Mbps gives 20000000.
    return uint64_t{m_Bitrate} * 1000000;
}

// Rebuilds the pipeline from the stored settings, holding m_Mutex throughout so that no setter can
// change a value halfway. The old pipeline is gone before the new settings are examined, so both
// early returns further down leave nothing running.
void AvcHevcEncoder::CommitConfig()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Makes a surplus call harmless: without a marked change the running pipeline is not
    // interrupted.
    if (!m_VideoChanged && !m_ConfigChanged)
    {
        return;
    }
    TearDownCodecLocked();
    CorrectConfigLocked();
    m_Hal.SetVideoOutputEnable(CODEC_VIDEO_OUTPUT, m_State);
    if (!m_State)
    {
        m_Log.debug("encoder not enabled");
        // The change flags stay set on this path, so a later commit goes through the whole
        // procedure again.
        return;
    }

    // Read only after CorrectConfigLocked, since these depend on the colour settings it may have
    // replaced.
    const VideoChromaFormat_e chroma = OutputChromaFormatLocked();
    const VideoColorDepth_e depth = OutputColorDepthLocked();
    const DisplayType_e format = OutputFormatLocked();
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(format);
    const unsigned rateHz = IpmxCommon::GetTranslateFrameRate(static_cast<VideoFrameRate_e>(info.frameRate));

    // Must precede ConfigProfileLocked, which picks profile and level by this rate.
    m_Config.bitrate = TargetBitrateLocked(format);
    if (m_Expert.expertMode)
    {
        // Kept as it always was: the flag follows the GOP length of the previous commit.
        m_Config.gopEnabled = m_Config.gopLength != 0;
        m_Config.gopLength = m_Config.gopSize;
    }
    else
    {
        m_Config.gopEnabled = true;
        m_Config.gopLength = 0;
    }
    ConfigProfileLocked(chroma, depth, format);

    // The peak equals the target, in automatic as in manual bitrate mode.
    m_Config.maxBitrate = static_cast<uint32_t>(m_Config.bitrate);
    m_Config.picture.width = info.width;
    m_Config.picture.height = info.height;
    m_Config.picture.frameRateNum = rateHz;
    m_Config.picture.frameRateDen = 1;
    m_Config.picture.sampleAspectNum = 1;
    m_Config.picture.sampleAspectDen = 1;
    m_Config.picture.pixelFormat = IpmxCommon::ConvertToPicturePixelFormat(chroma, depth, true);
    m_Config.picture.scanType = Cmf::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    m_Config.autoBitrate = m_BitrateMode == VIDEO_BITRATE_MODE_AUTO;
    m_Log.debug("Configure format: %s", Cmf::GetPictureInfoString(m_Config.picture).c_str());
    // A picture without pixel format or size cannot be encoded, so no pipeline is built. The flags
    // remain set here too, and the next commit tries again.
    if (m_Config.picture.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_NONE || info.width == 0 ||
        info.height == 0)
    {
        m_Log.debug("Ignore unsupported config format");
        return;
    }

    ConfigDelayLocked(format, rateHz);
    // The capture input works on its own copy, which must be filled after the corrections and
    // before SetUpCodecLocked passes it on. Otherwise it could run with a latency mode that the
    // codec unit does not use.
    m_InputConfig.pictureInfo = m_Config.picture;
    m_InputConfig.syncIpState = m_Config.syncIpState;
    m_InputConfig.latencyMode = m_Config.latencyMode;
    ConfigQosLocked(format);
    SetUpCodecLocked();
    // Cleared only once the pipeline is built. Setters wait for m_Mutex meanwhile, so a change
    // made during the commit sets its flag afterwards and is not lost.
    m_VideoChanged = false;
    m_ConfigChanged = false;
}

// The payload type tells the receiver both codec and mode: H.264 gives 98 in low latency mode and
// 96 otherwise, H.265 gives 99 and 97. Any codec other than H.264 is treated as H.265, which holds
// after CorrectConfigLocked.
RtpPayloadType_e AvcHevcEncoder::GetRtpPayloadType(VideoCodec_e codec, uint32_t encodeMode)
{
    const bool modeOne = encodeMode == ENCODE_MODE_LOW_LATENCY;
    if (codec == VIDEO_CODEC_H264)
    {
        return modeOne ? RTP_PAYLOAD_TYPE_98 : RTP_PAYLOAD_TYPE_96;
    }
    return modeOne ? RTP_PAYLOAD_TYPE_99 : RTP_PAYLOAD_TYPE_97;
}

// Builds the pipeline from its end to its start: outputs first, then the codec unit, capture last,
// so that each stage finds its consumer ready. The caller must have torn down the previous
// pipeline, because the subscriptions and open flags describe one pipeline at a time.
void AvcHevcEncoder::SetUpCodecLocked()
{
    m_Log.debug("Set Up VCU encoder");
    const bool avc = m_Codec == VIDEO_CODEC_H264;
    m_Hal.SetVcuTxRtpPayloadType(GetRtpPayloadType(m_Codec, m_Config.encodeMode));

    // Shared ownership lets RestartGop keep the encoder alive while a teardown on another thread
    // lets go of it.
    auto vcu = std::make_shared<VcuEncoder>(avc ? Vcu::CODEC_AVC : Vcu::CODEC_HEVC);
    if (m_Expert.fpgaOutput)
    {
        m_Log.debug("Open fpga output");
        vcu->SubscribeCodec(XP::MakeFunctor(&VcuEncoderOutput::ReceiveCodec, &m_Output));
        vcu->SubscribeFragment(XP::MakeFunctor(&VcuEncoderOutput::ReceiveFragment, &m_Output));
        m_Output.Configure(m_OutputConfig);
        static_cast<void>(m_Output.Start());  // always true
        // Records what was really opened. The expert switch may change before the next teardown,
        // which therefore goes by this flag and not by the setting. The other two outputs work
        // alike.
        m_FpgaOutputOpen = true;
    }
    if (m_Expert.tsOutput)
    {
        m_Log.debug("Open mpegip output: %s", m_Expert.tsUrl.c_str());
        vcu->Subscribe(XP::MakeFunctor(&MpegIpOutput::ReceiveAccessUnit, &m_TsOutput));
        m_TsOutput.Configure(m_Config, avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        // A URL that does not open is logged by the output, which drops units while closed.
        static_cast<void>(m_TsOutput.OpenOutput(m_Expert.tsUrl));
        m_TsOutputOpen = true;
    }
    if (m_Expert.fileOutput)
    {
        m_Log.debug("Open file output: %s", m_Expert.filePath.c_str());
        // The largest size and the count start over with each pipeline, so the log describes the
        // current file.
        m_LargestUnit = 0;
        m_UnitsWritten = 0;
        // A separate copy, because WriteAccessUnit runs without m_Mutex and must not read
        // m_Config.
        m_LogFreq = m_Config.logFreq;
        vcu->Subscribe(XP::MakeFunctor(&AvcHevcEncoder::WriteAccessUnit, this));
        // The default folder is "/tmp", where anybody may plant a link that would have the
        // daemon empty its target: no link on the way is followed. A file that cannot be opened
        // is logged once by the open and takes nothing.
        static_cast<void>(
            m_File.OpenNoLinks(m_Expert.filePath, XP::CFile::MODE_WRITE, XP::CFile::ACCESS_CREATE_ALWAYS));
        m_FileOutputOpen = true;
    }
    // Has to be reset before the subscription and the start below; left over from the last
    // pipeline, it would make ReceiveEncodeDelay ignore the first notice of this one.
    m_DelayApplied = false;
    vcu->Configure(m_Config);
    vcu->SubscribeDelay(XP::MakeFunctor(&AvcHevcEncoder::ReceiveEncodeDelay, this));
    vcu->Start();
    // These functors hold a plain pointer and do not keep the encoder alive, so
    // TearDownCodecLocked must unsubscribe them and stop the input before it releases the encoder.
    m_Input.SubscribeRequestPicture(XP::MakeFunctor(&VcuEncoder::RequestPicture, vcu.get()));
    m_Input.Subscribe(XP::MakeFunctor(&VcuEncoder::PutPicture, vcu.get()));
    m_Input.Configure(m_InputConfig);
    m_Input.Start();

    std::lock_guard<std::mutex> lock(m_PipelineMutex);
    // Published last, so GetStatus and RestartGop do not see an encoder that is still being set
    // up.
    m_Vcu = std::move(vcu);
}

// Stops the pipeline in the direction of the data: capture, codec unit, outputs. It runs with
// m_Mutex held, and callbacks that may still arrive meanwhile, such as WriteAccessUnit, must
// therefore not take that lock.
void AvcHevcEncoder::TearDownCodecLocked()
{
    m_Log.debug("Tear Down VCU encoder");
    std::shared_ptr<VcuEncoder> vcu;
    {
        std::lock_guard<std::mutex> lock(m_PipelineMutex);
        // Moving leaves m_Vcu null, so from here on GetStatus reports no context and RestartGop
        // does nothing, while the local pointer keeps the encoder alive for the steps below.
        vcu = std::move(m_Vcu);
    }
    // The usual case on the first commit or after the encoder was disabled; it also makes repeated
    // calls harmless.
    if (!vcu)
    {
        return;
    }
    m_Input.UnsubscribeRequestPicture(XP::MakeFunctor(&VcuEncoder::RequestPicture, vcu.get()));
    m_Input.Unsubscribe(XP::MakeFunctor(&VcuEncoder::PutPicture, vcu.get()));
    // The capture thread may wait in RequestPicture for a source buffer while the codec unit holds
    // all of them (a slow coder under load): closed requests end that wait, so Stop sees the
    // thread let go of the encoder before it is drained and freed below.
    vcu->CloseRequests();
    m_Input.Stop();
    vcu->UnsubscribeDelay(XP::MakeFunctor(&AvcHevcEncoder::ReceiveEncodeDelay, this));
    // Comes after the input has stopped and before the outputs are closed, so units delivered
    // while draining still find their subscribers and an open file.
    vcu->Drain();
    if (m_FpgaOutputOpen)
    {
        m_Log.debug("Close fpga output");
        vcu->UnsubscribeCodec(XP::MakeFunctor(&VcuEncoderOutput::ReceiveCodec, &m_Output));
        vcu->UnsubscribeFragment(XP::MakeFunctor(&VcuEncoderOutput::ReceiveFragment, &m_Output));
        m_Output.Stop();
        m_FpgaOutputOpen = false;
    }
    if (m_TsOutputOpen)
    {
        m_Log.debug("Close mpegip output");
        vcu->Unsubscribe(XP::MakeFunctor(&MpegIpOutput::ReceiveAccessUnit, &m_TsOutput));
        static_cast<void>(m_TsOutput.CloseOutput());  // always 0
        m_TsOutputOpen = false;
    }
    if (m_FileOutputOpen)
    {
        m_Log.debug("Close file output");
        // Unsubscribed before the file is closed, the reverse of the order in which both were set
        // up.
        vcu->Unsubscribe(XP::MakeFunctor(&AvcHevcEncoder::WriteAccessUnit, this));
        m_File.Close();
        m_FileOutputOpen = false;
    }
    // A GOP restart under way on another thread keeps its own reference until it returns.
}

// Acts on the first notice of each pipeline only. The reported delay is just logged; what goes to
// the hardware is the delay last computed by ConfigDelayLocked. It works on atomics without
// m_Mutex, which is held while the pipeline is started and torn down.
void AvcHevcEncoder::ReceiveEncodeDelay(const unsigned long& delayUs)
{
    // exchange returns the previous value, so exactly one caller sees false and goes on, even if
    // two notices arrive at once.
    if (m_DelayApplied.exchange(true))
    {
        return;
    }
    m_Log.debug("set encode delay %luus", delayUs);
    m_Hal.SetVcuVideoOutDelay(OutputDelayTicks(m_EncodeDelayUs.load()));
}

// Appends one encoded unit to the file. It logs a unit larger than any before it and otherwise
// every m_LogFreq-th one, if that number is above 90: 300 logs units 300, 600 and so on, while 90
// or 0 logs none. Testing the limit first also keeps 0 away from the modulo.
void AvcHevcEncoder::WriteAccessUnit(const Cmf::VideoAccessUnit& unit)
{
    ++m_UnitsWritten;
    const size_t size = unit.GetSize();
    // The first unit with data counts as a record, since the mark starts at 0, so each new file
    // gets at least one such line.
    if (size > m_LargestUnit)
    {
        m_LargestUnit = size;
        m_Log.debug("%zu: Write AU Complete. Size: %zu(MAX)\t PTS: %lu\t DTS: %lu\n",
                    static_cast<size_t>(m_UnitsWritten), size,
                    static_cast<unsigned long>(unit.GetPts().GetBase()),
                    static_cast<unsigned long>(unit.GetDts().GetBase()));
    }
    else if (const uint32_t freq = m_LogFreq.load(); freq > 90 && m_UnitsWritten % freq == 0)
    {
        m_Log.debug("%zu: Write AU Complete. Size: %zu\t PTS: %lu\t DTS: %lu\n",
                    static_cast<size_t>(m_UnitsWritten), size,
                    static_cast<unsigned long>(unit.GetPts().GetBase()),
                    static_cast<unsigned long>(unit.GetDts().GetBase()));
    }
    // A failed write (a full disk) is logged once by the file and ends the file output.
    if (m_File.IsValid() && m_File.Write(unit.GetData(), size) < 0)
    {
        m_File.Close();
    }
}

void AvcHevcEncoder::ReceiveHdr10Meta(const Hdr10Meta_t& meta)
{
    m_Log.debug("Get HDR meta %d %d", meta.masteringDisplayValid, meta.contentLightLevelValid);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Unchanged metadata must end here: a commit interrupts the stream to rebuild the pipeline,
    // which repeated notices would otherwise do again and again.
    if (meta == m_Config.hdr10Meta)
    {
        return;
    }
    m_Log.debug("Update HDR meta");
    m_ConfigChanged = true;
    m_Config.hdr10Meta = meta;
    m_CommitEvent.Cancel();
    // Scheduled directly, since metadata comes without an engine transaction whose end would
    // trigger the commit. As in HandleCsfEvent, a call from here would deadlock on m_Mutex.
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AvcHevcEncoder::CommitConfig, this), 0, false);
}

// Copies the pointer under the lock and calls the encoder outside it. The copy keeps the encoder
// alive if a teardown starts meanwhile, and a slow restart does not block GetStatus or a commit on
// m_PipelineMutex. Without a pipeline the request is dropped.
void AvcHevcEncoder::RestartGop()
{
    std::shared_ptr<VcuEncoder> vcu;
    {
        std::lock_guard<std::mutex> lock(m_PipelineMutex);
        vcu = m_Vcu;
    }
    if (vcu)
    {
        m_Log.debug("Restart vcu gop");
        vcu->RestartGop();
    }
}

// Writes the enable state to the hardware again without touching the pipeline. It uses the current
// m_State, which may be newer than the last commit.
void AvcHevcEncoder::ConfigVideoOutput()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hal.SetVideoOutputEnable(CODEC_VIDEO_OUTPUT, m_State);
}
