/*
 * Maps a byte range of an open file by widening it down to a page boundary. Two pairs are kept:
 * the base and length that munmap needs, and the pointer and length the caller asked for. A failed
 * MapFile leaves the object unmapped, because the old mapping goes first.
 */
#include "xp/CMappedMem.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

namespace XP
{

namespace
{

log4cpp::Category& MappedMemLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CMappedMem");
    return log;
}

}  // namespace

CMappedMem::~CMappedMem()
{
    Unmap();
}

bool CMappedMem::MapFile(const CFile& file, uint64_t offset, size_t length)
{
    Unmap();
    if (!file.IsValid())
    {
        MappedMemLog().error("MapFile(): %s is not open", file.GetPath().c_str());
        return false;
    }
    if (length == 0)
    {
        MappedMemLog().error("MapFile(): %s: empty length", file.GetPath().c_str());
        return false;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets: with 4096-byte pages, offset 0x1234 maps from 0x1000
    // with lead 0x234.
    const uint64_t aligned = offset - offset % page;
    const size_t lead = static_cast<size_t>(offset - aligned);
    const int prot = file.GetMode() == CFile::MODE_READ ? PROT_READ : PROT_READ | PROT_WRITE;
    void* base = mmap(nullptr, length + lead, prot, MAP_SHARED, file.GetFd(), static_cast<off_t>(aligned));
    if (base == MAP_FAILED)
    {
        MappedMemLog().error("MapFile(): %s offset 0x%llx length 0x%zx: %s", file.GetPath().c_str(),
                             static_cast<unsigned long long>(offset), length, strerror(errno));
        return false;
    }
    m_Base = base;
    m_BaseLength = length + lead;
    m_Pointer = static_cast<char*>(base) + lead;
    m_Length = length;
    return true;
}

void CMappedMem::Unmap()
{
    if (m_Base != nullptr)
    {
        munmap(m_Base, m_BaseLength);
    }
    // Reset so that a second call, such as the destructor's after an explicit Unmap, does nothing.
    m_Base = nullptr;
    m_BaseLength = 0;
    m_Pointer = nullptr;
    m_Length = 0;
}

}  // namespace XP
