#pragma once
// The bus layer of the two I2C buses: one process-wide record per bus ("/dev/i2c-0",
// "/dev/i2c-1") carrying its own operations, which every caller reaches through the
// record's function pointers. The bus itself comes from the hardware seam, so the same
// code runs over the i2c-dev nodes of the unit and over the simulated board.
//
// Every failure is one error line on the category "qvl.drivers.i2c.I2cBusAccess", beginning
// with the operation's name, and a result of -1; nothing is retried. The record's function
// pointers return the same results as the functions they point to, and their callers check
// them just the same (a pointer cannot carry [[nodiscard]]).

#include <semaphore.h>

#include <cstdint>

#define I2C_FAILURE (-1)

// The value every caller passes as `force`: the i2c-dev request number I2C_SLAVE_FORCE.
#define I2C_FORCE_ADDRESS 0x0706

extern const char* const parrI2cDevName[2];

struct I2cHandle;

typedef int (*I2cOpenBusFn)(I2cHandle* pI2cHandle);
typedef int (*I2cCloseBusFn)(I2cHandle* pI2cHandle);
typedef int (*I2cWriteFn)(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                          unsigned char value, int force);
typedef int (*I2cReadFn)(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                         unsigned char* value, int force);
typedef int (*I2cWriteBlockFn)(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                               unsigned int length, const unsigned char* data, int force);
typedef int (*I2cReadBlockFn)(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                              unsigned int length, unsigned char* data, int force);
typedef int (*I2cMsgFn)(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer, int length);

struct I2cHandle
{
    int32_t index;
    // Not negative while the bus is open. The seam owns the device node itself; this is
    // the token under which this layer keeps the seam's bus object.
    int32_t fd;
    sem_t lock;
    const char* dev_name;
    I2cOpenBusFn open_bus;
    I2cCloseBusFn close_bus;
    I2cWriteFn write;
    I2cReadFn read;
    I2cWriteBlockFn write_block;
    I2cReadBlockFn read_block;
    I2cMsgFn receive_msg;
    I2cMsgFn write_msg;
    I2cMsgFn write_msg_no_ack;
};

extern I2cHandle i2c_handles[2];

[[nodiscard]] int i2c_init_handle(int index);
int i2c_get_index(const char* devName);
I2cHandle* i2c_get_handle(int index);

[[nodiscard]] int i2c_open_bus(I2cHandle* pI2cHandle);
[[nodiscard]] int i2c_close_bus(I2cHandle* pI2cHandle);

// SMBus byte-data transfers of register `offset` (low 8 bits).
[[nodiscard]] int i2c_write(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                            unsigned char value, int force);
[[nodiscard]] int i2c_read(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                           unsigned char* value, int force);

// I2C block transfers of at most 32 bytes from register `offset` on; longer lengths are
// cut to 32. A block read writes exactly the bytes asked for (at most 32) into `data`.
[[nodiscard]] int i2c_write_block(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                                  unsigned int length, const unsigned char* data, int force);
[[nodiscard]] int i2c_read_block(I2cHandle* pI2cHandle, unsigned short address, unsigned int offset,
                                 unsigned int length, unsigned char* data, int force);

// Plain I2C messages of `length` bytes.
[[nodiscard]] int i2c_receive_msg(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer,
                                  int length);
[[nodiscard]] int i2c_write_msg(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer,
                                int length);
// As i2c_write_msg, but a transfer the device does not acknowledge still returns 0.
[[nodiscard]] int i2c_write_msg_no_ack(I2cHandle* pI2cHandle, unsigned short address, unsigned char* buffer,
                                       int length);
