#pragma once
// The KSZ9031RNX gigabit PHY driver for two interfaces (register and MMD access, reset,
// auto-negotiation, LED mode). The unit's boards carry the YT8521S; nothing builds this one.

#include <memory>
#include <string>

#include "drivers/MdioCommunicator.h"

class CKSZ9031RnxControlHal
{
public:
    enum EthType_e : int
    {
        ETH_TYPE_ETH0 = 0,
        ETH_TYPE_ETH1 = 1,
    };

    static const unsigned MAC_BASE[2];
    static constexpr unsigned MAC_WINDOW_SIZE = 4096;

    // Maps the two MAC windows. A window that cannot be mapped logs one error and carries
    // on: every register operation on that interface then fails with its error line.
    CKSZ9031RnxControlHal();
    ~CKSZ9031RnxControlHal();
    CKSZ9031RnxControlHal(const CKSZ9031RnxControlHal&) = delete;
    CKSZ9031RnxControlHal& operator=(const CKSZ9031RnxControlHal&) = delete;

    std::string GetEthTypeName(EthType_e eth) const;
    [[nodiscard]] int PhyRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                      unsigned short* value) const;
    [[nodiscard]] int PhyRegisterWrite(EthType_e eth, unsigned addr, unsigned reg, unsigned short value);
    unsigned GetPhyId(EthType_e eth, unsigned addr) const;
    [[nodiscard]] int PhyRegisterReset(EthType_e eth, unsigned addr);
    [[nodiscard]] int PhyAutoNegotiation(EthType_e eth, unsigned addr);
    [[nodiscard]] int PhyMmdRegisterRead(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                                         unsigned short* value);
    [[nodiscard]] int PhyMmdRegisterWrite(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                                          unsigned short value);
    [[nodiscard]] int SetPhyLedMode(EthType_e eth, unsigned addr, unsigned short mode);
    [[nodiscard]] int SetPhyEth(EthType_e eth, unsigned addr);

private:
    static constexpr int ERR_INVALID_ETH = -1;

    MdioCommunicator* Mdio(EthType_e eth) const;
    [[nodiscard]] int SelectMmdRegister(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg);
    [[nodiscard]] int SetBits(const char* function, EthType_e eth, unsigned addr, unsigned reg,
                              unsigned short bits);

    std::unique_ptr<MdioCommunicator> m_Mdio[2];
    log4cpp::Category& m_Log;
};
