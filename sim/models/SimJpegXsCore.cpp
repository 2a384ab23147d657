/*
 * Models the command and status handshake of a JPEG XS core behind a window of registers. A write
 * to the command register is accepted or rejected according to the core's state, and an accepted
 * one makes the core busy for a set number of status reads. Loads, other core words and the
 * wrapper's registers go through TakeLoad(), ReadCoreWord() and AttachWrapper(). m_Mutex guards
 * the state that commands, status reads and control requests share.
 */
#include "sim/models/SimJpegXsCore.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimRegisterSpace.h"

namespace
{
constexpr uint64_t REG_COMMAND = 0x000;
constexpr uint64_t REG_STATUS = 0x004;
constexpr uint64_t REG_CORE_ID = 0x008;
constexpr uint64_t CORE_WINDOW = 0x200;

constexpr uint32_t STATUS_BUSY = 1U << 0;
constexpr uint32_t STATUS_RUNNING = 1U << 1;
constexpr uint32_t STATUS_CONFIGURED = 1U << 2;
constexpr uint32_t STATUS_HEADER = 1U << 3;
constexpr uint32_t STATUS_REJECTED = 1U << 8;
}  // namespace

SimJpegXsCore::SimJpegXsCore(const std::string& name, const nlohmann::json& config, uint64_t defaultBase,
                             uint32_t coreId)
    : SimModel(name), m_Base(NumberOr(config, "base", defaultBase)), m_CoreId(coreId)
{
    // The member's own initial value serves as the default.
    m_BusyReads = NumberOr(config, "busyReads", m_BusyReads);
}

// AttachWrapper() runs only once the core's window has been hooked.
bool SimJpegXsCore::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Space = &board.Fpga();
    Hooks().Bind(board.Fpga());
    return Hooks().Range(
               m_Base, CORE_WINDOW, [this](uint64_t offset) { return OnCoreRead(offset); },
               [this](uint64_t offset, uint32_t value) { OnCoreWrite(offset, value); }) &&
           AttachWrapper();
}

std::optional<uint32_t> SimJpegXsCore::ReadCoreWord(uint64_t) const
{
    return std::nullopt;
}

// Takes an offset from the core's base, unlike AnyHeld(), which takes full addresses. Reads 0
// before Attach().
uint32_t SimJpegXsCore::CoreWord(uint64_t offset) const
{
    return m_Space == nullptr ? 0 : m_Space->Peek(m_Base + offset);
}

bool SimJpegXsCore::AnyHeld(std::initializer_list<uint64_t> registers) const
{
    bool held = false;
    for (const uint64_t reg : registers)
    {
        held = held || (m_Space != nullptr && m_Space->Peek(reg) != 0);
    }
    return held;
}

// Saturates: 0x100000000 becomes 0xFFFFFFFF where a plain cast would give 0.
uint32_t SimJpegXsCore::Clamp32(uint64_t value)
{
    return value > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(value);
}

nlohmann::json SimJpegXsCore::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) != "jpegxs.rates")
        return SimModel::HandleControl(request);
    uint64_t input = 0;
    uint64_t output = 0;
    // Both rates are read before anything is stored, so an incomplete request changes nothing.
    if (!GetNumber(request, "input", input) || !GetNumber(request, "output", output))
        return Error("\"input\" and \"output\" rates are needed");
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FixedRates = true;
    m_InputRate = input;
    m_OutputRate = output;
    return Ok();
}

// Takes no lock; OnCoreRead() holds it. A configured, running, idle core reads 0x6, and 0x7 while
// busy.
uint32_t SimJpegXsCore::Status() const
{
    return (m_BusyLeft > 0 ? STATUS_BUSY : 0) | (m_Running ? STATUS_RUNNING : 0) |
           (m_Configured ? STATUS_CONFIGURED : 0) | (m_HeaderLoaded ? STATUS_HEADER : 0) |
           (m_Rejected ? STATUS_REJECTED : 0);
}

std::optional<uint32_t> SimJpegXsCore::OnCoreRead(uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint64_t at = offset - m_Base;
    if (at == REG_STATUS)
    {
        // Built before the countdown, so with busyReads at 2 two reads show busy and the third
        // does not. Time alone never ends the busy state.
        const uint32_t status = Status();
        if (m_BusyLeft > 0)
        {
            --m_BusyLeft;
        }
        return status;
    }
    if (at == REG_CORE_ID)
    {
        return m_CoreId;
    }
    return ReadCoreWord(at);
}

// False means rejected. Reset refuses everything, a start needs a configured core, and a stop is
// accepted even when nothing runs.
bool SimJpegXsCore::TakeCommand(uint32_t command)
{
    if (m_InReset)
    {
        return false;
    }
    switch (command)
    {
        case COMMAND_START:
            if (!m_Configured)
            {
                return false;
            }
            m_Running = true;
            return true;
        case COMMAND_STOP:
            m_Running = false;
            return true;
        default:
            return TakeLoad(command);
    }
}

void SimJpegXsCore::OnCoreWrite(uint64_t offset, uint32_t value)
{
    if (offset - m_Base != REG_COMMAND)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // While busy the command is not even tried, and the countdown goes on unchanged.
    if (m_BusyLeft > 0 || !TakeCommand(value))
    {
        m_Rejected = true;
        return;
    }
    // A rejection stays visible in the status until a later command is accepted.
    m_Rejected = false;
    m_BusyLeft = m_BusyReads;
}
