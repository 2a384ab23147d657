#include "audio/dante/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Dante
{

namespace
{

// Longest name the engine's interface accepts (the segment "Tx"/"Rx" names add two).
constexpr size_t MAX_NAME_LENGTH = 31;

}  // namespace

struct SharedMemory::Impl
{
    std::string name;
    int fd = 0;  // 0: never opened; -1: closed
    size_t length = 0;
    void* base = nullptr;
};

SharedMemory::SharedMemory() : m_Impl(std::make_unique<Impl>()) {}

SharedMemory::~SharedMemory()
{
    disconnect();
}

int SharedMemory::connect(const std::string& name, bool /*globalNamespace*/)
{
    if (name.empty() || name.size() > MAX_NAME_LENGTH)
    {
        return EINVAL;
    }
    if (m_Impl->base != nullptr || m_Impl->fd > 0)
    {
        return EALREADY;
    }
    // shm_open wants a leading slash; the engine's names are plain words.
    const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0666);
    if (fd < 0)
    {
        return errno;
    }
    m_Impl->fd = fd;
    m_Impl->name = name;

    struct stat st
    {
    };
    if (fstat(fd, &st) != 0)
    {
        const int error = errno;
        disconnect();
        return error;
    }
    if (st.st_size <= 0)
    {
        disconnect();
        return EAGAIN;
    }
    void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
    {
        const int error = errno;
        disconnect();
        return error;
    }
    m_Impl->base = base;
    m_Impl->length = static_cast<size_t>(st.st_size);
    return 0;
}

void SharedMemory::disconnect()
{
    if (m_Impl->base != nullptr)
    {
        munmap(m_Impl->base, m_Impl->length);
        m_Impl->base = nullptr;
        m_Impl->length = 0;
    }
    if (m_Impl->fd > 0)
    {
        close(m_Impl->fd);
        m_Impl->fd = -1;
    }
    m_Impl->name.clear();
}

void* SharedMemory::get() const
{
    return m_Impl->base;
}

size_t SharedMemory::getSize() const
{
    return m_Impl->length;
}

std::string SharedMemory::getErrorMessage(int error)
{
    std::cerr << "ERROR is " << error << std::endl;
    if (error == 0)
    {
        return {};
    }
    char buffer[1024];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace Dante
