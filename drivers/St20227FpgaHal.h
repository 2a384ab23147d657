#pragma once
// The ST 2022-7 receive block that merges two redundant streams: its per-channel
// audio/video data cache. The Set operations are register writes, which cannot fail: they
// always return true.

#include "drivers/IMemAdapter.h"

namespace log4cpp
{
class Category;
}

class St20227FpgaHal
{
public:
    explicit St20227FpgaHal(IMemAdapter& adapter);

    [[nodiscard]] bool SetCpuAdifRegister(unsigned channel, unsigned high, unsigned low);
    [[nodiscard]] bool SetAvDataCache(unsigned channel, bool enable, bool byPass, unsigned dataL,
                                      unsigned value20, unsigned value16);

private:
    log4cpp::Category& m_Log;
    IMemAdapter& m_Adapter;
};
