#include "maintenance/StatusMonitor.h"

#include <log4cpp/Category.hh>

StatusMonitor::StatusMonitor(CSF::CCsfServer& /*server*/, XP::CSchedule& /*schedule*/)
    : m_Log(log4cpp::Category::getInstance("statusMonitor"))
{
    m_Log.debug("StatusMonitor()");
}

StatusMonitor::~StatusMonitor()
{
    m_Log.debug("~StatusMonitor()");
}
