/*
 * Finds the MAC address behind an IPv4 address and announces an address to the link, using kernel
 * ioctls and raw ARP frames. Both entry points check the address first, then the host policy, and
 * open sockets only after that. The lookup asks the kernel's neighbour table before it sends a
 * request and waits for the answer; the announcement only sends. Both read the interface's data
 * through one helper and send through another, and addresses are passed to these helpers in
 * network order.
 */
#include "cmf/Arp.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cpp/Category.hh>

#include <chrono>
#include <cstring>
#include <memory>

#include "xp/CHostPolicy.h"

namespace Cmf
{
namespace
{

log4cpp::Category& ArpLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.cmf.Arp");
    return log;
}

// A socket closed when the holder goes.
struct Fd
{
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// What an ARP frame needs of the interface it leaves on.
struct Link
{
    int index = 0;
    XP::CMacAddress mac;
    uint32_t address = 0;  // network order; 0 when the interface has none
};

bool MaySend(const char* function, const std::string& ifname)
{
    if (XP::CHostPolicy::Current()->MaySendOn(ifname))
    {
        return true;
    }
    ArpLog().info("%s(): no ARP on %s: the network is not this process's own", function, ifname.c_str());
    return false;
}

// False (with a log line) for a link-layer socket that could not be made (fd < 0), or an
// interface that is not there or carries no Ethernet addresses.
bool ReadLink(const char* function, int fd, const std::string& ifname, Link& link)
{
    // The caller's socket() result is checked here, so errno must still be the one socket() left:
    // nothing that can change it may come in between.
    if (fd < 0)
    {
        ArpLog().error("%s(): no link-layer socket: %s", function, std::strerror(errno));
        return false;
    }
    // IFNAMSIZ counts the terminating zero, so a name has at most 15 characters. The zeroed
    // request then supplies the terminator that the memcpy below leaves out.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
    {
        ArpLog().error("%s(): bad interface name \"%s\"", function, ifname.c_str());
        return false;
    }
    struct ifreq request = {};
    std::memcpy(request.ifr_name, ifname.c_str(), ifname.size());
    if (ioctl(fd, SIOCGIFINDEX, &request) != 0)
    {
        ArpLog().error("%s(): no interface %s: %s", function, ifname.c_str(), std::strerror(errno));
        return false;
    }
    // The result fields of ifreq share one union, so the index is taken out before the next ioctl
    // overwrites it.
    link.index = request.ifr_ifindex;
    // Loopback fails here, since its hardware type is not ARPHRD_ETHER.
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
    {
        ArpLog().error("%s(): %s has no Ethernet address", function, ifname.c_str());
        return false;
    }
    for (unsigned i = 0; i < 6; ++i)
    {
        link.mac.SetByte(i, static_cast<uint8_t>(request.ifr_hwaddr.sa_data[i]));
    }
    // An interface without an IPv4 address is no failure: the address stays 0 and a lookup then
    // asks with sender 0.0.0.0.
    if (ioctl(fd, SIOCGIFADDR, &request) == 0)
    {
        link.address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
    }
    return true;
}

// An ARP request over Ethernet/IPv4 (RFC 826), sent to the broadcast address.
bool SendRequest(const char* function, int fd, const Link& link, const XP::CMacAddress& senderMac,
                 uint32_t senderIp, uint32_t targetIp)
{
    // Zeroing leaves the target hardware address at zero, as it is the unknown that a request asks
    // for.
    struct ether_arp frame = {};
    frame.arp_hrd = htons(ARPHRD_ETHER);
    frame.arp_pro = htons(ETHERTYPE_IP);
    frame.arp_hln = ETH_ALEN;
    frame.arp_pln = 4;
    frame.arp_op = htons(ARPOP_REQUEST);
    for (unsigned i = 0; i < ETH_ALEN; ++i)
    {
        frame.arp_sha[i] = senderMac.GetByte(i);
    }
    std::memcpy(frame.arp_spa, &senderIp, 4);
    std::memcpy(frame.arp_tpa, &targetIp, 4);

    // On a SOCK_DGRAM packet socket the kernel builds the Ethernet header from this address, so
    // the frame above holds the ARP body only.
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = link.index;
    to.sll_halen = ETH_ALEN;
    std::memset(to.sll_addr, 0xFF, ETH_ALEN);
    if (sendto(fd, &frame, sizeof(frame), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) !=
        static_cast<ssize_t>(sizeof(frame)))
    {
        ArpLog().error("%s(): ARP send on interface %d failed: %s", function, link.index,
                       std::strerror(errno));
        return false;
    }
    return true;
}

// The kernel's complete neighbour entry of ip on ifname, if any.
bool NeighbourEntry(int fd, uint32_t ip, const std::string& ifname, XP::CMacAddress& mac)
{
    struct arpreq request = {};
    auto* pa = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = ip;
    std::strncpy(request.arp_dev, ifname.c_str(), sizeof(request.arp_dev) - 1);
    // Without ATF_COM the entry is still being resolved and its hardware address means nothing
    // yet.
    if (ioctl(fd, SIOCGARP, &request) != 0 || (request.arp_flags & ATF_COM) == 0)
    {
        return false;
    }
    for (unsigned i = 0; i < 6; ++i)
    {
        mac.SetByte(i, static_cast<uint8_t>(request.arp_ha.sa_data[i]));
    }
    return mac.IsValid();
}

}  // namespace

// An invalid MAC stands for every kind of failure, so callers test the result with IsValid. The
// descriptors close on each return path through their holders.
XP::CMacAddress ArpMacAddressFromIpAddress(const XP::CIpAddress& ip, const std::string& ifname)
{
    const char* function = "ArpMacAddressFromIpAddress";
    XP::CMacAddress mac;
    if (!ip.IsUnicast() || !MaySend(function, ifname))
    {
        return mac;
    }
    const uint32_t target = htonl(ip.GetIpInt());

    // A plain datagram socket is enough for the table query. If it cannot be opened, the lookup
    // goes on to the request instead of failing.
    Fd query(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (query.fd >= 0 && NeighbourEntry(query.fd, target, ifname, mac))
    {
        return mac;
    }
    // A rejected neighbour entry may already have written its bytes here, and the returns below
    // must give an invalid MAC.
    mac.Clear();

    Fd raw(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    Link link;
    if (!ReadLink(function, raw.fd, ifname, link))
    {
        return mac;
    }
    // Only the interface's own frames count: a bound socket sees no other link's answers.
    struct sockaddr_ll local = {};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ARP);
    local.sll_ifindex = link.index;
    if (bind(raw.fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        !SendRequest(function, raw.fd, link, link.mac, link.address, target))
    {
        return mac;
    }

    // The deadline is fixed once, so unrelated ARP traffic that wakes the loop cannot prolong the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ARP_REPLY_WAIT_MS);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        // The count is cut to whole milliseconds: with 0.7 ms left it is 0 and the wait ends. The
        // check also keeps a negative timeout from poll, which would block without limit.
        if (left <= 0)
        {
            return mac;
        }
        struct pollfd ready = {raw.fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
        {
            continue;  // an interrupted or timed-out wait: the clock decides
        }
        struct ether_arp answer = {};
        // Requests and answers about other addresses arrive here too, so only a reply whose sender
        // address is the target counts. Ethernet pads the 28-byte ARP body to 46 bytes, but recv
        // cuts a datagram to the buffer, so a padded frame still gives exactly the expected size.
        if (recv(raw.fd, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer)) ||
            ntohs(answer.arp_op) != ARPOP_REPLY || std::memcmp(answer.arp_spa, &target, 4) != 0)
        {
            continue;
        }
        for (unsigned i = 0; i < ETH_ALEN; ++i)
        {
            mac.SetByte(i, answer.arp_sha[i]);
        }
        return mac;
    }
}

// Sends once and waits for nothing, so true means that the frame was handed to the kernel, not
// that a neighbour took note of it.
bool SendGratuitousArp(const XP::CIpAddress& ip, const std::string& ifname, const XP::CMacAddress& mac)
{
    const char* function = "SendGratuitousArp";
    if (!ip.IsUnicast() || !mac.IsValid())
    {
        ArpLog().error("%s(): nothing to announce for %s at %s", function, ip.ToString().c_str(),
                       mac.ToString().c_str());
        return false;
    }
    if (!MaySend(function, ifname))
    {
        return false;
    }
    Fd raw(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    Link link;
    if (!ReadLink(function, raw.fd, ifname, link))
    {
        return false;
    }
    const uint32_t address = htonl(ip.GetIpInt());
    // Sender and target are the same address, which makes the request an announcement. The MAC
    // comes from the caller and may differ from the interface's own; of the link only the index is
    // used.
    return SendRequest(function, raw.fd, link, mac, address, address);
}

}  // namespace Cmf
