#pragma once
// The video path controller. From the input selection, the decoder or encoder tables, the
// output group and the test-mode tables it programs the FPGA video-processing block: the main
// and thumbnail input selectors, on transmitters the two output channels (direct or through
// the scaler), the output timing, the output pixel-clock generator and the test pattern. On
// loss of signal it drives the HDMI side as the output video mode asks: the MIPI transmit path
// and its black frame, the HDMI 5 V supply and the on-screen display (through the OSD-control
// delegate). On transmitters it configures the scaler for the encoder path whose format
// differs from the input; on receivers the scaler belongs to the video wall, which it builds.
//
// It owns no table: it subscribes to other groups' variables and records their values. A
// change of a format, standard, test mode, input, group or active input status asks for a full
// commit (timing, clock, selection, scaler); a change of only the output video mode or its
// time-outs asks for the source selection alone. A burst of notices is applied once.
//
// Threads: every job runs on the schedule handed to the constructor (the main schedule), one
// at a time; so do the OSD subscribers. HandleEvent comes on the engine's delivery thread and
// UpdateConfigVars on the output controller's commit; both only record values and post jobs.
// m_Mutex guards the recorded values and the commit flag; jobs copy them and then touch hardware
// without the lock. The schedule's thread is stopped before the controller is destroyed, so
// the destructor leaves the pending events to the schedule.
//
// Errors: nothing is reported. A timing standard or active input status of 0 means not set and
// is ignored; a display type the format model lacks takes its fallback (3840 x 2160 at 60 Hz).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/COid.h"
#include "csf/IManagedEventSink.h"
#include "drivers/VideoProcessFpgaHal.h"
#include "formats/IpmxCommon.h"
#include "formats/UnitTypes.h"
#include "processing/VpssController.h"
#include "xp/CDelegate.h"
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
class IpmxFpgaHal;
class Lt86121exControlHal;
class MipiControlHal;
class VideoWall;

class ProcessingController : public CSF::IManagedEventSink, private XP::CUncopyable
{
public:
    // ipmxFpga is accepted for the composition's sake and not used. The drivers outlive the
    // controller. Posts the first commit at 0 ms (it runs once the schedule's thread runs).
    ProcessingController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                         MipiControlHal& mipi, IpmxFpgaHal& ipmxFpga, Lt86121exControlHal& outputChip);
    // Unsubscribes, empties the OSD-control delegate, destroys the wall before the scaler.
    ~ProcessingController() override;

    // Returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. Subscribers are called in subscription order, on the schedule's thread, with
    // true to show the on-screen display and false to hide it.
    size_t SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);
    size_t UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);

    // The output controller's notice: each of "outputVideoMode", "outputVideoModeTimeout" and
    // "outputHdmi5vCloseTimeout" present is stored; when one was, the selection is redone.
    void UpdateConfigVars(std::map<std::string, unsigned> values);

    void HandleEvent(const std::string& label, const CSF::COid& instance, const std::string& oldVal,
                     const std::string& newVal, const CSF::CParam& param) override;

    // The main and thumbnail selection of an active input type and IP group.
    static VideoProcessFpgaHal::VideoInputSelection_e GetInputSource(uint32_t activeInput, uint32_t ipGroup);

private:
    friend class ProcessingControllerTestPeer;

    // One encoder path's output (receivers: the unit's output on the path of their feature).
    struct Path_t
    {
        uint32_t format = 0;  // DisplayType_e
        uint32_t standard = 0;
        uint32_t chroma = 0;
        uint32_t depth = 0;
    };
    // Everything the notices record; jobs work on a copy.
    struct Recorded_t
    {
        uint32_t activeInput = 0;  // InputType_e
        uint32_t ipGroup = 0;
        uint32_t inputFormat = 0;  // DisplayType_e
        uint32_t inputStandard = 0;
        Path_t path1;  // JPEG XS
        Path_t path2;  // H.264/H.265
        uint32_t aspectRatioMode = 1;
        uint32_t testMode = 0;  // Enable_e
        uint32_t seamless = 0;  // Enable_e
        uint32_t videoMode = 0;
        uint32_t modeTimeout = 1;   // s
        uint32_t closeTimeout = 1;  // s
        uint32_t activeStatus = 0;  // Lock_e
    };

    bool IsTransmitter() const { return m_UnitMode != UNIT_MODE_RECEIVER; }
    Recorded_t Snapshot();
    // Reads the start-up values; sets the commit flag.
    void UpdateVars();
    uint32_t ReadUInt(const std::string& name, const CSF::COid& instance);
    void Subscribe(bool subscribe);

    // Jobs and their steps.
    void CommitConfig();
    void ConfigVideoProcess(const Recorded_t& r);
    void ConfigVideoSelection();
    void SelectSource(const Recorded_t& r);
    void SelectOutputChannels(const Recorded_t& r);
    void ConfigVpss(const Recorded_t& r);
    void ConfigBlackFrame();
    void SetVideoOutput(bool open);
    void SetOsdOutput(bool on);
    void SwitchHdmi5vOff();

    void GetOutputVideoFormatAndTiming(const Recorded_t& r, DisplayType_e& format,
                                       VideoTimingStandard_e& standard) const;
    void ApplyBlackFrame();
    void ApplyVpssConfig(const Recorded_t& r);
    // Posts a one-shot job and keeps it in event, so that the next selection can withdraw it.
    void Post(XP::CSchedule::CEvent& event, const XP::CSchedule::Functor_t& job, uint32_t delayMs);

    log4cpp::Category& m_Log;
    CSF::CServerDataEngine& m_Engine;
    XP::CSchedule& m_Schedule;
    // Schedule thread only.
    XP::CSchedule::CEvent m_DelayedAction;  // black frame or 5 V switch-off
    XP::CSchedule::CEvent m_VideoOutput;
    XP::CSchedule::CEvent m_OsdEvent;
    MipiControlHal& m_Mipi;
    Lt86121exControlHal& m_OutputChip;
    VpssController m_Scaler;
    VideoProcessFpgaHal m_Fpga;
    std::unique_ptr<VideoWall> m_VideoWall;  // receivers only; destroyed before the scaler
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    bool m_Feature1 = false;
    DisplayType_e m_LastOutputFormat = DISPLAY_TYPE_NONE;  // schedule thread only
    bool m_OsdOpen = false;                                // schedule thread only
    XP::CDelegate<void(bool)> m_OsdControl;

    std::mutex m_Mutex;  // guards the two below
    Recorded_t m_Recorded;
    bool m_CommitFlag = false;  // set until the posted CommitConfig runs
};
