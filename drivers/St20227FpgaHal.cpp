/*
 * Loads a channel's cache entry as two register words. SetAvDataCache builds the high word, passes
 * the low word on unchanged and hands both to SetCpuAdifRegister, which writes them with the
 * channel number. The channels share one set of registers and no lock is taken, so two loads must
 * not interleave.
 */
#include "drivers/St20227FpgaHal.h"

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned REG_CACHE_STROBE = 0x92020;
constexpr unsigned REG_CACHE_CHANNEL = 0x92024;
constexpr unsigned REG_CACHE_DATA_LOW = 0x92028;
constexpr unsigned REG_CACHE_DATA_HIGH = 0x9202C;
}  // namespace

St20227FpgaHal::St20227FpgaHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("quorvale.st20227fpgahal")), m_Adapter(adapter)
{
}

bool St20227FpgaHal::SetCpuAdifRegister(unsigned channel, unsigned high, unsigned low)
{
    // Channel and data go first so that they are in place when the strobe goes to 1.
    m_Adapter.Write(REG_CACHE_CHANNEL, channel);
    m_Adapter.Write(REG_CACHE_DATA_LOW, low);
    m_Adapter.Write(REG_CACHE_DATA_HIGH, high);
    m_Adapter.Write(REG_CACHE_STROBE, 1);
    m_Adapter.Write(REG_CACHE_STROBE, 0);
    return true;
}

bool St20227FpgaHal::SetAvDataCache(unsigned channel, bool enable, bool byPass, unsigned dataL,
                                    unsigned value20, unsigned value16)
{
    const unsigned dataH = (value20 & 0xFFFFFU) | value16 << 16 | static_cast<unsigned>(byPass) << 22 |
                           static_cast<unsigned>(enable) << 21;
    m_Log.debug("%s() channel %u, byPass %u dataH 0x%x dataL 0x%x", __func__, channel,
                static_cast<unsigned>(byPass), dataH, dataL);
    return SetCpuAdifRegister(channel, dataH, dataL);
}
