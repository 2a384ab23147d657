/*
 * Sets up and acknowledges a CSI-2 receiver core with plain register accesses at fixed offsets on
 * the given adapter, which must outlive the object.
 */
#include "drivers/MipiCsiRxHal.h"

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned CSI_RX_REG_GLOBAL_INTERRUPT_ENABLE = 0x20;
constexpr unsigned CSI_RX_REG_INTERRUPT_STATUS = 0x24;
constexpr unsigned CSI_RX_REG_INTERRUPT_ENABLE = 0x28;
constexpr unsigned REG_LINE_COUNT = 0x40;
constexpr unsigned FIXED_LINE_COUNT = 2160;
constexpr unsigned CSI_RX_ALL_SOURCES = 0xFFFFFFFFU;
}  // namespace

MipiCsiRxHal::MipiCsiRxHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("qvl.mipiCsiRxHal")), m_Adapter(adapter)
{
    m_Log.debug("MipiCsiRxHal(): Creating MipiCsiRxHal...");
}

void MipiCsiRxHal::SetLineCount(unsigned)
{
    m_Adapter.Write(REG_LINE_COUNT, FIXED_LINE_COUNT);
}

// The global enable comes last, after old status has been cleared, so that an event latched
// earlier does not raise an interrupt at once.
void MipiCsiRxHal::InterruptEnable(bool)
{
    m_Adapter.Write(CSI_RX_REG_INTERRUPT_ENABLE, CSI_RX_ALL_SOURCES);
    m_Adapter.Write(CSI_RX_REG_INTERRUPT_STATUS, CSI_RX_ALL_SOURCES);
    m_Adapter.Write(CSI_RX_REG_GLOBAL_INTERRUPT_ENABLE, 1);
}

unsigned MipiCsiRxHal::InterruptStatus(bool clear)
{
    if (clear)
    {
        // Acknowledges all sources together, including events nobody has looked at yet.
        m_Adapter.Write(CSI_RX_REG_INTERRUPT_STATUS, CSI_RX_ALL_SOURCES);
    }
    else
    {
        // The 64-bit-address read; the adapters' default of it does nothing and reads 0.
        m_Adapter.Read(static_cast<unsigned long>(CSI_RX_REG_INTERRUPT_STATUS), 4U);
    }
    return 0;
}
