#pragma once
// The diagnostic watcher of the FPGA's media error counters and the active input. It owns no
// table yet and watches nothing; the composition root builds it after the PTP controller and
// destroys it first. Construction and destruction run on the main thread.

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

class StatusMonitor : private XP::CUncopyable
{
public:
    StatusMonitor(CSF::CCsfServer& server, XP::CSchedule& schedule);
    ~StatusMonitor();

private:
    log4cpp::Category& m_Log;  // "statusMonitor", the category the unit's log set-up names
};
