#pragma once
// IEEE 802.3 clause 22 access to a PHY through one Ethernet MAC's PHY maintenance register.
// Not locked: one MAC is driven from one thread.

#include <memory>

#include "drivers/MemAdapter.h"

class MdioCommunicator
{
public:
    // Results besides 0.
    static constexpr int ERR_BUSY = 1004;     // a management operation was running at entry
    static constexpr int ERR_TIMEOUT = 1005;  // the operation did not complete in time

    // Maps the MAC's window through a MemAdapter, which logs and carries on when it cannot:
    // an unmapped window reads 0, so every operation then returns ERR_BUSY.
    MdioCommunicator(unsigned physicalBase, unsigned size);
    ~MdioCommunicator();
    MdioCommunicator(const MdioCommunicator&) = delete;
    MdioCommunicator& operator=(const MdioCommunicator&) = delete;

    // value is written only on success: after a time-out the maintenance register holds no
    // answer, so handing it out as data would report a register the PHY never sent.
    [[nodiscard]] int XEmacPsPhyRead(unsigned phyAddress, unsigned registerNum, unsigned short* value) const;
    [[nodiscard]] int XEmacPsPhyWrite(unsigned phyAddress, unsigned registerNum, unsigned short value);

    static unsigned ReadCommand(unsigned phyAddress, unsigned registerNum);
    static unsigned WriteCommand(unsigned phyAddress, unsigned registerNum, unsigned short value);

private:
    bool PortIdle() const;
    [[nodiscard]] bool WaitIdle(const char* function) const;

    std::shared_ptr<MemAdapter> m_Owner;
    MemAdapter* m_Mem;
    log4cpp::Category& m_Log;
};
