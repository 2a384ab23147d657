#pragma once
// The FPGA's MIPI receive and transmit blocks as the MIPI bridge control sees them: the
// transmit port status words read non-zero while the transmitter is open and out of reset,
// the two reset registers count their pulses, and the receive ports show the video format
// word of the picture the HDMI receiver chip sends ("input": its model's name; the word is
// the width in the high half and the height in the low) while the receive block is open and
// out of reset, 0 otherwise. A word the description ("port0", "port1"), a test or the control
// socket gives a port stands in for that (0: the port sees no picture whatever the chip sends).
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

class SimLt8668sx;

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
    uint32_t PortFormat(unsigned port);
    // The picture's word while the receive block is open and out of reset, else 0.
    uint32_t ReceivedFormat();

    const std::string m_InputName;
    SimBoard* m_Board = nullptr;
    mutable std::mutex m_Mutex;
    std::array<std::optional<uint32_t>, 2> m_PortFormat;
    std::array<bool, 2> m_InReset{false, false};
    std::optional<uint32_t> m_TransmitStatus;
    unsigned m_ResetPulses = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
