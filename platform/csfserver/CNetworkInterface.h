#pragma once
// Link state, MAC and IPv4 address of a Linux network interface of the network namespace
// the daemon runs in (a test's own namespace included).

#include <string>

namespace CSF
{

class CNetworkInterface
{
public:
    // 1 link up, 0 link down, -1 no such interface (or a name that is not a plain name).
    static int GetInterfaceLinkStatus(const std::string& ifname);
    // "aa:bb:cc:dd:ee:ff", empty when unknown.
    static std::string GetInterfaceMacAddress(const std::string& ifname);
    // The interface's first IPv4 address and mask in this network namespace; false when it has none.
    [[nodiscard]] static bool GetInterfaceAddress(const std::string& ifname, std::string& address,
                                                  std::string& mask);
    static bool IsPlainName(const std::string& ifname);
};

}  // namespace CSF
