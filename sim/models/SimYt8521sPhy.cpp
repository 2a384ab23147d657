#include "SimYt8521sPhy.h"

#include <nlohmann/json.hpp>

#include "SimRegisterSpace.h"

namespace
{
constexpr uint64_t REG_NETWORK_STATUS = 0x08;
constexpr uint64_t REG_PHY_MAINTENANCE = 0x34;
constexpr uint32_t STATUS_MGMT_IDLE = 1U << 2;
constexpr unsigned REG_EXT_ADDRESS = 0x1E;
constexpr unsigned REG_EXT_DATA = 0x1F;
constexpr unsigned EXT_SPACE_SELECT = 0xA000;
constexpr unsigned REG_SPECIFIC_STATUS = 0x11;
}  // namespace

SimYt8521sPhy::SimYt8521sPhy(const std::string& name, const nlohmann::json&) : SimModel(name) {}

SimYt8521sPhy::~SimYt8521sPhy()
{
    if (m_Space)
    {
        for (int id : m_Hooks)
        {
            m_Space->Detach(id);
        }
    }
}

bool SimYt8521sPhy::AttachSpace(SimRegisterSpace& space, uint64_t macOffset)
{
    m_Space = &space;
    m_MacOffset = macOffset;
    const int status = space.Attach(
        macOffset + REG_NETWORK_STATUS, 4,
        [this](uint64_t) { return std::optional<uint32_t>(NetworkStatus()); }, nullptr);
    const int maintenance = space.Attach(macOffset + REG_PHY_MAINTENANCE, 4, nullptr,
                                         [this](uint64_t, uint32_t v) { OnMaintenance(v); });
    m_Hooks = {status, maintenance};
    return status > 0 && maintenance > 0;
}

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
    return it != phy.ext.end() && it->second == 2;
}

uint16_t SimYt8521sPhy::ReadRegister(Phy& phy, unsigned reg)
{
    if (reg == REG_EXT_DATA)
    {
        const unsigned ext = phy.utp[REG_EXT_ADDRESS];
        // The space select itself always lives in the UTP space.
        auto& table = (SerdesSpace(phy) && ext != EXT_SPACE_SELECT) ? phy.serdesExt : phy.ext;
        auto it = table.find(ext);
        return it != table.end() ? it->second : 0;
    }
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
    const unsigned operation = (command >> 28) & 3U;
    const unsigned address = (command >> 23) & 0x1FU;
    const unsigned reg = (command >> 18) & 0x1FU;
    uint32_t answer = command;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Commands.push_back(command);
        if (!m_Responding || static_cast<int>(reg) == m_SilentRegister)
        {
            m_Pending = true;
            return;
        }
        Phy& phy = PhyAt(address);
        if (operation == 2)
        {
            answer = (command & 0xFFFF0000U) | ReadRegister(phy, reg);
        }
        else if (operation == 1)
        {
            WriteRegister(phy, reg, static_cast<uint16_t>(command & 0xFFFFU));
        }
    }
    m_Space->Poke(m_MacOffset + REG_PHY_MAINTENANCE, answer);
}

uint32_t SimYt8521sPhy::NetworkStatus() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A PHY that stopped answering never completes the command it was given.
    return !m_Busy && !m_Pending ? STATUS_MGMT_IDLE : 0U;
}

uint16_t SimYt8521sPhy::GetRegister(unsigned address, unsigned reg) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Phys.find(address);
    if (it == m_Phys.end())
    {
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
    PhyAt(address).ext[extReg] = value;
}

void SimYt8521sPhy::SetResponding(bool responding)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Responding = responding;
    if (responding)
    {
        m_Pending = false;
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

nlohmann::json SimYt8521sPhy::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    uint64_t address = 0;
    uint64_t reg = 0;
    GetNumber(request, "address", address);
    GetNumber(request, "register", reg);
    if (op == "get")
    {
        nlohmann::json reply = Ok();
        reply["value"] = GetRegister(static_cast<unsigned>(address), static_cast<unsigned>(reg));
        return reply;
    }
    if (op == "set")
    {
        uint64_t value = 0;
        if (!GetNumber(request, "value", value) || value > 0xFFFF || reg > 31)
        {
            return Error("set needs register 0..31 and value 0..65535");
        }
        SetRegister(static_cast<unsigned>(address), static_cast<unsigned>(reg), static_cast<uint16_t>(value));
        return Ok();
    }
    if (op == "responding")
    {
        SetResponding(request.value("value", true));
        return Ok();
    }
    return SimModel::HandleControl(request);
}
