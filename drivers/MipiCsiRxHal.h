#pragma once
// A MIPI CSI-2 receiver register set at the base of its adapter (not built by the system).

#include "drivers/IMemAdapter.h"

namespace log4cpp
{
class Category;
}

class MipiCsiRxHal
{
public:
    explicit MipiCsiRxHal(IMemAdapter& adapter);

    // Always programs 2160 lines: the argument is not used.
    void SetLineCount(unsigned lines);
    // Unmasks and clears every interrupt source, then enables the interrupt (the argument
    // is not used).
    void InterruptEnable(bool enable);
    // clear: acknowledges every source; else reads the status through the 64-bit-address
    // access. Always 0.
    unsigned InterruptStatus(bool clear);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
