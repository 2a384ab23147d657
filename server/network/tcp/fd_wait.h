#pragma once
// The readiness wait of the TCP connection library's receive loops and accept.

#include "network/tcp/FileDescriptor.h"

namespace fd_wait
{

enum Result
{
    FAILURE = 0,   // the wait itself failed (errno tells why)
    TIMEOUT = 1,   // nothing became readable in time
    READABLE = 2,  // data, a connection or the peer's end of stream waits
    WOKEN = 3,     // the wake descriptor became readable first: the caller is asked to stop
};

// Waits until the descriptor is readable or timeoutSeconds (whole seconds) have passed. Any
// descriptor number works: the wait does not use an FD_SETSIZE-bound set. An interrupted
// wait counts as a time-out, so callers look at their stop flags again.
Result waitFor(const FileDescriptor& fd, unsigned timeoutSeconds);
// The same, ended early (WOKEN) as soon as `wake` (an eventfd or a pipe's read end) is
// readable, so a stop need not wait out the time-out. A wake descriptor holding none is not
// waited on.
Result waitFor(const FileDescriptor& fd, unsigned timeoutSeconds, const FileDescriptor& wake);

}  // namespace fd_wait
