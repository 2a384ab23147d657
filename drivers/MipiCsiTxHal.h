#pragma once
// A MIPI CSI-2 transmitter register set at the base of its adapter, with its D-PHY on the
// same adapter (not built by the system).

#include "drivers/IMemAdapter.h"
#include "drivers/MipiDphyHal.h"

namespace log4cpp
{
class Category;
}

class MipiCsiTxHal
{
public:
    // resetDphy: Reset resets the D-PHY first.
    MipiCsiTxHal(IMemAdapter& adapter, bool resetDphy);

    // Core control 2 (held), 10 ms on the XP clock, then 1 (running).
    void Reset();
    void Initialize();
    // The same line count to the four line registers of both channel groups.
    void SetLineCount(unsigned lines);
    void InterruptEnable(bool enable);
    unsigned InterruptStatus(bool clear);
    void Disable();
    void Enable();

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
    MipiDphyHal m_Dphy;
    const bool m_ResetDphy;
};
