/*
 * Switches a D-PHY between held and running through one control register at 0x1000 from the
 * adapter's base. Reset blocks for 10 ms between the two writes; after Disable the PHY stays held
 * until Enable or Reset.
 */
#include "drivers/MipiDphyHal.h"

#include <log4cpp/Category.hh>

#include "xp/CThread.h"

namespace
{
constexpr unsigned CONTROL_HOLD = 1;
constexpr unsigned CONTROL_RUN = 2;
constexpr uint32_t DPHY_RESET_HOLD_MS = 10;
}  // namespace

MipiDphyHal::MipiDphyHal(IMemAdapter& adapter)
    : m_Log(log4cpp::Category::getInstance("qvl.mipiDphyHal")), m_Adapter(adapter)
{
    m_Log.debug("MipiDphyHal(): Creating MipiDphyHal...");
}

void MipiDphyHal::Initialize()
{
    Reset();
}

void MipiDphyHal::Reset()
{
    m_Adapter.Write(m_Control, CONTROL_HOLD);
    XP::CThread::Sleep(DPHY_RESET_HOLD_MS);
    m_Adapter.Write(m_Control, CONTROL_RUN);
}

void MipiDphyHal::Disable()
{
    m_Adapter.Write(m_Control, CONTROL_HOLD);
}

void MipiDphyHal::Enable()
{
    m_Adapter.Write(m_Control, CONTROL_RUN);
}
