/*
 * Turns the unit's video settings into hardware state: the source that feeds the output, timing
 * and clock, the scaler, and what is shown when the signal is lost. Settings are read at
 * construction and then follow notices; both end up in m_Recorded under m_Mutex. A notice does not
 * touch the hardware itself: it schedules a full commit or a redo of the source selection alone,
 * and that job works from a copy of m_Recorded. Source selection in turn posts delayed jobs for
 * black frame, 5 V, output and OSD through kept event handles, so that a later pass can cancel
 * them.
 */
#include "processing/ProcessingController.h"

#include <log4cpp/Category.hh>

#include <utility>
#include <vector>

#include "csf/CServerDataEngine.h"
#include "csfserver/CCsfServer.h"
#include "drivers/FpgaMemAdapter.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/MipiControlHal.h"
#include "processing/VideoWall.h"
#include "server/CommonInterface.h"
#include "server/DiscoverFeatures.h"
#include "server/NoticeValue.h"
#include "video/OutputController.h"

namespace
{
// Row suffixes of the engine's variables: ".0" for values of the whole unit, ".1" and ".2" for the
// rows recorded as path 1 and path 2.
const CSF::COid UNIT_WIDE(".0");
const CSF::COid FIRST(".1");
const CSF::COid SECOND(".2");

// Receive video status of the block; 0 while nothing arrives.
constexpr unsigned REG_RECEIVE_VIDEO_STATUS = 0x9A020;

// Values of Recorded_t::videoMode that SelectSource acts on while the input is unlocked. Another
// value, 3 for example, posts no output job there.
constexpr uint32_t VIDEO_MODE_CLOSE_OUTPUT = 1;
constexpr uint32_t VIDEO_MODE_BLACK_FRAME = 2;
constexpr uint32_t VIDEO_MODE_5V_OFF = 4;
constexpr uint32_t VIDEO_MODE_BLACK_FRAME_OSD = 5;

// Fixed delays in milliseconds, unlike the recorded time-outs, which are in seconds and multiplied
// by 1000 when posted.
constexpr uint32_t CLOSE_OUTPUT_DELAY_MS = 4000;
constexpr uint32_t OSD_DELAY_MS = 6000;

using P = VideoProcessFpgaHal;
}  // namespace

ProcessingController::ProcessingController(const CSF::COid& instance, CSF::CCsfServer& server,
                                           XP::CSchedule& schedule, MipiControlHal& mipi,
                                           IpmxFpgaHal& /*ipmxFpga*/, Lt86121exControlHal& outputChip)
    : CSF::IManagedEventSink("ProcessingController"),
      m_Log(log4cpp::Category::getInstance("qvl.processingcontroller")),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Mipi(mipi),
      m_OutputChip(outputChip),
      m_Scaler(FpgaMemAdapter::Instance()),
      m_Fpga(FpgaMemAdapter::Instance())
{
    m_Log.debug("ProcessingController(): instance %s", instance.ToString().c_str());
    // The feature flag and the unit mode come first: Subscribe and UpdateVars both choose their
    // variable names and rows by them.
    m_Feature1 = DiscoverFeatures::Instance().IsFeatureSupported(DiscoverFeatures::FEATURE_IPMX);
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Log);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        m_VideoWall = std::make_unique<VideoWall>(instance, server, schedule, m_Scaler);
    }
    // With the subscription in place before the values are read, a change that follows the reads
    // arrives as a notice. UpdateVars sets m_CommitFlag, without which the job posted last would
    // return at once.
    Subscribe(true);
    UpdateVars();
    m_Schedule.AddEvent(XP::MakeFunctor(&ProcessingController::CommitConfig, this), 0, false);
}

ProcessingController::~ProcessingController()
{
    // Notices are stopped before anything is torn down; m_UnitMode and m_Feature1 are unchanged
    // since construction, so the list matches the one subscribed. The video wall was handed
    // m_Scaler and is released while that still exists.
    Subscribe(false);
    m_OsdControl.Clear();
    m_VideoWall.reset();
    m_Log.debug("~ProcessingController()");
}

// Builds one list for both directions, so what is unsubscribed is what was subscribed. A new entry
// also needs a branch in HandleEvent, which drops labels it does not know, and a read in
// UpdateVars if its start-up value matters.
void ProcessingController::Subscribe(bool subscribe)
{
    const std::string unit = UNIT_WIDE.ToString();
    const std::string first = FIRST.ToString();
    const std::string encoder = m_Feature1 ? first : SECOND.ToString();
    std::vector<std::pair<const char*, std::string>> watched;
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        watched = {{"videodecodeNativeFormat", first},
                   {"videodecodeNativeTimingStandard", first},
                   {"outputVideoFormat", unit},
                   {"outputVideoTimingStandard", unit},
                   {"outputVideoProcessChromaFormat", unit},
                   {"outputVideoProcessColorDepth", unit},
                   {"testmodedecodeEnable", first},
                   {"outputVideoModeTimeout", unit},
                   {"videodecodeAspectRatioMode", first},
                   {"inputselectionIpGroup", unit},
                   {"inputselectionSeamlessSwitchingState", unit}};
    }
    else
    {
        // The output variables use the pattern ".%" because both encoder rows matter; HandleEvent
        // tells them apart by the instance of the notice.
        watched = {{"videoencodeInputFormat", encoder},       {"videoencodeInputTimingStandard", encoder},
                   {"videoencodeAspectRatioMode", encoder},   {"videoencodeOutputFormat", ".%"},
                   {"videoencodeOutputTimingStandard", ".%"}, {"videoencodeOutputChromaFormat", ".%"},
                   {"videoencodeOutputColorDepth", ".%"},     {"testmodeencodeEnable", first}};
    }
    watched.insert(watched.end(), {{"outputVideoMode", unit},
                                   {"outputHdmi5vCloseTimeout", unit},
                                   {"inputselectionActiveSrc", unit},
                                   {"inputselectionActiveInputStatus", unit}});
    for (const auto& [name, pattern] : watched)
    {
        // A refusal (a variable this build's schema lacks) is logged by the engine; the
        // controller then keeps the start-up value.
        static_cast<void>(subscribe ? m_Engine.SubscribeVar(name, this, pattern)
                                    : m_Engine.UnsubscribeVar(name, this, pattern));
    }
}

size_t ProcessingController::SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    return m_OsdControl.Subscribe(functor);
}

size_t ProcessingController::UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor)
{
    return m_OsdControl.Unsubscribe(functor);
}

uint32_t ProcessingController::ReadUInt(const std::string& name, const CSF::COid& instance)
{
    return m_Engine.GetVar(DB_AUTH_USER, name, instance).Val().ToUInt32(0);
}

// Fills a fresh record from the engine and then swaps it in. The reads happen before m_Mutex is
// taken, so HandleEvent is not held up by them. Fields not read for this role, such as the
// seamless state on a transmitter, fall back to the defaults of Recorded_t.
void ProcessingController::UpdateVars()
{
    Recorded_t r;
    r.activeInput = static_cast<uint32_t>(CommonInterface::GetActiveInputType(m_Engine));
    r.ipGroup = ReadUInt("inputselectionIpGroup", UNIT_WIDE);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
    {
        r.testMode = ReadUInt("testmodedecodeEnable", FIRST);
        r.inputFormat = ReadUInt("videodecodeNativeFormat", FIRST);
        // A receiver has one output, recorded in the path its feature selects; the other path
        // keeps its defaults.
        Path_t& output = m_Feature1 ? r.path1 : r.path2;
        output.format = ReadUInt("outputVideoFormat", UNIT_WIDE);
        output.chroma = ReadUInt("outputVideoProcessChromaFormat", UNIT_WIDE);
        output.depth = ReadUInt("outputVideoProcessColorDepth", UNIT_WIDE);
        r.aspectRatioMode = ReadUInt("videodecodeAspectRatioMode", FIRST);
        r.seamless = ReadUInt("inputselectionSeamlessSwitchingState", UNIT_WIDE);
    }
    else
    {
        const CSF::COid& encoder = m_Feature1 ? FIRST : SECOND;
        r.testMode = ReadUInt("testmodeencodeEnable", FIRST);
        r.inputFormat = ReadUInt("videoencodeInputFormat", encoder);
        r.aspectRatioMode = ReadUInt("videoencodeAspectRatioMode", encoder);
        // Without the feature only path 2 is read, and path 1 keeps its default format.
        if (m_Feature1)
        {
            r.path1.format = ReadUInt("videoencodeOutputFormat", FIRST);
            r.path1.chroma = ReadUInt("videoencodeOutputChromaFormat", FIRST);
            r.path1.depth = ReadUInt("videoencodeOutputColorDepth", FIRST);
        }
        r.path2.format = ReadUInt("videoencodeOutputFormat", SECOND);
        r.path2.chroma = ReadUInt("videoencodeOutputChromaFormat", SECOND);
        r.path2.depth = ReadUInt("videoencodeOutputColorDepth", SECOND);
    }

    std::lock_guard<std::mutex> lock(m_Mutex);
    // Timing standards, the active input status, the output video mode and its time-outs keep
    // their initial values until their first notice.
    r.inputStandard = m_Recorded.inputStandard;
    r.path1.standard = m_Recorded.path1.standard;
    r.path2.standard = m_Recorded.path2.standard;
    r.videoMode = m_Recorded.videoMode;
    r.modeTimeout = m_Recorded.modeTimeout;
    r.closeTimeout = m_Recorded.closeTimeout;
    r.activeStatus = m_Recorded.activeStatus;
    m_Recorded = r;
    m_CommitFlag = true;
}

// Hands out a copy so that slow hardware calls run without the lock and see one consistent set of
// values. The mutex is not recursive: a caller must not hold it already.
ProcessingController::Recorded_t ProcessingController::Snapshot()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Recorded;
}

// Records one changed variable and schedules the work it calls for. The value is parsed once,
// before the lock, and the label decides which field receives it. The lock is then held to the
// end, so storing the value and testing m_CommitFlag form one step for CommitConfig.
void ProcessingController::HandleEvent(const std::string& label, const CSF::COid& instance,
                                       const std::string& oldVal, const std::string& newVal,
                                       const CSF::CParam& /*param*/)
{
    m_Log.debug("HandleEvent label %s, inst %s, oldVal %s, newVal %s", label.c_str(),
                instance.ToString().c_str(), oldVal.c_str(), newVal.c_str());
    const auto value = static_cast<uint32_t>(NoticeValue::ReadFlag(newVal));

    // Set when only the source selection is to be redone.
    bool selection = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    Recorded_t& r = m_Recorded;
    // Raises the flag only on a real change, so a repeated notice with the same value asks for no
    // new work.
    auto store = [value](uint32_t& field, bool& flag)
    {
        if (field != value)
        {
            field = value;
            flag = true;
        }
    };
    // The unit's output is path 1 on a receiver with the JPEG XS path, else path 2; an encoder
    // row ".1" is path 1, any other row path 2.
    Path_t& output = m_Feature1 ? r.path1 : r.path2;
    Path_t& encoder = instance == FIRST ? r.path1 : r.path2;

    if (label == "inputselectionActiveSrc")
        store(r.activeInput, m_CommitFlag);
    else if (label == "inputselectionIpGroup")
        store(r.ipGroup, m_CommitFlag);
    else if (label == "videodecodeNativeFormat" || label == "videoencodeInputFormat")
        store(r.inputFormat, m_CommitFlag);
    else if (label == "videodecodeNativeTimingStandard" || label == "videoencodeInputTimingStandard")
    {
        // Zero is dropped, so the last known input timing stays in use while none is reported.
        if (value != 0)
            store(r.inputStandard, m_CommitFlag);
    }
    else if (label == "outputVideoFormat")
        store(output.format, m_CommitFlag);
    else if (label == "outputVideoTimingStandard")
        store(output.standard, m_CommitFlag);
    else if (label == "outputVideoProcessChromaFormat")
        store(output.chroma, m_CommitFlag);
    else if (label == "outputVideoProcessColorDepth")
        store(output.depth, m_CommitFlag);
    else if (label == "videoencodeOutputFormat")
        store(encoder.format, m_CommitFlag);
    else if (label == "videoencodeOutputTimingStandard")
        store(encoder.standard, m_CommitFlag);
    else if (label == "videoencodeOutputChromaFormat")
        store(encoder.chroma, m_CommitFlag);
    else if (label == "videoencodeOutputColorDepth")
        store(encoder.depth, m_CommitFlag);
    else if (label == "videoencodeAspectRatioMode" || label == "videodecodeAspectRatioMode")
        store(r.aspectRatioMode, m_CommitFlag);
    else if (label == "testmodedecodeEnable" || label == "testmodeencodeEnable")
        store(r.testMode, m_CommitFlag);
    else if (label == "outputVideoMode")
        store(r.videoMode, selection);
    else if (label == "outputVideoModeTimeout")
        store(r.modeTimeout, selection);
    else if (label == "outputHdmi5vCloseTimeout")
        store(r.closeTimeout, selection);
    else if (label == "inputselectionActiveInputStatus")
    {
        // A changed status redoes the whole commit, not only the selection.
        if (value != 0)
            store(r.activeStatus, m_CommitFlag);
    }
    else if (label == "inputselectionSeamlessSwitchingState")
        store(r.seamless, m_CommitFlag);

    // A pending commit wins, since CommitConfig runs SelectSource too. The flag may still be set
    // from an earlier notice; then a further job is posted, which does no harm: of three jobs
    // queued for three changes, the first applies them all and the others find the flag cleared.
    if (m_CommitFlag)
    {
        m_Schedule.AddEvent(XP::MakeFunctor(&ProcessingController::CommitConfig, this), 0, false);
    }
    else if (selection)
    {
        m_Schedule.AddEvent(XP::MakeFunctor(&ProcessingController::ConfigVideoSelection, this), 0, false);
    }
}

// Takes over whichever of the three settings the map holds and leaves the others alone. Unlike
// HandleEvent it does not compare with the old value: one known key is enough to redo the
// selection, even if nothing changed.
void ProcessingController::UpdateConfigVars(std::map<std::string, unsigned> values)
{
    // Pairs each key with a pointer to the member it sets, so another setting needs only another
    // row.
    const std::pair<const char*, uint32_t Recorded_t::*> settings[] = {
        {OutputController::CONFIG_VIDEO_MODE, &Recorded_t::videoMode},
        {OutputController::CONFIG_VIDEO_MODE_TIMEOUT, &Recorded_t::modeTimeout},
        {OutputController::CONFIG_HDMI_5V_CLOSE_TIMEOUT, &Recorded_t::closeTimeout},
    };
    bool present = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [key, setting] : settings)
    {
        auto it = values.find(key);
        if (it != values.end())
        {
            m_Recorded.*setting = it->second;
            present = true;
        }
    }
    if (!present)
    {
        return;
    }
    m_Log.debug("UpdateConfigVars(): video mode %u, time-out %u, 5 V close time-out %u", m_Recorded.videoMode,
                m_Recorded.modeTimeout, m_Recorded.closeTimeout);
    m_Schedule.AddEvent(XP::MakeFunctor(&ProcessingController::ConfigVideoSelection, this), 0, false);
}

// HDMI and USB-C share the MIPI input. Only an IP stream looks at the group, and an unknown input
// type falls back to IPMX.
VideoProcessFpgaHal::VideoInputSelection_e ProcessingController::GetInputSource(uint32_t activeInput,
                                                                                uint32_t ipGroup)
{
    switch (activeInput)
    {
        case INPUT_TYPE_HDMI:
        case INPUT_TYPE_USBC:
            return P::VIDEO_INPUT_MIPI;
        case INPUT_TYPE_IP_STREAM:
            return ipGroup == INPUT_IP_GROUP_IPMX ? P::VIDEO_INPUT_IPMX : P::VIDEO_INPUT_AVC_HEVC;
        default:
            return P::VIDEO_INPUT_IPMX;
    }
}

void ProcessingController::CommitConfig()
{
    {
        // Test and clear are one step, done before the snapshot. A change that comes in later sets
        // the flag again and posts its own job; clearing after the snapshot could wipe out such a
        // change unapplied.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_CommitFlag)
        {
            return;
        }
        m_CommitFlag = false;
    }
    const Recorded_t r = Snapshot();
    ConfigVideoProcess(r);
    SelectSource(r);
    ConfigVpss(r);
}

// Reduces two paths to the one format and timing that the generator and scaler are set for. A
// transmitter with the feature prefers a path whose format differs from the input, as that one
// needs conversion: input A, path 1 A and path 2 B choose path 2. If both differ, path 1 wins; if
// neither qualifies, or there is no input format, the feature's own path stands.
void ProcessingController::GetOutputVideoFormatAndTiming(const Recorded_t& r, DisplayType_e& format,
                                                         VideoTimingStandard_e& standard) const
{
    const Path_t* chosen = m_Feature1 ? &r.path1 : &r.path2;
    if (IsTransmitter() && r.inputFormat != DISPLAY_TYPE_NONE)
    {
        if (!m_Feature1)
        {
            chosen = &r.path2;
        }
        else if (r.path1.format != DISPLAY_TYPE_NONE && r.path1.format != r.inputFormat)
        {
            chosen = &r.path1;
        }
        else if (r.path2.format != DISPLAY_TYPE_NONE && r.path2.format != r.inputFormat)
        {
            chosen = &r.path2;
        }
    }
    format = static_cast<DisplayType_e>(chosen->format);
    standard = static_cast<VideoTimingStandard_e>(chosen->standard);
}

void ProcessingController::ConfigVideoProcess(const Recorded_t& r)
{
    DisplayType_e format = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e standard{};
    GetOutputVideoFormatAndTiming(r, format, standard);

    // The pixel format follows the path of the unit's feature even when the other path's
    // format decided the timing.
    const Path_t& pixel = m_Feature1 ? r.path1 : r.path2;
    IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(format, standard);
    // Set after the timing lookup, which fills the whole structure. Chroma takes the low 4 bits
    // and depth starts at bit 4: translated values 1 and 10 give 0xA1. Chroma is not masked, so it
    // must stay below 16.
    timing.pixelFormat =
        IpmxCommon::GetTranslateChromaFormatValue(static_cast<VideoChromaFormat_e>(pixel.chroma)) |
        (IpmxCommon::GetTranslateColorDepth(static_cast<VideoColorDepth_e>(pixel.depth)) & 0xFFFFU) << 4;
    m_Fpga.SetVideoParamRegister(timing);

    // Free run holds for every test mode value except disabled, when the picture does not come
    // from the input. Otherwise a receiver passes the clock through, and a transmitter does so
    // only if output and input formats are equal; a differing format is clocked by ratio.
    P::GenerateClockMode_e mode = P::CLOCK_FREE_RUN;
    if (r.testMode == ENABLE_DISABLED)
    {
        mode = !IsTransmitter() || format == static_cast<DisplayType_e>(r.inputFormat) ? P::CLOCK_PASS_THROUGH
                                                                                       : P::CLOCK_INPUT_RATIO;
    }
    m_Fpga.SetClockGenerate(mode, static_cast<DisplayType_e>(r.inputFormat), format,
                            static_cast<VideoTimingStandard_e>(r.inputStandard), standard);

    // A receiver switching seamlessly keeps its generator running while the format stays.
    if (IsTransmitter() || format != m_LastOutputFormat || r.seamless == ENABLE_DISABLED)
    {
        m_Fpga.ResetVideoGenerator();
    }
    // Stored after the comparison above; any earlier and the format would seem unchanged on every
    // pass.
    m_LastOutputFormat = format;
}

// Keeps the handle so that the job can be cancelled. The old handle is overwritten without a
// cancel here, so SelectSource cancels an event before posting over it.
void ProcessingController::Post(XP::CSchedule::CEvent& event, const XP::CSchedule::Functor_t& job,
                                uint32_t delayMs)
{
    event = m_Schedule.AddEvent(job, delayMs, false);
}

// The lighter path for a changed mode or time-out: timing, clock and scaler are left alone, so the
// video generator is not reset.
void ProcessingController::ConfigVideoSelection()
{
    SelectSource(Snapshot());
}

// Handles three states in order of priority: test pattern, input unlocked, and all else as a
// usable signal. The two cancels come first because a black frame, 5 V or OSD job left from an
// earlier state would otherwise strike in the new one.
void ProcessingController::SelectSource(const Recorded_t& r)
{
    m_DelayedAction.Cancel();
    m_OsdEvent.Cancel();
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    const P::VideoInputSelection_e input = GetInputSource(r.activeInput, r.ipGroup);
    // These build jobs that hold the flag by value, as they run after this method has returned.
    auto osd = [this](bool on) { return XP::CSchedule::Functor_t([this, on] { SetOsdOutput(on); }); };
    auto video = [this](bool open)
    { return XP::CSchedule::Functor_t([this, open] { SetVideoOutput(open); }); };

    if (r.testMode != ENABLE_DISABLED)
    {
        if (receiver)
        {
            m_OutputChip.SetHdmi5vPower(ENABLE_ENABLED);
            m_Mipi.OpenMipiTx();
        }
        m_Fpga.SetTpgMode(P::TPG_MODE_TEST);
        m_Fpga.SetVideoInputSelection(P::VIDEO_INPUT_TEST_PATTERN);
        m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_NONE, true);
        Post(m_OsdEvent, osd(false), 0);
    }
    else if (r.activeStatus == LOCK_UNLOCKED)
    {
        // The source stays selected during the loss. On a receiver, ApplyBlackFrame may later
        // replace it with the no-signal pattern.
        m_Fpga.SetVideoInputSelection(input);
        switch (r.videoMode)
        {
            case VIDEO_MODE_CLOSE_OUTPUT:
                m_OutputChip.SetHdmi5vPower(ENABLE_ENABLED);
                // Cancelling and posting anew restarts the 4 s on each pass, so only one close job
                // is pending.
                m_VideoOutput.Cancel();
                Post(m_VideoOutput, video(false), CLOSE_OUTPUT_DELAY_MS);
                break;
            case VIDEO_MODE_BLACK_FRAME:
            case VIDEO_MODE_BLACK_FRAME_OSD:
                m_OutputChip.SetHdmi5vPower(ENABLE_ENABLED);
                m_Mipi.OpenMipiTx();
                // The time-out is in seconds: 5 becomes 5000 ms. The product is 32 bits wide, so
                // values above 4294967 would wrap to a short delay.
                Post(m_DelayedAction, XP::MakeFunctor(&ProcessingController::ConfigBlackFrame, this),
                     r.modeTimeout * 1000U);
                break;
            case VIDEO_MODE_5V_OFF:
                Post(m_DelayedAction, XP::MakeFunctor(&ProcessingController::SwitchHdmi5vOff, this),
                     r.closeTimeout * 1000U);
                break;
            default:
                break;
        }
        if (receiver)
        {
            m_Log.debug("SelectSource(): Loss signal output mode %d", static_cast<int>(r.videoMode));
            // Both black-frame modes share the case above and differ only here: the OSD follows
            // after 6 s in one and is closed at once in the other.
            if (r.videoMode == VIDEO_MODE_BLACK_FRAME_OSD)
                Post(m_OsdEvent, osd(true), OSD_DELAY_MS);
            else
                Post(m_OsdEvent, osd(false), 0);
        }
    }
    else
    {
        // Undoes whatever the loss left behind: the source replaces a no-signal pattern, 5 V comes
        // back, a pending close is cancelled before the output is opened, and the black frame is
        // lifted.
        m_Fpga.SetVideoInputSelection(input);
        Post(m_OsdEvent, osd(false), 0);
        m_OutputChip.SetHdmi5vPower(ENABLE_ENABLED);
        m_VideoOutput.Cancel();
        Post(m_VideoOutput, video(true), 0);
        m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_NONE, true);
    }

    // The thumbnail follows the real input even while the output carries a test pattern, so the
    // preview still shows the source.
    m_Fpga.SetVideoThumbnailInputSelection(input);
    if (IsTransmitter())
    {
        SelectOutputChannels(r);
    }
}

// Each encoder channel is fed directly when its format equals the input's and through the scaler
// otherwise. Input A with path 1 A and path 2 B gives IPMX direct and AVC/HEVC scaled. A channel
// without a format, or a missing input format, leaves the former selection standing.
void ProcessingController::SelectOutputChannels(const Recorded_t& r)
{
    if (r.testMode != ENABLE_DISABLED)
    {
        m_Fpga.SetVideoOutputSelection(P::OUTPUT_CHANNEL_IPMX, P::VIDEO_OUTPUT_SCALED);
        m_Fpga.SetVideoOutputSelection(P::OUTPUT_CHANNEL_AVC_HEVC, P::VIDEO_OUTPUT_SCALED);
        return;
    }
    if (r.inputFormat == DISPLAY_TYPE_NONE)
    {
        return;
    }
    const std::pair<P::VideoOutputChannel_e, const Path_t*> channels[] = {
        {P::OUTPUT_CHANNEL_IPMX, &r.path1},
        {P::OUTPUT_CHANNEL_AVC_HEVC, &r.path2},
    };
    for (const auto& [channel, path] : channels)
    {
        if (path->format != DISPLAY_TYPE_NONE)
        {
            m_Fpga.SetVideoOutputSelection(
                channel, path->format == r.inputFormat ? P::VIDEO_OUTPUT_DIRECT : P::VIDEO_OUTPUT_SCALED);
        }
    }
}

// Works from a fresh snapshot, not the record that was current when the job was posted, since up
// to modeTimeout seconds have passed.
void ProcessingController::ConfigBlackFrame()
{
    const Recorded_t r = Snapshot();
    // The signal may have come back, or the test pattern gone on, while the job waited.
    if (r.activeStatus == LOCK_UNLOCKED && r.testMode != ENABLE_ENABLED)
    {
        ApplyBlackFrame();
    }
}

// Asks the hardware once more before blanking, as the recorded status may lag behind it. A
// transmitter gives up if either MIPI port reports a format, another unit if the receive status is
// not 0.
void ProcessingController::ApplyBlackFrame()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
    {
        // A port format other than 0: the MIPI receive path still carries a picture.
        if (m_Mipi.GetMipiPort0VideoFormat() != 0 || m_Mipi.GetMipiPort1VideoFormat() != 0)
        {
            return;
        }
        m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, true);
        return;
    }
    if (FpgaMemAdapter::Instance().Read(REG_RECEIVE_VIDEO_STATUS) != 0)
    {
        return;
    }
    // The pattern is chosen before the switch to it, so the output does not briefly show the one
    // used before.
    m_Fpga.SetTpgMode(P::TPG_MODE_NO_SIGNAL);
    m_Fpga.SetVideoInputSelection(P::VIDEO_INPUT_TEST_PATTERN);
    m_Mipi.SetBlackFrame(MipiControlHal::OUTPUT_BLACK_FRAME_BLACK, false);
}

// Checks no state itself. It relies on SelectSource cancelling m_DelayedAction on each pass, which
// is what keeps 5 V on once the signal is back.
void ProcessingController::SwitchHdmi5vOff()
{
    m_OutputChip.SetHdmi5vPower(ENABLE_DISABLED);
}

void ProcessingController::SetVideoOutput(bool open)
{
    if (open)
    {
        m_Log.debug("%s: Open video output.", "SetVideoOutput");
        m_Mipi.OpenMipiTx();
    }
    else
    {
        m_Log.debug("%s: Close video output.", "SetVideoOutput");
        m_Mipi.CloseMipiTx();
    }
}

// SelectSource posts a close on many passes, so one that finds the OSD already closed is dropped
// and subscribers hear false only after a true. An open is passed on each time.
void ProcessingController::SetOsdOutput(bool on)
{
    if (on)
    {
        m_Log.debug("%s: Open osd output.", "SetOsdOutput");
        m_OsdOpen = true;
        m_OsdControl.Fire(true);
    }
    else if (m_OsdOpen)
    {
        m_Log.debug("%s: Close osd output.", "SetOsdOutput");
        m_OsdOpen = false;
        m_OsdControl.Fire(false);
    }
}

void ProcessingController::ConfigVpss(const Recorded_t& r)
{
    // On receivers the video wall owns the scaler's configuration.
    if (IsTransmitter())
    {
        ApplyVpssConfig(r);
    }
}

void ProcessingController::ApplyVpssConfig(const Recorded_t& r)
{
    DisplayType_e outputFormat = DISPLAY_TYPE_NONE;
    VideoTimingStandard_e standard{};
    GetOutputVideoFormatAndTiming(r, outputFormat, standard);
    const auto inputFormat = static_cast<DisplayType_e>(r.inputFormat);
    const IpmxCommon::VideoInfo_t in = IpmxCommon::GetTranslateVideoInfo(inputFormat);
    const IpmxCommon::VideoInfo_t out = IpmxCommon::GetTranslateVideoInfo(outputFormat);

    VpssController::VpssConfig_t config;
    config.inputWidth = in.width;
    config.inputHeight = in.height;
    config.frameRate = in.frameRate;
    config.chromaFormat = VIDEO_CHROMA_FORMAT_RGB;
    config.outputFrameRate = out.frameRate;
    config.outputScanType = out.scanType;
    // Only the size decides: 3840 x 2160 to 1920 x 1080 scales, while equal sizes at different
    // frame rates stay in bypass, with both rates still handed over.
    const bool scale = in.width != out.width || in.height != out.height;
    config.mode = scale ? VpssController::VPSS_MODE_SCALE : VpssController::VPSS_MODE_BYPASS;

    const IpmxCommon::VideoAspectRatioInfo_t region =
        IpmxCommon::GetTranslateVideoAspectRatioInfo(IpmxCommon::GetTranslateVideoResolution(inputFormat),
                                                     IpmxCommon::GetTranslateVideoResolution(outputFormat));
    // Aspect ratio mode 1 shrinks the output to the computed region and passes its margins along.
    // Without scaling, or with a region that has a zero side, the picture fills the whole output
    // size with no margins.
    if (r.aspectRatioMode == 1 && scale && region.width != 0 && region.height != 0)
    {
        config.outputWidth = region.width;
        config.outputHeight = region.height;
        config.region = {1,          region.width, region.height, region.left, region.right,
                         region.top, region.bottom};
    }
    else
    {
        config.outputWidth = out.width;
        config.outputHeight = out.height;
        config.region = {2, out.width, out.height, 0, 0, 0, 0};
    }
    // Always true: a refused start is logged by the scaler control.
    static_cast<void>(m_Scaler.Configure(config));
}
