/*
 * Simulates a chip with banked registers and a flash behind them. Bus transfers arrive at OnWrite
 * and OnRead, which treat the two data ports specially and leave the rest to the base device;
 * ReadRegister and WriteRegister then decide whether the address can be reached and whether the
 * flash takes part. Banks other than the home bank, and the flash, answer the bus only after bit 0
 * of the access register is set. Control requests go to the flash directly, whatever that bit
 * says.
 */
#include "sim/models/SimLontiumChip.h"

#include <nlohmann/json.hpp>

namespace
{
constexpr uint8_t kBankRegister = 0xFF;
constexpr uint8_t kFirstFlashRegister = 0x58;
constexpr uint8_t kLastFlashRegister = 0x5E;
}  // namespace

SimLontiumChip::SimLontiumChip(std::string name, const Config& config)
    : SimI2cDevice(std::move(name), kBankRegister),
      m_homeBank(config.homeBank),
      m_chipIdAddress(config.chipIdAddress),
      m_chipIdLength(config.chipId.size()),
      m_flash(config.flashSize)
{
    // The chip comes out of reset in its home bank.
    Poke(kBankRegister, m_homeBank);
    // Goes through Poke, since WriteRegister drops writes to the chip ID.
    SetRegisters(m_chipIdAddress, config.chipId);
}

SimLontiumChip::~SimLontiumChip() = default;

bool SimLontiumChip::BanksOpen() const
{
    return (Peek(static_cast<uint16_t>(m_homeBank << 8 | kAccessRegister)) & 0x01) != 0;
}

bool SimLontiumChip::Reachable(uint16_t address) const
{
    // The bank register passes in every bank, or a master that had selected a closed bank could
    // not get back. With home bank 0x80 and the banks closed, 0x8012 and 0x90FF pass but 0x9012
    // does not.
    return (address >> 8) == m_homeBank || (address & 0xFF) == kBankRegister || BanksOpen();
}

bool SimLontiumChip::IsChipId(uint16_t address) const
{
    // The end is exclusive: a 3-byte ID at 0x8100 covers 0x8100 to 0x8102, and an empty ID covers
    // nothing.
    return address >= m_chipIdAddress && address < m_chipIdAddress + m_chipIdLength;
}

void SimLontiumChip::SetRegisters(uint16_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
        Poke(static_cast<uint16_t>(address + i), bytes[i]);
}

bool SimLontiumChip::OnWrite(const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // A burst to the write port sends every data byte to that same register: after the port
    // number, 0x11 and 0x22 become two writes to one address. A lone pointer byte has no data and
    // takes the base path.
    if (data.size() > 1 && Bank() == m_homeBank && data[0] == kWritePort)
    {
        // The register pointer, as any write sets it; the base device takes every write.
        static_cast<void>(SimI2cDevice::OnWrite({data[0]}));
        for (size_t i = 1; i < data.size(); ++i)
            WriteRegister(static_cast<uint16_t>(m_homeBank << 8 | kWritePort), data[i]);
        return true;
    }
    return SimI2cDevice::OnWrite(data);
}

bool SimLontiumChip::OnRead(std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (Bank() == m_homeBank && Pointer() == kReadPort)
    {
        // Each byte is a fresh read of the port, so a burst asks the flash once per byte instead
        // of moving on to the next registers.
        for (auto& byte : data)
            byte = ReadRegister(static_cast<uint16_t>(m_homeBank << 8 | kReadPort));
        return true;
    }
    return SimI2cDevice::OnRead(data);
}

uint8_t SimLontiumChip::ReadRegister(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (!Reachable(address))
        return 0;
    // While the banks are closed the port gives 0 and the flash is not asked for a byte.
    if (address == (m_homeBank << 8 | kReadPort))
        return BanksOpen() ? m_flash.ReadData() : 0;
    return SimI2cDevice::ReadRegister(address);
}

void SimLontiumChip::WriteRegister(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Refused writes are dropped silently; the caller gets no error.
    if (!Reachable(address) || IsChipId(address))
        return;
    SimI2cDevice::WriteRegister(address, value);
    const uint8_t reg = address & 0xFF;
    // These registers also drive the flash, so the value goes there after the base device has had
    // it, and only with the banks open.
    if ((address >> 8) == m_homeBank && reg >= kFirstFlashRegister && reg <= kLastFlashRegister &&
        BanksOpen())
        m_flash.WriteRegister(reg, value);
}

bool SimLontiumChip::GetBytes(const nlohmann::json& object, const char* key, size_t maxLength,
                              std::vector<uint8_t>& bytes)
{
    if (!object.contains(key) || !object[key].is_array() || object[key].size() > maxLength)
        return false;
    // Collected apart so that a bad item halfway leaves the caller's bytes untouched. An empty
    // array is accepted and empties them.
    std::vector<uint8_t> result;
    for (const auto& item : object[key])
    {
        // An unsigned number too large for int64_t turns negative here and is refused too.
        if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 0xFF)
            return false;
        result.push_back(static_cast<uint8_t>(item.get<int64_t>()));
    }
    bytes = std::move(result);
    return true;
}

nlohmann::json SimLontiumChip::HandleControl(const nlohmann::json& request)
{
    // Bounds the size of one reply; the error text below repeats the number, so change both
    // together.
    constexpr uint64_t kMaxRead = 4096;
    const std::string op = request.value("op", std::string());
    if (op == "flash.read")
    {
        uint64_t address = 0;
        uint64_t length = 0;
        if (!GetNumber(request, "address", address) || address >= m_flash.Size())
            return Error("\"address\" must be a number inside the flash");
        if (!GetNumber(request, "length", length) || length < 1 || length > kMaxRead)
            return Error("\"length\" must be 1 to 4096");
        nlohmann::json reply = Ok();
        reply["data"] = m_flash.Read(static_cast<uint32_t>(address), static_cast<size_t>(length));
        return reply;
    }
    if (op == "flash.fail")
    {
        if (!request.contains("fail") || !request["fail"].is_boolean())
            return Error("\"fail\" must be true or false");
        m_flash.SetProgramsIgnored(request["fail"].get<bool>());
        return Ok();
    }
    if (op == "flash.stuck")
    {
        uint64_t address = 0;
        uint64_t mask = 0;
        if (!GetNumber(request, "address", address) || address >= m_flash.Size())
            return Error("\"address\" must be a number inside the flash");
        if (!GetNumber(request, "mask", mask) || mask > 0xFF)
            return Error("\"mask\" must be a byte");
        // The checks above make both narrowing casts lossless: the mask is at most 0xFF and the
        // address lies below the flash size.
        m_flash.SetStuckBits(static_cast<uint32_t>(address), static_cast<uint8_t>(mask));
        return Ok();
    }
    return SimI2cDevice::HandleControl(request);
}
