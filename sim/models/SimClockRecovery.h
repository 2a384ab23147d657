#pragma once
// The receiver's clock path in the FPGA: the generated JPEG video clock (frequency,
// divider, load strobe), the receive clock ratio M/N, the video output reset, the output
// frame-buffer level the servo steers by and the input activity counters of the receive
// channels. The model keeps what was loaded so a test sees the clock the hardware would run.
//
// Input activity (0x92094, of the channel selected in 0x92090): the value a control request set
// for the channel ("set_input_activity"), else the packets of the channel that the IP packet
// engine model (entry "engine", default "ippacketengine") counted in the last whole second.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimIpPacketEngine;

class SimClockRecovery : public SimModel
{
public:
    SimClockRecovery(const std::string& name, const nlohmann::json& config);
    ~SimClockRecovery() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The output video clock now running: the generated frequency over the divider
    // (0 when stopped), and how often a new frequency was loaded.
    uint32_t GetOutputClock() const;
    uint32_t GetGeneratedClock() const;
    uint32_t GetDivider() const;
    uint32_t GetClockLoads() const;
    uint32_t GetRatioM() const;
    uint32_t GetRatioN() const;
    uint32_t GetResetPulses() const;
    // Length of the last completed reset pulse on the XP clock, ms.
    int64_t GetLastResetMs() const;

    // The frame-buffer level register: current level (bits 31-16) and reference (15-0).
    void SetBufferLevel(uint16_t current, uint16_t reference);
    void SetInputActivity(unsigned channel, uint32_t value);

private:
    void OnDividerWrite(uint32_t value);
    void OnRatioStrobe(uint32_t value);
    void OnReset(uint32_t value);
    uint32_t BufferLevel() const;
    uint32_t InputActivity() const;

    mutable std::mutex m_Mutex;
    uint32_t m_Generated = 0;
    uint32_t m_Divider = 0;
    uint32_t m_Loads = 0;
    uint32_t m_RatioM = 0;
    uint32_t m_RatioN = 0;
    uint32_t m_ResetPulses = 0;
    int64_t m_ResetStartMs = -1;
    int64_t m_LastResetMs = 0;
    uint16_t m_Level = 0;
    uint16_t m_Reference = 0;
    std::map<unsigned, uint32_t> m_Activity;
    std::string m_EngineName;
    SimIpPacketEngine* m_Engine = nullptr;  // from Attach; outlives this model's hooks
    SimRegisterHooks m_Hooks;               // last: detached before the state its hooks read
};
