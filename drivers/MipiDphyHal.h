#pragma once
// A MIPI D-PHY register set at the base of its adapter. The system builds none of the
// MIPI CSI-2 and D-PHY drivers; they are kept complete for boards that map them.

#include "drivers/IMemAdapter.h"

namespace log4cpp
{
class Category;
}

class MipiDphyHal
{
public:
    static constexpr unsigned CONTROL_OFFSET = 0x1000;

    explicit MipiDphyHal(IMemAdapter& adapter);

    // Control 1 (held), 10 ms on the XP clock, then 2 (running).
    void Initialize();
    void Reset();
    void Disable();
    void Enable();

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
    const unsigned m_Control = CONTROL_OFFSET;
};
