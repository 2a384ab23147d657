#pragma once
// The video nodes of the seam on the unit: the kernel's V4L2 device nodes, opened by their unit
// path resolved under the board root (on the unit "/"), every other call the system call itself.
// Stateless, so any thread may call it at any time.

#include <string>

#include "hw/HardwareSeam.h"

namespace HW
{

class CV4l2VideoNodes : public IVideoNodes
{
public:
    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int Munmap(void* address, size_t length) override;
    int Select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, timeval* timeout) override;
};

}  // namespace HW
