#include "xp/CInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>

#include "xp/CRootDir.h"

namespace XP
{

namespace
{

log4cpp::Category& InstanceLockLog()
{
    return log4cpp::Category::getInstance("qvl.xp.CInstanceLock");
}

}  // namespace

CInstanceLock::~CInstanceLock()
{
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
    }
}

CInstanceLock::Result_e CInstanceLock::Take(const std::string& path)
{
    if (m_Fd >= 0)
    {
        return LOCK_TAKEN;
    }
    std::string host;
    if (!CRootDir::ResolveNoFollow(path, host))
    {
        InstanceLockLog().error("Take(): %s leaves the board root", path.c_str());
        return LOCK_FAILED;
    }
    // No link is followed: the lock file is the daemon's own, never a file it points at. Only
    // its owner may open it: flock needs no write access, so anyone who could read the file
    // could hold a shared lock on it and keep the program from starting.
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        InstanceLockLog().error("Take(): cannot open %s: %s", path.c_str(), std::strerror(errno));
        return LOCK_FAILED;
    }
    int rc;
    do
    {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
        {
            return LOCK_HELD_ELSEWHERE;
        }
        InstanceLockLog().error("Take(): cannot lock %s: %s", path.c_str(), std::strerror(error));
        return LOCK_FAILED;
    }
    m_Fd = fd;
    return LOCK_TAKEN;
}

}  // namespace XP
