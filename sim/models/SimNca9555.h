#pragma once
// An NCA9555 16-bit I/O expander on the simulated I2C bus. Registers 0/1 input ports
// (read-only), 2/3 output ports, 4/5 polarity inversion, 6/7 configuration (1 = input);
// after a register access the pointer moves to the other register of its pair, as on the
// chip, so a two-byte transfer covers both ports.
//
// An input port reads the external level of input pins and the driven level of output
// pins, each inverted where its polarity bit is set. External levels come from the entry's
// "inputs": [port0, port1] (default 0xFF, the pull-ups) or from the control socket.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sim/SimI2cDevice.h"

class SimNca9555 : public SimI2cDevice
{
public:
    SimNca9555(std::string name, const nlohmann::json& config);

    [[nodiscard]] bool OnWrite(const std::vector<uint8_t>& data) override;
    [[nodiscard]] bool OnRead(std::vector<uint8_t>& data) override;
    uint8_t ReadRegister(uint16_t address) override;
    void WriteRegister(uint16_t address, uint8_t value) override;

    // Control ops besides the register ones:
    //   {"op": "nca9555.state"} -> {"output": [p0, p1], "config": [..], "polarity": [..],
    //                               "inputs": [..] (external levels), "read": [..] (input ports)}
    //   {"op": "nca9555.inputs", "port": 0|1, "value": V}  sets external levels
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The level a pin drives: its output bit while configured as an output, else -1.
    int DrivenLevel(unsigned pin) const;
    void SetInputs(unsigned port, uint8_t levels);

    // Register accesses by the bus master, oldest first (bounded).
    struct Access
    {
        bool write;
        uint8_t reg;
        uint8_t value;
        bool operator==(const Access&) const = default;
        // "write 0x02=0x10", for test failures.
        friend void PrintTo(const Access& access, std::ostream* os);
    };
    std::vector<Access> Accesses() const;
    void ClearAccesses();

private:
    void Log(bool write, uint8_t reg, uint8_t value);

    std::vector<Access> m_Accesses;
    uint8_t InputPort(unsigned port) const;

    std::array<uint8_t, 2> m_External{0xFF, 0xFF};
    uint8_t m_Pointer = 0;
};
