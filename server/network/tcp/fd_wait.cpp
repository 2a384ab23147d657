#include "network/tcp/fd_wait.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace fd_wait
{

Result waitFor(const FileDescriptor& fd, unsigned timeoutSeconds)
{
    return waitFor(fd, timeoutSeconds, FileDescriptor());
}

Result waitFor(const FileDescriptor& fd, unsigned timeoutSeconds, const FileDescriptor& wake)
{
    pollfd entries[2]{};
    entries[0].fd = fd.get();
    entries[0].events = POLLIN;
    entries[1].fd = wake.get();
    entries[1].events = POLLIN;
    const nfds_t count = wake.isValid() ? 2 : 1;
    const int timeoutMs = timeoutSeconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeoutSeconds * 1000);
    const int ready = ::poll(entries, count, timeoutMs);
    if (ready < 0)
    {
        return errno == EINTR ? TIMEOUT : FAILURE;
    }
    if (ready == 0)
    {
        return TIMEOUT;
    }
    if (count == 2 && (entries[1].revents & POLLIN) != 0)
    {
        return WOKEN;
    }
    // An error or hang-up makes the next receive report it, so it counts as readable; an
    // invalid descriptor is a failure of the wait.
    if ((entries[0].revents & POLLNVAL) != 0)
    {
        errno = EBADF;
        return FAILURE;
    }
    return READABLE;
}

}  // namespace fd_wait
