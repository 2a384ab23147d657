#include "transport/SdpController.h"

#include <log4cpp/Category.hh>

SdpController::SdpController(CSF::CCsfServer& /*server*/, XP::CSchedule& /*schedule*/)
    : m_Log(log4cpp::Category::getInstance("qvl.sdpcontroller"))
{
    m_Log.debug("SdpController()");
}

SdpController::~SdpController()
{
    m_Log.debug("~SdpController()");
}
