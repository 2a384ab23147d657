#include "network/tcp/fd_wait.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace fd_wait
{

Result waitFor(const FileDescriptor& fd, unsigned timeoutSeconds)
{
    pollfd entry{};
    entry.fd = fd.get();
    entry.events = POLLIN;
    const int timeoutMs = timeoutSeconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeoutSeconds * 1000);
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0)
    {
        return errno == EINTR ? TIMEOUT : FAILURE;
    }
    if (ready == 0)
    {
        return TIMEOUT;
    }
    // An error or hang-up makes the next receive report it, so it counts as readable; an
    // invalid descriptor is a failure of the wait.
    if ((entry.revents & POLLNVAL) != 0)
    {
        errno = EBADF;
        return FAILURE;
    }
    return READABLE;
}

}  // namespace fd_wait
