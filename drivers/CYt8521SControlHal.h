#pragma once
// The YT8521S gigabit PHY behind "eth0", "eth1" and "eth2", reached over the MDIO bus of
// the interface's MAC. Every register operation returns 0 or the failing step's result.

#include <functional>
#include <memory>
#include <string>

#include "drivers/MdioCommunicator.h"
#include "drivers/PhyControlHal.h"

class CYt8521SControlHal : public PhyControlHal
{
public:
    // Maps the three MAC windows. A window that cannot be mapped logs one error and carries
    // on: every register operation on that interface then fails with its error line.
    CYt8521SControlHal();
    ~CYt8521SControlHal() override;

    EthType_e GetEthTypeByName(const std::string& name) const;
    std::string GetEthTypeName(EthType_e eth) const;

    [[nodiscard]] int PhyRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                      unsigned short* value) const;
    [[nodiscard]] int PhyRegisterWrite(EthType_e eth, unsigned addr, unsigned reg, unsigned short value);
    [[nodiscard]] int PhyExtRegisterRead(EthType_e eth, unsigned addr, unsigned extReg,
                                         unsigned short* value);
    [[nodiscard]] int PhyExtRegisterWrite(EthType_e eth, unsigned addr, unsigned extReg,
                                          unsigned short value);
    [[nodiscard]] int PhyLdsMiiRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                            unsigned short* value);
    [[nodiscard]] int PhyLdsMiiRegisterWrite(EthType_e eth, unsigned addr, unsigned reg,
                                             unsigned short value);
    [[nodiscard]] int PhySdsMiiRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                            unsigned short* value);
    [[nodiscard]] int PhySdsMiiRegisterWrite(EthType_e eth, unsigned addr, unsigned reg,
                                             unsigned short value);
    [[nodiscard]] int PhySdsExtRegisterRead(EthType_e eth, unsigned addr, unsigned extReg,
                                            unsigned short* value);
    [[nodiscard]] int PhySdsExtRegisterWrite(EthType_e eth, unsigned addr, unsigned extReg,
                                             unsigned short value);
    unsigned GetPhyId(EthType_e eth, unsigned addr) const;

    void GetLinkStatus(EthType_e eth, unsigned addr, LinkSpeed_e& speed, LinkStatus_e& status,
                       Duplex_e& duplex) override;

    [[nodiscard]] int GetRxCrcErrorCount(EthType_e eth, unsigned addr, unsigned int* count);
    [[nodiscard]] int GetTxCrcErrorCount(EthType_e eth, unsigned addr, unsigned int* count);
    [[nodiscard]] int OpenCrcCheck(EthType_e eth, unsigned addr);
    [[nodiscard]] int CloseCrcCheck(EthType_e eth, unsigned addr);

    // Physical bases of the MAC register windows of "eth0", "eth1", "eth2".
    static const unsigned MAC_BASE[3];
    static constexpr unsigned MAC_WINDOW_SIZE = 4096;

private:
    static constexpr int ERR_INVALID_ETH = -1;

    MdioCommunicator* Mdio(EthType_e eth) const;
    [[nodiscard]] int InSerdesSpace(EthType_e eth, unsigned addr, const std::function<int()>& access);
    [[nodiscard]] int SumExtRegisters(EthType_e eth, unsigned addr, unsigned first, unsigned second,
                                      unsigned int* count);

    std::unique_ptr<MdioCommunicator> m_Mdio[3];
    log4cpp::Category& m_Log;
};
