#pragma once
// The SPI flash of a Lontium bridge chip with the small controller the chip puts in front
// of it: a 32-byte FIFO between I2C and flash, write enable, sector and block erase,
// program from the FIFO and load into the FIFO, all driven through registers 0x58-0x5F
// of the chip's flash bank.
//
// Flash semantics are kept: erase sets bytes to 0xFF, program can only clear bits, and
// program or erase without a preceding write enable does nothing. The data ports reach the
// FIFO only while register 0x58 connects them (0x21): at any other value a write of 0x59
// is a controller setting and a read of 0x5F reads 0. So a programmer that skips an erase,
// a write enable or the port connection reads back wrong data, as on the unit.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <vector>

class SimLontiumFlash
{
public:
    static constexpr size_t kFifoSize = 32;
    static constexpr size_t kSectorSize = 4096;
    static constexpr size_t kBlockSize = 32768;

    // Path register (0x5E) values the controller knows.
    static constexpr uint8_t kPathConfigure = 0xC1;
    static constexpr uint8_t kPathWrite = 0xDF;  // I2C -> FIFO -> flash
    static constexpr uint8_t kPathRead = 0x5F;   // flash -> FIFO -> I2C
    // Port register (0x58) value that connects the data ports 0x59 and 0x5F to the FIFO.
    static constexpr uint8_t kPortsToFifo = 0x21;

    struct Operation
    {
        enum Kind_e
        {
            BLOCK_ERASE,
            SECTOR_ERASE,
            PROGRAM,
        };
        Kind_e kind;
        uint32_t address;  // erases: the start of the unit erased
        size_t length;
        bool operator==(const Operation& other) const = default;
        // "sector erase 0x1000+4096", for test failures.
        friend void PrintTo(const Operation& operation, std::ostream* os);
    };

    // size: a power of two.
    explicit SimLontiumFlash(size_t size);

    // A register write of the flash bank, 0x58-0x5E; others are not the controller's.
    void WriteRegister(uint8_t reg, uint8_t value);
    // Register 0x5F: the next FIFO byte (0xFF once the FIFO is drained), 0 while the port
    // is not connected.
    uint8_t ReadData();

    // For tests and the chip models: content without the controller.
    std::vector<uint8_t> Read(uint32_t address, size_t length) const;
    void Load(uint32_t address, const std::vector<uint8_t>& bytes);
    size_t Size() const { return m_memory.size(); }
    // A worn cell: the bits of mask read as 0 at address, whatever was programmed.
    void SetStuckBits(uint32_t address, uint8_t mask);
    // While set, programs are taken and ignored (erases still work), so a driver's read-back
    // of what it programmed fails.
    void SetProgramsIgnored(bool ignored);

    // Erases and programs done since construction or the last ClearOperations.
    std::vector<Operation> Operations() const;
    void ClearOperations();

private:
    uint32_t Address() const;                         // m_mutex held
    uint8_t Cell(uint32_t address) const;             // m_mutex held
    void Erase(size_t unit, Operation::Kind_e kind);  // m_mutex held
    void Transfer();                                  // m_mutex held

    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_memory;
    std::map<uint32_t, uint8_t> m_stuck;
    std::vector<uint8_t> m_fifo;
    size_t m_readPosition = 0;
    uint8_t m_path = 0;
    uint8_t m_ports = 0;
    uint8_t m_address[3] = {0, 0, 0};
    bool m_writeEnabled = false;
    bool m_programsIgnored = false;
    std::vector<Operation> m_operations;
};
