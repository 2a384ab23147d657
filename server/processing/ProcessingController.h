#pragma once
// The video path controller. It takes the output settings the output controller hands on
// (UpdateConfigVars) and offers the on-screen-display switch to its subscriber. It holds the
// scaler control (which construction puts into bypass) and, on a receiver, builds the video
// wall (".1") that owns the scaler there; the wall commits once inside its constructor.
//
// Threads: construction, destruction and the subscriptions on the main thread;
// UpdateConfigVars on the thread that fires the output controller's notice. The settings are
// guarded by the controller's mutex.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "csf/COid.h"
#include "processing/VpssController.h"
#include "xp/CDelegate.h"
#include "xp/CUncopyable.h"

namespace CSF
{
class CCsfServer;
}
namespace XP
{
class CSchedule;
}
namespace log4cpp
{
class Category;
}
class IpmxFpgaHal;
class Lt86121exControlHal;
class MipiControlHal;
class VideoWall;

class ProcessingController : private XP::CUncopyable
{
public:
    ProcessingController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                         MipiControlHal& mipi, IpmxFpgaHal& ipmxFpga, Lt86121exControlHal& outputChip);
    // Empties the on-screen-display notice.
    ~ProcessingController();

    // Returns the subscriber count afterwards; an unsubscription removes the first equal
    // functor. The subscriber switches the on-screen display on (true) or off.
    size_t SubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);
    size_t UnsubscribeOsdControl(const XP::CFunctor<void(bool)>& functor);

    // Takes the output video mode and its two time-outs from the keys of
    // OutputController::ConfigVars_t that are present; other keys are ignored.
    void UpdateConfigVars(std::map<std::string, unsigned> values);

private:
    friend class ProcessingControllerTestPeer;

    log4cpp::Category& m_Log;
    VpssController m_Scaler;
    std::unique_ptr<VideoWall> m_VideoWall;  // receivers only; destroyed before the scaler
    XP::CDelegate<void(bool)> m_OsdControl;
    std::mutex m_Mutex;  // guards the three settings
    unsigned m_VideoMode = 0;
    unsigned m_VideoModeTimeout = 0;
    unsigned m_Hdmi5vCloseTimeout = 0;
};
