#pragma once
// An I2C adapter through the kernel's i2c-dev node ("/dev/i2c-0"), one combined transfer
// per Transfer call (ioctl I2C_RDWR).

#include <memory>
#include <string>

#include "hw/HardwareSeam.h"
#include "xp/CFile.h"

namespace HW
{

class CI2cDevBus : public II2cBus, private XP::CUncopyable
{
public:
    // devicePath is a unit path, resolved under the board root; nullptr (one log line)
    // when it cannot be opened.
    static std::unique_ptr<CI2cDevBus> Open(const std::string& devicePath);

    [[nodiscard]] bool Transfer(std::vector<I2cMessage>& messages) override;

private:
    CI2cDevBus() = default;

    XP::CFile m_file;
};

}  // namespace HW
