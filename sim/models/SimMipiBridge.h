#pragma once
// The FPGA's MIPI receive and transmit blocks as the MIPI bridge control sees them: the
// transmit port status words read non-zero while the transmitter is open and out of reset,
// the two reset registers count their pulses, and the receive ports show the video format
// words the test or the control socket gives them (0: no picture).
//
// Control ops:
//   {"op": "mipi.format", "port": 0|1, "value": W}  the format word of a receive port
//   {"op": "mipi.txstatus", "value": W}    both transmit port status words read W (null: follow
//                                          the transmitter again)
//   {"op": "mipi.state"} -> {"rxOpen", "txOpen", "bypass", "blackFrame" (0, 1 flag, 2 no
//                            flag), "dataType", "blanking", "activeSize", "resets"}

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimMipiBridge : public SimModel
{
public:
    SimMipiBridge(const std::string& name, const nlohmann::json& config);
    ~SimMipiBridge() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    void SetPortFormat(unsigned port, uint32_t word);
    // What the transmit port status words read; empty: non-zero while the transmitter runs.
    void SetTransmitStatus(std::optional<uint32_t> word);
    bool TransmitterRunning() const;
    // Completed pulses of both MIPI resets together (asserted, then released).
    unsigned ResetPulses() const;

private:
    void OnReset(unsigned which, uint32_t value);

    mutable std::mutex m_Mutex;
    std::array<uint32_t, 2> m_PortFormat{0, 0};
    std::array<bool, 2> m_InReset{false, false};
    std::optional<uint32_t> m_TransmitStatus;
    unsigned m_ResetPulses = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
