/*
 * Drives a gigabit PHY for three interfaces over MDIO, in layers. PhyRegisterRead and
 * PhyRegisterWrite do the bus access, the extended calls reach further registers through an
 * address and data pair, and the LDS and SerDes calls wrap either kind in a switch of register
 * space. That switch is state held in the PHY itself, so a sequence must not be interleaved with
 * other accesses to the same PHY, and the class takes no lock to prevent it. Link status, PHY ID
 * and the CRC functions are built on these layers.
 */
#include "drivers/CYt8521SControlHal.h"

#include <log4cpp/Category.hh>

namespace
{
constexpr unsigned YT8521S_REG_PHY_ID1 = 0x02;
constexpr unsigned YT8521S_REG_PHY_ID2 = 0x03;
constexpr unsigned REG_SPECIFIC_STATUS = 0x11;
// The number of an extended register goes into 0x1E, and its contents then pass through 0x1F. The
// address write has to come first on every access.
constexpr unsigned REG_EXT_ADDRESS = 0x1E;
constexpr unsigned REG_EXT_DATA = 0x1F;
constexpr unsigned EXT_LDS_SELECT = 0x100;
constexpr unsigned short LDS_ENTER = 5;
constexpr unsigned short LDS_LEAVE = 7;
// The value stored here decides which register bank the following accesses reach. SPACE_UTP is the
// value that InSerdesSpace puts back after its access.
constexpr unsigned EXT_SPACE_SELECT = 0xA000;
constexpr unsigned short SPACE_SERDES = 2;
constexpr unsigned short SPACE_UTP = 0;
constexpr unsigned EXT_CRC_CHECK = 0xA0;
constexpr unsigned EXT_RX_CRC_LOW = 0xA9;
constexpr unsigned EXT_RX_CRC_HIGH = 0xAA;
constexpr unsigned EXT_TX_CRC_LOW = 0xB3;
constexpr unsigned EXT_TX_CRC_HIGH = 0xB4;
}  // namespace

// Indexed by the numeric value of EthType_e through Mdio, so the order must match the enum.
const unsigned CYt8521SControlHal::MAC_BASE[3] = {0xFF0B0000, 0xFF0C0000, 0xFF0D0000};

CYt8521SControlHal::CYt8521SControlHal() : m_Log(log4cpp::Category::getInstance("quorvale.yt8521s"))
{
    for (unsigned i = 0; i < 3; ++i)
    {
        m_Mdio[i] = std::make_unique<MdioCommunicator>(MAC_BASE[i], MAC_WINDOW_SIZE);
    }
}

CYt8521SControlHal::~CYt8521SControlHal() = default;

// The match is exact and case-sensitive. Any other name, the empty one included, gives
// ETH_TYPE_ETH0, so the caller cannot tell an unknown name from "eth0".
EthType_e CYt8521SControlHal::GetEthTypeByName(const std::string& name) const
{
    if (name == "eth1")
    {
        return ETH_TYPE_ETH1;
    }
    if (name == "eth2")
    {
        return ETH_TYPE_ETH2;
    }
    return ETH_TYPE_ETH0;
}

std::string CYt8521SControlHal::GetEthTypeName(EthType_e eth) const
{
    switch (eth)
    {
        case ETH_TYPE_ETH0:
            return "eth0";
        case ETH_TYPE_ETH1:
            return "eth1";
        case ETH_TYPE_ETH2:
            return "eth2";
        default:
            if (static_cast<unsigned>(eth) == 3)
            {
                m_Log.error("GetEthTypeName(): Invalid EthType: %u", static_cast<unsigned>(eth));
            }
            return "";
    }
}

MdioCommunicator* CYt8521SControlHal::Mdio(EthType_e eth) const
{
    // A negative value becomes a large unsigned one, so one comparison covers both ends of the
    // range.
    const unsigned index = static_cast<unsigned>(eth);
    return index < 3 ? m_Mdio[index].get() : nullptr;
}

// An interface without a communicator gives ERR_INVALID_ETH and no bus access. Callers in this
// class that use the value after a failure set it to 0 first.
int CYt8521SControlHal::PhyRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                        unsigned short* value) const
{
    MdioCommunicator* mdio = Mdio(eth);
    const int result = mdio ? mdio->XEmacPsPhyRead(addr, reg, value) : ERR_INVALID_ETH;
    if (result != 0)
    {
        m_Log.error("%s(): %s registerAddr[0x%x] failed", "PhyRegisterRead", GetEthTypeName(eth).c_str(),
                    reg);
    }
    return result;
}

int CYt8521SControlHal::PhyRegisterWrite(EthType_e eth, unsigned addr, unsigned reg, unsigned short value)
{
    MdioCommunicator* mdio = Mdio(eth);
    const int result = mdio ? mdio->XEmacPsPhyWrite(addr, reg, value) : ERR_INVALID_ETH;
    if (result != 0)
    {
        m_Log.error("%s(): %s registerAddr[0x%x] registerVal[0x%x] failed", "PhyRegisterWrite",
                    GetEthTypeName(eth).c_str(), reg, static_cast<unsigned>(value));
    }
    return result;
}

// Reading extended register 0xA9 writes 0xA9 to 0x1E and then reads 0x1F. If the address write
// fails, the read is skipped, because 0x1F would still refer to the previously addressed register,
// and the caller's value stays untouched.
int CYt8521SControlHal::PhyExtRegisterRead(EthType_e eth, unsigned addr, unsigned extReg,
                                           unsigned short* value)
{
    int result = PhyRegisterWrite(eth, addr, REG_EXT_ADDRESS, static_cast<unsigned short>(extReg));
    if (result == 0)
    {
        result = PhyRegisterRead(eth, addr, REG_EXT_DATA, value);
    }
    // A failure gives two log lines: the inner one names 0x1E or 0x1F, and this one names the
    // extended register that was wanted.
    if (result != 0)
    {
        m_Log.error("%s(): %s registerAddr[0x%x] failed", "PhyExtRegisterRead", GetEthTypeName(eth).c_str(),
                    extReg);
    }
    return result;
}

// Uses the same address step as the read, and skips the data write if that step fails; otherwise
// the value would land in whichever extended register was addressed last.
int CYt8521SControlHal::PhyExtRegisterWrite(EthType_e eth, unsigned addr, unsigned extReg,
                                            unsigned short value)
{
    int result = PhyRegisterWrite(eth, addr, REG_EXT_ADDRESS, static_cast<unsigned short>(extReg));
    if (result == 0)
    {
        result = PhyRegisterWrite(eth, addr, REG_EXT_DATA, value);
    }
    if (result != 0)
    {
        m_Log.error("%s(): %s registerAddr[0x%x] failed", "PhyExtRegisterWrite", GetEthTypeName(eth).c_str(),
                    extReg);
    }
    return result;
}

// The wrapped forms select a register space, make the access and restore the space; a failed
// access returns at once and leaves the space selected, as the PHY's vendor sequence does.

int CYt8521SControlHal::PhyLdsMiiRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                              unsigned short* value)
{
    // Writes 5 to extended register 0x100 before the access and 7 after it.
    int result = PhyExtRegisterWrite(eth, addr, EXT_LDS_SELECT, LDS_ENTER);
    if (result != 0)
    {
        return result;
    }
    result = PhyRegisterRead(eth, addr, reg, value);
    if (result != 0)
    {
        return result;
    }
    // The value has already been filled in here, so a non-zero result can also mean that only the
    // switch back failed.
    return PhyExtRegisterWrite(eth, addr, EXT_LDS_SELECT, LDS_LEAVE);
}

int CYt8521SControlHal::PhyLdsMiiRegisterWrite(EthType_e eth, unsigned addr, unsigned reg,
                                               unsigned short value)
{
    int result = PhyExtRegisterWrite(eth, addr, EXT_LDS_SELECT, LDS_ENTER);
    if (result != 0)
    {
        return result;
    }
    result = PhyRegisterWrite(eth, addr, reg, value);
    if (result != 0)
    {
        return result;
    }
    // The register write has already taken place at this point. A failure reported from here does
    // not mean that the value was not written.
    return PhyExtRegisterWrite(eth, addr, EXT_LDS_SELECT, LDS_LEAVE);
}

int CYt8521SControlHal::InSerdesSpace(EthType_e eth, unsigned addr, const std::function<int()>& access)
{
    // The SerDes registers share the UTP register numbers: switch the space for the one access
    // and back. A failed step leaves the space as it is, so the restoring write is not tried.
    int result = PhyExtRegisterWrite(eth, addr, EXT_SPACE_SELECT, SPACE_SERDES);
    if (result != 0)
    {
        return result;
    }
    // Runs before this function returns, so the callers' lambdas may capture their arguments by
    // reference. It must return 0 on success, or the space is not switched back.
    result = access();
    if (result != 0)
    {
        return result;
    }
    // The result of the switch back is returned, so a failure here is reported even though the
    // access itself worked.
    return PhyExtRegisterWrite(eth, addr, EXT_SPACE_SELECT, SPACE_UTP);
}

int CYt8521SControlHal::PhySdsMiiRegisterRead(EthType_e eth, unsigned addr, unsigned reg,
                                              unsigned short* value)
{
    return InSerdesSpace(eth, addr, [&] { return PhyRegisterRead(eth, addr, reg, value); });
}

int CYt8521SControlHal::PhySdsMiiRegisterWrite(EthType_e eth, unsigned addr, unsigned reg,
                                               unsigned short value)
{
    return InSerdesSpace(eth, addr, [&] { return PhyRegisterWrite(eth, addr, reg, value); });
}

int CYt8521SControlHal::PhySdsExtRegisterRead(EthType_e eth, unsigned addr, unsigned extReg,
                                              unsigned short* value)
{
    // The inner access overwrites the address in 0x1E that was used to select the space. That does
    // no harm, because the selection is stored in extended register 0xA000 and not in the address
    // register.
    return InSerdesSpace(eth, addr, [&] { return PhyExtRegisterRead(eth, addr, extReg, value); });
}

int CYt8521SControlHal::PhySdsExtRegisterWrite(EthType_e eth, unsigned addr, unsigned extReg,
                                               unsigned short value)
{
    return InSerdesSpace(eth, addr, [&] { return PhyExtRegisterWrite(eth, addr, extReg, value); });
}

unsigned CYt8521SControlHal::GetPhyId(EthType_e eth, unsigned addr) const
{
    unsigned short high = 0;
    unsigned short low = 0;
    // A failed read is logged by PhyRegisterRead and leaves its half 0.
    static_cast<void>(PhyRegisterRead(eth, addr, YT8521S_REG_PHY_ID1, &high));
    static_cast<void>(PhyRegisterRead(eth, addr, YT8521S_REG_PHY_ID2, &low));
    // ID1 is the upper half and ID2 the lower: 0x1234 and 0x5678 give 0x12345678.
    const unsigned id = static_cast<unsigned>(high) << 16 | low;
    m_Log.debug("GetPhyId(): %s phy id = 0x%x", GetEthTypeName(eth).c_str(), id);
    return id;
}

// Decodes one status word: bits 15 and 14 give the speed, bit 13 the duplex and bit 10 the link.
// For example, 0xA400 is 1000M, full duplex and up, while 0x6400 is 100M full and up.
void CYt8521SControlHal::GetLinkStatus(EthType_e eth, unsigned addr, LinkSpeed_e& speed, LinkStatus_e& status,
                                       Duplex_e& duplex)
{
    // A PHY that cannot be read counts as "no link": decode 0, never a stale register.
    unsigned short value = 0;
    if (PhyRegisterRead(eth, addr, REG_SPECIFIC_STATUS, &value) != 0)
    {
        value = 0;
    }
    // Must come before the speed, which uses the duplex to choose between the full and half
    // values.
    duplex = (value & (1U << 13)) ? DUPLEX_FULL : DUPLEX_HALF;
    status = (value & (1U << 10)) ? LINK_STATUS_UP : LINK_STATUS_DOWN;
    // The speed is decoded whatever the link bit says. A failed read therefore gives
    // LINK_STATUS_DOWN together with LINK_SPEED_10M_HALF, and callers should look at the status
    // first.
    switch ((value >> 14) & 3U)
    {
        case 2:
            speed = LINK_SPEED_1000M;
            break;
        case 1:
            speed = duplex == DUPLEX_FULL ? LINK_SPEED_100M_FULL : LINK_SPEED_100M_HALF;
            break;
        case 0:
            speed = duplex == DUPLEX_FULL ? LINK_SPEED_10M_FULL : LINK_SPEED_10M_HALF;
            break;
        default:
            speed = LINK_SPEED_UNKNOWN;
            break;
    }
}

int CYt8521SControlHal::SumExtRegisters(EthType_e eth, unsigned addr, unsigned first, unsigned second,
                                        unsigned int* count)
{
    unsigned short a = 0;
    unsigned short b = 0;
    // The single | makes both reads run even if one fails, where || would stop early. The order of
    // the two calls is not fixed, which is fine because each one writes its own register address
    // first.
    const int result = PhyExtRegisterRead(eth, addr, first, &a) | PhyExtRegisterRead(eth, addr, second, &b);
    *count = static_cast<unsigned>(a) + b;
    return result;
}

int CYt8521SControlHal::GetRxCrcErrorCount(EthType_e eth, unsigned addr, unsigned int* count)
{
    return SumExtRegisters(eth, addr, EXT_RX_CRC_LOW, EXT_RX_CRC_HIGH, count);
}

int CYt8521SControlHal::GetTxCrcErrorCount(EthType_e eth, unsigned addr, unsigned int* count)
{
    return SumExtRegisters(eth, addr, EXT_TX_CRC_LOW, EXT_TX_CRC_HIGH, count);
}

// Sets bit 15 and keeps the other bits as read: 0x0012 becomes 0x8012.
int CYt8521SControlHal::OpenCrcCheck(EthType_e eth, unsigned addr)
{
    unsigned short value = 0;
    int result = PhyExtRegisterRead(eth, addr, EXT_CRC_CHECK, &value);
    // Without a good read, value is still 0, and writing it back would clear the remaining bits of
    // the register.
    if (result == 0)
    {
        result = PhyExtRegisterWrite(eth, addr, EXT_CRC_CHECK, static_cast<unsigned short>(value | 0x8000U));
    }
    if (result != 0)
    {
        m_Log.error("%s(): %s failed", "OpenCrcCheck", GetEthTypeName(eth).c_str());
    }
    return result;
}

int CYt8521SControlHal::CloseCrcCheck(EthType_e eth, unsigned addr)
{
    unsigned short value = 0;
    int result = PhyExtRegisterRead(eth, addr, EXT_CRC_CHECK, &value);
    if (result == 0)
    {
        result = PhyExtRegisterWrite(eth, addr, EXT_CRC_CHECK, static_cast<unsigned short>(value | 0x4000U));
    }
    // Reached after a failed read or a failed write; the extended access has already logged which
    // register was involved.
    if (result != 0)
    {
        m_Log.error("%s(): %s failed", "CloseCrcCheck", GetEthTypeName(eth).c_str());
    }
    return result;
}
