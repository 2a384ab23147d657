#pragma once
// The unit's HDMI output: the FPGA's MIPI transmit path feeds the LT9611UXC (MIPI to HDMI, CEC),
// whose signal passes the LT86121EX (output chip, hot plug, InfoFrames) to the connector. It owns
// the group "HdmiOutput" and the client list of custom CEC frames "HdmiCecCustomerCmd" at its
// instance (".1").
//
// What goes out: the display type of hdmioutputVideoFormat (the output controller's), the
// timing standard and chroma/depth pair of "Output". The pair is mapped to a colour space on the
// HDMI link and from there to the pair really sent (RGB and 4:4:4 at 8 bits, 4:2:2 at 12 bits,
// 4:2:0 at 8 or 10 bits), which the output chip gets as a colour code and the sink as the AVI
// InfoFrame. 4:4:4 travels the MIPI path packed as RGB888 (the transmitter's packing and bit 24
// of FPGA register 0x901BC).
//
// By unit mode, read once at construction:
// - receiver: every commit sets up the MIPI transmit path for the decoded picture (not for the
//   HDMI/USB-C loop-through) and starts a watchdog that resets the MIPI path after 8 unlocked
//   runs in a row, giving up after the 6th reset; economy mode also switches outputState;
// - transmitter: hdmioutputEnable and outputState switch both bridge chips (held in reset
//   while off); each switch-on is announced to the reset-chip subscribers.
// Jobs on the schedule: the commit (once per burst of changes), the status every 2000 ms, the
// FPGA's output hot-plug counter every 3000 ms (each count becomes a hdmioutputHpdFlag "1"),
// the watchdog every 1000 ms and the output timing (0 ms, or 1000 ms after an IP stream set-up).
// Economy mode (unitEconomyMode 1) switches chips and MIPI path off and stops every job.
//
// CEC: standard commands 1-4 (Image View On, Standby, Mute, Restore Volume) and custom frames
// written as two hexadecimal digits per byte with one separator ("40:04"); a text with a chunk
// that holds no hexadecimal digit is refused whole, with an error line.
//
// Threads: HandleEvent, ExecuteOp and the row handlers come on the engine's delivery thread,
// which sends CEC frames and CRC requests itself; the commit and the jobs run on the schedule's
// thread. m_Mutex guards the members both touch (see below); no chip is called with it held,
// so a slow mailbox exchange never stalls the delivery thread.
//
// Lifetime: built and destroyed by the output controller on the main thread, after the
// schedule's thread has stopped; the destructor cancels the jobs and drops the subscriptions,
// and leaves the chips and the MIPI path as they are.
// Errors: no chip, FPGA or engine result stops anything: the drivers log a failed transfer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/Lt9611uxcControlHal.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSchedule.h"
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
class Lt86121exControlHal;
class MipiControlHal;

class HdmiOutput : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The colour format on the HDMI link, 0 to 11: 0-2 4:2:0, 3-5 4:2:2, 6-8 4:4:4, 9-11 RGB.
    enum ColorSpace_e : int32_t
    {
        COLOR_SPACE_420_8 = 0,
        COLOR_SPACE_420_10 = 1,
        COLOR_SPACE_422 = 5,
        COLOR_SPACE_444 = 6,
        COLOR_SPACE_RGB = 9,
        COLOR_SPACE_LAST = 11,
    };

    // The standard CEC commands of hdmioutputCecStandardCommand.
    enum Cec_e : int32_t
    {
        CEC_IMAGE_VIEW_ON = 1,
        CEC_STANDBY = 2,
        CEC_MUTE = 3,
        CEC_RESTORE_VOLUME = 4,
    };

    // The pair sent for a colour space and the output chip's colour code for it.
    struct ProperColorFormat_t
    {
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        uint8_t code;
    };

    // The AVI InfoFrame's fields before packing; each is masked to its width.
    struct AviPayLoad_t
    {
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        bool activeFormatPresent = false;
        uint32_t barInfo = 0;
        uint32_t scanInfo = 0;
        Colorimetry_e colorimetry = COLORIMETRY_NOT_DETERMINED;
        uint32_t pictureAspect = 0;
        uint32_t activeFormatAspect = 0;
        uint32_t rgbQuantisation = 0;
        uint32_t scaling = 0;
        uint8_t vic = 0;
        uint32_t yccQuantisation = 0;
        uint32_t contentType = 0;
        uint8_t pixelRepetition = 0;
        uint16_t topBarEnd = 0;
        uint16_t bottomBarStart = 0;
        uint16_t leftBarEnd = 0;
        uint16_t rightBarStart = 0;
    };

    static constexpr size_t AVI_PACKET_SIZE = 18;

    // Whether the MIPI transmitter holds lock (non-zero: locked), as the watchdog asks it.
    using MipiReady_t = XP::CFunctor<unsigned()>;

    // Registers, creates its tables, subscribes, closes the MIPI transmitter, reads the stored
    // values and posts the first commit and the hot-plug job. mipiReady: empty asks the MIPI
    // driver (GetMipiTxReady). A refused table or subscription is logged by the engine; the
    // output runs on without it.
    HdmiOutput(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
               MipiControlHal& mipi, Lt9611uxcControlHal& transmitter, Lt86121exControlHal& outputChip,
               MipiReady_t mipiReady = MipiReady_t());
    ~HdmiOutput() override;

    // The format rules, pure.
    static ColorSpace_e GetTranslateColorSpaceOutput(VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    // Above 11 the pair is kept, with code 0.
    static ProperColorFormat_t GetProperColorFormat(ColorSpace_e space, VideoChromaFormat_e chroma,
                                                    VideoColorDepth_e depth);
    static Colorimetry_e ConvertManualColorimetry(Colorimetry_e colorimetry);
    // Always AVI_PACKET_SIZE bytes summing to 0 modulo 256.
    static std::vector<unsigned char> BuildAviPacket(const AviPayLoad_t& payload);
    static unsigned char CalculateCheckSum(const std::vector<unsigned char>& packet);
    static Lt9611uxcControlHal::VideoTiming_t GetVideoTiming(DisplayType_e format,
                                                             VideoTimingStandard_e standard);

    // Functors fired, in subscription order, each time both bridge chips are switched back on.
    // Each returns the subscriber count afterwards.
    size_t SubscribeResetChip(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeResetChip(const XP::CFunctor<void()>& functor);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;
    void HandleCsfEvent(CSF::CsfEvent_e event) override;
    void ExecuteOp(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowCreate(CSF::CRowS& row, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;
    void RecordRowDestroy(CSF::COpS& op, CSF::CTxnS& txn, CSF::CServerDataEngine& engine) override;

private:
    friend class HdmiOutputTestPeer;  // runs jobs and fires the notice in tests and the benchmark

    struct Subscription_t
    {
        std::string name;
        std::string pattern;
    };

    // The format and switching state a commit applies.
    struct Format_t
    {
        InputType_e inputType = INPUT_TYPE_NONE;
        DisplayType_e videoFormat = DISPLAY_TYPE_3840X2160P60;
        VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_422;
        VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_10;
        VideoChromaFormat_e processChroma = VIDEO_CHROMA_FORMAT_422;
        VideoColorDepth_e processDepth = VIDEO_COLOR_DEPTH_10;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        Colorimetry_e colorimetry = COLORIMETRY_BT709;
        Colorimetry_e manualColorimetry = COLORIMETRY_BT709;  // AVI colorimetry for manual decoding
        Enable_e decodeTestMode = ENABLE_DISABLED;
        ModeAutoManual_e formatMode = MODE_AUTO_MANUAL_NONE;
    };

    // Reads the stored values (m_Mutex held; engine reads only).
    void UpdateVarsLocked();
    void UpdateCecVars();
    // Posts the commit when something changed. m_Mutex held.
    void RequestCommitLocked();
    void CommitConfig();
    void UpdateStatus();
    void HotPlugProcess();
    void MonitorProcess();
    // The colour step: colour space, packing, colour code, AVI InfoFrame; records the status pair.
    void ConvertColorFormat(const Format_t& format, VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    void SetAviPacket(const Format_t& format, VideoChromaFormat_e chroma);
    void SetVideoTiming(DisplayType_e format, VideoTimingStandard_e standard);
    // Replaces the pending timing job. m_Mutex held.
    void PostVideoTimingLocked(DisplayType_e format, VideoTimingStandard_e standard, uint32_t delayMs);
    void SetOutputSwitch(Enable_e enable);
    void DisableChips();
    // Entering (1) or leaving economy mode; the jobs it stops or starts under m_Mutex.
    void SetEconomyMode(Enable_e enable);
    void HandleVars(const std::string& label, const CSF::COid& instance, const std::string& value);
    void CecStandardCommandProcess(uint32_t command);
    void CecCustomCommandProcess(const std::string& text);
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    MipiControlHal& m_Mipi;
    Lt9611uxcControlHal& m_Transmitter;
    Lt86121exControlHal& m_OutputChip;
    MipiReady_t m_MipiReady;
    const CSF::COid m_Instance;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction
    std::vector<Subscription_t> m_Subscriptions;
    XP::CDelegate<void()> m_ResetChip;

    std::mutex m_Mutex;  // the output's own lock: guards the members down to m_TimingEvent
    Format_t m_Format;
    Enable_e m_RequestedEconomy = ENABLE_DISABLED;  // last unitEconomyMode
    Enable_e m_AppliedEconomy = ENABLE_DISABLED;
    Enable_e m_OutputEnable = ENABLE_NONE;  // hdmioutputEnable
    Enable_e m_LastSwitchState = ENABLE_NONE;
    Enable_e m_OutputState = ENABLE_DISABLED;  // outputState, transmitters
    bool m_OutputStateChanged = false;
    bool m_Changed = false;
    bool m_MipiTxOpened = false;
    VideoChromaFormat_e m_StatusChroma = VIDEO_CHROMA_FORMAT_422;  // the pair really sent
    VideoColorDepth_e m_StatusDepth = VIDEO_COLOR_DEPTH_10;
    unsigned m_UnlockCount = 0;  // watchdog
    unsigned m_ResetCount = 0;
    std::map<std::string, std::string> m_CustomCommands;  // row instance -> frame text
    XP::CSchedule::CEvent m_StatusEvent;
    XP::CSchedule::CEvent m_WatchdogEvent;
    XP::CSchedule::CEvent m_HotPlugEvent;
    XP::CSchedule::CEvent m_TimingEvent;

    // The schedule's thread only.
    unsigned m_AudioSourceType = 0;
    unsigned m_AudioChannelNumber = 0;
    unsigned m_AudioChannelSamples = 0;
    unsigned m_AudioBitDepth = 0;
};
