#include "xp/CHostPolicy.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    static const bool own = InOwnNetworkNamespace("/proc");
    return own;
}

bool CHostPolicy::InOwnNetworkNamespace(const std::string& procRoot)
{
    struct stat self
    {
    };
    if (::stat((procRoot + "/self/ns/net").c_str(), &self) != 0)
    {
        return false;
    }
    // The parent is no reference: a launcher started inside the namespace shares it, and one
    // that has exited leaves process 1 or a subreaper in its place. Process 1 is the host's;
    // where it is hidden, the lowest-numbered process that can be looked at stands in (the
    // kernel's threads, 2 and up, always live in the first namespace).
    struct stat host
    {
    };
    bool found = ::stat((procRoot + "/1/ns/net").c_str(), &host) == 0;
    if (!found)
    {
        unsigned long lowest = 0;
        DIR* dir = ::opendir(procRoot.c_str());
        if (dir == nullptr)
        {
            return false;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            struct stat candidate
            {
            };
            if (pid == 0 || *end != '\0' || (found && pid >= lowest) ||
                ::stat((procRoot + "/" + entry->d_name + "/ns/net").c_str(), &candidate) != 0)
            {
                continue;
            }
            host = candidate;
            lowest = pid;
            found = true;
        }
        ::closedir(dir);
    }
    return found && (self.st_ino != host.st_ino || self.st_dev != host.st_dev);
}

}  // namespace XP
