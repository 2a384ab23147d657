/*
 * Simulates a chip as a store of register bytes with a current bank and a register pointer. Bus
 * messages go from OnWrite and OnRead through the overridable WriteRegister and ReadRegister to
 * Poke and Peek, while control requests call Poke and Peek directly and so skip a model's side
 * effects. These calls nest and each takes the lock, hence the recursive mutex.
 */
#include "sim/SimI2cDevice.h"

#include <nlohmann/json.hpp>

#include <log4cpp/Category.hh>

#include "sim/SimBoard.h"
#include "sim/SimI2cBus.h"
#include "sim/SimModelRegistry.h"

namespace
{
log4cpp::Category& I2cDeviceLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimI2cDevice");
}

// A chip that is only a register file: enough for a chip whose behaviour no test needs
// yet, and the base the chip models extend. "banked": false makes it a flat chip.
const SimModelRegistry::CRegistration s_i2cDeviceRegistration(
    "i2c.registers",
    [](const std::string& name, const nlohmann::json& config)
    {
        // Chips are banked unless the entry says otherwise; std::nullopt turns the bank register
        // into an ordinary one.
        const bool banked = SimModel::FlagOr(config, "banked", true);
        return std::make_unique<SimI2cDevice>(name, banked ? std::optional<uint8_t>(0xFF) : std::nullopt);
    });
}  // namespace

// The store has 65536 bytes, one for each uint16_t value, so no register address can index outside
// it.
SimI2cDevice::SimI2cDevice(std::string name, std::optional<uint8_t> bankRegister)
    : SimModel(std::move(name)), m_bankRegister(bankRegister), m_registers(256 * 256, 0)
{
}

SimI2cDevice::~SimI2cDevice() = default;

bool SimI2cDevice::Attach(SimBoard& board, const nlohmann::json& config)
{
    const std::string busPath = TextOr(config, "bus");
    uint64_t address = 0;
    SimI2cBus* bus = board.I2cBus(busPath);
    // The range is checked on the 64-bit value, before the cast below could cut a large number
    // down to a valid-looking address.
    if (!bus || !GetNumber(config, "address", address) || address > 0x7F)
    {
        I2cDeviceLog().error("Attach(): chip %s needs a known \"bus\" (got '%s') and a 7-bit \"address\"",
                             Name().c_str(), busPath.c_str());
        return false;
    }
    m_address = static_cast<uint16_t>(address);
    // The bus stores this raw pointer, so the chip must leave the bus before it is destroyed.
    return bus->AddDevice(m_address, this);
}

bool SimI2cDevice::OnWrite(const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (data.empty())
        return true;  // an address probe
    // With bank 2, the bytes 0x10, 0xAA, 0xBB store 0xAA at 0x0210 and 0xBB at 0x0211 and leave
    // the pointer at 0x12. The 8-bit pointer wraps from 0xFF to 0x00. m_bank is read anew for each
    // byte, so with bank register 0xFF the bytes 0xFF, 0x03, 0x55 select bank 3 and then store
    // 0x55 at 0x0300.
    m_pointer = data[0];
    for (size_t i = 1; i < data.size(); ++i)
        WriteRegister(static_cast<uint16_t>(m_bank << 8 | m_pointer++), data[i]);
    return true;
}

bool SimI2cDevice::OnRead(std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Reading goes on from where the last message left the pointer, so a master usually writes one
    // byte to set it first.
    for (auto& byte : data)
        byte = ReadRegister(static_cast<uint16_t>(m_bank << 8 | m_pointer++));
    return true;
}

uint8_t SimI2cDevice::ReadRegister(uint16_t address)
{
    return Peek(address);
}

void SimI2cDevice::WriteRegister(uint16_t address, uint8_t value)
{
    Poke(address, value);
}

uint8_t SimI2cDevice::Peek(uint16_t address) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only the low byte is compared, so with bank register 0xFF both 0x00FF and 0x03FF return the
    // current bank, not a stored byte.
    if (m_bankRegister && (address & 0xFF) == *m_bankRegister)
        return m_bank;
    return m_registers[address];
}

void SimI2cDevice::Poke(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A control write that hits the bank register also switches the bank for later bus messages.
    if (m_bankRegister && (address & 0xFF) == *m_bankRegister)
        m_bank = value;
    else
        m_registers[address] = value;
}

uint8_t SimI2cDevice::Bank() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bank;
}

uint8_t SimI2cDevice::Pointer() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_pointer;
}

nlohmann::json SimI2cDevice::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    uint64_t reg = 0;
    // Checked before the casts to uint16_t below, which would silently drop higher bits.
    if ((op == "i2c.read" || op == "i2c.write") && (!GetNumber(request, "register", reg) || reg > 0xFFFF))
        return Error("\"register\" must be a number up to 0xFFFF");
    if (op == "i2c.read")
    {
        uint64_t length = 1;
        if (request.contains("length") &&
            (!GetNumber(request, "length", length) || length < 1 || length > 256))
            return Error("\"length\" must be 1 to 256");
        nlohmann::json data = nlohmann::json::array();
        // The address counts on across banks, unlike the bus pointer: two bytes from 0x01FF are
        // 0x01FF and 0x0200, and after 0xFFFF comes 0x0000. Each Peek locks separately, so a bus
        // message may fall between two bytes.
        for (uint64_t i = 0; i < length; ++i)
            data.push_back(Peek(static_cast<uint16_t>(reg + i)));
        nlohmann::json reply = Ok();
        reply["data"] = data;
        if (length == 1)
            reply["value"] = data[0];
        return reply;
    }
    if (op == "i2c.write")
    {
        std::vector<uint8_t> bytes;
        uint64_t value = 0;
        if (request.contains("data") && request["data"].is_array())
        {
            for (const auto& item : request["data"])
            {
                // Negative and fractional numbers are not unsigned, so they are refused before get
                // is called.
                if (!item.is_number_unsigned() || item.get<uint64_t>() > 0xFF)
                    return Error("\"data\" must hold bytes");
                bytes.push_back(item.get<uint8_t>());
            }
        }
        else if (GetNumber(request, "value", value) && value <= 0xFF)
            bytes.push_back(static_cast<uint8_t>(value));
        else
            return Error("\"data\" (bytes) or \"value\" (a byte) is needed");
        if (bytes.empty() || bytes.size() > 256)
            return Error("\"data\" must hold 1 to 256 bytes");
        // The whole request has been checked by now, so a refused one leaves the registers
        // untouched.
        for (size_t i = 0; i < bytes.size(); ++i)
            Poke(static_cast<uint16_t>(reg + i), bytes[i]);
        return Ok();
    }
    return SimModel::HandleControl(request);
}
