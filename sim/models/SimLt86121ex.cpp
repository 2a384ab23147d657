/*
 * Emulates a request and acknowledge handshake on top of the base chip's registers. A written
 * request stays pending until reads of the acknowledge register have counted down, so nothing
 * proceeds unless the driver polls. Acknowledge then moves the ownership of the mailbox, which
 * WriteRegister checks before it lets a write through, and collects the commands handed in. The
 * handshake state is guarded by the recursive Mutex() of the base.
 */
#include "sim/models/SimLt86121ex.h"

#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"

namespace
{
constexpr uint16_t kRequest = 0xE0DE;
constexpr uint16_t kAcknowledge = 0xE0AE;
constexpr uint16_t kMailbox = 0xE0B0;
constexpr uint16_t kMailboxEnd = 0xE0D1;
// Follows the four header bytes; 0xB4 to 0xD1 are the 30 registers of kPayloadSize.
constexpr uint16_t kPayload = 0xE0B4;
constexpr uint16_t kResponse = 0xE085;
constexpr uint16_t kHotPlug = 0xE0A7;
constexpr uint8_t kTake = 1;
constexpr uint8_t kProcess = 2;

const auto s_lt86121exRegistration = RegisterSimModel<SimLt86121ex>("lt86121ex");
}  // namespace

SimLt86121ex::SimLt86121ex(const std::string& name, const nlohmann::json& config)
    : SimLontiumChip(name, {0xE0, 64 * 1024, 0xE100, {0x19, 0x01, 0xE2}})
{
    std::vector<uint8_t> version;
    if (GetBytes(config, "version", 2, version))
        SetRegisters(0xE083, version);
    SetHotPlug(FlagOr(config, "hotplug", false));
    uint64_t polls = kDefaultAckPolls;
    // A number above 50 is not clamped but ignored, which leaves the default of 2.
    if (GetNumber(config, "ackPolls", polls) && polls <= 50)
        m_ackPolls = static_cast<unsigned>(polls);
}

SimLt86121ex::~SimLt86121ex() = default;

uint8_t SimLt86121ex::ReadRegister(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (address == kAcknowledge && m_request != 0)
    {
        // With m_ackPolls at 2, the first two reads count down to 0 and the third acknowledges.
        // That happens before the base read below, so the third read already returns the new
        // value.
        if (m_pollsLeft > 0)
            --m_pollsLeft;
        else
            Acknowledge(m_request);
    }
    return SimLontiumChip::ReadRegister(address);
}

void SimLt86121ex::WriteRegister(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The chip's processor owns the mailbox until it acknowledged handing it over.
    if (address >= kMailbox && address <= kMailboxEnd && !m_driverOwnsMailbox)
        return;
    SimLontiumChip::WriteRegister(address, value);
    // While the chip is not answering, a request never becomes pending, and resuming does not
    // revive it. Writing 0 cancels a pending request, as 0 means none.
    if (address == kRequest && m_answering)
    {
        m_request = value;
        m_pollsLeft = m_ackPolls;
    }
}

void SimLt86121ex::Acknowledge(uint8_t request)
{
    // Cleared first so that later reads do not acknowledge the same request again.
    m_request = 0;
    if (request == kTake)
    {
        m_driverOwnsMailbox = true;
    }
    else if (request == kProcess)
    {
        // The third header byte is the command code and may have any value. If the check fails,
        // the response registers stay as they were.
        if (m_driverOwnsMailbox && Peek(kMailbox) == 'W' && Peek(kMailbox + 1) == 'F' &&
            Peek(kMailbox + 3) == ':')
        {
            Command command{Peek(kMailbox + 2), {}};
            for (uint16_t i = 0; i < kPayloadSize; ++i)
                command.payload.push_back(Peek(static_cast<uint16_t>(kPayload + i)));
            m_commands.push_back(std::move(command));
            SetRegisters(kResponse,
                         {Peek(kMailbox), Peek(kMailbox + 1), Peek(kMailbox + 2), Peek(kMailbox + 3)});
        }
        m_driverOwnsMailbox = false;
    }
    // Shown for a rejected command too, so a driver can tell only from the response registers
    // whether it was taken. Requests other than 1 and 2 are echoed without moving the mailbox.
    Poke(kAcknowledge, request);
}

void SimLt86121ex::SetAnswering(bool answering)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_answering = answering;
    if (!answering)
        m_request = 0;
}

// Counts from the next request on; a pending one keeps the countdown it started with.
void SimLt86121ex::SetAckPolls(unsigned polls)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_ackPolls = polls;
}

void SimLt86121ex::SetHotPlug(bool connected)
{
    Poke(kHotPlug, connected ? 1 : 0);
}

std::vector<SimLt86121ex::Command> SimLt86121ex::Commands() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return m_commands;
}

nlohmann::json SimLt86121ex::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "answer" || op == "hotplug")
    {
        if (!request.contains("value") || !request["value"].is_boolean())
            return Error("\"value\" must be true or false");
        if (op == "answer")
            SetAnswering(request["value"].get<bool>());
        else
            SetHotPlug(request["value"].get<bool>());
        return Ok();
    }
    if (op == "commands")
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& command : Commands())
            list.push_back({{"code", command.code}, {"payload", command.payload}});
        nlohmann::json reply = Ok();
        reply["commands"] = list;
        return reply;
    }
    return SimLontiumChip::HandleControl(request);
}
