/*
 * Simulates a MAC's MDIO port and the PHYs behind it by hooking two registers of the MAC window. A
 * write to the maintenance register latches one command in OnMaintenance; readings of the status
 * register then count it down in NetworkStatus, which runs it through Complete and puts the answer
 * back into the maintenance register. Simulated time therefore advances by status readings, not by
 * a clock. The setters and the JSON control ops change the same PHY tables and port flags, under
 * m_Mutex, without passing through the port.
 */
#include "sim/models/SimYt8521sPhy.h"

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
log4cpp::Category& Yt8521sPhyLog()
{
    return log4cpp::Category::getInstance("qvl.sim.models.SimYt8521sPhy");
}

const auto s_yt8521sPhyRegistration = RegisterSimModel<SimYt8521sPhy>("yt8521s");

constexpr uint64_t REG_NETWORK_STATUS = 0x08;
constexpr uint64_t REG_PHY_MAINTENANCE = 0x34;
constexpr uint32_t STATUS_MGMT_IDLE = 1U << 2;
constexpr unsigned REG_EXT_ADDRESS = 0x1E;
constexpr unsigned REG_EXT_DATA = 0x1F;
constexpr unsigned EXT_SPACE_SELECT = 0xA000;
constexpr unsigned REG_SPECIFIC_STATUS = 0x11;
constexpr unsigned MAX_PHY_ADDRESS = 31;
// With the speed code in bits 15:14, these add up to the power-on value: 2 << 14 | 0x2000 | 0x0800
// | 0x0400 = 0xAC00.
constexpr uint16_t SPECIFIC_STATUS_FULL_DUPLEX = 1U << 13;
constexpr uint16_t SPECIFIC_STATUS_RESOLVED = 1U << 11;
constexpr uint16_t SPECIFIC_STATUS_LINK = 1U << 10;
}  // namespace

SimYt8521sPhy::SimYt8521sPhy(const std::string& name, const nlohmann::json& config) : SimModel(name)
{
    uint64_t polls = DEFAULT_BUSY_POLLS;
    // A count that is missing, unreadable or above 30 leaves the default in place without an
    // error.
    if (GetNumber(config, "busyPolls", polls) && polls <= 30)
    {
        m_BusyPolls = static_cast<unsigned>(polls);
    }
}

SimYt8521sPhy::~SimYt8521sPhy() = default;

bool SimYt8521sPhy::Attach(SimBoard& board, const nlohmann::json& config)
{
    const std::string window = TextOr(config, "window");
    SimRegisterSpace* space = board.Window(window);
    uint64_t offset = 0;
    // A missing offset means 0, but one that is present and unreadable fails the attach.
    if (!space || (config.contains("offset") && !GetNumber(config, "offset", offset)))
    {
        Yt8521sPhyLog().error("Attach(): %s needs the \"window\" of a MAC declared by the board, not '%s'",
                              Name().c_str(), window.c_str());
        return false;
    }
    if (const auto phys = config.find("phys"); phys != config.end())
    {
        if (!phys->is_object())
        {
            Yt8521sPhyLog().error("Attach(): %s: \"phys\" must map names to PHY addresses", Name().c_str());
            return false;
        }
        for (const auto& [phyName, address] : phys->items())
        {
            // The JSON type is tested before the conversion, so a negative number, a fraction or a
            // string such as "3" is refused here.
            if (!address.is_number_unsigned() || address.get<uint64_t>() > MAX_PHY_ADDRESS)
            {
                Yt8521sPhyLog().error("Attach(): %s: PHY %s has no address 0..31", Name().c_str(),
                                      phyName.c_str());
                return false;
            }
            m_PhyNames[phyName] = address.get<unsigned>();
        }
    }
    if (!AttachSpace(*space, offset))
    {
        Yt8521sPhyLog().error("Attach(): %s cannot hook window %s at 0x%llx", Name().c_str(), window.c_str(),
                              static_cast<unsigned long long>(offset));
        return false;
    }
    return true;
}

bool SimYt8521sPhy::AttachSpace(SimRegisterSpace& space, uint64_t macOffset)
{
    m_Hooks.Bind(space);
    // Set before the hooks go in, because NetworkStatus uses it to find the maintenance register.
    // With an offset of 0x1000 the hooks sit at 0x1008 and 0x1034.
    m_MacOffset = macOffset;
    const bool status = m_Hooks.Word(
        macOffset + REG_NETWORK_STATUS, [this](uint64_t) { return std::optional<uint32_t>(NetworkStatus()); },
        nullptr);
    // Kept in its own variable so that this hook is tried even when the first one failed.
    const bool maintenance = m_Hooks.Word(macOffset + REG_PHY_MAINTENANCE, nullptr,
                                          [this](uint64_t, uint32_t v) { OnMaintenance(v); });
    return status && maintenance;
}

// Creates a PHY the first time its address is used, so each of the 32 addresses answers with the
// same ID and link state. The reference stays valid when other PHYs are added, since std::map does
// not move its elements.
SimYt8521sPhy::Phy& SimYt8521sPhy::PhyAt(unsigned address)
{
    auto it = m_Phys.find(address);
    if (it == m_Phys.end())
    {
        Phy phy;
        phy.utp[2] = PHY_ID1;
        phy.utp[3] = PHY_ID2;
        phy.utp[REG_SPECIFIC_STATUS] = STATUS_1000_FULL_UP;
        it = m_Phys.emplace(address, phy).first;
    }
    return it->second;
}

bool SimYt8521sPhy::SerdesSpace(const Phy& phy) const
{
    auto it = phy.ext.find(EXT_SPACE_SELECT);
    // A select register that was never written counts as the UTP space.
    return it != phy.ext.end() && it->second == 2;
}

uint16_t SimYt8521sPhy::ReadRegister(Phy& phy, unsigned reg)
{
    // Indirect access: register 0x1F reaches the extended register whose number was last written
    // to 0x1E. One that was never written reads 0.
    if (reg == REG_EXT_DATA)
    {
        const unsigned ext = phy.utp[REG_EXT_ADDRESS];
        // The space select itself always lives in the UTP space.
        auto& table = (SerdesSpace(phy) && ext != EXT_SPACE_SELECT) ? phy.serdesExt : phy.ext;
        auto it = table.find(ext);
        return it != table.end() ? it->second : 0;
    }
    // The address register is shared by both spaces and kept in utp, so a switch of space does not
    // lose it. Writing 0xA000 to 0x1E and 2 to 0x1F makes register 0x11 read from serdes, while
    // 0x1E still reads 0xA000.
    if (reg == REG_EXT_ADDRESS)
    {
        return phy.utp[reg];
    }
    return SerdesSpace(phy) ? phy.serdes[reg & 31U] : phy.utp[reg & 31U];
}

void SimYt8521sPhy::WriteRegister(Phy& phy, unsigned reg, uint16_t value)
{
    if (reg == REG_EXT_DATA)
    {
        const unsigned ext = phy.utp[REG_EXT_ADDRESS];
        // The select must go to phy.ext even in the SerDes space: SerdesSpace looks there, so a
        // write of 0 that landed in serdesExt could not switch back.
        auto& table = (SerdesSpace(phy) && ext != EXT_SPACE_SELECT) ? phy.serdesExt : phy.ext;
        table[ext] = value;
        phy.extWrites.emplace_back(ext, value);
        return;
    }
    if (reg == REG_EXT_ADDRESS)
    {
        phy.utp[reg] = value;
        return;
    }
    (SerdesSpace(phy) ? phy.serdes : phy.utp)[reg & 31U] = value;
}

void SimYt8521sPhy::OnMaintenance(uint32_t command)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Recorded before the busy check, so GetCommands also lists commands that are dropped or never
    // answered.
    m_Commands.push_back(command);
    if (m_InFlight || m_Pending || m_Busy)
    {
        Yt8521sPhyLog().warn("OnMaintenance(): command 0x%08x written while the port is busy, dropped",
                             command);
        return;
    }
    // The silent register is compared as an int because its "none" value, -1, must match no field
    // value 0..31. The command itself is not kept: m_Pending just holds the port busy until
    // SetResponding(true) or SetSilentRegister clears it.
    if (!m_Responding || static_cast<int>((command >> 18) & 0x1FU) == m_SilentRegister)
    {
        m_Pending = true;
        return;
    }
    m_InFlight = true;
    m_Command = command;
    // Copied per command, so SetBusyPolls affects the next command and not the one in flight.
    m_PollsLeft = m_BusyPolls;
}

// Splits the command word into operation (bits 29:28), PHY address (27:23), register (22:18) and
// data (15:0). A read of register 3 on PHY 3 is 0x218C0000 and comes back as 0x218C011A, the ID in
// the low half. A write, or an operation other than 1 and 2, returns the word unchanged.
uint32_t SimYt8521sPhy::Complete(uint32_t command)
{
    const unsigned operation = (command >> 28) & 3U;
    const unsigned address = (command >> 23) & 0x1FU;
    const unsigned reg = (command >> 18) & 0x1FU;
    Phy& phy = PhyAt(address);
    if (operation == 2)
    {
        return (command & 0xFFFF0000U) | ReadRegister(phy, reg);
    }
    if (operation == 1)
    {
        WriteRegister(phy, reg, static_cast<uint16_t>(command & 0xFFFFU));
    }
    return command;
}

// Reading has a side effect: it moves the command in flight forward. With one busy poll, the first
// reading after a command gives 0 and the second runs it and gives 0x4; with none, the first
// reading already completes it.
uint32_t SimYt8521sPhy::NetworkStatus()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A PHY that stopped answering never completes the command it was given.
    if (m_Busy || m_Pending)
    {
        return 0U;
    }
    if (m_InFlight)
    {
        if (m_PollsLeft > 0)
        {
            --m_PollsLeft;
            return 0U;
        }
        // Under the lock, so no command can land between the answer and the idle bit; the
        // space's hooks run without its own lock, so Poke cannot wait on this one.
        m_Hooks.Space()->Poke(m_MacOffset + REG_PHY_MAINTENANCE, Complete(m_Command));
        m_InFlight = false;
    }
    return STATUS_MGMT_IDLE;
}

uint16_t SimYt8521sPhy::GetRegister(unsigned address, unsigned reg) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Phys.find(address);
    if (it == m_Phys.end())
    {
        // A const getter cannot create the PHY, so it repeats the defaults of PhyAt; the two must
        // change together.
        return reg == 2 ? PHY_ID1 : reg == 3 ? PHY_ID2 : reg == REG_SPECIFIC_STATUS ? STATUS_1000_FULL_UP : 0;
    }
    return it->second.utp[reg & 31U];
}

void SimYt8521sPhy::SetRegister(unsigned address, unsigned reg, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    PhyAt(address).utp[reg & 31U] = value;
}

uint16_t SimYt8521sPhy::GetExtRegister(unsigned address, unsigned extReg) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto phy = m_Phys.find(address);
    if (phy == m_Phys.end())
    {
        return 0;
    }
    auto it = phy->second.ext.find(extReg);
    return it != phy->second.ext.end() ? it->second : 0;
}

void SimYt8521sPhy::SetExtRegister(unsigned address, unsigned extReg, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Goes to the UTP table and is not added to extWrites. Setting 0xA000 here switches the space
    // that later port accesses see.
    PhyAt(address).ext[extReg] = value;
}

void SimYt8521sPhy::SetResponding(bool responding)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Responding = responding;
    // Turning answers back on also discards a command in flight: its write never reaches the PHY
    // and its read gets no answer. Turning them off affects later commands, while one already in
    // flight still completes.
    if (responding)
    {
        m_Pending = false;
        m_InFlight = false;
    }
}

void SimYt8521sPhy::SetSilentRegister(int reg)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SilentRegister = reg;
    m_Pending = false;
}

void SimYt8521sPhy::SetBusy(bool busy)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Busy = busy;
}

void SimYt8521sPhy::SetBusyPolls(unsigned polls)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BusyPolls = polls;
}

bool SimYt8521sPhy::SetLink(unsigned address, bool up, unsigned speed, bool fullDuplex)
{
    const uint16_t speedCode = speed == 1000 ? 2 : speed == 100 ? 1 : 0;
    // The speed code maps an unknown speed to 0, the same as 10, so this check is what tells them
    // apart.
    if (speed != 1000 && speed != 100 && speed != 10)
    {
        return false;
    }
    // Without a partner the PHY resolves nothing: only the speed and duplex fields remain.
    const uint16_t value = static_cast<uint16_t>(speedCode << 14) |
                           (fullDuplex ? SPECIFIC_STATUS_FULL_DUPLEX : 0) |
                           (up ? SPECIFIC_STATUS_RESOLVED | SPECIFIC_STATUS_LINK : 0);
    SetRegister(address, REG_SPECIFIC_STATUS, value);
    return true;
}

std::vector<uint32_t> SimYt8521sPhy::GetCommands() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Commands;
}

std::vector<std::pair<unsigned, uint16_t>> SimYt8521sPhy::GetExtWrites(unsigned address) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Phys.find(address);
    return it != m_Phys.end() ? it->second.extWrites : std::vector<std::pair<unsigned, uint16_t>>{};
}

bool SimYt8521sPhy::RequestAddress(const nlohmann::json& request, unsigned& address) const
{
    // A "phy" name wins over "address" and must be a string known from Attach. A request with
    // neither key gets address 0.
    if (request.contains("phy"))
    {
        const auto it = request["phy"].is_string() ? m_PhyNames.find(request["phy"].get<std::string>())
                                                   : m_PhyNames.end();
        if (it == m_PhyNames.end())
        {
            return false;
        }
        address = it->second;
        return true;
    }
    uint64_t number = 0;
    if (request.contains("address") && (!GetNumber(request, "address", number) || number > MAX_PHY_ADDRESS))
    {
        return false;
    }
    address = static_cast<unsigned>(number);
    return true;
}

nlohmann::json SimYt8521sPhy::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    unsigned address = 0;
    // Just these three ops concern a single PHY; "responding" acts on the whole port. No lock is
    // taken here, as the methods called below take the non-recursive mutex themselves.
    if ((op == "get" || op == "set" || op == "link") && !RequestAddress(request, address))
    {
        return Error("no PHY " + request.value("phy", request.value("address", nlohmann::json())).dump() +
                     " on " + Name());
    }
    const uint64_t reg = NumberOr(request, "register");
    if (op == "get")
    {
        nlohmann::json reply = Ok();
        reply["value"] = GetRegister(address, static_cast<unsigned>(reg));
        return reply;
    }
    if (op == "set")
    {
        uint64_t value = 0;
        // SetRegister would mask the number, turning register 33 into 1, so the range is checked
        // first.
        if (!GetNumber(request, "value", value) || value > 0xFFFF || reg > 31)
        {
            return Error("set needs register 0..31 and value 0..65535");
        }
        SetRegister(address, static_cast<unsigned>(reg), static_cast<uint16_t>(value));
        return Ok();
    }
    if (op == "link")
    {
        uint64_t speed = 1000;
        const std::string duplex = request.value("duplex", std::string("full"));
        // The limit on speed comes before the narrowing cast, which would turn 4294967396 into a
        // valid 100. SetLink stands last in the chain, so a refused request changes no register.
        if ((request.contains("speed") && (!GetNumber(request, "speed", speed) || speed > 1000)) ||
            (duplex != "full" && duplex != "half") ||
            !SetLink(address, request.value("up", true), static_cast<unsigned>(speed), duplex == "full"))
        {
            return Error("link needs \"speed\" 1000, 100 or 10 and \"duplex\" \"full\" or \"half\"");
        }
        nlohmann::json reply = Ok();
        reply["value"] = GetRegister(address, REG_SPECIFIC_STATUS);
        return reply;
    }
    if (op == "responding")
    {
        SetResponding(request.value("value", true));
        return Ok();
    }
    return SimModel::HandleControl(request);
}
