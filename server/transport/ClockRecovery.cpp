#include "transport/ClockRecovery.h"

#include <log4cpp/Category.hh>

ClockRecovery::ClockRecovery(const CSF::COid& instance, CSF::CCsfServer& /*server*/,
                             XP::CSchedule& /*schedule*/, ClockRecoveryHal& /*clockRecovery*/)
    : m_Log(log4cpp::Category::getInstance("qvl.clockrecovery"))
{
    m_Log.debug("ClockRecovery(): instance %s", instance.ToString().c_str());
}

ClockRecovery::~ClockRecovery()
{
    m_Log.debug("~ClockRecovery()");
}

void ClockRecovery::AdjustClock(DisplayType_e format, VideoTimingStandard_e timingStandard,
                                unsigned videoClock)
{
    m_Log.debug("AdjustClock(): format %d, timing standard %d, video clock %u", static_cast<int>(format),
                static_cast<int>(timingStandard), videoClock);
}
