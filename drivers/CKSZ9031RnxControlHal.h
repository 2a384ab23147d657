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

    CKSZ9031RnxControlHal();
    ~CKSZ9031RnxControlHal();
    CKSZ9031RnxControlHal(const CKSZ9031RnxControlHal&) = delete;
    CKSZ9031RnxControlHal& operator=(const CKSZ9031RnxControlHal&) = delete;

    std::string GetEthTypeName(EthType_e eth) const;
    int PhyRegisterRead(EthType_e eth, unsigned addr, unsigned reg, unsigned short* value) const;
    int PhyRegisterWrite(EthType_e eth, unsigned addr, unsigned reg, unsigned short value);
    unsigned GetPhyId(EthType_e eth, unsigned addr) const;
    int PhyRegisterReset(EthType_e eth, unsigned addr);
    int PhyAutoNegotiation(EthType_e eth, unsigned addr);
    int PhyMmdRegisterRead(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                           unsigned short* value);
    int PhyMmdRegisterWrite(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                            unsigned short value);
    int SetPhyLedMode(EthType_e eth, unsigned addr, unsigned short mode);
    int SetPhyEth(EthType_e eth, unsigned addr);

private:
    static constexpr int ERR_INVALID_ETH = -1;

    MdioCommunicator* Mdio(EthType_e eth) const;
    int SelectMmdRegister(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg);
    int SetBits(const char* function, EthType_e eth, unsigned addr, unsigned reg, unsigned short bits);

    std::unique_ptr<MdioCommunicator> m_Mdio[2];
    log4cpp::Category& m_Log;
};
