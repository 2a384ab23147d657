#pragma once
// The unit's RS-232 port: a UART inside the FPGA that the kernel exposes as a terminal device.
// Bytes pass through the terminal device; the line settings (speed, character format, flow
// control) are written straight into the UART's registers in the FPGA register window.
//
// Ownership: the RS-232 bridge owns the driver; the driver owns the terminal descriptor (the
// destructor closes it) and a wake-up that CancelRead sets for shutdown.
//
// Errors: Open logs why the port cannot be opened; after that every terminal operation does
// nothing and returns 0 or false, so the owner receives no serial data. Read and write errors
// return 0 without a log line; the register writes report nothing.
//
// Threads: no lock. The bridge reads (Read, NonBlockingRead) from one thread and writes from
// several, each chunk with one write call; NonBlockingRead leaves the descriptor's flags
// alone, so a write on another thread always blocks until its chunk is taken. The line-setting
// read-modify-writes of one register must not run concurrently with each other.

#include <cstddef>
#include <string>

#include "drivers/IMemAdapter.h"
#include "formats/SerialTypes.h"
#include "formats/UnitTypes.h"
#include "xp/CSlice.h"

namespace log4cpp
{
class Category;
}

class Rs232Hal
{
public:
    static constexpr unsigned RECEIVE_DATA_REG = 0x501000;    // low 8 bits: next received byte
    static constexpr unsigned TRANSMIT_DATA_REG = 0x501004;   // a byte written here is sent
    static constexpr unsigned STATUS_REG = 0x501008;          // bit 0: received data waits
    static constexpr unsigned CONTROL_REG = 0x50100C;         // bit 4: UART interrupt enable
    static constexpr unsigned SPEED_REG = 0x50101C;           // bits per second
    static constexpr unsigned SPEED_CONSTANT_REG = 0x501020;  // written on every speed change
    static constexpr unsigned LOAD_STROBE_REG = 0x501024;     // 1, then 0 after 1 ms
    static constexpr unsigned LINE_CONTROL_REG = 0x501028;    // length, stop-bit and parity codes
    static constexpr unsigned FLOW_CONTROL_REG = 0x50102C;    // bits 0-3: flow-control code

    explicit Rs232Hal(IMemAdapter& fpga);
    // Closes the terminal descriptor when it is open.
    ~Rs232Hal();
    Rs232Hal(const Rs232Hal&) = delete;
    Rs232Hal& operator=(const Rs232Hal&) = delete;

    // Opens the terminal device (a unit path) for reading and writing, blocking, without
    // making it the controlling terminal, and discards pending input.
    [[nodiscard]] bool Open(const std::string& path);
    // False, with the descriptor kept, when the system close fails.
    [[nodiscard]] bool Close();

    // Clears exactly the software flow control (IXON, IXOFF, IXANY) and the line editing,
    // echo and signal characters (ICANON, ECHO, ECHOE, ISIG); every other terminal setting
    // stays as the device has it. The terminal's speed is not used: the line speed is the
    // FPGA register's.
    [[nodiscard]] bool SetRawInputMode();

    // One blocking read of up to the slice's length; the count read, 0 on an error.
    [[nodiscard]] size_t Read(XP::CSlice<unsigned char>& buffer);
    // Waits up to timeoutMs for input, then reads as above; 0 when nothing came, on an error
    // or after CancelRead. Without an open port, or when the port reports an error or a
    // hang-up, it waits the time-out (or CancelRead) and returns 0, so a reader loop does not
    // spin.
    [[nodiscard]] size_t Read(XP::CSlice<unsigned char>& buffer, unsigned long timeoutMs);
    // Reads what is already waiting, at most size bytes, without blocking.
    [[nodiscard]] size_t NonBlockingRead(unsigned char* buffer, size_t size);
    // One write of the slice; the count written, 0 on an error.
    [[nodiscard]] size_t Write(const XP::CSlice<unsigned char>& data);
    // Waits until everything written has left the UART (tcdrain).
    [[nodiscard]] bool Flush();
    // Makes a timed Read under way, and every later one, return 0 at once: the owner's shutdown
    // never waits for serial input. Any thread.
    void CancelRead();

    // Register access without the terminal device (the bridge does not use these): one byte
    // from the receive register when the status says one waits (true when a byte was taken
    // or one still waits), and bytes one by one to the transmit register without looking at
    // the status.
    [[nodiscard]] bool ReadByte(unsigned char& byte);
    void WriteBytes(const XP::CSlice<unsigned char>& data);
    // Control register bit 4: set for ENABLE_ENABLED, cleared otherwise.
    void SetInterrupt(Enable_e enable);

    // Line settings (values outside the tables select the defaults SerialTypes.h names). The
    // speed is loaded with the strobe; the character format and flow control replace only
    // their own field of the register and are not strobed.
    void SetSpeed(SerialSpeed_e speed);
    void SetDataBits(SerialDataBits_e dataBits);
    void SetStopBits(SerialStopBits_e stopBits);
    void SetParity(SerialParity_e parity);
    void SetFlowControl(SerialFlowControl_e flowControl);

private:
    // Read-modify-write of one field: (word & ~mask) | (code << shift).
    void WriteField(unsigned offset, unsigned mask, unsigned shift, unsigned code);

    log4cpp::Category& m_Log;
    IMemAdapter& m_Fpga;
    int m_Fd = -1;      // the terminal, -1 while it is not open
    int m_WakeFd = -1;  // eventfd set by CancelRead, -1 when none could be made
};
