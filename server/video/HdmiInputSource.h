#pragma once
// The unit's local video input: an HDMI connector and a USB-C connector (DisplayPort
// alternate mode), both served by the LT8668SX receiver chip, whose MIPI output enters the
// FPGA and whose audio enters the FPGA's HDMI audio receiver. It owns the group "HdmiInput" at
// its instance (".1") and publishes there the measured picture and sound, the connection and
// the hot-plug state of the selected connector.
//
// The receive path follows the input selection (inputselection* notices) and the unit mode:
// - transmitter: every commit opens the MIPI and audio receivers and sets the MIPI receive
//   path for the active format, unless outputState is 2, which closes them;
// - receiver, decode test mode off: while the active source is HDMI or USB-C the chip is on and
//   the input is looped through to the HDMI output; for any other source the receive path is
//   closed and the chip held in reset. A receiver in decode test mode switches nothing.
// A burst of notices is applied by one commit on the main schedule; the chip is switched on or
// off only when the active source moves to or from the IP stream.
//
// While the HDMI or USB-C input is the active source (and economy mode is off):
// - every 500 ms the status is published; the chip itself is read every tenth run (5 s), the
//   measured audio rate every run;
// - every 1000 ms the USB-C hot-plug line is sampled for g_usbConnectStatus (a changed line is
//   sampled again 200 ms later and taken once two samples agree, or after five changes), and
//   a hot-plug change of the selected connector is reported after two equal readings;
// - a watchdog (every 1000 ms, open from construction unless inputselectionRestoreEnable
//   closes it) resets the chip's MIPI transmitter when the chip reports a format the MIPI
//   ports do not see, and resets the chip when a plugged-in connector gives no picture for 12
//   runs; it gives up with an error on the fifth reset of one open period.
// Economy mode (unitEconomyMode 1) holds the chip in reset, closes the receive path and stops
// the jobs; the published values keep their last state.
//
// Threads: HandleEvent comes on the engine's delivery thread; the commit and the three jobs
// run on the main schedule's thread. m_Mutex guards what both touch (the configuration, the
// flags and the watchdog); the colorimetry refresh request is an atomic flag that the
// delivery thread and the watchdog raise and the status job consumes. Hardware is touched
// only on the schedule's thread, never with the lock held.
//
// Lifetime: built and destroyed by InputController on the main thread; the main schedule's
// thread is stopped before destruction, which cancels the jobs and drops the subscriptions.
// Errors: a chip that refuses its reset line is logged; nothing is retried.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "csf/COid.h"
#include "csf/ICsfHandler.h"
#include "csf/IManagedEventSink.h"
#include "drivers/Lt8668sxControlHal.h"
#include "formats/IpmxCommon.h"
#include "formats/MediaTypes.h"
#include "formats/UnitTypes.h"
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
class DigitalAudioHal;
class MipiControlHal;

// True while the USB-C connector's hot-plug line, sampled and debounced by the HDMI input,
// reads 1; true at program start. Written only by HdmiInputSource (while the HDMI or USB-C
// input is the active source); the USB camera relay reads it on its own thread and stops
// streaming while it is false.
extern std::atomic<bool> g_usbConnectStatus;

class HdmiInputSource : public CSF::IManagedEventSink, public CSF::ICsfHandler, private XP::CUncopyable
{
public:
    // The published input status. Equality compares the format and the sound, not the timing
    // standard, the colorimetry or the connection status.
    struct HdmiInputStatus_t
    {
        DisplayType_e videoFormat = DISPLAY_TYPE_LAST;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_422;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_10;
        uint32_t colorimetry = 0;
        uint32_t audioSourceType = 3;
        unsigned audioChannelNumber = 2;
        unsigned audioChannelNumberLayout = 2;
        uint32_t audioChannelLayout = 0;
        unsigned audioSampleRate = 48000;  // Hz
        uint32_t audioBitDepth = 0;
        Lock_e connectionStatus = LOCK_NONE;

        bool operator==(const HdmiInputStatus_t& other) const;
        bool operator!=(const HdmiInputStatus_t& other) const { return !(*this == other); }
        friend void PrintTo(const HdmiInputStatus_t& status, std::ostream* os);
    };

    // Creates the group (its connection and hot-plug status "0"), subscribes, reads the
    // configuration, opens the watchdog and posts the first commit.
    HdmiInputSource(CSF::CCsfServer& server, const CSF::COid& instance, XP::CSchedule& schedule,
                    Lt8668sxControlHal& receiverChip, MipiControlHal& mipi, DigitalAudioHal& digitalAudio);
    ~HdmiInputSource() override;

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The chip's colorimetry code of the active connector (USB-C for input type 2, else HDMI).
    Colorimetry_e GetInputColorimetry();
    // The measured PCM rate snapped to a standard rate, else 0.
    unsigned GetInputSampleRate();
    // Open (close) the MIPI receiver, then the HDMI audio receiver.
    void OpenRx();
    void CloseRx();

    // The status the chip's measurement gives; the sample rate and the colorimetry keep their
    // start values.
    static HdmiInputStatus_t GetTranslateStatus(const Lt8668sxControlHal::Status_t& status);

private:
    friend class InputBenchPeer;  // runs one status job in the benchmark
    // What the notices set; the commit applies it.
    struct Config_t
    {
        int32_t inputEnable = ENABLE_ENABLED;
        int32_t videoFormat = DISPLAY_TYPE_3840X2160P60;
        int32_t timingStandard = VIDEO_TIMING_STANDARD_CTA_INTERLACED;
        int32_t chromaFormat = VIDEO_CHROMA_FORMAT_422;
        int32_t colorDepth = VIDEO_COLOR_DEPTH_10;
        int32_t inputType = INPUT_TYPE_NONE;
        int32_t loopBackEnable = ENABLE_ENABLED;
        int32_t decodeTestMode = ENABLE_NONE;
        int32_t economyRequested = ENABLE_DISABLED;
        int32_t outputState = ENABLE_DISABLED;
    };

    enum RestoreState_e : int32_t
    {
        RESTORE_OPEN = 1,
        RESTORE_CLOSED = 2,
    };

    void Subscribe();
    void Unsubscribe();
    void UpdateVars();
    // Stores a notice's value; marks the configuration changed when it differs. m_Mutex held.
    void StoreLocked(int32_t& field, int32_t value);
    void PostCommitLocked();
    void CommitConfig();
    void SetEconomyMode(const Enable_e& mode);
    void UpdateStatus();
    void PublishStatus(const HdmiInputStatus_t& status, uint32_t hotPlugState);
    void HotPlugProcess();
    void RestoreOpen();
    void RestoreClose();
    void RestoreOpenLocked();
    void RestoreCloseLocked();
    void RestoreProcess();
    static bool IsLocalInput(int32_t inputType);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    const CSF::COid m_Instance;
    Lt8668sxControlHal& m_Chip;
    MipiControlHal& m_Mipi;
    DigitalAudioHal& m_Audio;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;  // read once at construction

    std::mutex m_Mutex;  // the controller's own lock: guards the members down to m_RestoreEvent
    Config_t m_Config;
    bool m_ChipFlag = false;  // the next receiver commit switches the chip on or off
    bool m_Changed = false;
    XP::CSchedule::CEvent m_CommitEvent;
    RestoreState_e m_RestoreState = RESTORE_CLOSED;
    unsigned m_ChipResets = 0;
    unsigned m_MipiTxResets = 0;
    unsigned m_Misses = 0;
    XP::CSchedule::CEvent m_RestoreEvent;

    std::atomic<bool> m_ColorimetryRequest{false};

    // The main schedule's thread only (and the destructor, after that thread stopped).
    int32_t m_EconomyApplied = ENABLE_DISABLED;
    unsigned m_StatusRuns = 0;
    HdmiInputStatus_t m_LastStatus;
    Lock_e m_LastConnection = LOCK_NONE;
    uint32_t m_LastUsbcSample = 0;
    unsigned m_UsbcChanges = 0;
    uint32_t m_HotPlugState = 1;          // the current state, published
    uint32_t m_ReportedHotPlugState = 1;  // the state the last commit was made for
    XP::CSchedule::CEvent m_StatusEvent;
    XP::CSchedule::CEvent m_HotPlugEvent;
};
