#pragma once
// A place for unit-wide hardware supervision that has none yet: it takes its log category and
// does nothing else. The server root builds it after the board's drivers and destroys it with
// its other members.

#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class HardwareController : private XP::CUncopyable
{
public:
    HardwareController();
    ~HardwareController();

private:
    log4cpp::Category& m_Log;  // "qvl.HardwareController"
};
