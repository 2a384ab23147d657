#include "CNetworkInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

#include "CFs.h"

namespace CSF
{

bool CNetworkInterface::IsPlainName(const std::string& ifname)
{
    return !ifname.empty() && ifname.size() < IFNAMSIZ && ifname != "." && ifname != ".." &&
           ifname.find('/') == std::string::npos && ifname.find('\0') == std::string::npos;
}

int CNetworkInterface::GetInterfaceLinkStatus(const std::string& ifname)
{
    if (!IsPlainName(ifname))
        return -1;
    std::string text;
    if (!XP::CFs::ReadFile("/sys/class/net/" + ifname + "/carrier", text, 64))
        return XP::CFs::FsNodeExists("/sys/class/net/" + ifname) ? 0
                                                                 : -1;  // carrier is unreadable while down
    return (!text.empty() && text[0] == '1') ? 1 : 0;
}

std::string CNetworkInterface::GetInterfaceMacAddress(const std::string& ifname)
{
    std::string text;
    if (!IsPlainName(ifname) || !XP::CFs::ReadFile("/sys/class/net/" + ifname + "/address", text, 64))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool CNetworkInterface::GetInterfaceAddress(const std::string& ifname, std::string& address,
                                            std::string& mask)
{
    ifaddrs* list = nullptr;
    if (!IsPlainName(ifname) || ::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next)
    {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || ifname != it->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
        address = text;
        mask = "255.255.255.255";
        if (it->ifa_netmask != nullptr)
        {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, text,
                        sizeof(text));
            mask = text;
        }
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

bool CNetworkInterface::InPrivateNetworkNamespace()
{
    struct stat own
    {
    };
    struct stat init
    {
    };
    // Without the right to look at process 1 we cannot tell, and assume the host's namespace.
    if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0)
        return false;
    return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

}  // namespace CSF
