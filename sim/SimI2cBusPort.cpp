/*
 * Forwards each transfer to the shared bus, which the port keeps alive.
 */
#include "sim/SimI2cBusPort.h"

#include "sim/SimI2cBus.h"

SimI2cBusPort::SimI2cBusPort(std::shared_ptr<SimI2cBus> bus) : m_bus(std::move(bus)) {}

bool SimI2cBusPort::Transfer(std::vector<HW::I2cMessage>& messages)
{
    return m_bus->Transfer(messages);
}
