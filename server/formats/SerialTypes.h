#pragma once
// Line settings of the unit's RS-232 port as the data model stores them (the serial*
// variables of the "Serial" group). Values are fixed: they are stored as decimal text, and any
// value of the underlying type may arrive, so no reader relies on the listed values alone;
// the RS-232 driver programs a default for every value it does not list. What each setting
// means on the line is the FPGA UART's; the names follow the order in which terminal settings
// usually list these choices.

#include <cstdint>

// Line speed; 0 and values above 11 program 115200 bit/s.
enum SerialSpeed_e : uint32_t
{
    SERIAL_SPEED_NONE = 0,
    SERIAL_SPEED_1200 = 1,
    SERIAL_SPEED_2400 = 2,
    SERIAL_SPEED_4800 = 3,
    SERIAL_SPEED_9600 = 4,
    SERIAL_SPEED_19200 = 5,
    SERIAL_SPEED_38400 = 6,
    SERIAL_SPEED_57600 = 7,
    SERIAL_SPEED_115200 = 8,
    SERIAL_SPEED_230400 = 9,
    SERIAL_SPEED_460800 = 10,
    SERIAL_SPEED_921600 = 11,
};

// Character length; any value other than 1 to 3 selects the shortest.
enum SerialDataBits_e : uint32_t
{
    SERIAL_DATA_BITS_NONE = 0,
    SERIAL_DATA_BITS_8 = 1,
    SERIAL_DATA_BITS_7 = 2,
    SERIAL_DATA_BITS_6 = 3,
    SERIAL_DATA_BITS_5 = 4,
};

// Any value other than 2 selects one stop bit.
enum SerialStopBits_e : uint32_t
{
    SERIAL_STOP_BITS_NONE = 0,
    SERIAL_STOP_BITS_1 = 1,
    SERIAL_STOP_BITS_2 = 2,
};

// Any value other than 2 to 5 selects no parity.
enum SerialParity_e : uint32_t
{
    SERIAL_PARITY_UNSET = 0,
    SERIAL_PARITY_NONE = 1,
    SERIAL_PARITY_ODD = 2,
    SERIAL_PARITY_EVEN = 3,
    SERIAL_PARITY_MARK = 4,
    SERIAL_PARITY_SPACE = 5,
};

// Any value other than 2 and 3 selects no flow control.
enum SerialFlowControl_e : uint32_t
{
    SERIAL_FLOW_CONTROL_UNSET = 0,
    SERIAL_FLOW_CONTROL_NONE = 1,
    SERIAL_FLOW_CONTROL_HARDWARE = 2,
    SERIAL_FLOW_CONTROL_SOFTWARE = 3,
};
