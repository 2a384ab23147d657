#pragma once
// The sender's SDP files. Built by the composition root only when the build has the IPMX /
// JPEG XS path; construction and destruction run on the main thread.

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

class SdpController : private XP::CUncopyable
{
public:
    SdpController(CSF::CCsfServer& server, XP::CSchedule& schedule);
    ~SdpController();

private:
    log4cpp::Category& m_Log;
};
