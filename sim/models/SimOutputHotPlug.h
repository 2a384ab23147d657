#pragma once
// The FPGA's output hot-plug counter: the low byte of 0x90074 counts the hot-plug events of the
// HDMI output connector (saturating at 255) and the sequence 0, 1, 0 written to 0x90070 clears
// it (the clear takes effect on the falling edge, as the FPGA's counter reset does).
//
// Description entry: {"name": "outputhotplug", "type": "outputhotplug"}.
// Control op:
//   {"op": "hotplug.output", "count": N}  N more events (default 1) -> {"count": the counter}

#include <cstdint>
#include <mutex>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimOutputHotPlug : public SimModel
{
public:
    SimOutputHotPlug(const std::string& name, const nlohmann::json& config);
    ~SimOutputHotPlug() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Counts events; returns the counter afterwards.
    unsigned AddEvents(unsigned events);
    unsigned Count() const;

private:
    void OnClear(uint32_t value);

    mutable std::mutex m_Mutex;
    unsigned m_Count = 0;
    uint32_t m_LastClear = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
