#include "xp/CHostPolicy.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "xp/CIpAddress.h"

namespace XP
{

namespace
{

struct Installed_t
{
    std::mutex mutex;  // guards policy
    std::shared_ptr<const CHostPolicy> policy = std::make_shared<const CHostPolicy>();
};

Installed_t& Installed()
{
    static Installed_t installed;
    return installed;
}

}  // namespace

bool CHostPolicy::NetworkIsOwn() const
{
    return !loopbackOnly || InOwnNetworkNamespace();
}

bool CHostPolicy::MaySendFrom(const CIpAddress& local) const
{
    return (local.IsValid() && (local.GetIpInt() >> 24) == 127) || NetworkIsOwn();
}

bool CHostPolicy::MaySendOn(const std::string& interfaceName) const
{
    return interfaceName == "lo" || NetworkIsOwn();
}

int CHostPolicy::SchedulingPolicy(int policy) const
{
    return realTimeThreads ? policy : SCHED_OTHER;
}

void CHostPolicy::Install(const CHostPolicy& policy)
{
    auto copy = std::make_shared<const CHostPolicy>(policy);
    std::lock_guard<std::mutex> lock(Installed().mutex);
    Installed().policy = std::move(copy);
}

std::shared_ptr<const CHostPolicy> CHostPolicy::Current()
{
    std::lock_guard<std::mutex> lock(Installed().mutex);
    return Installed().policy;
}

bool CHostPolicy::InOwnNetworkNamespace()
{
    // A process keeps its network namespace for life: look once.
    static const bool own = []
    {
        struct stat self
        {
        };
        struct stat host
        {
        };
        if (::stat("/proc/self/ns/net", &self) != 0)
            return false;
        if (::stat("/proc/1/ns/net", &host) != 0 &&
            ::stat(("/proc/" + std::to_string(::getppid()) + "/ns/net").c_str(), &host) != 0)
            return false;
        return self.st_ino != host.st_ino || self.st_dev != host.st_dev;
    }();
    return own;
}

}  // namespace XP
