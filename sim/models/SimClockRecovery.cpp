/*
 * Keeps the clock, ratio, reset and buffer-level state that a driver sets up through registers,
 * and answers its reads of level and activity. Write hooks act on strobes: they peek at the values
 * staged in neighbouring registers and latch them under m_Mutex, so a driver must write the values
 * before the strobe. Read hooks compute their answer at the moment of the read. The getters and
 * control requests work on the same latched state from the test side.
 */
#include "sim/models/SimClockRecovery.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimIpPacketEngine.h"
#include "xp/CClock.h"

namespace
{
// The divider, ratio load and video reset registers get write hooks, the buffer level and input
// activity registers get read hooks. The others are plain storage, peeked at when a hook runs.
constexpr uint64_t REG_JPEG_CLOCK = 0x91A30;
constexpr uint64_t REG_JPEG_DIVIDER = 0x91A38;
constexpr uint64_t REG_RATIO_N = 0x91A40;
constexpr uint64_t REG_RATIO_M = 0x91A44;
constexpr uint64_t REG_RATIO_LOAD = 0x91A48;
constexpr uint64_t CLOCK_RECOVERY_REG_RX_CHANNEL_SELECT = 0x92090;
constexpr uint64_t REG_INPUT_ACTIVITY = 0x92094;
constexpr uint64_t REG_VIDEO_RESET = 0x9A018;
constexpr uint64_t REG_BUFFER_LEVEL = 0x9A0C8;

const auto s_clockRecoveryRegistration = RegisterSimModel<SimClockRecovery>("clockrecovery");
}  // namespace

SimClockRecovery::SimClockRecovery(const std::string& name, const nlohmann::json& config)
    : SimModel(name), m_EngineName(TextOr(config, "engine", "ippacketengine"))
{
    m_Level = static_cast<uint16_t>(NumberOr(config, "bufferLevel"));
    m_Reference = static_cast<uint16_t>(NumberOr(config, "bufferReference"));
}

SimClockRecovery::~SimClockRecovery() = default;

bool SimClockRecovery::Attach(SimBoard& board, const nlohmann::json&)
{
    // May stay null; InputActivity() then reports 0 for channels without a set value, and Attach()
    // does not fail over it.
    m_Engine = board.ModelAs<SimIpPacketEngine>(m_EngineName);
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(REG_JPEG_DIVIDER, nullptr, [this](uint64_t, uint32_t v) { OnDividerWrite(v); });
    // The call stands before "&& ok" so that each hook is still tried after an earlier one failed;
    // one failure is enough to make Attach() return false.
    ok = m_Hooks.Word(REG_RATIO_LOAD, nullptr, [this](uint64_t, uint32_t v) { OnRatioStrobe(v); }) && ok;
    ok = m_Hooks.Word(REG_VIDEO_RESET, nullptr, [this](uint64_t, uint32_t v) { OnReset(v); }) && ok;
    ok =
        m_Hooks.Word(
            REG_BUFFER_LEVEL, [this](uint64_t) { return std::optional<uint32_t>(BufferLevel()); }, nullptr) &&
        ok;
    ok = m_Hooks.Word(
             REG_INPUT_ACTIVITY, [this](uint64_t) { return std::optional<uint32_t>(InputActivity()); },
             nullptr) &&
         ok;
    return ok;
}

void SimClockRecovery::OnDividerWrite(uint32_t value)
{
    // Bit 0 loads the frequency written before it; the divider is bits 4-11.
    if ((value & 1U) == 0)
    {
        return;
    }
    const uint32_t generated = m_Hooks.Space()->Peek(REG_JPEG_CLOCK);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Generated = generated;
    // Writing 0x41 has bit 0 set and loads divider 4; with 594000000 staged, GetOutputClock() then
    // gives 148500000. Writing 0x01 loads divider 0, which counts as stopped.
    m_Divider = (value >> 4) & 0xFFU;
    ++m_Loads;
}

void SimClockRecovery::OnRatioStrobe(uint32_t value)
{
    // Only exactly 1 latches, so N and M can be rewritten in their registers without the model's
    // ratio changing until the strobe.
    if (value != 1)
    {
        return;
    }
    const uint32_t n = m_Hooks.Space()->Peek(REG_RATIO_N);
    const uint32_t m = m_Hooks.Space()->Peek(REG_RATIO_M);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RatioN = n;
    m_RatioM = m;
}

// A pulse runs from a write of 1 to the next write of 0: 1 at 5000 ms and 0 at 5020 ms record 20
// ms and one pulse. A repeated 1 restarts the measurement, and a 0 with no pulse open is ignored,
// -1 marking that state.
void SimClockRecovery::OnReset(uint32_t value)
{
    const int64_t now = XP::CClock::NowMs();
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (value == 1)
    {
        m_ResetStartMs = now;
    }
    else if (value == 0 && m_ResetStartMs >= 0)
    {
        m_LastResetMs = now - m_ResetStartMs;
        m_ResetStartMs = -1;
        ++m_ResetPulses;
    }
}

uint32_t SimClockRecovery::BufferLevel() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Widened before the shift, because a 16-bit value promotes to signed int and a level of
    // 0x8000 or more would not fit. Level 0x1234 with reference 0x0800 reads 0x12340800.
    return static_cast<uint32_t>(m_Level) << 16 | m_Reference;
}

uint32_t SimClockRecovery::InputActivity() const
{
    const unsigned channel = m_Hooks.Space()->Peek(CLOCK_RECOVERY_REG_RX_CHANNEL_SELECT);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Activity.find(channel);
        if (it != m_Activity.end())
        {
            return it->second;
        }
    }
    return m_Engine != nullptr ? m_Engine->InputActivity(channel) : 0U;
}

uint32_t SimClockRecovery::GetOutputClock() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Both values are read under one lock, so they belong to the same load. The zero test also
    // guards the division.
    return m_Divider == 0 ? 0U : m_Generated / m_Divider;
}

uint32_t SimClockRecovery::GetGeneratedClock() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Generated;
}

uint32_t SimClockRecovery::GetDivider() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Divider;
}

uint32_t SimClockRecovery::GetClockLoads() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Loads;
}

uint32_t SimClockRecovery::GetRatioM() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_RatioM;
}

uint32_t SimClockRecovery::GetRatioN() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_RatioN;
}

uint32_t SimClockRecovery::GetResetPulses() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ResetPulses;
}

int64_t SimClockRecovery::GetLastResetMs() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LastResetMs;
}

void SimClockRecovery::SetBufferLevel(uint16_t current, uint16_t reference)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Level = current;
    m_Reference = reference;
}

void SimClockRecovery::SetInputActivity(unsigned channel, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The entry stays for the model's lifetime, as nothing erases it. Setting 0 therefore makes
    // the channel read 0 rather than return it to the engine's count.
    m_Activity[channel] = value;
}

nlohmann::json SimClockRecovery::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "status")
    {
        nlohmann::json reply = Ok();
        // Each getter locks m_Mutex itself, and std::mutex is not recursive, so this method must
        // not hold it around these calls.
        reply["outputClock"] = GetOutputClock();
        reply["generatedClock"] = GetGeneratedClock();
        reply["divider"] = GetDivider();
        reply["ratioM"] = GetRatioM();
        reply["ratioN"] = GetRatioN();
        reply["resetPulses"] = GetResetPulses();
        return reply;
    }
    if (op == "set_buffer_level")
    {
        uint64_t current = 0;
        uint64_t reference = 0;
        // The range is checked before the casts to 16 bits, where 65536 would turn into 0. A
        // refused request leaves both the level and the reference unchanged.
        if (!GetNumber(request, "current", current) || !GetNumber(request, "reference", reference) ||
            current > 0xFFFF || reference > 0xFFFF)
        {
            return Error("set_buffer_level needs current and reference, 0..65535");
        }
        SetBufferLevel(static_cast<uint16_t>(current), static_cast<uint16_t>(reference));
        return Ok();
    }
    if (op == "set_input_activity")
    {
        uint64_t channel = 0;
        uint64_t value = 0;
        if (!GetNumber(request, "channel", channel) || !GetNumber(request, "value", value))
        {
            return Error("set_input_activity needs channel and value");
        }
        SetInputActivity(static_cast<unsigned>(channel), static_cast<uint32_t>(value));
        return Ok();
    }
    return SimModel::HandleControl(request);
}
