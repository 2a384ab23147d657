/*
 * Models an LED driver from a register file and a log of bus writes. Bus writes enter through
 * WriteRegister, which logs them and then either stores the value or clears the registers.
 * Enabled, Duty and LitColor work out the visible state from the registers on each call, so no
 * second copy has to be kept in step.
 */
#include "sim/models/SimLedDriverChip.h"

#include <nlohmann/json.hpp>

#include "sim/SimModelRegistry.h"

namespace
{
const auto s_ledDriverChipRegistration = RegisterSimModel<SimLedDriverChip>("ledchip");
}  // namespace

SimLedDriverChip::SimLedDriverChip(std::string name) : SimI2cDevice(std::move(name), std::nullopt) {}

void SimLedDriverChip::WriteRegister(uint16_t address, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // A long-running daemon lights its LEDs now and then: keep the log bounded.
    if (m_Writes.size() >= 4096)
        m_Writes.clear();
    m_Writes.emplace_back(static_cast<uint8_t>(address), value);
    // The write is already logged, but its 0xFF is not stored: register 0x3F ends up 0 like the
    // rest.
    if (address == kRegReset && value == kResetAll)
    {
        // The counter is 16 bits wide because a uint8_t never exceeds 0xFF and the loop would not
        // end.
        for (uint16_t reg = 0; reg <= 0xFF; ++reg)
            Poke(reg, 0);
        ++m_Resets;
        return;
    }
    Poke(address, value);
}

bool SimLedDriverChip::Enabled() const
{
    return (Peek(kRegControl) & kControlEnable) != 0;
}

uint8_t SimLedDriverChip::Duty(unsigned color, unsigned led) const
{
    if (color > 2 || led > 2 || !Enabled())
        return 0;
    // Colour 1 on LED 2 is 0x16 + 1 + 3 * 2 = 0x1D.
    return Peek(static_cast<uint16_t>(kRegFirstDuty + color + 3 * led));
}

int SimLedDriverChip::LitColor() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The lowest colour wins when several are lit; a disabled chip gives -1, as Duty then returns
    // 0.
    for (unsigned color = 0; color < 3; ++color)
    {
        if (Duty(color, 0) != 0 && Duty(color, 1) != 0 && Duty(color, 2) != 0)
            return static_cast<int>(color);
    }
    return -1;
}

unsigned SimLedDriverChip::Resets() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return m_Resets;
}

nlohmann::json SimLedDriverChip::HandleControl(const nlohmann::json& request)
{
    if (request.value("op", std::string()) != "led.state")
        return SimI2cDevice::HandleControl(request);
    // Held for the whole reply so its fields describe one moment; LitColor locks again, hence the
    // recursive mutex.
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    nlohmann::json duty = nlohmann::json::array();
    for (unsigned color = 0; color < 3; ++color)
        duty.push_back({Duty(color, 0), Duty(color, 1), Duty(color, 2)});
    nlohmann::json reply = Ok();
    reply["enabled"] = Enabled();
    reply["duty"] = duty;
    reply["lit"] = LitColor();
    reply["resets"] = m_Resets;
    return reply;
}

std::vector<std::pair<uint8_t, uint8_t>> SimLedDriverChip::Writes() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return m_Writes;
}

void SimLedDriverChip::ClearWrites()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Writes.clear();
}
