/*
 * Forwards each video node call to the system call of the same name, so results and errno reach
 * the caller unchanged; only Open does work of its own.
 */
#include "hw/CV4l2VideoNodes.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "xp/CRootDir.h"

namespace HW
{

int CV4l2VideoNodes::Open(const std::string& path, int flags)
{
    std::string host;
    if (!XP::CRootDir::Resolve(path, host))
    {
        // A path that does not resolve looks to the caller like a missing node, with errno set as
        // open(2) would.
        errno = ENOENT;
        return -1;
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    return ::open(host.c_str(), flags | O_CLOEXEC);
}

int CV4l2VideoNodes::Close(int fd)
{
    return ::close(fd);
}

int CV4l2VideoNodes::Ioctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

void* CV4l2VideoNodes::Mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int CV4l2VideoNodes::Munmap(void* address, size_t length)
{
    return ::munmap(address, length);
}

int CV4l2VideoNodes::Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout)
{
    return ::select(nfds, readFds, writeFds, exceptFds, timeout);
}

}  // namespace HW
