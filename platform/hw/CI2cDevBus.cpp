/*
 * Runs I2C transactions on a bus device through the kernel's I2C_RDWR ioctl. Transfer checks the
 * messages, describes them to the kernel in a parallel array and submits them in one call. Read
 * data lands directly in the caller's messages.
 */
#include "hw/CI2cDevBus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

namespace HW
{

namespace
{
log4cpp::Category& I2cDevBusLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CI2cDevBus");
}
}  // namespace

std::unique_ptr<CI2cDevBus> CI2cDevBus::Open(const std::string& devicePath)
{
    std::unique_ptr<CI2cDevBus> bus(new CI2cDevBus());
    if (!bus->m_file.Open(devicePath, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_OPEN_EXISTING))
        return nullptr;
    return bus;
}

bool CI2cDevBus::Transfer(std::vector<I2cMessage>& messages)
{
    if (messages.empty() || messages.size() > I2C_RDWR_IOCTL_MAX_MSGS)
    {
        I2cDevBusLog().error("Transfer(): %zu messages on %s (1 to %d allowed)", messages.size(),
                             m_file.GetPath().c_str(), I2C_RDWR_IOCTL_MAX_MSGS);
        return false;
    }
    // Nothing is sent until every message has passed the checks, so a bad one at the end stops the
    // whole transfer.
    std::vector<i2c_msg> kernelMessages(messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
    {
        auto& message = messages[i];
        // Addresses are 7-bit, and the kernel's length field has 16 bits; a longer size would be
        // cut off by the cast below.
        if (message.address > 0x7F || message.data.size() > 0xFFFF)
        {
            I2cDevBusLog().error("Transfer(): message to 0x%02x of %zu bytes on %s is invalid",
                                 message.address, message.data.size(), m_file.GetPath().c_str());
            return false;
        }
        kernelMessages[i].addr = message.address;
        kernelMessages[i].flags = message.read ? I2C_M_RD : 0;
        kernelMessages[i].len = static_cast<uint16_t>(message.data.size());
        // No copy is made: for a read, the size of data on entry sets how many bytes are fetched.
        kernelMessages[i].buf = message.data.data();
    }
    i2c_rdwr_ioctl_data transfer{kernelMessages.data(), static_cast<uint32_t>(kernelMessages.size())};
    // The messages run as one transaction with a repeated start between them, so a register
    // address can be written and its value read without releasing the bus.
    if (::ioctl(m_file.GetFd(), I2C_RDWR, &transfer) < 0)
    {
        I2cDevBusLog().error("Transfer(): I2C_RDWR to 0x%02x on %s failed: %s", messages[0].address,
                             m_file.GetPath().c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace HW
