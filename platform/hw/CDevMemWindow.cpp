/*
 * Maps a stretch of physical memory and gives checked 32-bit access to it. Open builds the window
 * in steps and returns it only when the file is open, long enough and mapped. Read32 and Write32
 * then pass each offset through Valid before they touch the mapping.
 */
#include "hw/CDevMemWindow.h"

#include <sys/stat.h>

#include <log4cpp/Category.hh>

namespace HW
{

namespace
{
log4cpp::Category& DevMemWindowLog()
{
    return log4cpp::Category::getInstance("qvl.hw.CDevMemWindow");
}
}  // namespace

std::unique_ptr<CDevMemWindow> CDevMemWindow::Open(const std::string& memDevice, uint64_t physical,
                                                   size_t length)
{
    std::unique_ptr<CDevMemWindow> window(new CDevMemWindow());
    if (!window->m_file.Open(memDevice, XP::CFile::MODE_READ_WRITE, XP::CFile::ACCESS_OPEN_EXISTING, true))
        return nullptr;
    struct stat info = {};
    // Only a regular file has a size to compare with. Subtracting after the first test avoids
    // physical + length, which could overflow: for a 0x1000-byte file, 0xF00 with length 0x200 is
    // refused because only 0x100 bytes remain.
    if (::fstat(window->m_file.GetFd(), &info) != 0 ||
        (S_ISREG(info.st_mode) && (physical > static_cast<uint64_t>(info.st_size) ||
                                   length > static_cast<uint64_t>(info.st_size) - physical)))
    {
        DevMemWindowLog().error("Open(): %s is shorter than the window 0x%llx+0x%zx", memDevice.c_str(),
                                static_cast<unsigned long long>(physical), length);
        return nullptr;
    }
    if (!window->m_mem.MapFile(window->m_file, physical, length))
        return nullptr;
    return window;
}

bool CDevMemWindow::Valid(size_t offset, const char* function, uint32_t value) const
{
    // The order keeps the subtraction from wrapping below zero. In a 0x10-byte window 0xC is the
    // last valid offset.
    if (offset % 4 == 0 && offset < m_mem.GetLength() && m_mem.GetLength() - offset >= 4)
        return true;
    DevMemWindowLog().error("%s(): offset 0x%zx outside %s window of 0x%zx bytes or unaligned (value 0x%08x)",
                            function, offset, m_file.GetPath().c_str(), m_mem.GetLength(), value);
    return false;
}

uint32_t CDevMemWindow::Read32(size_t offset)
{
    if (!Valid(offset, "Read32", 0))
        return 0;
    // volatile makes the compiler perform every access, as a register can change between two
    // reads.
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(m_mem.GetPointer()) + offset);
}

void CDevMemWindow::Write32(size_t offset, uint32_t value)
{
    if (!Valid(offset, "Write32", value))
        return;
    *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(m_mem.GetPointer()) + offset) = value;
}

}  // namespace HW
