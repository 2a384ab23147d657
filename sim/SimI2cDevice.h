#pragma once
// A chip on a simulated I2C bus: a register file addressed the usual way (a write's first
// byte sets the register pointer, further bytes are written from there, a read returns
// bytes from the pointer on; the pointer auto-increments within the bank).
//
// Chips with banked registers select the bank by writing the bank register (0xFF by
// default; reachable from every bank). Register addresses below are (bank << 8) | reg.
// A chip model derives from this class and overrides ReadRegister/WriteRegister for
// registers with side effects, or OnWrite/OnRead for another protocol altogether.
//
// The bus calls OnWrite/OnRead one transfer at a time; the control socket and tests call
// Peek/Poke from other threads. Everything goes under Mutex() (re-entrant, so an
// override may call Peek/Poke).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimModel.h"

class SimI2cDevice : public SimModel
{
public:
    // bankRegister: the register that selects the bank, or std::nullopt for a flat chip.
    explicit SimI2cDevice(std::string name, std::optional<uint8_t> bankRegister = uint8_t{0xFF});
    ~SimI2cDevice() override;

    // Joins the bus named by the entry's "bus" at its "address" (7-bit).
    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;

    // Control ops on this chip's registers (no side effects; "register" is (bank << 8) | reg):
    //   {"op": "i2c.read", "register": R, "length": N}  -> {"ok": true, "data": [..]}
    //   {"op": "i2c.write", "register": R, "data": [..]} (or "value": V)
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // One write message; false makes the bus report a NACK.
    [[nodiscard]] virtual bool OnWrite(const std::vector<uint8_t>& data);
    // One read message; fills data (its size is the length asked).
    [[nodiscard]] virtual bool OnRead(std::vector<uint8_t>& data);

    // A register access by the bus master, with the chip's side effects.
    virtual uint8_t ReadRegister(uint16_t address);
    virtual void WriteRegister(uint16_t address, uint8_t value);

    // The stored register, no side effects.
    uint8_t Peek(uint16_t address) const;
    void Poke(uint16_t address, uint8_t value);

    uint8_t Bank() const;
    uint8_t Pointer() const;
    uint16_t Address() const { return m_address; }

protected:
    std::recursive_mutex& Mutex() const { return m_mutex; }

private:
    const std::optional<uint8_t> m_bankRegister;
    mutable std::recursive_mutex m_mutex;
    std::vector<uint8_t> m_registers;  // 256 banks of 256
    uint8_t m_bank = 0;
    uint8_t m_pointer = 0;
    uint16_t m_address = 0;
};
