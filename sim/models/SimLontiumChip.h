#pragma once
// A Lontium bridge chip on the simulated I2C bus, the base of the chip models: banked
// registers (bank register 0xFF), a home bank whose register 0xEE opens (1) and closes (0)
// the other banks, and the flash controller in the home bank (registers 0x58-0x5F,
// see SimLontiumFlash).
//
// While the other banks are closed, their registers read as 0 and ignore writes, and the
// flash controller ignores its registers (its data port reads 0): the chip's own firmware
// owns them then, and a driver that forgets the 0xEE bracket sees the failure here as on
// the unit. The FIFO ports are ports: a block write to 0x59 or a
// block read of 0x5F moves every byte through the FIFO, with no register auto-increment.
//
// The chip id registers are read-only; version and other registers the firmware fills are
// plain registers that a model or a test pokes (SetRegisters).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/SimI2cDevice.h"
#include "sim/models/SimLontiumFlash.h"

class SimLontiumChip : public SimI2cDevice
{
public:
    static constexpr uint8_t kAccessRegister = 0xEE;
    static constexpr uint8_t kWritePort = 0x59;
    static constexpr uint8_t kReadPort = 0x5F;

    struct Config
    {
        uint8_t homeBank = 0xE0;          // 0xE0 (LT8668SX, LT86121EX) or 0x80 (LT9611UXC)
        size_t flashSize = 512 * 1024;    // a power of two
        uint16_t chipIdAddress = 0xE100;  // (bank << 8) | reg of the first id byte
        std::vector<uint8_t> chipId;      // read-only: writes to these registers are ignored
    };

    SimLontiumChip(std::string name, const Config& config);
    ~SimLontiumChip() override;

    [[nodiscard]] bool OnWrite(const std::vector<uint8_t>& data) override;
    [[nodiscard]] bool OnRead(std::vector<uint8_t>& data) override;
    uint8_t ReadRegister(uint16_t address) override;
    // Flash requests of every Lontium chip, then the I2C device's:
    //   {"op": "flash.read", "address": A, "length": N (1..4096)} -> {"data": [...]}
    //   {"op": "flash.fail", "fail": true|false}: programs ignored while set (see
    //   SimLontiumFlash::SetProgramsIgnored), so programming the chip fails its read-back.
    //   {"op": "flash.stuck", "address": A, "mask": M}: a worn cell whose bits of M read as 0
    //   (0 mends it), so only images that need those bits set fail their read-back.
    nlohmann::json HandleControl(const nlohmann::json& request) override;
    void WriteRegister(uint16_t address, uint8_t value) override;

    uint8_t HomeBank() const { return m_homeBank; }
    // True while register 0xEE of the home bank opens the other banks.
    bool BanksOpen() const;
    // Pokes bytes from (bank << 8 | reg) on, without side effects: what the firmware reports.
    void SetRegisters(uint16_t address, const std::vector<uint8_t>& bytes);

    SimLontiumFlash& Flash() { return m_flash; }
    const SimLontiumFlash& Flash() const { return m_flash; }

protected:
    // A byte list of a control request or a description entry ({"data": [1, 2]}): false
    // when the key is missing, not an array, holds a non-byte or more than maxLength bytes.
    [[nodiscard]] static bool GetBytes(const nlohmann::json& object, const char* key, size_t maxLength,
                                       std::vector<uint8_t>& bytes);

private:
    bool Reachable(uint16_t address) const;
    bool IsChipId(uint16_t address) const;

    const uint8_t m_homeBank;
    const uint16_t m_chipIdAddress;
    const size_t m_chipIdLength;
    SimLontiumFlash m_flash;
};
