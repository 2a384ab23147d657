#pragma once
// The PTP controller; the composition root relies on nothing beyond its construction.
// Construction and destruction run on the main thread.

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

class PtpController : private XP::CUncopyable
{
public:
    PtpController(CSF::CCsfServer& server, XP::CSchedule& schedule);
    ~PtpController();

private:
    log4cpp::Category& m_Log;
};
