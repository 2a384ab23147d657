/*
 * Runs the H.264/H.265 decoding chain: the input receives the stream, the parser describes it, a
 * VcuDecoder made for its codec decodes it and the output takes the pictures. Setters and the
 * "VcuDecode" list only store values and raise change flags; CommitConfig later applies them,
 * stopping and restarting the chain where needed. Starting the input does not start the codec:
 * that waits for ReceiveStreamInfo, when the parser has described the stream. A lost or changed
 * stream stops the input and posts ResetDecoder to the schedule thread. The codec mutex guards
 * starts and stops and is taken before the settings and description locks.
 */
#include "codec/AvcHevcDecoder.h"

#include <log4cpp/Category.hh>

#include <iterator>
#include <limits>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "server/CommonInterface.h"
#include "xp/CClock.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"

namespace
{

const char* const DECODE_LIST = "VcuDecode";
const char* const ROW = ".1";

// The chain's settings by decode mode; the last row is every other mode. The last three
// columns are left alone in expert mode.
struct ModeSettings_t
{
    uint32_t mode;
    // Goes to the parser as its window for probing B-frames; the two fragment modes have 0.
    uint32_t probeWindowUs;
    bool forwardAu;
    bool assembleNalu;
    bool splitInput;
    uint32_t latencyMode;
    bool cachesAccessUnits;  // caching from vcudecodeSrcQueueCachingMs, else none
    uint32_t sinkBufNum;
    int32_t fifoLow;
    int32_t fifoHigh;
};

// A new mode belongs above the last row, since SettingsOfMode falls back to the last one. For
// instance, a mode number found in no row gets 22 sink buffers and the FIFO marks 5 and 6.
constexpr ModeSettings_t MODE_SETTINGS[] = {
    {AvcHevcDecoder::DECODE_MODE_NAL_LOW_LATENCY, 0, false, true, false, 3, false, 25, 0, 1},
    {AvcHevcDecoder::DECODE_MODE_ACCESS_UNIT, AvcHevcDecoder::PROBE_WINDOW_US, true, false, true, 2, false,
     25, 1, 3},
    {AvcHevcDecoder::DECODE_MODE_NAL_REDUCED_LATENCY, 0, false, true, false, 5, false, 24, 0, 0},
    {0, AvcHevcDecoder::PROBE_WINDOW_US, true, false, true, 1, true, 22, 5, 6},
};

// Finds a row for every number, so callers need no check; the reference points into the constant
// table and stays valid.
const ModeSettings_t& SettingsOfMode(uint32_t mode)
{
    for (const ModeSettings_t& row : MODE_SETTINGS)
    {
        if (row.mode == mode)
        {
            return row;
        }
    }
    return MODE_SETTINGS[std::size(MODE_SETTINGS) - 1];
}

// The last accepted stream change of the process, in µs of the clock; none yet at start.
std::atomic<int64_t> g_LastStreamStoppedUs{std::numeric_limits<int64_t>::min()};

}  // namespace

// The thread is only constructed in the initializer list; it runs after the list and the variables
// are in place. The input is linked last and not started here: the first commit with the decoder
// enabled does that.
AvcHevcDecoder::AvcHevcDecoder(CSF::CCsfServer& server)
    : m_Engine(server.GetDataEngine()),
      m_Schedule("AvcHevcDecoder"),
      m_Thread(m_Engine, XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule),
               XP::CThread::GetPriority(), "QVL-VcuDecCtl"),
      m_Instance(ROW),
      m_Hal(FpgaMemAdapter::Instance()),
      m_Log(log4cpp::Category::getInstance("qvl.vcuAvcHevcDecoder"))
{
    m_Vars.output.delay1 = -1;
    m_Vars.output.delay2 = -1;
    m_Vars.output.fifoLow = -1;
    m_Vars.output.fifoHigh = -1;
    // Copied before UpdateVars reads the list, so m_Applied keeps the four -1 values until the
    // first commit copies m_Vars over it.
    m_Applied = m_Vars;
    // No pixel format stands for "no description yet", the same state TearDownCodec goes back to.
    m_CodecInfo.picture.pixelFormat.format = Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
    static_cast<void>(server.RegCsfEventHandler(this));  // a refusal is logged by the engine
    if (!m_Engine.CreateList(DECODE_LIST, m_Instance, this).Success() ||
        !m_Engine.InsertRow(DECODE_LIST, m_Instance, ROW).Success())
    {
        m_Log.error("AvcHevcDecoder(): list %s %s not created", DECODE_LIST, m_Instance.ToString().c_str());
    }
    // Comes after the row is inserted, as it reads the variables of that row. It also raises
    // m_VarsChanged, so the first finished transaction posts a commit even if it touched none of
    // them.
    UpdateVars();
    m_Hal.SetVcuRxRtpPayloadType(RX_RTP_PAYLOAD_TYPES);
    if (!m_Thread.Run())
    {
        m_Log.error("AvcHevcDecoder(): the schedule thread did not start: no commit or reset runs");
    }
    // These links last as long as the object. Those of the decoder come and go with SetUpCodec and
    // TearDownCodec, those of the recording with StartInput and StopInput.
    m_Input.SubscribeFragment(XP::MakeFunctor(&VideoStreamParser::ReceiveFragment, &m_Parser));
    m_Input.SubscribeVideoBitrate(XP::MakeFunctor(&AvcHevcDecoder::ReceiveInputBitrate, this));
    m_Input.SubscribeEndOfStream(XP::MakeFunctor(&AvcHevcDecoder::ReceiveEndOfStream, this));
    m_Input.SubscribeStreamCodec(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamCodec, &m_Parser));
    m_Input.SubscribeEndOfStream(XP::MakeFunctor(&VideoStreamParser::ReceiveEndOfStream, &m_Parser));
    m_Input.SubscribeStreamGopMode(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamGopMode, &m_Parser));
    m_Parser.SubscribeStreamInfo(XP::MakeFunctor(&AvcHevcDecoder::ReceiveStreamInfo, this));
}

// Takes the chain apart from its sources inward: first what posts work, then the thread that does
// it, then the reader with its notices, and last the recording and the codec. Each step relies on
// the ones before it having ended.
AvcHevcDecoder::~AvcHevcDecoder()
{
    // No operation or transaction event arrives once this returns, so nothing posts work while
    // the thread stops.
    m_Engine.ForgetHandler(this);
    // This thread runs CommitConfig and ResetDecoder, and either could start the input again, so
    // it is stopped before the input is.
    m_Thread.Cancel();
    m_CommitEvent.Cancel();
    // The reader calls the notices below on its own thread, and they take the codec lock. It
    // stops first, while no lock is held, so a notice in progress ends before they are unlinked;
    // one that runs late anyway (the stop's wait ran out) sees m_Closing and does nothing.
    m_Closing.store(true, std::memory_order_release);
    m_Input.Stop();
    m_Input.UnsubscribeFragment(XP::MakeFunctor(&VideoStreamParser::ReceiveFragment, &m_Parser));
    m_Input.UnsubscribeVideoBitrate(XP::MakeFunctor(&AvcHevcDecoder::ReceiveInputBitrate, this));
    m_Input.UnsubscribeEndOfStream(XP::MakeFunctor(&AvcHevcDecoder::ReceiveEndOfStream, this));
    m_Input.UnsubscribeStreamCodec(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamCodec, &m_Parser));
    m_Input.UnsubscribeEndOfStream(XP::MakeFunctor(&VideoStreamParser::ReceiveEndOfStream, &m_Parser));
    m_Input.UnsubscribeStreamGopMode(XP::MakeFunctor(&VideoStreamParser::ReceiveStreamGopMode, &m_Parser));
    m_Parser.UnsubscribeStreamInfo(XP::MakeFunctor(&AvcHevcDecoder::ReceiveStreamInfo, this));
    m_ResetEvent.Cancel();  // the reader's end-of-stream notice posts it: cancelled once it stopped
    {
        XP::CMutex::CLock codecLock(m_CodecMutex);
        // The reader stopped above; StopInput unlinks and closes the recording files and marks
        // the input stopped before the codec goes (the input is destroyed after both).
        StopInput();
        TearDownCodec();
    }
    m_Log.debug("~AvcHevcDecoder()");
}

// Tells which of two feeds a mode uses: fragments straight from the input, or whole access units
// from the parser. Unlinking must ask with the mode that was used for linking, which is why
// m_DecodeModeInUse and m_RecordMode are kept apart from m_Applied.
bool AvcHevcDecoder::FeedsFragments(uint32_t mode)
{
    return mode == DECODE_MODE_NAL_LOW_LATENCY || mode == DECODE_MODE_NAL_REDUCED_LATENCY;
}

// --- The decoder controller's side ------------------------------------------------------------

void AvcHevcDecoder::Stop() {}

// Only stores the wish; the chain starts or stops at the next CommitConfig.
void AvcHevcDecoder::SetState(bool enabled)
{
    m_Log.debug("SetState(): set state %d", enabled ? 1 : 0);
    XP::CMutex::CLock lock(m_ConfigMutex);
    // The |= keeps a change noted earlier: off and on again between two commits still restarts the
    // chain.
    m_StateChanged |= StoreSetting(m_Enabled, enabled);
}

bool AvcHevcDecoder::GetState()
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    return m_Enabled;
}

// Raises m_VideoChanged, not m_StateChanged: the commit writes the FPGA's video parameters and
// sets the QoS, but the chain keeps running.
void AvcHevcDecoder::SetNativeChromaFormat(VideoChromaFormat_e chroma)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_VideoChanged |= StoreSetting(m_Settings.nativeChromaFormat, chroma);
}

void AvcHevcDecoder::SetNativeColorDepth(VideoColorDepth_e depth)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_VideoChanged |= StoreSetting(m_Settings.nativeColorDepth, depth);
}

void AvcHevcDecoder::SetNativeFormat(DisplayType_e format)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_VideoChanged |= StoreSetting(m_Settings.nativeFormat, format);
}

void AvcHevcDecoder::SetNativeTimingStd(VideoTimingStandard_e standard)
{
    // The timing standard is not part of the FPGA's video parameters; a new one restarts the
    // chain only.
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_StateChanged |= StoreSetting(m_Settings.nativeTimingStd, standard);
}

// Raises no flag, like the four output setters below, so no commit is caused by it. The value is
// read with the rest of m_Settings, for instance when GetStatus hands them to FillOutputStatus.
void AvcHevcDecoder::SetColorMode(VideoColorMode_e mode)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_Settings.colorMode = mode;
}

void AvcHevcDecoder::SetChromaFormat(VideoChromaFormat_e chroma)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_Settings.outputChromaFormat = chroma;
}

void AvcHevcDecoder::SetColorDepth(VideoColorDepth_e depth)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_Settings.outputColorDepth = depth;
}

void AvcHevcDecoder::SetFormatMode(ModeAutoManual_e mode)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_Settings.formatMode = mode;
}

void AvcHevcDecoder::SetManualFormat(DisplayType_e format)
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_Settings.manualFormat = format;
}

// Copies the description, the bitrate and the settings each under its own lock, one after the
// other, and works on the copies. No two of these locks are held together, so the three parts may
// stem from slightly different moments.
void AvcHevcDecoder::GetStatus(Status_t& status)
{
    Cmf::VideoCodecInfo_t info;
    HcCodec_e codec;
    {
        XP::CMutex::CLock lock(m_InfoMutex);
        info = m_CodecInfo;
        codec = m_Codec;
    }
    uint64_t bitrate;
    {
        XP::CMutex::CLock lock(m_BitrateMutex);
        bitrate = m_InputBitrate;
    }
    Settings_t settings;
    {
        XP::CMutex::CLock lock(m_ConfigMutex);
        settings = m_Settings;
    }
    status.width = static_cast<uint32_t>(info.picture.width);
    status.height = static_cast<uint32_t>(info.picture.height);
    status.scanType = IpmxCommon::ConvertPictureScanTypeToIpmxScanType(info.picture.scanType);
    status.chromaFormat =
        IpmxCommon::ConvertPictureChromaToIpmxChroma(Cmf::GetPictureChroma(info.picture.pixelFormat));
    status.colorDepth = IpmxCommon::GetTranslateColorDepth(
        static_cast<unsigned short>(Cmf::GetPictureBitDepth(info.picture.pixelFormat)));
    // Decoding means pictures come out: a stream that arrives but does not decode (another
    // codec, no parameter sets yet) is not decoding.
    const int64_t lastPicture = m_LastPictureNs.load(std::memory_order_acquire);
    // NO_PICTURE is tested first, so the age is computed only from a real time. The product is
    // made in 64 bits because milliseconds times 1000000 leave 32 signed bits from 2148 ms on.
    const bool picturesFlow =
        lastPicture != NO_PICTURE && XP::CClock::NowNs() - lastPicture < int64_t{DECODING_HOLD_MS} * 1000000;
    // 1 is decoding, 2 is not. The bitrate is the last one reported, so the age of the last
    // picture is what shows that decoding has come to a halt.
    status.status = bitrate >= MIN_DECODING_BITRATE && picturesFlow ? 1 : 2;
    status.codec = codec == HC_CODEC_H264   ? VIDEO_CODEC_H264
                   : codec == HC_CODEC_H265 ? VIDEO_CODEC_H265
                                            : VIDEO_CODEC_NONE;
    status.inBitrate = static_cast<uint32_t>(bitrate);
    status.outBitrate = 0;
    FillOutputStatus(settings, status);
}

// Applies everything stored since the last commit. A changed state or list variable stops and
// rebuilds the chain; changed video parameters only go to the FPGA. The codec mutex is held
// throughout, so no reset or stream description comes in between.
void AvcHevcDecoder::CommitConfig()
{
    XP::CMutex::CLock codecLock(m_CodecMutex);
    bool restart;
    bool enabled;
    bool videoChanged;
    Settings_t settings;
    {
        XP::CMutex::CLock lock(m_ConfigMutex);
        restart = m_StateChanged || m_VarsChanged;
        // The flags are cleared under the same lock under which the values are copied: a setter
        // that comes later raises its flag again and is left for the next commit.
        m_StateChanged = false;
        m_VarsChanged = false;
        if (restart)
        {
            // This overwrites what CorrectConfig put in for the mode, so CorrectConfig has to run
            // again before the input starts.
            m_Applied = m_Vars;
        }
        enabled = m_Enabled;
        videoChanged = m_VideoChanged;
        m_VideoChanged = false;
        settings = m_Settings;
    }
    if (restart)
    {
        // The input goes first, so nothing feeds the codec while it is torn down. The codec is not
        // started here: the next stream description does it.
        StopInput();
        StopCodec();
        CorrectConfig();
        // A disabled decoder stays stopped here, with its corrected settings ready for a later
        // enable or reset.
        if (enabled)
        {
            // Only marks the message as due; it goes out when the parser next describes a stream.
            m_PrivateCtlPending.store(true, std::memory_order_release);
            StartInput();
        }
    }
    // Independent of the restart and of the enabled state: the FPGA gets its parameters while the
    // decoder is off, too.
    if (videoChanged)
    {
        ConfigVideo(settings);
        static_cast<void>(ConfigQos(settings));  // a failure is logged there
    }
}

// Drops the codec and lets the input run again with the settings already in m_Applied; variables
// changed since then wait for a commit. The notices that post this have stopped the input before;
// if it still runs, StartInput leaves it as it is.
void AvcHevcDecoder::ResetDecoder()
{
    XP::CMutex::CLock codecLock(m_CodecMutex);
    StopCodec();
    // The stream of IP group 2 changes also while another decoder is the active one: a disabled
    // decoder's reset leaves its input stopped, or its codec would feed the frame reader beside
    // the active decoder.
    if (GetState())
    {
        StartInput();
    }
}

// --- The "VcuDecode" list ---------------------------------------------------------------------

const std::vector<AvcHevcDecoder::VarRule_t>& AvcHevcDecoder::VarRules()
{
    using P = const CSF::CParam&;
    // Integers as written; the two switches are on exactly at 1; the path as text.
    static const std::vector<VarRule_t> RULES = {
        {"vcudecodeMode", [](Vars_t& v, P p) { return StoreSetting(v.decodeMode, p.ToUInt32(0)); }},
        {"vcudecodeExpertModeState",
         [](Vars_t& v, P p) { return StoreSetting(v.expertMode, p.ToUInt32(0) == 1); }},
        {"vcudecodeInputFileState",
         [](Vars_t& v, P p) { return StoreSetting(v.recordInput, p.ToUInt32(0) == 1); }},
        {"vcudecodeInputFilePath", [](Vars_t& v, P p) { return StoreSetting(v.recordPath, p.ToString()); }},
        {"vcudecodeSrcQueueCachingMs",
         [](Vars_t& v, P p) { return StoreSetting(v.srcQueueCachingMs, p.ToUInt32(0)); }},
        {"vcudecodeInputLogFreq",
         [](Vars_t& v, P p) { return StoreSetting(v.input.logFreq, p.ToUInt32(0)); }},
        {"vcudecodeInputLogLocalTimestampEnable",
         [](Vars_t& v, P p) { return StoreSetting(v.input.logLocalTimestampEnable, p.ToUInt32(0)); }},
        {"vcudecodeInputLogDelayTarget",
         [](Vars_t& v, P p) { return StoreSetting(v.input.logDelayTarget, p.ToUInt32(0)); }},
        {"vcudecodeInputLogDelayTolerance",
         [](Vars_t& v, P p) { return StoreSetting(v.input.logDelayTolerance, p.ToUInt32(0)); }},
        {"vcudecodeInputLogFrameDurationMaxTolerance",
         [](Vars_t& v, P p) { return StoreSetting(v.input.logFrameDurationMaxTolerance, p.ToUInt32(0)); }},
        {"vcudecodeLogFreq", [](Vars_t& v, P p) { return StoreSetting(v.decoder.logFreq, p.ToUInt32(0)); }},
        {"vcudecodeSinkBufNum",
         [](Vars_t& v, P p) { return StoreSetting(v.decoder.sinkBufNum, p.ToUInt32(0)); }},
        {"vcudecodeOutputLogFreq",
         [](Vars_t& v, P p) { return StoreSetting(v.output.logFreq, p.ToUInt32(0)); }},
        {"vcudecodeOutputLogLocalTimestampEnable",
         [](Vars_t& v, P p) { return StoreSetting(v.output.logLocalTimestampEnable, p.ToUInt32(0)); }},
        {"vcudecodeOutputLogDelayTarget",
         [](Vars_t& v, P p) { return StoreSetting(v.output.logDelayTarget, p.ToUInt32(0)); }},
        {"vcudecodeOutputLogDelayTolerance",
         [](Vars_t& v, P p) { return StoreSetting(v.output.logDelayTolerance, p.ToUInt32(0)); }},
        {"vcudecodeOutputLogFrameIntvMaxTolerance",
         [](Vars_t& v, P p) { return StoreSetting(v.output.logFrameIntvMaxTolerance, p.ToUInt32(0)); }},
        {"vcudecodeOutputDelay1", [](Vars_t& v, P p) { return StoreSetting(v.output.delay1, p.ToInt32(0)); }},
        {"vcudecodeOutputDelay2", [](Vars_t& v, P p) { return StoreSetting(v.output.delay2, p.ToInt32(0)); }},
        {"vcudecodeOutputFifoLow",
         [](Vars_t& v, P p) { return StoreSetting(v.output.fifoLow, p.ToInt32(0)); }},
        {"vcudecodeOutputFifoHigh",
         [](Vars_t& v, P p) { return StoreSetting(v.output.fifoHigh, p.ToInt32(0)); }},
    };
    // Built once, on the first call, and shared by StoreVar and UpdateVars, so a variable added to
    // the table is both read at start and accepted in an operation.
    return RULES;
}

// Returns what the rule reports as a change. An unknown label stores nothing and returns false, so
// it causes no restart.
bool AvcHevcDecoder::StoreVar(Vars_t& vars, const std::string& label, const CSF::CParam& value)
{
    for (const VarRule_t& rule : VarRules())
    {
        if (label == rule.name)
        {
            return rule.store(vars, value);
        }
    }
    return false;
}

// Reads every variable of the table from the engine once, through the same rules that later
// operations use, so both paths convert a value alike.
void AvcHevcDecoder::UpdateVars()
{
    XP::CMutex::CLock lock(m_ConfigMutex);
    for (const VarRule_t& rule : VarRules())
    {
        // A variable without a value reads as 0 (the path as empty text).
        static_cast<void>(
            rule.store(m_Vars, m_Engine.GetVar(CSF::CDataEngine::DB_AUTH_USER, rule.name, m_Instance).Val()));
    }
    m_VarsChanged = true;
}

// Only collects the value in m_Vars. The chain is left alone until the transaction is done, so
// three variables set in one transaction cost one restart, not three.
void AvcHevcDecoder::ExecuteOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, CSF::CServerDataEngine& /*engine*/)
{
    m_Log.debug("ExecuteOp(): label %s, inst %s", op.Label().c_str(), op.Instance().ToString().c_str());
    op.MarkExecuted(true);
    XP::CMutex::CLock lock(m_ConfigMutex);
    m_VarsChanged |= StoreVar(m_Vars, op.Label(), op.Value());
}

// Turns the end of a transaction into a commit on the schedule thread, so that stopping and
// starting the chain does not hold up the engine's caller.
void AvcHevcDecoder::HandleCsfEvent(CSF::CsfEvent_e event)
{
    if (event != CSF::ICsfHandler::TransactionDone)
    {
        return;
    }
    {
        // The flag is only looked at here; CommitConfig clears it when it takes the values.
        XP::CMutex::CLock lock(m_ConfigMutex);
        if (!m_VarsChanged)
        {
            return;
        }
    }
    // A commit still waiting is replaced, not joined by a second: the one that runs takes all
    // values stored by then.
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AvcHevcDecoder::CommitConfig, this), 0);
}

// --- The chain ------------------------------------------------------------------------------------

void AvcHevcDecoder::CorrectConfig()
{
    // Corrects m_Applied and leaves m_Vars as the list gave them, so the user's own values come
    // back once expert mode is on. In the access unit mode without expert mode, for instance, the
    // decoder gets 25 sink buffers and the FIFO marks 1 and 3, whatever the variables say.
    const ModeSettings_t& row = SettingsOfMode(m_Applied.decodeMode);
    m_Applied.parser.probeBFramesWindowUs = row.probeWindowUs;
    m_Applied.parser.forwardAu = row.forwardAu;
    m_Applied.input.assembleNalu = row.assembleNalu;
    m_Applied.decoder.splitInput = row.splitInput;
    m_Applied.decoder.latencyMode = row.latencyMode;
    // Caching is used only by the last row: a value of 50 in the variable still gives 0 in the
    // other three modes, in expert mode too.
    m_Applied.decoder.cachingMs = row.cachesAccessUnits ? m_Applied.srcQueueCachingMs : 0;
    if (m_Applied.expertMode)
    {
        return;
    }
    m_Applied.decoder.sinkBufNum = row.sinkBufNum;
    m_Applied.output.fifoLow = row.fifoLow;
    m_Applied.output.fifoHigh = row.fifoHigh;
    m_Log.debug("CorrectConfig(): correct config, decode mode %u, split au mode %d", m_Applied.decodeMode,
                row.splitInput ? 1 : 0);
}

// Links the recording if it is switched on, then configures and starts the input. The caller holds
// the codec mutex, which guards m_InputStarted and m_Applied.
void AvcHevcDecoder::StartInput()
{
    if (m_InputStarted)
    {
        m_Log.debug("StartInput(): ignore starting input");
        return;
    }
    if (m_Applied.recordInput)
    {
        const std::string rawPath = m_Applied.recordPath + ".raw";
        m_Log.debug("StartInput(): Open input record file: %s raw record file: %s",
                    m_Applied.recordPath.c_str(), rawPath.c_str());
        // The same path and mode as last time means the input was merely restarted, for instance
        // by a reset, and the recording goes on at its end. Another path or mode starts the files
        // empty.
        const bool newRecording =
            m_RecordingPath != m_Applied.recordPath || m_RecordMode != m_Applied.decodeMode;
        const XP::CFile::Mode_e mode = newRecording ? XP::CFile::MODE_WRITE : XP::CFile::MODE_APPEND;
        const XP::CFile::Access_e access =
            newRecording ? XP::CFile::ACCESS_CREATE_ALWAYS : XP::CFile::ACCESS_OPEN_ALWAYS;
        m_RecordingPath = m_Applied.recordPath;
        m_RecordMode = m_Applied.decodeMode;
        // The record file gets the same form of data that the decoder is fed in this mode.
        if (FeedsFragments(m_RecordMode))
        {
            m_Log.debug("StartInput(): Subscribe Fragment");
            m_Input.SubscribeFragment(XP::MakeFunctor(&AvcHevcDecoder::WriteFragment, this));
        }
        else
        {
            m_Log.debug("StartInput(): Subscribe Access Unit");
            m_Parser.SubscribeAccessUnit(XP::MakeFunctor(&AvcHevcDecoder::WriteAccessUnit, this));
        }
        // The raw twin takes the input's raw fragments in every mode.
        m_Input.SubscribeRawFragment(XP::MakeFunctor(&AvcHevcDecoder::WriteRawFragment, this));
        {
            // The default folder is "/tmp", where anybody may plant a link that would have the
            // daemon empty its target: no link on the way is followed. A file that cannot be
            // opened takes nothing, with the open's one log line; a refused record file refuses
            // the recording, so its raw twin is not tried.
            XP::CMutex::CLock lock(m_RecordMutex);
            if (m_RecordFile.OpenNoLinks(m_Applied.recordPath, mode, access))
            {
                static_cast<void>(m_RawRecordFile.OpenNoLinks(rawPath, mode, access));
            }
        }
        // Set even if a file was refused: it tells StopInput that the subscriptions above exist
        // and have to be undone.
        m_RecordFilesOpen = true;
    }
    else
    {
        // Forgetting the path makes recording start a new file when it is switched on again, even
        // under the same name.
        m_RecordingPath.clear();
    }
    // Configuration and recording links come before the start, so the first data already meets
    // both.
    m_Parser.Configure(m_Applied.parser);
    m_Input.Configure(m_Applied.input);
    m_Input.Start();
    m_InputStarted = true;
}

// Stops the reader before the recording is unlinked and closed. Callers hold the codec mutex; a
// second call does nothing, so commits, resets and the destructor need not know the state.
void AvcHevcDecoder::StopInput()
{
    if (!m_InputStarted)
    {
        m_Log.debug("StopInput(): ignore stoping input");
        return;
    }
    m_Input.Stop();
    m_InputStarted = false;
    if (!m_RecordFilesOpen)
    {
        return;
    }
    m_Log.debug("StopInput(): Close input record file");
    // Asks m_RecordMode and not m_Applied: during a commit m_Applied already holds the new mode,
    // and the wrong link would be removed.
    if (FeedsFragments(m_RecordMode))
    {
        m_Log.debug("StopInput(): Unsubscribe Fragment");
        m_Input.UnsubscribeFragment(XP::MakeFunctor(&AvcHevcDecoder::WriteFragment, this));
    }
    else
    {
        m_Log.debug("StopInput(): Unsubscribe Access Unit");
        m_Parser.UnsubscribeAccessUnit(XP::MakeFunctor(&AvcHevcDecoder::WriteAccessUnit, this));
    }
    m_Input.UnsubscribeRawFragment(XP::MakeFunctor(&AvcHevcDecoder::WriteRawFragment, this));
    // The writers take this lock as well, so a write in progress ends before the files close, and
    // a later one finds them invalid.
    XP::CMutex::CLock lock(m_RecordMutex);
    m_RecordFile.Close();
    m_RawRecordFile.Close();
    m_RecordFilesOpen = false;
}

// Makes a decoder for the codec of the current description and links it between its feed and the
// output. Returns false, with nothing made, for a codec other than H.264 and H.265.
bool AvcHevcDecoder::SetUpCodec()
{
    HcCodec_e codec;
    {
        XP::CMutex::CLock lock(m_InfoMutex);
        m_Applied.decoder.bFrames = m_BFrames;
        codec = m_Codec;
    }
    if (codec != HC_CODEC_H264 && codec != HC_CODEC_H265)
    {
        m_Log.warn("SetUpCodec(): Ignore Set Up unsupported codec %d", static_cast<int>(codec));
        return false;
    }
    // The old decoder goes before the new one is built; the assignment alone would have both exist
    // for a moment.
    m_Decoder.reset();
    m_Decoder = std::make_unique<VcuDecoder>(codec == HC_CODEC_H264 ? Vcu::CODEC_AVC : Vcu::CODEC_HEVC);
    m_Decoder->Configure(m_Applied.decoder);
    // Kept for TearDownCodec, which may run after a commit has put another mode into m_Applied.
    m_DecodeModeInUse = m_Applied.decodeMode;
    if (FeedsFragments(m_DecodeModeInUse))
    {
        m_Input.SubscribeFragment(XP::MakeFunctor(&VcuDecoder::PutFragment, m_Decoder.get()));
    }
    else
    {
        m_Parser.SubscribeAccessUnit(XP::MakeFunctor(&VcuDecoder::PutAu, m_Decoder.get()));
    }
    m_Decoder->Subscribe(XP::MakeFunctor(&VcuDecoderOutput::ReceivePicture, &m_Output));
    // A second subscriber to the pictures: it only notes the time, from which GetStatus tells
    // whether decoding goes on.
    m_Decoder->Subscribe(XP::MakeFunctor(&AvcHevcDecoder::ReceivePicture, this));
    m_Decoder->SubscribeIgnoreFrame(XP::MakeFunctor(&VcuDecoderOutput::SetIgnoreFrameNumber, &m_Output));
    m_Decoder->SubscribeHdr10Meta(XP::MakeFunctor(&AvcHevcDecoder::ReceiveHdr10Meta, this));
    m_Log.debug("SetUpCodec(): set up codec %u", static_cast<unsigned>(codec));
    return true;
}

// Undoes SetUpCodec and forgets the stream. It works without a decoder too, so the destructor can
// call it in any state.
void AvcHevcDecoder::TearDownCodec()
{
    if (m_Decoder)
    {
        if (FeedsFragments(m_DecodeModeInUse))
        {
            m_Input.UnsubscribeFragment(XP::MakeFunctor(&VcuDecoder::PutFragment, m_Decoder.get()));
        }
        else
        {
            m_Parser.UnsubscribeAccessUnit(XP::MakeFunctor(&VcuDecoder::PutAu, m_Decoder.get()));
        }
        // The feed is already unlinked, so nothing new goes in while the decoder drains, and the
        // picture subscribers stay linked until it has finished.
        m_Decoder->Drain();
        m_Decoder->Unsubscribe(XP::MakeFunctor(&VcuDecoderOutput::ReceivePicture, &m_Output));
        m_Decoder->Unsubscribe(XP::MakeFunctor(&AvcHevcDecoder::ReceivePicture, this));
        m_Decoder->UnsubscribeIgnoreFrame(
            XP::MakeFunctor(&VcuDecoderOutput::SetIgnoreFrameNumber, &m_Output));
        m_Decoder->UnsubscribeHdr10Meta(XP::MakeFunctor(&AvcHevcDecoder::ReceiveHdr10Meta, this));
        m_Decoder.reset();
    }
    // Forgotten so that the next description counts as new. The codec mutex is held: the one
    // order of the two locks.
    XP::CMutex::CLock lock(m_InfoMutex);
    m_CodecInfo = Cmf::VideoCodecInfo_t();
    m_CodecInfo.picture.pixelFormat.format = Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
    m_Codec = HC_CODEC_NONE;
    m_GopMode = HC_STREAM_GOP_MODE_NONE;
    m_BFrames = false;
    m_IFrameProbeFinished = false;
}

// Called for each new description, but does its work only while no codec runs; a running one keeps
// its settings until StopCodec.
void AvcHevcDecoder::StartCodec()
{
    if (m_CodecStarted)
    {
        m_Log.debug("StartCodec(): ignore starting codec");
        return;
    }
    // The output is configured and running before the decoder exists, so the first picture finds
    // it ready.
    m_Output.Configure(m_Applied.output);
    m_Output.Start();
    if (!SetUpCodec())
    {
        m_Log.error("StartCodec(): Failed to setup codec");
        return;
    }
    m_CodecStarted = true;
    m_Log.debug("StartCodec(): start codec");
}

// The output stops before the decoder goes. Because TearDownCodec also forgets the description,
// even an unchanged stream counts as new afterwards and brings StartCodec back.
void AvcHevcDecoder::StopCodec()
{
    if (!m_CodecStarted)
    {
        m_Log.debug("StopCodec(): ignore stoping codec");
        return;
    }
    m_Output.Stop();
    TearDownCodec();
    m_CodecStarted = false;
    m_Log.debug("StopCodec(): stop codec");
}

// Stops output and decoder but keeps the decoder, its links and m_CodecStarted. StartCodec
// therefore does nothing after a pause until StopCodec has run.
void AvcHevcDecoder::PauseCodec()
{
    XP::CMutex::CLock codecLock(m_CodecMutex);
    m_Output.Stop();
    if (m_Decoder)
    {
        m_Decoder->Stop();
    }
    m_Log.debug("PauseCodec(): pause codec");
}

void AvcHevcDecoder::ConfigVideo(const Settings_t& settings)
{
    m_Log.debug("ConfigVideo(): configure video stream format %s params %d %d %d to fpga",
                CommonInterface::GetDisplayTypeString(settings.nativeFormat).c_str(),
                static_cast<int>(settings.nativeTimingStd), static_cast<int>(settings.nativeChromaFormat),
                static_cast<int>(settings.nativeColorDepth));
    m_Hal.SetVcuVideoParamRegister(GetVideoParams(settings));
}

// Chooses the QoS mode from the native format; both sides must reach the limit. 3840 x 2160 and
// 4096 x 2160 get the 2160p mode, 1920 x 1080 the normal one.
bool AvcHevcDecoder::ConfigQos(const Settings_t& settings)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(settings.nativeFormat);
    const QosMode_e mode =
        info.width >= 3840 && info.height >= 2160 ? QOS_MODE_DECODE_2160P : QOS_MODE_NORMAL;
    m_Log.debug("ConfigQos(): configure qos, the qos mode is %u", static_cast<unsigned>(mode));
    if (!CommonInterface::SetQos(mode))
    {
        m_Log.error("ConfigQos(): the QoS script failed for mode %u", static_cast<unsigned>(mode));
        return false;
    }
    return true;
}

// --- What the chain reports -----------------------------------------------------------------

void AvcHevcDecoder::SendPendingPrivateCtl()
{
    // The exchange reads and clears the flag in one step, so a request is sent once, even if
    // several causes raised it before.
    if (m_PrivateCtlPending.exchange(false))
    {
        m_Log.debug("SendPendingPrivateCtl(): Send private ctrl message");
        m_PrivateCtl();
    }
}

// Starts the codec from the parser's description of the stream. It compares the description with
// the last one, stores it, copies what the chain needs into m_Applied, and then starts the codec
// or, if that is already running, passes the new picture data to it.
void AvcHevcDecoder::ReceiveStreamInfo(const VideoStreamInfo_t& info)
{
    // The codec mutex before the description's, as every commit and reset takes them.
    XP::CMutex::CLock codecLock(m_CodecMutex);
    // Checked only once the lock is held, so a notice that waited here while the destructor worked
    // sees the flag and leaves the chain alone.
    if (m_Closing.load(std::memory_order_acquire))
    {
        return;
    }
    HcCodec_e running;
    {
        XP::CMutex::CLock infoLock(m_InfoMutex);
        running = m_Codec;
    }
    if (m_CodecStarted && info.codec != running)
    {
        // The running codec cannot decode a single picture of another codec's stream, and would
        // be kept by StartCodec: it goes as a reset takes it, and the description below sets up
        // the new one. The sender is asked for a new GOP, as after every restart.
        m_Log.info("ReceiveStreamInfo(): the stream's codec changed from %d to %d: the codec starts again",
                   static_cast<int>(running), static_cast<int>(info.codec));
        StopCodec();
        m_PrivateCtlPending.store(true, std::memory_order_release);
    }
    XP::CMutex::CLock infoLock(m_InfoMutex);
    m_Log.debug("ReceiveStreamInfo(): receive codec info: %s, codec %d, bf %d",
                Cmf::GetVideoCodecInfoString(info.codecInfo).c_str(), static_cast<int>(info.codec),
                info.bFrames ? 1 : 0);
    // The parser may report the same description again; only a difference in one of these five
    // goes on. A field newly used below has to be compared here as well, or its change goes
    // unnoticed.
    if (info.codecInfo == m_CodecInfo && info.codec == m_Codec && info.gopMode == m_GopMode &&
        info.bFrames == m_BFrames && info.iFrameProbeFinished == m_IFrameProbeFinished)
    {
        return;
    }
    const Cmf::PictureInfo_t& picture = info.codecInfo.picture;
    const bool sized = picture.width != 0 && picture.height != 0;
    // The fragment modes go on without a size or pixel format: their codec is set up now, and
    // SetCodecInfo below is called once a description with a size arrives.
    if (!sized || picture.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_NONE)
    {
        m_Log.debug("ReceiveStreamInfo(): unsupport codec info");
        if (!FeedsFragments(m_Applied.decodeMode))
        {
            // The codec of these modes needs the picture size: the parser probes again rather
            // than forward access units that nothing takes, so parameter sets that come late
            // (a sender's first IDR seconds after the join) still start the decoder.
            m_Parser.RefuseStreamInfo();
            // The refused description is not stored, so the next one is compared with the old
            // state again. The message, if due, goes out all the same.
            SendPendingPrivateCtl();
            return;
        }
    }
    m_CodecInfo = info.codecInfo;
    m_Codec = info.codec;
    m_GopMode = info.gopMode;
    m_BFrames = info.bFrames;
    m_IFrameProbeFinished = info.iFrameProbeFinished;
    // Filled in before StartCodec, which hands these to the output and the decoder. If the codec
    // already runs, they are used at its next start.
    m_Applied.decoder.codecInfo = info.codecInfo;
    m_Applied.output.bFrames = info.bFrames;
    m_Applied.output.ignoreByFrameRate = info.iFrameProbeFinished;
    m_Applied.output.frameRateNum = picture.frameRateNum;
    m_Applied.output.frameRateDen = picture.frameRateDen;
    StartCodec();
    SendPendingPrivateCtl();
    if (sized && m_Decoder)
    {
        m_Decoder->SetCodecInfo(info.codecInfo);
    }
    if (info.iFrameProbeFinished)
    {
        // Whole frames per second, rounded down: 60000/1001 gives 59. A rate without numerator or
        // denominator takes the default, which also avoids a division by zero.
        const uint32_t rate = picture.frameRateNum == 0 || picture.frameRateDen == 0
                                  ? DEFAULT_FRAME_RATE
                                  : static_cast<uint32_t>(picture.frameRateNum / picture.frameRateDen);
        // About 1.3 seconds of frames in the fragment modes and 0.2 seconds in the others: 78 or
        // 12 at 60 frames per second. Multiplying before dividing keeps the fraction: 59 gives 76
        // or 11.
        const uint32_t hidden = FeedsFragments(m_Applied.decodeMode) ? rate * 1300 / 1000 : rate * 200 / 1000;
        m_Output.SetIgnoreFrameNumber(hidden);
    }
}

// Leaves the picture to the output and stores only its time. The atomic spares a lock for each
// picture and is read by GetStatus.
void AvcHevcDecoder::ReceivePicture(const Cmf::Picture& /*picture*/)
{
    m_LastPictureNs.store(XP::CClock::NowNs(), std::memory_order_release);
}

void AvcHevcDecoder::ReceiveHdr10Meta(const Hdr10Meta_t& meta)
{
    m_Hdr10(meta);
}

// Takes a lock of its own, so the notice does not wait while a commit or reset holds the codec
// mutex.
void AvcHevcDecoder::ReceiveInputBitrate(unsigned long bitrate)
{
    XP::CMutex::CLock lock(m_BitrateMutex);
    m_InputBitrate = bitrate;
}

// Moves the reset to the schedule thread, away from the notice that asks for it. A reset still
// waiting is replaced, so several causes in a row lead to one.
void AvcHevcDecoder::PostReset()
{
    m_ResetEvent.Cancel();
    m_ResetEvent = m_Schedule.AddEvent(XP::MakeFunctor(&AvcHevcDecoder::ResetDecoder, this), 0);
}

// The stream ended: the input stops at once, on the thread that brought the notice, and the posted
// reset drops the codec and starts the input again if the decoder is enabled.
void AvcHevcDecoder::ReceiveEndOfStream()
{
    m_Log.debug("ReceiveEndOfStream(): receive EOB");
    {
        XP::CMutex::CLock codecLock(m_CodecMutex);
        if (m_Closing.load(std::memory_order_acquire))
        {
            return;
        }
        StopInput();
    }
    // Raised before the reset is posted, so the first description of the restarted stream already
    // finds it. The codec lock is released by now; the reset takes it itself.
    m_PrivateCtlPending.store(true, std::memory_order_release);
    PostReset();
}

// Like the end of the stream, but accepted at most once per hold-off time. The time of the last
// one is shared by the whole process, so decoders reporting the same change do not each restart.
void AvcHevcDecoder::ReceiveStreamStopped()
{
    m_Log.debug("ReceiveStreamStopped(): receive stream changed");
    const int64_t now = XP::CClock::NowNs() / 1000;
    int64_t last = g_LastStreamStoppedUs.load();
    // If another thread stores its time first, the exchange fails, loads that time into last, and
    // the hold-off is tested again against it. The smallest value means "none yet" and is tested
    // first, since subtracting it from now would overflow.
    do
    {
        // A clock that stands before the last change (another clock took over) holds nothing off.
        if (last != std::numeric_limits<int64_t>::min() && now >= last &&
            now - last < STREAM_STOPPED_HOLD_OFF_US)
        {
            return;
        }
    } while (!g_LastStreamStoppedUs.compare_exchange_weak(last, now));
    m_PrivateCtlPending.store(true, std::memory_order_release);
    {
        XP::CMutex::CLock codecLock(m_CodecMutex);
        StopInput();
    }
    PostReset();
}

// Subscribers are linked to this object, not to the decoder, so they stay linked when SetUpCodec
// replaces the decoder; ReceiveHdr10Meta passes the data on.
size_t AvcHevcDecoder::SubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10.Subscribe(functor);
}

size_t AvcHevcDecoder::UnsubscribeHdr10Meta(const XP::CFunctor<void(const Hdr10Meta_t&)>& functor)
{
    return m_Hdr10.Unsubscribe(functor);
}

// Subscribers are called from ReceiveStreamInfo while it holds the codec mutex, so they must not
// wait for another thread that needs a commit or reset to finish.
size_t AvcHevcDecoder::SubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    return m_PrivateCtl.Subscribe(functor);
}

size_t AvcHevcDecoder::UnsubscribeSendPrivateCtl(const XP::CFunctor<void()>& functor)
{
    return m_PrivateCtl.Unsubscribe(functor);
}

// --- Recording ------------------------------------------------------------------------------------

void AvcHevcDecoder::Record(XP::CFile& file, const void* data, size_t size)
{
    // A failed write (a full disk) is logged once by the file and ends that recording.
    if (file.IsValid() && file.Write(data, size) < 0)
    {
        // A closed file is no longer valid, so later data for it is dropped without another try.
        // The other file is not affected and goes on recording.
        file.Close();
    }
}

// Linked only while recording in a fragment mode; the lock keeps StopInput from closing the file
// during the write.
void AvcHevcDecoder::WriteFragment(const Cmf::Fragment& fragment)
{
    XP::CMutex::CLock lock(m_RecordMutex);
    Record(m_RecordFile, fragment.GetData(), fragment.GetSize());
}

void AvcHevcDecoder::WriteRawFragment(const Cmf::Fragment& fragment)
{
    XP::CMutex::CLock lock(m_RecordMutex);
    Record(m_RawRecordFile, fragment.GetData(), fragment.GetSize());
}

// The counterpart of WriteFragment for the other modes. Both write to m_RecordFile, and StartInput
// links only one of them at a time.
void AvcHevcDecoder::WriteAccessUnit(const Cmf::VideoAccessUnit& unit)
{
    XP::CMutex::CLock lock(m_RecordMutex);
    Record(m_RecordFile, unit.GetData(), unit.GetSize());
}
