/*
 * Emulates a flash controller one register write at a time. Writes to the port, path and address
 * registers only latch settings; a strobe code written to 0x5A then runs an erase, a transfer or a
 * FIFO reset with whatever is latched. To program, a driver enables writing, fills the FIFO and
 * strobes a transfer, while for reading the transfer fills the FIFO and ReadData drains it. One
 * non-recursive mutex guards the state, so public methods lock it and the private helpers rely on
 * it being held.
 */
#include "sim/models/SimLontiumFlash.h"

#include <algorithm>
#include <ostream>

#include <log4cpp/Category.hh>

namespace
{
log4cpp::Category& LontiumFlashLog()
{
    return log4cpp::Category::getInstance("qvl.sim.models.SimLontiumFlash");
}

// Command codes of the strobe register 0x5A; each is followed by a write of 0x00, which
// does nothing.
constexpr uint8_t kBlockErase = 0x01;
constexpr uint8_t kSectorErase = 0x02;
constexpr uint8_t kWriteEnable = 0x04;
constexpr uint8_t kWriteDisable = 0x08;
constexpr uint8_t kTransfer = 0x10;
constexpr uint8_t kFifoReset = 0x20;
}  // namespace

SimLontiumFlash::SimLontiumFlash(size_t size) : m_memory(size, 0xFF) {}

void SimLontiumFlash::WriteRegister(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (reg)
    {
        case 0x58:
            m_ports = value;
            break;
        case 0x59:
            // The data port feeds the FIFO only on the write path with the port connected;
            // otherwise it takes a setting.
            if (m_path == kPathWrite && m_ports == kPortsToFifo)
            {
                // A read transfer leaves the FIFO holding 32 bytes, drained or not, so a FIFO
                // reset must come before filling it for a program; otherwise the new bytes are
                // dropped here.
                if (m_fifo.size() < kFifoSize)
                    m_fifo.push_back(value);
                else
                    LontiumFlashLog().warn("WriteRegister(): FIFO full, byte 0x%02x dropped", value);
            }
            break;
        case 0x5A:
            switch (value)
            {
                case kWriteEnable:
                    m_writeEnabled = true;
                    break;
                case kWriteDisable:
                    m_writeEnabled = false;
                    break;
                case kBlockErase:
                    Erase(kBlockSize, Operation::BLOCK_ERASE);
                    break;
                case kSectorErase:
                    Erase(kSectorSize, Operation::SECTOR_ERASE);
                    break;
                case kFifoReset:
                    m_fifo.clear();
                    // The position must go back together with the content, or the next bytes read
                    // would start in the middle of the FIFO.
                    m_readPosition = 0;
                    break;
                case kTransfer:
                    Transfer();
                    break;
                default:
                    break;
            }
            break;
        case 0x5B:
        case 0x5C:
        case 0x5D:
            // High byte first: 0x5B sets bits 16-23, 0x5C bits 8-15 and 0x5D bits 0-7.
            m_address[reg - 0x5B] = value;
            break;
        case 0x5E:
            m_path = value;
            break;
        default:
            break;
    }
}

uint8_t SimLontiumFlash::ReadData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ports != kPortsToFifo)
        return 0;
    // Reading moves the position and leaves the bytes in place; a drained FIFO does not advance it
    // further.
    return m_readPosition < m_fifo.size() ? m_fifo[m_readPosition++] : 0xFF;
}

uint32_t SimLontiumFlash::Address() const
{
    const uint32_t address = static_cast<uint32_t>(m_address[0]) << 16 | m_address[1] << 8 | m_address[2];
    // The mask wraps the address into the flash and works only because the size is a power of two:
    // 0x012345 becomes 0x2345 in a 64 KiB flash.
    return address & static_cast<uint32_t>(m_memory.size() - 1);
}

// Stuck bits are applied on reading only, so m_memory keeps what was programmed and a mask of 0
// brings it back. A cell of 0xFF with mask 0x01 reads 0xFE.
uint8_t SimLontiumFlash::Cell(uint32_t address) const
{
    const auto stuck = m_stuck.find(address);
    return stuck == m_stuck.end() ? m_memory[address]
                                  : static_cast<uint8_t>(m_memory[address] & ~stuck->second);
}

void SimLontiumFlash::Erase(size_t unit, Operation::Kind_e kind)
{
    if (!m_writeEnabled)
    {
        LontiumFlashLog().warn("Erase(): without write enable, ignored");
        return;
    }
    // One write enable covers one erase or program, so a driver has to send it again before each.
    m_writeEnabled = false;
    // Rounds down to the start of the unit: a sector erase at 0x1234 clears 0x1000-0x1FFF.
    const uint32_t start = Address() & ~static_cast<uint32_t>(unit - 1);
    // The minimum matters for a flash smaller than the unit: start is then 0 and the whole memory
    // is filled without running past its end.
    std::fill(m_memory.begin() + start, m_memory.begin() + start + std::min(unit, m_memory.size()), 0xFF);
    m_operations.push_back({kind, start, unit});
}

void SimLontiumFlash::Transfer()
{
    const uint32_t address = Address();
    if (m_path == kPathWrite)
    {
        if (!m_writeEnabled)
        {
            LontiumFlashLog().warn("Transfer(): program without write enable, ignored");
        }
        else
        {
            // AND models cells that can only go from 1 to 0: 0xF0 programmed with 0x3C becomes
            // 0x30. Ignored programs skip just this loop, so they are still recorded and still use
            // up the write enable.
            for (size_t i = 0; i < m_fifo.size() && !m_programsIgnored; ++i)
                m_memory[(address + i) & (m_memory.size() - 1)] &= m_fifo[i];
            m_operations.push_back({Operation::PROGRAM, address, m_fifo.size()});
            m_writeEnabled = false;
        }
        // Emptied even when the program was refused, so its bytes cannot end up in the next one.
        m_fifo.clear();
        m_readPosition = 0;
    }
    else if (m_path == kPathRead)
    {
        // Loads 32 bytes whatever the driver wants, and leaves the address registers alone, so the
        // driver sets the address for each further chunk.
        m_fifo.resize(kFifoSize);
        for (size_t i = 0; i < kFifoSize; ++i)
            m_fifo[i] = Cell(static_cast<uint32_t>((address + i) & (m_memory.size() - 1)));
        m_readPosition = 0;
    }
}

void SimLontiumFlash::SetProgramsIgnored(bool ignored)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_programsIgnored = ignored;
}

std::vector<uint8_t> SimLontiumFlash::Read(uint32_t address, size_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = Cell(static_cast<uint32_t>((address + i) & (m_memory.size() - 1)));
    return bytes;
}

// Overwrites cells instead of ANDing, so no erase is needed first, and records no operation. Stuck
// bits still apply when the bytes are read.
void SimLontiumFlash::Load(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < bytes.size(); ++i)
        m_memory[(address + i) & (m_memory.size() - 1)] = bytes[i];
}

void SimLontiumFlash::SetStuckBits(uint32_t address, uint8_t mask)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stuck[address & static_cast<uint32_t>(m_memory.size() - 1)] = mask;
}

std::vector<SimLontiumFlash::Operation> SimLontiumFlash::Operations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_operations;
}

void SimLontiumFlash::ClearOperations()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operations.clear();
}

void PrintTo(const SimLontiumFlash::Operation& operation, std::ostream* os)
{
    // Indexed by Kind_e, so the order must match the enum.
    static const char* const kNames[] = {"block erase", "sector erase", "program"};
    *os << kNames[operation.kind] << " 0x" << std::hex << operation.address << std::dec << "+"
        << operation.length;
}
