#include "transport/PtpController.h"

#include <log4cpp/Category.hh>

PtpController::PtpController(CSF::CCsfServer& /*server*/, XP::CSchedule& /*schedule*/)
    : m_Log(log4cpp::Category::getInstance("qvl.ptpController"))
{
    m_Log.debug("PtpController()");
}

PtpController::~PtpController()
{
    m_Log.debug("~PtpController()");
}
