#pragma once
// The scaler subsystem of the FPGA video-processing block (from offset 0x400000): a horizontal
// scaler (+0x00000), a reset line (+0x10000) and a vertical scaler (+0x20000), on the register
// map its driver layer writes down (xilinx-vpss/XVprocSs.h, restated here because the simulation
// never includes platform code):
//
//   scaler: 0x00 control (bit 0 start), 0x10 input width, 0x14 input height, 0x18 output width,
//           0x1C output height, 0x20 colour format, 0x24 step (16.16, input x 65536 / output)
//   reset:  0x00 data (bit 0: low holds the scalers in reset, high releases them)
//
// Like the hardware, a scaler takes a start only after a reset pulse (the line low, then high)
// since its last start: a start without one is counted and ignored, so a driver that skips the
// reset shows at once. A taken start records the sizes, colour format and step then written;
// a write of 0 to the control word stops the scaler.
//
// Control ops:
//   {"op": "scaler.state"} -> {"horizontal": S, "vertical": S, "ignoredStarts": N, "resets": N}
//       S = {"running", "starts", "inputWidth", "inputHeight", "outputWidth", "outputHeight",
//            "colorFormat", "step"} as last taken

#include <array>
#include <cstdint>
#include <mutex>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimVideoScaler : public SimModel
{
public:
    struct Scaler_t
    {
        bool running = false;
        bool armed = false;  // a reset pulse came since the last start
        uint32_t starts = 0;
        uint32_t inputWidth = 0;
        uint32_t inputHeight = 0;
        uint32_t outputWidth = 0;
        uint32_t outputHeight = 0;
        uint32_t colorFormat = 0;
        uint32_t step = 0;
    };
    enum Which_e : unsigned
    {
        HORIZONTAL = 0,
        VERTICAL = 1,
    };

    SimVideoScaler(const std::string& name, const nlohmann::json& config);
    ~SimVideoScaler() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    Scaler_t State(Which_e which) const;
    uint32_t IgnoredStarts() const;
    uint32_t ResetPulses() const;

private:
    void OnControl(Which_e which, uint32_t value);
    void OnReset(uint32_t value);

    mutable std::mutex m_Mutex;  // guards the state below
    std::array<Scaler_t, 2> m_Scalers;
    bool m_ResetLow = false;
    uint32_t m_IgnoredStarts = 0;
    uint32_t m_ResetPulses = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
