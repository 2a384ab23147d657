/*
 * Reads an interface's flags, hardware address and IPv4 address from the kernel. Link state and
 * MAC go through one helper that fills an ifreq by ioctl on a short-lived socket, while the
 * address comes from walking the getifaddrs list. Both ways refuse a name that IsPlainName rejects
 * before asking the kernel, and no state is kept between calls.
 */
#include "csfserver/CNetworkInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace CSF
{

bool CNetworkInterface::IsPlainName(const std::string& ifname)
{
    // IFNAMSIZ counts the terminating null, so with Linux's 16 the longest accepted name has 15
    // characters.
    return !ifname.empty() && ifname.size() < IFNAMSIZ && ifname != "." && ifname != ".." &&
           ifname.find('/') == std::string::npos && ifname.find('\0') == std::string::npos;
}

namespace
{

// Interface requests through a socket answer for the network namespace the daemon runs in;
// "/sys/class/net/" shows the namespace of whoever mounted sysfs, which a test's namespace
// does not change.
bool InterfaceRequest(const std::string& ifname, unsigned long request, ifreq& out)
{
    if (!CNetworkInterface::IsPlainName(ifname))
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::memset(&out, 0, sizeof(out));
    // Copies no terminator: the memset above supplies it, and the length check in IsPlainName
    // keeps the copy inside ifr_name.
    std::memcpy(out.ifr_name, ifname.c_str(), ifname.size());
    bool ok = ::ioctl(fd, request, &out) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int CNetworkInterface::GetInterfaceLinkStatus(const std::string& ifname)
{
    ifreq request{};
    if (!InterfaceRequest(ifname, SIOCGIFFLAGS, request))
        return -1;
    // IFF_UP is the administrative setting and IFF_RUNNING the operational state, so an enabled
    // port without a carrier gives 0.
    return (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

std::string CNetworkInterface::GetInterfaceMacAddress(const std::string& ifname)
{
    ifreq request{};
    if (!InterfaceRequest(ifname, SIOCGIFHWADDR, request))
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[18];
    // Six pairs, five colons and the null make exactly 18 bytes. The unsigned bytes keep 0xaa from
    // being sign-extended and printed as ffffffaa.
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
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
        // The null test comes first because getifaddrs lists interfaces without an address too.
        // When nothing matches, address and mask keep the caller's values.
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

}  // namespace CSF
