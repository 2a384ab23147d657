#pragma once
// One simulated I2C adapter ("/dev/i2c-0"): chips by 7-bit address. A transfer runs its
// messages in order, one transfer at a time as the kernel's adapter lock does; a message
// to an address with no chip, or one the chip refuses, ends the transfer as a NACK.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"

class SimI2cDevice;

class SimI2cBus
{
public:
    explicit SimI2cBus(std::string devicePath);

    const std::string& Path() const { return m_path; }

    // False (one log line) for an address above 0x7F or one already taken.
    [[nodiscard]] bool AddDevice(uint16_t address, SimI2cDevice* device);
    void RemoveDevice(uint16_t address);
    void RemoveAll();
    SimI2cDevice* Device(uint16_t address) const;

    [[nodiscard]] bool Transfer(std::vector<HW::I2cMessage>& messages);

    // Transfers that ended with a NACK, for tests.
    uint64_t NackCount() const;

private:
    const std::string m_path;
    mutable std::mutex m_mutex;
    std::map<uint16_t, SimI2cDevice*> m_devices;
    uint64_t m_nacks = 0;
};
