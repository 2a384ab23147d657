#pragma once
// The EDID library of the HDMI input. The NMOS node's EDID requests reach ApplyEdid through the
// composition root.
//
// Threads: construction and destruction on the main thread; ApplyEdid on the NMOS node's
// thread.

#include <string>

#include "csf/COid.h"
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
class Lt8668sxControlHal;
class Lt9611uxcControlHal;

class EdidController : private XP::CUncopyable
{
public:
    EdidController(const CSF::COid& instance, CSF::CCsfServer& server, XP::CSchedule& schedule,
                   Lt8668sxControlHal& receiverChip, Lt9611uxcControlHal& transmitterChip);
    ~EdidController();

    // The EDID file to program into the HDMI receiver.
    void ApplyEdid(const std::string& path);

private:
    log4cpp::Category& m_Log;
};
