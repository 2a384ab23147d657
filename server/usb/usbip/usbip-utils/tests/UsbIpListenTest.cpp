// Where the receiver's USB/IP daemon listens, by host policy, in the host's network namespace: a
// board kept off the network (device models on a workstation) serves loopback only, the unit
// every address. Port 0 (the kernel's choice), so no other daemon on the machine is in the way.
// In a namespace of its own a simulated board listens on every address too: the daemon's
// process test (QuorvaledListenersTest) shows that.
#include "usb/usbip/usbip-utils/usbip_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "xp/CHostPolicy.h"

namespace
{

// The numeric address a socket is bound to, or what failed.
std::string BoundAddress(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "<getsockname failed>";
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr ? text : "<not IPv4>";
}

class UsbIpListenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (XP::CHostPolicy::InOwnNetworkNamespace())
            GTEST_SKIP() << "runs in the host's network namespace only";
    }
    void TearDown() override { XP::CHostPolicy::Install(XP::CHostPolicy()); }
};

TEST_F(UsbIpListenTest, TheHostPolicyChoosesTheAddress)
{
    struct Case
    {
        const char* what;
        bool loopbackOnly;
        const char* address;
    };
    const Case cases[] = {
        {"a board kept off the network", true, "127.0.0.1"},
        {"the unit", false, "0.0.0.0"},
    };
    for (const Case& c : cases)
    {
        XP::CHostPolicy policy;
        policy.loopbackOnly = c.loopbackOnly;
        XP::CHostPolicy::Install(policy);
        const int fd = usbipd_listen("0");
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(BoundAddress(fd), c.address) << c.what;
        ::close(fd);
    }
}

}  // namespace
