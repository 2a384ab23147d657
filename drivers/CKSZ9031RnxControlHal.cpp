/*
 * Drives a gigabit PHY for two interfaces over the MDIO master in each interface's MAC. Every bus
 * access ends in PhyRegisterRead or PhyRegisterWrite, which pick the communicator for the
 * interface and log a failure. SetBits adds a read-modify-write on top of them, and the MMD calls
 * add a select sequence that has to finish before the data register means anything. SetPhyEth
 * chains these pieces into the bring-up. The class takes no lock, so callers that share a PHY must
 * keep these multi-step sequences apart.
 */
#include "drivers/CKSZ9031RnxControlHal.h"

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned KSZ9031_REG_CONTROL = 0x00;
constexpr unsigned KSZ9031_REG_PHY_ID1 = 0x02;
constexpr unsigned KSZ9031_REG_PHY_ID2 = 0x03;
constexpr unsigned REG_MMD_CONTROL = 0x0D;
constexpr unsigned REG_MMD_DATA = 0x0E;
// Combined with the device number in the control register: device 2 becomes 0x4002.
constexpr unsigned short MMD_DATA_NO_INCREMENT = 0x4000;
constexpr unsigned short CONTROL_RESET = 0x8000;
// Bit 12 (0x1000) enables and bit 9 (0x0200) restarts, so a single write does both.
constexpr unsigned short CONTROL_AUTONEG = 0x1200;  // enable and restart
constexpr unsigned MMD_LED_DEVICE = 2;
constexpr unsigned MMD_LED_REGISTER = 0;
constexpr unsigned short LED_MODE_SINGLE = 0x10;
}  // namespace

// Indexed by the numeric value of EthType_e, so the order must match the enum.
const unsigned CKSZ9031RnxControlHal::MAC_BASE[2] = {0xFF0B0000, 0xFF0E0000};

CKSZ9031RnxControlHal::CKSZ9031RnxControlHal() : m_Log(log4cpp::Category::getInstance("quorvale.ksz9031rnx"))
{
    for (unsigned i = 0; i < 2; ++i)
    {
        m_Mdio[i] = std::make_unique<MdioCommunicator>(MAC_BASE[i], MAC_WINDOW_SIZE);
    }
    m_Log.debug("CKSZ9031RnxControlHal()");
}

CKSZ9031RnxControlHal::~CKSZ9031RnxControlHal()
{
    m_Log.debug("~CKSZ9031RnxControlHal()");
}

std::string CKSZ9031RnxControlHal::GetEthTypeName(EthType_e eth) const
{
    switch (eth)
    {
        case ETH_TYPE_ETH0:
            return "eth0";
        case ETH_TYPE_ETH1:
            return "eth1";
        default:
            if (static_cast<unsigned>(eth) == 2)
            {
                m_Log.error("GetEthTypeName(): Invalid EthType: %u", static_cast<unsigned>(eth));
            }
            return "";
    }
}

MdioCommunicator* CKSZ9031RnxControlHal::Mdio(EthType_e eth) const
{
    // The cast turns a negative value into a very large one (-1 becomes 4294967295), so the one
    // comparison below rejects both ends of the range.
    const unsigned index = static_cast<unsigned>(eth);
    return index < 2 ? m_Mdio[index].get() : nullptr;
}

// An interface without a communicator gives ERR_INVALID_ETH and no bus access; otherwise the
// communicator's own result is passed on unchanged.
int CKSZ9031RnxControlHal::PhyRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                           unsigned short* value) const
{
    MdioCommunicator* mdio = Mdio(eth);
    const int result = mdio ? mdio->XEmacPsPhyRead(addr, reg, value) : ERR_INVALID_ETH;
    if (result != 0)
    {
        m_Log.error("%s(): XEmacPs_PhyRead %s registerAddr[0x%x] failed", "PhyRegisterRead",
                    GetEthTypeName(eth).c_str(), reg);
    }
    return result;
}

int CKSZ9031RnxControlHal::PhyRegisterWrite(EthType_e eth, unsigned addr, unsigned reg, unsigned short value)
{
    MdioCommunicator* mdio = Mdio(eth);
    const int result = mdio ? mdio->XEmacPsPhyWrite(addr, reg, value) : ERR_INVALID_ETH;
    if (result != 0)
    {
        m_Log.error("%s(): XEmacPs_PhyWrite %s registerAddr[0x%x] registerVal[0x%x] failed",
                    "PhyRegisterWrite", GetEthTypeName(eth).c_str(), reg, static_cast<unsigned>(value));
    }
    return result;
}

// ID1 supplies the upper 16 bits and ID2 the lower: 0x1234 and 0x5678 give 0x12345678. The caller
// gets no error code, so a zero half may also mean a failed read.
unsigned CKSZ9031RnxControlHal::GetPhyId(EthType_e eth, unsigned addr) const
{
    unsigned short high = 0;
    unsigned short low = 0;
    // A failed read is logged by PhyRegisterRead and leaves its half 0.
    static_cast<void>(PhyRegisterRead(eth, addr, KSZ9031_REG_PHY_ID1, &high));
    static_cast<void>(PhyRegisterRead(eth, addr, KSZ9031_REG_PHY_ID2, &low));
    return static_cast<unsigned>(high) << 16 | low;
}

// Can only set bits, never clear them. The function argument names the public operation in the
// log, because the line from the register access below does not say who asked for it.
int CKSZ9031RnxControlHal::SetBits(const char* function, EthType_e eth, unsigned addr, unsigned reg,
                                   unsigned short bits)
{
    unsigned short value = 0;
    int result = PhyRegisterRead(eth, addr, reg, &value);
    if (result != 0)
    {
        m_Log.error("%s(): PhyRegisterRead %s failed", function, GetEthTypeName(eth).c_str());
        // Going on to the write with value still 0 would wipe every other bit of the register.
        return result;
    }
    // For example, 0x1140 with CONTROL_RESET is written back as 0x9140.
    result = PhyRegisterWrite(eth, addr, reg, static_cast<unsigned short>(value | bits));
    if (result != 0)
    {
        m_Log.error("%s(): PhyRegisterWrite %s failed", function, GetEthTypeName(eth).c_str());
    }
    return result;
}

int CKSZ9031RnxControlHal::PhyRegisterReset(EthType_e eth, unsigned addr)
{
    // Bit 15 of the standard control register clears itself once the reset is done, so nothing
    // here writes it back to 0.
    return SetBits("PhyRegisterReset", eth, addr, KSZ9031_REG_CONTROL, CONTROL_RESET);
}

int CKSZ9031RnxControlHal::PhyAutoNegotiation(EthType_e eth, unsigned addr)
{
    return SetBits("PhyAutoNegotiation", eth, addr, KSZ9031_REG_CONTROL, CONTROL_AUTONEG);
}

// For device 2 and register 0 the writes are 0x0002 to 0x0D, 0x0000 to 0x0E and 0x4002 to 0x0D.
// After that, REG_MMD_DATA reaches the register's contents instead of its address. A failed write
// ends the sequence, since the later ones would act on a wrong selection.
int CKSZ9031RnxControlHal::SelectMmdRegister(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg)
{
    // Clause 22 access to MMD registers: select the device, give the register, then switch
    // the data register to "data, no post-increment".
    int result = PhyRegisterWrite(eth, addr, REG_MMD_CONTROL, static_cast<unsigned short>(devAddr));
    if (result == 0)
    {
        result = PhyRegisterWrite(eth, addr, REG_MMD_DATA, static_cast<unsigned short>(reg));
    }
    if (result == 0)
    {
        result = PhyRegisterWrite(eth, addr, REG_MMD_CONTROL,
                                  static_cast<unsigned short>(devAddr | MMD_DATA_NO_INCREMENT));
    }
    return result;
}

int CKSZ9031RnxControlHal::PhyMmdRegisterRead(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                                              unsigned short* value)
{
    int result = SelectMmdRegister(eth, addr, devAddr, reg);
    if (result != 0)
    {
        m_Log.error("%s(): PhyRegisterWrite %s devAddr[0x%x] registerAddr[0x%x] failed", "PhyMmdRegisterRead",
                    GetEthTypeName(eth).c_str(), devAddr, reg);
        return result;
    }
    // Valid only straight after the selection above; any other MMD access in between would
    // redirect this read.
    result = PhyRegisterRead(eth, addr, REG_MMD_DATA, value);
    if (result != 0)
    {
        m_Log.error("%s(): PhyRegisterRead %s devAddr[0x%x] registerAddr[0x%x] failed", "PhyMmdRegisterRead",
                    GetEthTypeName(eth).c_str(), devAddr, reg);
    }
    return result;
}

int CKSZ9031RnxControlHal::PhyMmdRegisterWrite(EthType_e eth, unsigned addr, unsigned devAddr, unsigned reg,
                                               unsigned short value)
{
    int result = SelectMmdRegister(eth, addr, devAddr, reg);
    if (result == 0)
    {
        result = PhyRegisterWrite(eth, addr, REG_MMD_DATA, value);
    }
    // One line covers both the selection and the data write; PhyRegisterWrite has already logged
    // which of the raw registers failed.
    if (result != 0)
    {
        m_Log.error(
            "%s(): PhyRegisterWrite %s devAddr[0x%x] registerAddr[0x%x] "
            "registerVal[0x%x] failed",
            "PhyMmdRegisterWrite", GetEthTypeName(eth).c_str(), devAddr, reg, static_cast<unsigned>(value));
    }
    return result;
}

// The mode is ORed into the current value, so mode bits that are already set stay set.
int CKSZ9031RnxControlHal::SetPhyLedMode(EthType_e eth, unsigned addr, unsigned short mode)
{
    unsigned short value = 0;
    int result = PhyMmdRegisterRead(eth, addr, MMD_LED_DEVICE, MMD_LED_REGISTER, &value);
    if (result != 0)
    {
        m_Log.error("%s(): PhyMmdRegisterRead %s failed", "SetPhyLedMode", GetEthTypeName(eth).c_str());
        return result;
    }
    return PhyMmdRegisterWrite(eth, addr, MMD_LED_DEVICE, MMD_LED_REGISTER,
                               static_cast<unsigned short>(value | mode));
}

// The PHY ID is read for the log only and does not decide whether the sequence runs.
int CKSZ9031RnxControlHal::SetPhyEth(EthType_e eth, unsigned addr)
{
    const unsigned id = GetPhyId(eth, addr);
    m_Log.debug("%s(): %s phyId[0x%x]", "SetPhyEth", GetEthTypeName(eth).c_str(), id);
    // Every step runs whatever the previous one gave, as the bring-up sequence expects.
    int result = PhyRegisterReset(eth, addr);
    // The results are ORed together: 0 means that all steps worked, while a non-zero value only
    // says that at least one failed. Two different error codes would merge, so compare the result
    // with 0 and nothing else.
    result |= SetPhyLedMode(eth, addr, LED_MODE_SINGLE);
    result |= PhyAutoNegotiation(eth, addr);
    result |= PhyRegisterReset(eth, addr);
    return result;
}
