#pragma once
// A port-indicator LED driver chip on the simulated I2C bus: a flat register file where
// register 0x00 bit 6 enables the chip, registers 0x16-0x1E are the nine PWM duties (three
// LEDs of three colours: colour k drives 0x16 + k, 0x19 + k and 0x1C + k) and writing 0xFF
// to register 0x3F resets every register to 0, which darkens the chip.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimI2cDevice.h"

class SimLedDriverChip : public SimI2cDevice
{
public:
    static constexpr uint8_t kRegControl = 0x00;
    static constexpr uint8_t kControlEnable = 0x40;
    static constexpr uint8_t kRegFirstDuty = 0x16;
    static constexpr uint8_t kRegReset = 0x3F;
    static constexpr uint8_t kResetAll = 0xFF;

    explicit SimLedDriverChip(std::string name);

    void WriteRegister(uint16_t address, uint8_t value) override;

    // Control ops besides the register ones:
    //   {"op": "led.state"} -> {"enabled": bool, "duty": [[c0 x3], [c1 x3], [c2 x3]],
    //                           "lit": colour whose three duties are all non-zero (or -1),
    //                           "resets": N}
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    bool Enabled() const;
    // The duty the chip drives for colour 0-2, LED 0-2: 0 while the chip is disabled.
    uint8_t Duty(unsigned color, unsigned led) const;
    // The colour lit on all three LEDs, -1 when none is.
    int LitColor() const;
    unsigned Resets() const;
    // Every register write by the bus master, (register, value), oldest first.
    std::vector<std::pair<uint8_t, uint8_t>> Writes() const;
    void ClearWrites();

private:
    unsigned m_Resets = 0;
    std::vector<std::pair<uint8_t, uint8_t>> m_Writes;
};
