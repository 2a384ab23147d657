/*
 * Models the expander as eight byte registers in four pairs plus a register pointer that survives
 * between bus transfers. A bus write sets the pointer with its first byte and stores the rest, and
 * a bus read continues from wherever the pointer stands. The input registers are not stored: they
 * are worked out on each read from the configuration, output and polarity registers and the
 * external pin levels. Bus transfers are also logged for tests, while control ops and direct
 * register calls are not logged here.
 */
#include "sim/models/SimNca9555.h"

#include <nlohmann/json.hpp>

#include <iomanip>
#include <ostream>

#include "sim/SimModelRegistry.h"

namespace
{
constexpr uint8_t REG_INPUT0 = 0;
constexpr uint8_t REG_OUTPUT0 = 2;
constexpr uint8_t REG_POLARITY0 = 4;
constexpr uint8_t REG_CONFIG0 = 6;
constexpr uint8_t NCA9555_REG_COUNT = 8;

const auto s_nca9555Registration = RegisterSimModel<SimNca9555>("nca9555");
}  // namespace

SimNca9555::SimNca9555(std::string name, const nlohmann::json& config)
    : SimI2cDevice(std::move(name), std::nullopt)
{
    // Power-on state: every pin an input, outputs latched high, no inversion.
    for (uint8_t port = 0; port < 2; ++port)
    {
        Poke(REG_OUTPUT0 + port, 0xFF);
        Poke(REG_POLARITY0 + port, 0x00);
        Poke(REG_CONFIG0 + port, 0xFF);
    }
    if (config.is_object() && config.contains("inputs") && config["inputs"].is_array())
    {
        // Entries that are missing or not unsigned numbers leave their port at the 0xFF default,
        // so a one-element array sets port 0 alone. Larger numbers keep their low byte.
        for (size_t port = 0; port < 2 && port < config["inputs"].size(); ++port)
        {
            if (config["inputs"][port].is_number_unsigned())
                m_External[port] = static_cast<uint8_t>(config["inputs"][port].get<unsigned>());
        }
    }
}

bool SimNca9555::OnWrite(const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // An empty write carries no register number, so it succeeds and leaves the pointer where it
    // was.
    if (data.empty())
        return true;
    // Register numbers wrap to the eight that exist: 0x0A selects register 2.
    m_Pointer = data[0] % NCA9555_REG_COUNT;
    for (size_t i = 1; i < data.size(); ++i)
    {
        Log(true, m_Pointer, data[i]);
        WriteRegister(m_Pointer, data[i]);
        // Flipping the lowest bit stays inside the pair. A write of {2, a, b, c} puts a in
        // register 2, b in 3 and then c in 2 again, and never reaches register 4.
        m_Pointer ^= 1;
    }
    return true;
}

bool SimNca9555::OnRead(std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    for (auto& byte : data)
    {
        byte = ReadRegister(m_Pointer);
        Log(false, m_Pointer, byte);
        m_Pointer ^= 1;
    }
    return true;
}

// Takes input pins from the external levels and output pins from the latch, then inverts where
// polarity is set. With config 0xF0, external 0xA5, output 0x3C and polarity 0x01: 0xA0 | 0x0C =
// 0xAC, and ^ 0x01 gives 0xAD. It takes no lock itself; the callers hold the mutex.
uint8_t SimNca9555::InputPort(unsigned port) const
{
    const uint8_t config = Peek(static_cast<uint16_t>(REG_CONFIG0 + port));
    const uint8_t output = Peek(static_cast<uint16_t>(REG_OUTPUT0 + port));
    const uint8_t polarity = Peek(static_cast<uint16_t>(REG_POLARITY0 + port));
    return static_cast<uint8_t>(((config & m_External[port]) | (~config & output)) ^ polarity);
}

uint8_t SimNca9555::ReadRegister(uint16_t address)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (address == REG_INPUT0 || address == REG_INPUT0 + 1)
        return InputPort(address - REG_INPUT0);
    return address < NCA9555_REG_COUNT ? Peek(address) : 0;
}

void SimNca9555::WriteRegister(uint16_t address, uint8_t value)
{
    // The input ports are read-only and there is nothing above register 7.
    if (address >= REG_OUTPUT0 && address < NCA9555_REG_COUNT)
        Poke(address, value);
}

int SimNca9555::DrivenLevel(unsigned pin) const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (pin > 15)
        return -1;
    // Pin 10 is bit 2 of port 1, mask 0x04. The level comes from the output latch, so polarity,
    // which affects reads, plays no part.
    const unsigned port = pin / 8;
    const uint8_t mask = static_cast<uint8_t>(1U << (pin % 8));
    if ((Peek(static_cast<uint16_t>(REG_CONFIG0 + port)) & mask) != 0)
        return -1;
    return (Peek(static_cast<uint16_t>(REG_OUTPUT0 + port)) & mask) != 0 ? 1 : 0;
}

void SimNca9555::SetInputs(unsigned port, uint8_t levels)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (port < 2)
        m_External[port] = levels;
}

nlohmann::json SimNca9555::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    if (op == "nca9555.inputs")
    {
        uint64_t port = 0;
        uint64_t value = 0;
        if (!GetNumber(request, "port", port) || port > 1 || !GetNumber(request, "value", value) ||
            value > 0xFF)
            return Error("\"port\" (0 or 1) and \"value\" (a byte) are needed");
        SetInputs(static_cast<unsigned>(port), static_cast<uint8_t>(value));
        return Ok();
    }
    if (op != "nca9555.state")
        return SimI2cDevice::HandleControl(request);
    // Held over the whole reply so that the computed "read" values match the registers and
    // external levels listed beside them.
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    nlohmann::json reply = Ok();
    reply["output"] = {Peek(REG_OUTPUT0), Peek(REG_OUTPUT0 + 1)};
    reply["config"] = {Peek(REG_CONFIG0), Peek(REG_CONFIG0 + 1)};
    reply["polarity"] = {Peek(REG_POLARITY0), Peek(REG_POLARITY0 + 1)};
    reply["inputs"] = {m_External[0], m_External[1]};
    reply["read"] = {InputPort(0), InputPort(1)};
    return reply;
}

void SimNca9555::Log(bool write, uint8_t reg, uint8_t value)
{
    // The bound works by emptying the log: access 4097 becomes the first entry of a new list. A
    // test that compares long sequences should clear the log beforehand.
    if (m_Accesses.size() >= 4096)
        m_Accesses.clear();
    m_Accesses.push_back({write, reg, value});
}

std::vector<SimNca9555::Access> SimNca9555::Accesses() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return m_Accesses;
}

void SimNca9555::ClearAccesses()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Accesses.clear();
}

// The unary plus turns the bytes into ints, since a stream prints uint8_t as a character. The
// width applies to one item and is therefore set twice; base and fill are put back for the next
// user of the stream.
void PrintTo(const SimNca9555::Access& access, std::ostream* os)
{
    *os << (access.write ? "write 0x" : "read 0x") << std::hex << std::setfill('0') << std::setw(2)
        << +access.reg << "=0x" << std::setw(2) << +access.value << std::dec << std::setfill(' ');
}
