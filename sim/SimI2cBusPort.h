#pragma once
// A driver's handle on a shared SimI2cBus: what opening "/dev/i2c-N" once gives.

#include <memory>

#include "hw/HardwareSeam.h"

class SimI2cBus;

class SimI2cBusPort : public HW::II2cBus
{
public:
    explicit SimI2cBusPort(std::shared_ptr<SimI2cBus> bus);

    [[nodiscard]] bool Transfer(std::vector<HW::I2cMessage>& messages) override;

private:
    std::shared_ptr<SimI2cBus> m_bus;
};
