/*
 * Runs each PHY operation by writing one command word to the maintenance register and polling the
 * status register until its idle bit is set. Reads and writes both refuse to start on a busy port,
 * and a read finds its answer in the low 16 bits of the register that took the command.
 */
#include "drivers/MdioCommunicator.h"

#include <log4cpp/Category.hh>

#include "xp/CThread.h"

namespace
{
constexpr unsigned REG_NETWORK_STATUS = 0x08;
constexpr unsigned REG_PHY_MAINTENANCE = 0x34;
constexpr unsigned STATUS_MGMT_IDLE = 1U << 2;
constexpr int WAIT_CHECKS = 30;
constexpr unsigned WAIT_STEP_MS = 100;
}  // namespace

MdioCommunicator::MdioCommunicator(unsigned physicalBase, unsigned size)
    : m_Owner(std::make_shared<MemAdapter>(physicalBase, size)),
      m_Mem(m_Owner.get()),
      m_Log(log4cpp::Category::getInstance("quorvale.mdiocommunicator"))
{
}

MdioCommunicator::~MdioCommunicator() = default;

// PHY 1, register 2 gives 0x60020000 | 0x00800000 | 0x00080000 = 0x608A0000. The masks keep five
// bits of each number, so a larger one cannot spill into a neighbouring field.
unsigned MdioCommunicator::ReadCommand(unsigned phyAddress, unsigned registerNum)
{
    return 0x60020000U | (phyAddress & 0x1FU) << 23 | (registerNum & 0x1FU) << 18;
}

unsigned MdioCommunicator::WriteCommand(unsigned phyAddress, unsigned registerNum, unsigned short value)
{
    return 0x50020000U | (phyAddress & 0x1FU) << 23 | (registerNum & 0x1FU) << 18 | value;
}

bool MdioCommunicator::PortIdle() const
{
    return (m_Mem->Read(REG_NETWORK_STATUS) & STATUS_MGMT_IDLE) != 0;
}

bool MdioCommunicator::WaitIdle(const char* function) const
{
    // The port is checked before the first sleep, so a finished operation costs no delay; 30 steps
    // of 100 ms give up after about 3 seconds.
    for (int check = 0; check < WAIT_CHECKS; ++check)
    {
        if (PortIdle())
        {
            return true;
        }
        XP::CThread::Sleep(WAIT_STEP_MS);
    }
    m_Log.error("%s(): Wait Mgtcr comletion timeout error", function);
    return false;
}

int MdioCommunicator::XEmacPsPhyRead(unsigned phyAddress, unsigned registerNum, unsigned short* value) const
{
    if (!PortIdle())
    {
        return ERR_BUSY;
    }
    m_Mem->Write(REG_PHY_MAINTENANCE, ReadCommand(phyAddress, registerNum));
    if (!WaitIdle("XEmacPsPhyRead"))
    {
        return ERR_TIMEOUT;
    }
    *value = static_cast<unsigned short>(m_Mem->Read(REG_PHY_MAINTENANCE) & 0xFFFFU);
    return 0;
}

int MdioCommunicator::XEmacPsPhyWrite(unsigned phyAddress, unsigned registerNum, unsigned short value)
{
    if (!PortIdle())
    {
        return ERR_BUSY;
    }
    m_Mem->Write(REG_PHY_MAINTENANCE, WriteCommand(phyAddress, registerNum, value));
    if (!WaitIdle("XEmacPsPhyWrite"))
    {
        return ERR_TIMEOUT;
    }
    return 0;
}
