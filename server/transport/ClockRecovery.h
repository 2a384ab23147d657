#pragma once
// The receiver's output clock recovery. Only a receiver builds it; the composition root links
// AdjustClock to the RTCP controller's status notice.
//
// Threads: construction and destruction on the main thread; AdjustClock on the thread of the
// RTCP receive poll (the main schedule's).

#include "csf/COid.h"
#include "formats/IpmxCommon.h"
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
class ClockRecoveryHal;

class ClockRecovery : private XP::CUncopyable
{
public:
    ClockRecovery(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                  ClockRecoveryHal& clockRecovery);
    ~ClockRecovery();

    // The received video's format and timing standard and the RTCP video clock, after every
    // RTCP receive poll.
    void AdjustClock(DisplayType_e format, VideoTimingStandard_e timingStandard, unsigned videoClock);

private:
    log4cpp::Category& m_Log;
};
