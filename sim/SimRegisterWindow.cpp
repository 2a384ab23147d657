/*
 * Gives a driver bounds-checked access to one slice of the register space. Each access is checked
 * against the window, then shifted by the window's start and passed on, so model hooks see offsets
 * in the whole space.
 */
#include "sim/SimRegisterWindow.h"

#include <log4cpp/Category.hh>

#include "sim/SimRegisterSpace.h"

namespace
{
log4cpp::Category& RegisterWindowLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimRegisterWindow");
}
}  // namespace

SimRegisterWindow::SimRegisterWindow(std::shared_ptr<SimRegisterSpace> space, uint64_t offset, size_t length)
    : m_space(std::move(space)), m_offset(offset), m_length(length)
{
}

bool SimRegisterWindow::Valid(size_t offset, const char* function, uint32_t value) const
{
    // The whole word must fit: in a window of 10 bytes offset 4 passes, but 8 leaves only 2 and is
    // refused.
    if (offset % 4 == 0 && offset < m_length && m_length - offset >= 4)
        return true;
    RegisterWindowLog().error(
        "%s(): offset 0x%zx outside the window of 0x%zx bytes or unaligned (value 0x%08x)", function, offset,
        m_length, value);
    return false;
}

uint32_t SimRegisterWindow::Read32(size_t offset)
{
    return Valid(offset, "Read32", 0) ? m_space->Read32(m_offset + offset) : 0;
}

void SimRegisterWindow::Write32(size_t offset, uint32_t value)
{
    if (Valid(offset, "Write32", value))
        m_space->Write32(m_offset + offset, value);
}
