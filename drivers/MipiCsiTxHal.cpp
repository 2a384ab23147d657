/*
 * Drives a CSI-2 transmitter core: reset and run state, line counts and interrupts. It owns a
 * MipiDphyHal on the same adapter, which Reset uses when the constructor flag asks for it.
 */
#include "drivers/MipiCsiTxHal.h"

#include <log4cpp/Category.hh>

#include "xp/CThread.h"

namespace
{
constexpr unsigned REG_CORE_CONTROL = 0x00;
// The reverse of the D-PHY's encoding, where 1 holds and 2 runs; the constants of the two drivers
// must not be swapped.
constexpr unsigned CORE_RUN = 1;
constexpr unsigned CORE_HOLD = 2;
constexpr uint32_t CSI_TX_RESET_HOLD_MS = 10;

constexpr unsigned CSI_TX_REG_GLOBAL_INTERRUPT_ENABLE = 0x20;
constexpr unsigned CSI_TX_REG_INTERRUPT_STATUS = 0x24;
constexpr unsigned CSI_TX_REG_INTERRUPT_ENABLE = 0x28;
constexpr unsigned CSI_TX_ALL_SOURCES = 0xFFFFFFFFU;

// Two groups of four line registers, each with its own load strobe.
constexpr unsigned LINE_GROUPS[] = {0x4000, 0x6000};
constexpr unsigned LINE_REGISTERS[] = {0x40, 0x44, 0x48, 0x4C};
}  // namespace

MipiCsiTxHal::MipiCsiTxHal(IMemAdapter& adapter, bool resetDphy)
    : m_Log(log4cpp::Category::getInstance("qvl.mipiCsiTxHal")),
      m_Adapter(adapter),
      m_Dphy(adapter),
      m_ResetDphy(resetDphy)
{
    m_Log.debug("MipiCsiTxHal(): Creating MipiCsiTxHal...");
}

// Blocks for 10 ms, or about 20 ms with the D-PHY, whose own reset finishes before the core is
// held.
void MipiCsiTxHal::Reset()
{
    if (m_ResetDphy)
    {
        m_Dphy.Reset();
    }
    m_Adapter.Write(REG_CORE_CONTROL, CORE_HOLD);
    XP::CThread::Sleep(CSI_TX_RESET_HOLD_MS);
    m_Adapter.Write(REG_CORE_CONTROL, CORE_RUN);
}

void MipiCsiTxHal::Initialize()
{
    Reset();
}

void MipiCsiTxHal::SetLineCount(unsigned lines)
{
    for (unsigned group : LINE_GROUPS)
    {
        for (unsigned reg : LINE_REGISTERS)
        {
            m_Adapter.Write(group + reg, lines);
        }
        // Strobed only after the group's four registers are written, so that the load takes the
        // new counts. The third register of the second group, for example, is 0x6000 + 0x48 =
        // 0x6048.
        m_Adapter.Write(group, 1);
    }
}

void MipiCsiTxHal::InterruptEnable(bool)
{
    m_Adapter.Write(CSI_TX_REG_INTERRUPT_ENABLE, CSI_TX_ALL_SOURCES);
    m_Adapter.Write(CSI_TX_REG_INTERRUPT_STATUS, CSI_TX_ALL_SOURCES);
    m_Adapter.Write(CSI_TX_REG_GLOBAL_INTERRUPT_ENABLE, 1);
}

unsigned MipiCsiTxHal::InterruptStatus(bool clear)
{
    if (clear)
    {
        m_Adapter.Write(CSI_TX_REG_INTERRUPT_STATUS, CSI_TX_ALL_SOURCES);
    }
    else
    {
        // The cast picks the wide-address overload; the value read is dropped.
        m_Adapter.Read(static_cast<unsigned long>(CSI_TX_REG_INTERRUPT_STATUS), 4U);
    }
    return 0;
}

// Holds the core only; the D-PHY keeps its state.
void MipiCsiTxHal::Disable()
{
    m_Adapter.Write(REG_CORE_CONTROL, CORE_HOLD);
}

void MipiCsiTxHal::Enable()
{
    m_Adapter.Write(REG_CORE_CONTROL, CORE_RUN);
}
