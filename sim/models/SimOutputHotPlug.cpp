/*
 * Keeps a count of output connector events that a driver reads and clears through two registers
 * and a control request raises. Attach ties both registers to the model; from then on register
 * hooks and requests meet in m_Count, which is read and changed only under m_Mutex.
 */
#include "sim/models/SimOutputHotPlug.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"

namespace
{
constexpr uint64_t REG_CLEAR = 0x90070;
constexpr uint64_t HOT_PLUG_REG_COUNT = 0x90074;
constexpr unsigned COUNT_MAX = 0xFF;

const auto s_outputHotPlugRegistration = RegisterSimModel<SimOutputHotPlug>("outputhotplug");
}  // namespace

SimOutputHotPlug::SimOutputHotPlug(const std::string& name, const nlohmann::json&) : SimModel(name) {}

SimOutputHotPlug::~SimOutputHotPlug() = default;

bool SimOutputHotPlug::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Hooks.Bind(board.Fpga());
    bool ok = m_Hooks.Word(
        HOT_PLUG_REG_COUNT, [this](uint64_t) { return std::optional<uint32_t>(Count()); }, nullptr);
    // The hook call stands before `&& ok`, so the clear register is hooked even when the first
    // hook failed.
    ok = m_Hooks.Word(REG_CLEAR, nullptr, [this](uint64_t, uint32_t value) { OnClear(value); }) && ok;
    return ok;
}

void SimOutputHotPlug::OnClear(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A 0 clears only straight after a 1; a second 0 leaves the events counted since then alone.
    if (m_LastClear == 1 && value == 0)
        m_Count = 0;
    m_LastClear = value;
}

unsigned SimOutputHotPlug::AddEvents(unsigned events)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Capping the addend first keeps the unsigned sum from wrapping: 250 and 10 more events give
    // 255.
    m_Count = std::min(COUNT_MAX, m_Count + std::min(events, COUNT_MAX));
    return m_Count;
}

unsigned SimOutputHotPlug::Count() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Count;
}

nlohmann::json SimOutputHotPlug::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) != "hotplug.output")
        return SimModel::HandleControl(request);
    uint64_t events = 1;
    if (request.contains("count") && (!GetNumber(request, "count", events) || events > COUNT_MAX))
        return Error("\"count\" must be 0 to 255");
    nlohmann::json reply = Ok();
    reply["count"] = AddEvents(static_cast<unsigned>(events));
    return reply;
}
