#include "drivers/i2c/I2cBusAccess.h"

#include <cstring>
#include <memory>
#include <vector>

#include <log4cpp/Category.hh>

#include "hw/HardwareSeam.h"

const char* const parrI2cDevName[2] = {"/dev/i2c-0", "/dev/i2c-1"};

I2cHandle i2c_handles[2];

namespace
{

constexpr unsigned int kBlockMax = 32;

// The seam's bus of each record while it is open. Kept beside the C-style records so
// that a record stays a plain table entry; reached only with the record's lock held.
std::unique_ptr<HW::II2cBus> s_buses[2];

log4cpp::Category& Log()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.drivers.i2c.I2cBusAccess");
    return log;
}

bool ValidIndex(int index)
{
    return index == 0 || index == 1;
}

// The common frame of every transfer: a usable record, else the parameter message under
// the name of the operation that was refused.
bool CheckHandle(const char* function, const I2cHandle* pI2cHandle)
{
    if (pI2cHandle == nullptr)
    {
        Log().error("%s(): Params Error, pI2cHandle = %p", function, static_cast<const void*>(pI2cHandle));
        return false;
    }
    if (pI2cHandle->fd < 0 || !ValidIndex(pI2cHandle->index))
    {
        Log().error("%s(): Params Error, index = %d fd = %d", function, pI2cHandle->index, pI2cHandle->fd);
        return false;
    }
    return true;
}

// Runs the messages with the record's lock held. A bus closed while the caller waited
// for the lock fails the transfer like any other failed transfer.
bool Transfer(I2cHandle* pI2cHandle, std::vector<HW::I2cMessage>& messages)
{
    sem_wait(&pI2cHandle->lock);
    HW::II2cBus* bus = s_buses[pI2cHandle->index].get();
    const bool ok = bus != nullptr && bus->Transfer(messages);
    sem_post(&pI2cHandle->lock);
    return ok;
}

HW::I2cMessage WriteMessage(unsigned short address, std::vector<uint8_t> data)
{
    HW::I2cMessage message;
    message.address = address & 0xFF;
    message.read = false;
    message.data = std::move(data);
    return message;
}

HW::I2cMessage ReadMessage(unsigned short address, size_t length)
{
    HW::I2cMessage message;
    message.address = address & 0xFF;
    message.read = true;
    message.data.assign(length, 0);
    return message;
}

int WriteMsgHelper(const char* function, I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer,
                   int length, bool check)
{
    if (!CheckHandle(function, pI2cHandle))
    {
        return -1;
    }
    bool ok = false;
    if (length > 0 && buffer != nullptr)
    {
        std::vector<HW::I2cMessage> messages{
            WriteMessage(address, std::vector<uint8_t>(buffer, buffer + static_cast<uint16_t>(length)))};
        ok = Transfer(pI2cHandle, messages);
    }
    if (!check)
    {
        return 0;
    }
    if (!ok)
    {
        Log().error("%s(): i2c%d_write_msg address[0x%x]: error,ret = %x.", function, pI2cHandle->index,
                    address, -1);
        return -1;
    }
    return 0;
}

}  // namespace

int i2c_init_handle(int index)
{
    if (!ValidIndex(index))
    {
        Log().error("i2c_init_handle(): Params Error, index = %d", index);
        return -1;
    }
    I2cHandle& handle = i2c_handles[index];
    handle.index = index;
    handle.fd = -1;
    handle.dev_name = parrI2cDevName[index];
    handle.open_bus = i2c_open_bus;
    handle.close_bus = i2c_close_bus;
    handle.write = i2c_write;
    handle.read = i2c_read;
    handle.write_block = i2c_write_block;
    handle.read_block = i2c_read_block;
    handle.receive_msg = i2c_receive_msg;
    handle.write_msg = i2c_write_msg;
    handle.write_msg_no_ack = i2c_write_msg_no_ack;
    return 0;
}

int i2c_get_index(const char* devName)
{
    if (devName == nullptr)
    {
        return I2C_FAILURE;
    }
    for (int index = 0; index < 2; ++index)
    {
        if (strcmp(devName, parrI2cDevName[index]) == 0)
        {
            return index;
        }
    }
    return I2C_FAILURE;
}

I2cHandle* i2c_get_handle(int index)
{
    if (!ValidIndex(index))
    {
        Log().error("i2c_get_handle(): Params Error, index = %d", index);
        return nullptr;
    }
    return &i2c_handles[index];
}

int i2c_open_bus(I2cHandle* pI2cHandle)
{
    if (pI2cHandle == nullptr)
    {
        Log().error("i2c_open_bus(): Params Error, pI2cHandle = %p", static_cast<void*>(pI2cHandle));
        return -1;
    }
    if (pI2cHandle->dev_name == nullptr || !ValidIndex(pI2cHandle->index))
    {
        Log().error("i2c_open_bus(): Params Error, index = %d dev_name = %p", pI2cHandle->index,
                    static_cast<const void*>(pI2cHandle->dev_name));
        return -1;
    }
    std::unique_ptr<HW::II2cBus> bus = HW::CHardwareSeam::OpenI2cBus(pI2cHandle->dev_name);
    if (!bus)
    {
        Log().error("i2c_open_bus(): i2c_dev_open:open[%s] error.", pI2cHandle->dev_name);
        return -1;
    }
    // A record opened again (a second communicator on the bus) replaces its bus object;
    // no transfer can be running on it while the lock is initialised again.
    s_buses[pI2cHandle->index] = std::move(bus);
    sem_init(&pI2cHandle->lock, 0, 1);
    pI2cHandle->fd = pI2cHandle->index;
    return 0;
}

int i2c_close_bus(I2cHandle* pI2cHandle)
{
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    // Under the lock, so a transfer of another thread never runs on a bus being released.
    sem_wait(&pI2cHandle->lock);
    s_buses[pI2cHandle->index].reset();
    pI2cHandle->fd = -1;
    sem_post(&pI2cHandle->lock);
    return 0;
}

// The seam carries the slave address in every message, as i2c-dev's combined transfers
// do, and such a transfer reaches a device even when a kernel driver claimed it: every
// transfer behaves as with I2C_SLAVE_FORCE, which is what every caller asks for.

int i2c_write(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset, unsigned char value,
              int force)
{
    (void)force;
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    std::vector<HW::I2cMessage> messages{
        WriteMessage(address, {static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>(value)})};
    if (!Transfer(pI2cHandle, messages))
    {
        Log().error("%s(): i2c%d_write address[0x%x]:write offset %d error,ret = %x.", __func__,
                    pI2cHandle->index, address, offset & 0xFF, -1);
        return -1;
    }
    return 0;
}

int i2c_read(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset, unsigned char* value,
             int force)
{
    (void)force;
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    std::vector<HW::I2cMessage> messages{WriteMessage(address, {static_cast<uint8_t>(offset & 0xFF)}),
                                         ReadMessage(address, 1)};
    if (!Transfer(pI2cHandle, messages))
    {
        Log().error("%s(): i2c%d_read address[0x%x]:read offset %d error,ret = %x", __func__,
                    pI2cHandle->index, address, offset & 0xFF, -1);
        return -1;
    }
    if (value != nullptr)
    {
        *value = messages[1].data[0];
    }
    return 0;
}

int i2c_write_block(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset, unsigned int length,
                    const unsigned char* data, int force)
{
    (void)force;
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    const unsigned int count = length > kBlockMax ? kBlockMax : length;
    std::vector<uint8_t> bytes{static_cast<uint8_t>(offset & 0xFF)};
    if (data != nullptr)
    {
        bytes.insert(bytes.end(), data, data + count);
    }
    std::vector<HW::I2cMessage> messages{WriteMessage(address, std::move(bytes))};
    if (!Transfer(pI2cHandle, messages))
    {
        Log().error("%s(): i2c%d_write address[0x%x]:write offset %d error,ret = %x.", __func__,
                    pI2cHandle->index, address, offset & 0xFF, -1);
        return -1;
    }
    return 0;
}

int i2c_read_block(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset, unsigned int length,
                   unsigned char* data, int force)
{
    (void)force;
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    const unsigned int count = length > kBlockMax ? kBlockMax : length;
    std::vector<HW::I2cMessage> messages{WriteMessage(address, {static_cast<uint8_t>(offset & 0xFF)}),
                                         ReadMessage(address, count)};
    if (!Transfer(pI2cHandle, messages))
    {
        Log().error("%s(): i2c%d_read address[0x%x]:read offset %d error,ret = %x", __func__,
                    pI2cHandle->index, address, offset & 0xFF, -1);
        return -1;
    }
    // Only the bytes asked for: a caller's buffer may be just as long as its request.
    if (data != nullptr && count > 0)
    {
        memcpy(data, messages[1].data.data(), count);
    }
    return 0;
}

int i2c_receive_msg(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer, int length)
{
    if (!CheckHandle(__func__, pI2cHandle))
    {
        return -1;
    }
    if (length > 0 && buffer != nullptr)
    {
        const uint16_t count = static_cast<uint16_t>(length);
        std::vector<HW::I2cMessage> messages{ReadMessage(address, count)};
        if (Transfer(pI2cHandle, messages))
        {
            memcpy(buffer, messages[0].data.data(), count);
            return 0;
        }
    }
    Log().error("%s(): i2c%d_read_msg address[0x%x]: error,ret = %x.", __func__, pI2cHandle->index, address,
                -1);
    return -1;
}

int i2c_write_msg(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer, int length)
{
    return WriteMsgHelper(__func__, pI2cHandle, address, buffer, length, true);
}

int i2c_write_msg_no_ack(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer, int length)
{
    return WriteMsgHelper(__func__, pI2cHandle, address, buffer, length, false);
}
