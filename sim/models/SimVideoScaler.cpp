/*
 * Simulates two video scalers and the reset line they share, driven by register writes. Attach
 * hooks the reset word and both control words; OnReset turns a low-to-high step into permission
 * for one start per scaler, and OnControl spends it and copies the geometry registers. Those
 * registers have no hook of their own, so a driver must write them before the start. Hook
 * callbacks, getters and the control op share the state under m_Mutex.
 */
#include "sim/models/SimVideoScaler.h"

#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"

namespace
{
// Indexed by Which_e, so the order must stay horizontal, vertical: the vertical input width sits
// at 0x420000 + 0x10 = 0x420010.
constexpr uint64_t SCALER_BASE[] = {0x400000, 0x420000};
constexpr uint64_t SCALER_REG_RESET = 0x410000;
constexpr uint64_t CONTROL = 0x00;
constexpr uint64_t INPUT_WIDTH = 0x10;
constexpr uint64_t INPUT_HEIGHT = 0x14;
constexpr uint64_t OUTPUT_WIDTH = 0x18;
constexpr uint64_t OUTPUT_HEIGHT = 0x1C;
constexpr uint64_t COLOR_FORMAT = 0x20;
constexpr uint64_t STEP = 0x24;

const auto s_videoScalerRegistration = RegisterSimModel<SimVideoScaler>("videoscaler");

nlohmann::json ToJson(const SimVideoScaler::Scaler_t& s)
{
    return {{"running", s.running},         {"starts", s.starts},
            {"inputWidth", s.inputWidth},   {"inputHeight", s.inputHeight},
            {"outputWidth", s.outputWidth}, {"outputHeight", s.outputHeight},
            {"colorFormat", s.colorFormat}, {"step", s.step}};
}
}  // namespace

SimVideoScaler::SimVideoScaler(const std::string& name, const nlohmann::json&) : SimModel(name) {}

SimVideoScaler::~SimVideoScaler() = default;

bool SimVideoScaler::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(SCALER_REG_RESET, nullptr, [this](uint64_t, uint32_t v) { OnReset(v); });
    // The earlier result stands on the right of &&, so a failed hook does not keep the later ones
    // from being tried.
    ok = m_Hooks.Word(SCALER_BASE[HORIZONTAL] + CONTROL, nullptr,
                      [this](uint64_t, uint32_t v) { OnControl(HORIZONTAL, v); }) &&
         ok;
    ok = m_Hooks.Word(SCALER_BASE[VERTICAL] + CONTROL, nullptr,
                      [this](uint64_t, uint32_t v) { OnControl(VERTICAL, v); }) &&
         ok;
    return ok;
}

void SimVideoScaler::OnReset(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool low = (value & 1U) == 0;
    // Counts the rising step alone: the writes 0, 0, 1, 1 make one pulse, and a 1 with no 0 before
    // it arms nothing.
    if (!low && m_ResetLow)
    {
        ++m_ResetPulses;
        for (Scaler_t& scaler : m_Scalers)
        {
            scaler.armed = true;
        }
    }
    if (low)
    {
        // Held in reset: the scalers stop.
        for (Scaler_t& scaler : m_Scalers)
        {
            scaler.running = false;
        }
    }
    m_ResetLow = low;
}

void SimVideoScaler::OnControl(Which_e which, uint32_t value)
{
    const uint64_t base = SCALER_BASE[which];
    SimRegisterSpace& space = *m_Hooks.Space();
    std::lock_guard<std::mutex> lock(m_Mutex);
    Scaler_t& scaler = m_Scalers[which];
    // A stop leaves armed as it is, so a stop and a new start after a taken one still need a reset
    // pulse between them.
    if ((value & 1U) == 0)
    {
        scaler.running = false;
        return;
    }
    if (!scaler.armed || m_ResetLow)
    {
        ++m_IgnoredStarts;
        return;
    }
    scaler.armed = false;
    scaler.running = true;
    ++scaler.starts;
    // A snapshot: later writes to these words show in State() after the next taken start.
    scaler.inputWidth = space.Peek(base + INPUT_WIDTH);
    scaler.inputHeight = space.Peek(base + INPUT_HEIGHT);
    scaler.outputWidth = space.Peek(base + OUTPUT_WIDTH);
    scaler.outputHeight = space.Peek(base + OUTPUT_HEIGHT);
    scaler.colorFormat = space.Peek(base + COLOR_FORMAT);
    scaler.step = space.Peek(base + STEP);
}

SimVideoScaler::Scaler_t SimVideoScaler::State(Which_e which) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Scalers[which];
}

uint32_t SimVideoScaler::IgnoredStarts() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_IgnoredStarts;
}

uint32_t SimVideoScaler::ResetPulses() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ResetPulses;
}

nlohmann::json SimVideoScaler::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) == "scaler.state")
    {
        // One lock spans both scalers and the counters to keep the reply consistent; calling
        // State() here would lock the same non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(m_Mutex);
        nlohmann::json reply = Ok();
        reply["horizontal"] = ToJson(m_Scalers[HORIZONTAL]);
        reply["vertical"] = ToJson(m_Scalers[VERTICAL]);
        reply["ignoredStarts"] = m_IgnoredStarts;
        reply["resets"] = m_ResetPulses;
        return reply;
    }
    return SimModel::HandleControl(request);
}
