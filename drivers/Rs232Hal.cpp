/*
 * Moves bytes through the serial port's terminal device and programs the line settings by a
 * separate path, straight into FPGA registers. The terminal side depends on m_Fd: Open sets it,
 * Close and the destructor release it, and the reads, Write and Flush check it first. The timed
 * Read waits on the port and on m_WakeFd together, which is how CancelRead ends it from another
 * thread. The character format and flow control are translated to register codes and merged by
 * WriteField, while the speed is written whole and then loaded with a strobe.
 */
#include "drivers/Rs232Hal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "xp/CRootDir.h"
#include "xp/CThread.h"

namespace
{

// Written to the speed-constant register on every speed change (the FPGA's own constant).
constexpr unsigned SPEED_CONSTANT = 6250000;
constexpr uint32_t STROBE_HOLD_MS = 1;
constexpr unsigned DEFAULT_SPEED = 115200;

// Masks are in register position, already shifted. The length, stop-bit and parity fields share
// LINE_CONTROL_REG without overlapping, so each can be replaced on its own.
constexpr unsigned LENGTH_MASK = 0x00F;
constexpr unsigned LENGTH_SHIFT = 0;
constexpr unsigned STOP_BITS_MASK = 0x030;
constexpr unsigned STOP_BITS_SHIFT = 4;
constexpr unsigned PARITY_MASK = 0xF00;
constexpr unsigned PARITY_SHIFT = 8;
constexpr unsigned FLOW_MASK = 0x00F;
constexpr unsigned FLOW_SHIFT = 0;
constexpr unsigned STATUS_DATA_WAITS = 0x01;
constexpr unsigned CONTROL_INTERRUPT = 0x10;

unsigned SpeedOf(SerialSpeed_e speed)
{
    // Indexed by the distance from SERIAL_SPEED_1200, so the entries must follow the enumerator
    // order without gaps; index 3, for example, gives 9600. The range check below keeps values
    // outside the enumeration from indexing past the table.
    static const unsigned SPEEDS[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                      57600, 115200, 230400, 460800, 921600};
    return speed >= SERIAL_SPEED_1200 && speed <= SERIAL_SPEED_921600 ? SPEEDS[speed - SERIAL_SPEED_1200]
                                                                      : DEFAULT_SPEED;
}

unsigned LengthCode(SerialDataBits_e dataBits)
{
    switch (dataBits)
    {
        case SERIAL_DATA_BITS_8:
            return 3;
        case SERIAL_DATA_BITS_7:
            return 2;
        case SERIAL_DATA_BITS_6:
            return 1;
        default:
            return 0;
    }
}

unsigned ParityCode(SerialParity_e parity)
{
    // The code is the enumerator's distance from SERIAL_PARITY_NONE, so it depends on the order of
    // the enumeration. SERIAL_PARITY_NONE itself and values out of range both give 0.
    return parity >= SERIAL_PARITY_ODD && parity <= SERIAL_PARITY_SPACE ? parity - SERIAL_PARITY_NONE : 0;
}

unsigned FlowCode(SerialFlowControl_e flowControl)
{
    switch (flowControl)
    {
        case SERIAL_FLOW_CONTROL_HARDWARE:
            return 0xC;
        case SERIAL_FLOW_CONTROL_SOFTWARE:
            return 0x3;
        default:
            return 0;
    }
}

}  // namespace

// The wake-up is non-blocking so that CancelRead can never stall on its write. If eventfd fails,
// m_WakeFd is -1: poll then ignores that entry and CancelRead does nothing.
Rs232Hal::Rs232Hal(IMemAdapter& fpga)
    : m_Log(log4cpp::Category::getInstance("quorvale.rs232Hal")),
      m_Fpga(fpga),
      m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Rs232Hal::~Rs232Hal()
{
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
    }
    if (m_WakeFd >= 0)
    {
        ::close(m_WakeFd);
    }
}

bool Rs232Hal::Open(const std::string& path)
{
    m_Log.debug("Open: Connecting to device: %s", path.c_str());
    std::string hostPath;
    const int fd =
        XP::CRootDir::Resolve(path, hostPath) ? ::open(hostPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0)
    {
        m_Log.error("Open: Error opening port: %s (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    // The previous port is closed only now that the new one is open, so a failed Open leaves the
    // earlier descriptor in use.
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
    }
    m_Fd = fd;
    m_Log.debug("Open: Connected to device: %s", path.c_str());
    ::tcflush(m_Fd, TCIFLUSH);
    return true;
}

bool Rs232Hal::Close()
{
    if (m_Fd < 0)
    {
        return true;
    }
    if (::close(m_Fd) != 0)
    {
        m_Log.error("Close: closing the port failed: %s", std::strerror(errno));
        return false;
    }
    m_Fd = -1;
    return true;
}

bool Rs232Hal::SetRawInputMode()
{
    if (m_Fd < 0)
    {
        return false;
    }
    // Starts from the device's current settings, because tcsetattr replaces the whole structure
    // and the flags not cleared here must survive.
    termios settings{};
    if (::tcgetattr(m_Fd, &settings) != 0)
    {
        m_Log.error("SetRawInputMode: reading the terminal settings failed: %s", std::strerror(errno));
        return false;
    }
    // With these flags cleared, the XON and XOFF characters (0x11 and 0x13) arrive as ordinary
    // data instead of pausing the line.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Without ICANON, input is delivered as it arrives rather than at a line end; without ISIG, a
    // received 0x03 is data and raises no signal.
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    if (::tcsetattr(m_Fd, TCSANOW, &settings) != 0)
    {
        m_Log.error("SetRawInputMode: applying the terminal settings failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

size_t Rs232Hal::Read(XP::CSlice<unsigned char>& buffer)
{
    if (m_Fd < 0 || buffer.IsEmpty())
    {
        return 0;
    }
    const ssize_t n = ::read(m_Fd, buffer.GetData(), buffer.GetLength());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Rs232Hal::Read(XP::CSlice<unsigned char>& buffer, unsigned long timeoutMs)
{
    // poll takes an int and treats a negative value as an endless wait, so a time-out above
    // INT_MAX is clamped rather than converted.
    const int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    // A negative descriptor is skipped by poll: without a port only the wake-up is waited for.
    pollfd entries[2] = {{m_WakeFd, POLLIN, 0}, {m_Fd, POLLIN, 0}};
    // The wake-up is tested before the port, so a cancelled read returns 0 even when received
    // bytes are waiting.
    if (::poll(entries, 2, timeout) <= 0 || (entries[0].revents & POLLIN) != 0)
    {
        return 0;
    }
    if ((entries[1].revents & POLLIN) != 0)
    {
        const size_t count = Read(buffer);
        if (count > 0)
        {
            return count;
        }
    }
    // The port reports an error or a hang-up (a pseudo-terminal whose far end is gone) and
    // would do so again at once: no data this time, after the time-out, so no caller spins.
    pollfd wake{m_WakeFd, POLLIN, 0};
    ::poll(&wake, 1, timeout);
    return 0;
}

size_t Rs232Hal::NonBlockingRead(unsigned char* buffer, size_t size)
{
    // Asks how much waits rather than switching the descriptor to non-blocking: the flag
    // belongs to the open file, and the writers on other threads share it.
    int waiting = 0;
    if (m_Fd < 0 || size == 0 || ::ioctl(m_Fd, FIONREAD, &waiting) != 0 || waiting <= 0)
    {
        return 0;
    }
    // Asking for no more than the waiting count keeps this read from blocking. With 10 bytes
    // waiting and a size of 4, it takes 4 and leaves 6 for the next call.
    const ssize_t n = ::read(m_Fd, buffer, std::min(size, static_cast<size_t>(waiting)));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Rs232Hal::Write(const XP::CSlice<unsigned char>& data)
{
    if (m_Fd < 0 || data.IsEmpty())
    {
        return 0;
    }
    const ssize_t n = ::write(m_Fd, data.GetData(), data.GetLength());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool Rs232Hal::Flush()
{
    return m_Fd >= 0 && ::tcdrain(m_Fd) == 0;
}

// Nothing reads the eventfd back, so its counter stays above 0 and poll keeps reporting it. That
// makes the cancellation permanent for this object, even across a later Open.
void Rs232Hal::CancelRead()
{
    if (m_WakeFd >= 0)
    {
        const uint64_t one = 1;
        (void)::write(m_WakeFd, &one, sizeof(one));
    }
}

bool Rs232Hal::ReadByte(unsigned char& byte)
{
    if ((m_Fpga.Read(STATUS_REG) & STATUS_DATA_WAITS) != 0)
    {
        byte = static_cast<unsigned char>(m_Fpga.Read(RECEIVE_DATA_REG) & 0xFF);
        return true;
    }
    return (m_Fpga.Read(STATUS_REG) & STATUS_DATA_WAITS) != 0;
}

void Rs232Hal::WriteBytes(const XP::CSlice<unsigned char>& data)
{
    for (unsigned char byte : data)
    {
        m_Fpga.Write(TRANSMIT_DATA_REG, byte);
    }
}

void Rs232Hal::SetInterrupt(Enable_e enable)
{
    WriteField(CONTROL_REG, CONTROL_INTERRUPT, 4, enable == ENABLE_ENABLED ? 1 : 0);
}

void Rs232Hal::SetSpeed(SerialSpeed_e speed)
{
    // The speed and the constant must be in their registers before the strobe goes to 1. The
    // strobe is then held for STROBE_HOLD_MS, so the call blocks for that time, and returned to 0
    // ready for the next change.
    m_Fpga.Write(SPEED_REG, SpeedOf(speed));
    m_Fpga.Write(SPEED_CONSTANT_REG, SPEED_CONSTANT);
    m_Fpga.Write(LOAD_STROBE_REG, 1);
    XP::CThread::Sleep(STROBE_HOLD_MS);
    m_Fpga.Write(LOAD_STROBE_REG, 0);
}

void Rs232Hal::SetDataBits(SerialDataBits_e dataBits)
{
    WriteField(LINE_CONTROL_REG, LENGTH_MASK, LENGTH_SHIFT, LengthCode(dataBits));
}

void Rs232Hal::SetStopBits(SerialStopBits_e stopBits)
{
    WriteField(LINE_CONTROL_REG, STOP_BITS_MASK, STOP_BITS_SHIFT, stopBits == SERIAL_STOP_BITS_2 ? 1 : 0);
}

void Rs232Hal::SetParity(SerialParity_e parity)
{
    WriteField(LINE_CONTROL_REG, PARITY_MASK, PARITY_SHIFT, ParityCode(parity));
}

void Rs232Hal::SetFlowControl(SerialFlowControl_e flowControl)
{
    WriteField(FLOW_CONTROL_REG, FLOW_MASK, FLOW_SHIFT, FlowCode(flowControl));
}

// Bits outside the mask are written back as read, and a code too wide for its field is cut off by
// the mask. For example, parity code 2 on a register holding 0x013 gives (0x013 & ~0xF00) | 0x200
// = 0x213, with length and stop bits unchanged.
void Rs232Hal::WriteField(unsigned offset, unsigned mask, unsigned shift, unsigned code)
{
    m_Fpga.Write(offset, (m_Fpga.Read(offset) & ~mask) | ((code << shift) & mask));
}
