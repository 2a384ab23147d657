/*
 * Exercises a set of UDP sockets with real multicast traffic on the loopback interface. A helper
 * sends one datagram from a socket of its own; the test then waits on the set, reads from the
 * socket reported ready and compares payload, sender and arrival time. Hosts that cannot multicast
 * on loopback make those checks skip rather than fail. The refusal cases look at the return value,
 * errno and the count, and one of them swaps the static host policy and has to put the default
 * back.
 */
#include "xp/CDatagramMultiSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "xp/CHostPolicy.h"

namespace XP
{
namespace Test
{

namespace
{

// Sends one datagram to group:port out of the loopback interface.
bool SendOnLoopback(const char* group, uint16_t port, const std::string& payload)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for a copy of the datagram to reach group members on this same host, which is where the
    // receiving sockets are.
    const unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, group, &to.sin_addr);
    const ssize_t n =
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
    // A failed send gives -1, which matches no payload size, so errors and short sends both come
    // out as false.
    return n == static_cast<ssize_t>(payload.size());
}

}  // namespace

TEST(CDatagramMultiSocketTest, JoinsAndReceivesOnLoopback)
{
    // Ports fall in 20000 to 39999 by process id, so test processes running side by side seldom
    // meet: pid 41234 gives 21234.
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
    CDatagramMultiSocket sockets;
    const CIpAddress lo("127.0.0.1");
    const int a = sockets.AddConnection(CIpAddress("239.255.42.1"), port, lo, true);
    const int b = sockets.AddConnection(CIpAddress("239.255.42.2"), port, lo, true);
    if (a <= 0 || b <= 0)
    {
        GTEST_SKIP() << "no multicast on loopback here: " << strerror(errno);
    }
    EXPECT_EQ(sockets.GetCount(), 2u);

    std::vector<int> ready;
    // Nothing has been sent yet, so this shows that a quiet set times out and reports no socket.
    EXPECT_EQ(sockets.Wait(20, ready), CDatagramMultiSocket::WAIT_TIMEOUT);
    EXPECT_TRUE(ready.empty());

    if (!SendOnLoopback("239.255.42.2", port, "sync message"))
    {
        GTEST_SKIP() << "cannot send multicast on loopback here";
    }
    ASSERT_EQ(sockets.Wait(5000, ready), CDatagramMultiSocket::WAIT_READY);
    // Only the socket of the group the datagram went to is ready.
    ASSERT_EQ(ready, std::vector<int>{b});
    char buf[500];
    uint32_t sender = 0;
    const ssize_t n = sockets.Read(b, buf, sizeof(buf), sender);
    // "sync message" is 12 bytes and arrives without a terminator, hence the explicit length
    // below.
    ASSERT_EQ(n, 12);
    EXPECT_EQ(std::string(buf, 12), "sync message");
    EXPECT_EQ(CIpAddress(sender).GetIp(), "127.0.0.1");
    // An empty queue gives -1 at once instead of blocking the reader.
    EXPECT_EQ(sockets.Read(b, buf, sizeof(buf), sender), -1) << "nothing more waiting";

    EXPECT_TRUE(sockets.RemoveConnection(b));
    EXPECT_FALSE(sockets.RemoveConnection(b));
    // The kernel stamps the arrival on the real-time clock, between the send and the read.
    struct timespec before;
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before), 0);
    ASSERT_TRUE(SendOnLoopback("239.255.42.1", port, "x"));
    ASSERT_EQ(sockets.Wait(5000, ready), CDatagramMultiSocket::WAIT_READY);
    EXPECT_EQ(ready, std::vector<int>{a});
    // A recognisable start value: had Read left it alone, 7 s and 7 ns after the epoch would fail
    // the lower bound below.
    struct timespec arrival = {7, 7};
    ASSERT_EQ(sockets.Read(a, buf, sizeof(buf), sender, &arrival), 1);
    struct timespec after;
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &after), 0);
    const auto ns = [](const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
    EXPECT_GE(ns(arrival), ns(before));
    EXPECT_LE(ns(arrival), ns(after));
    sockets.RemoveAll();
    EXPECT_EQ(sockets.GetCount(), 0u);
    // With no sockets left the wait still ends as a timeout, not as an error.
    EXPECT_EQ(sockets.Wait(1, ready), CDatagramMultiSocket::WAIT_TIMEOUT);
}

TEST(CDatagramMultiSocketTest, RefusedConnectionKeepsErrno)
{
    CDatagramMultiSocket sockets;
    // Joining on an address no interface has fails.
    errno = 0;
    const int fd = sockets.AddConnection(CIpAddress("239.255.42.3"), 31999, CIpAddress("192.0.2.123"), true);
    EXPECT_LE(fd, 0);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(sockets.GetCount(), 0u);
}

// On device models a join may leave only through loopback: the refusal comes before any socket,
// so nothing is sent.
TEST(CDatagramMultiSocketTest, LoopbackOnlyPolicyRefusesJoinsElsewhere)
{
    if (CHostPolicy::InOwnNetworkNamespace())
    {
        GTEST_SKIP() << "in a network namespace of its own every interface is the process's";
    }
    CHostPolicy confined;
    confined.loopbackOnly = true;
    CHostPolicy::Install(confined);
    // The offset of 7 keeps this port apart from the first test's in the same process: pid 41234
    // gives 21241 here and 21234 there.
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + 7) % 20000);
    CDatagramMultiSocket sockets;
    errno = 0;
    EXPECT_EQ(sockets.AddConnection(CIpAddress("239.255.42.3"), port, CIpAddress("0.0.0.0"), true), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(sockets.AddConnection(CIpAddress("239.255.42.3"), port, CIpAddress("192.0.2.5"), true), -1);
    EXPECT_EQ(sockets.GetCount(), 0u);
    const int lo = sockets.AddConnection(CIpAddress("239.255.42.3"), port, CIpAddress("127.0.0.1"), true);
    const int plain = sockets.AddConnection(CIpAddress("0.0.0.0"), port + 1, CIpAddress("0.0.0.0"), false);
    // Restored before the checks below, because a skip returns from the test and would leave later
    // tests confined.
    CHostPolicy::Install(CHostPolicy());
    EXPECT_GT(plain, 0) << "receiving without a join sends nothing and stays allowed";
    if (lo <= 0)
    {
        GTEST_SKIP() << "no multicast on loopback here: " << strerror(errno);
    }
}

}  // namespace Test
}  // namespace XP
