#pragma once
// The FPGA timing block's 90 kHz media clock (type "mediaclock"): a write of 1 to the latch
// strobe (FPGA offset 0x90A8C) latches the clock, which the value word (0x90AA0) then reads. The
// clock is the XP clock in 90 kHz ticks, so it follows a test's manual clock.
//
// Thread rules: hooks on driver threads; m_Mutex guards the latched value.

#include <cstdint>
#include <mutex>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimMediaClock : public SimModel
{
public:
    static constexpr uint64_t REG_LATCH = 0x90A8C;
    static constexpr uint64_t REG_VALUE = 0x90AA0;

    explicit SimMediaClock(const std::string& name);
    ~SimMediaClock() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;

    // A time of the XP clock in 90 kHz ticks (32 bits, wrapping as the FPGA's counter does).
    static uint32_t Ticks90k(uint64_t ns);

private:
    mutable std::mutex m_Mutex;
    uint32_t m_Latched = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
