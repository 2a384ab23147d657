/*
 * Routes each message of a transfer to the chip registered at its address. One mutex guards the
 * chip map and the NACK count and stays held while chips run, so a chip must not call back into
 * its bus from OnRead or OnWrite. The bus does not own the chips: each must be removed before it
 * is destroyed.
 */
#include "sim/SimI2cBus.h"

#include <log4cpp/Category.hh>

#include "sim/SimI2cDevice.h"

namespace
{
log4cpp::Category& I2cBusLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimI2cBus");
}
}  // namespace

SimI2cBus::SimI2cBus(std::string devicePath) : m_path(std::move(devicePath)) {}

bool SimI2cBus::AddDevice(uint16_t address, SimI2cDevice* device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second chip at a taken address is refused and the first stays.
    if (!device || address > 0x7F || m_devices.count(address) != 0)
    {
        I2cBusLog().error("AddDevice(): address 0x%02x on %s is invalid or taken", address, m_path.c_str());
        return false;
    }
    m_devices.emplace(address, device);
    return true;
}

void SimI2cBus::RemoveDevice(uint16_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.erase(address);
}

void SimI2cBus::RemoveAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.clear();
}

SimI2cDevice* SimI2cBus::Device(uint16_t address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_devices.find(address);
    // The lock ends with this call, so the caller must see to it that the chip stays alive while
    // the pointer is used.
    return it == m_devices.end() ? nullptr : it->second;
}

bool SimI2cBus::Transfer(std::vector<HW::I2cMessage>& messages)
{
    // The bus lock is held through the devices' calls: a transfer is atomic on a real bus too.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& message : messages)
    {
        const auto it = m_devices.find(message.address);
        const bool acked = it != m_devices.end() && (message.read ? it->second->OnRead(message.data)
                                                                  : it->second->OnWrite(message.data));
        if (!acked)
        {
            // Messages before the refused one keep their effect and later ones are not run: if the
            // second of three fails, the first stands, the third is skipped and the count rises by
            // one.
            ++m_nacks;
            I2cBusLog().debug("Transfer(): no acknowledge from 0x%02x on %s", message.address,
                              m_path.c_str());
            return false;
        }
    }
    return true;
}

uint64_t SimI2cBus::NackCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nacks;
}
