// The PTP socket layer over a stand-in stack: the register callbacks against a recording
// window, the construction sequence, the host policy, and real sockets in a network namespace
// the test makes (root): every join refused, receive sockets rebuilt without a leak, one log
// line a second per cause of refused messages, frames out of the raw socket on the interface.
#include "transport/PtpControl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "testing/NetnsPair.h"
#include "testing/system/RecordingMemAdapter.h"
#include "transport/tests/FakePtpStack.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{

using Access = RecordingMemAdapter::Access;

// The descriptors of the process that are sockets.
std::set<int> SocketDescriptors()
{
    std::set<int> sockets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return sockets;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
        {
            sockets.insert(std::stoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return sockets;
}

class PtpControlTest : public ::testing::Test
{
protected:
    void Build() { m_Control = std::make_unique<PtpControl>(m_Window, m_Stack); }

    RecordingMemAdapter m_Window;
    std::shared_ptr<FakePtpStack> m_Stack = std::make_shared<FakePtpStack>();
    std::unique_ptr<PtpControl> m_Control;
};

TEST_F(PtpControlTest, OpensTheStackWithItsRegisterCallbacksAndClosesItAtTheEnd)
{
    Build();
    EXPECT_EQ(m_Stack->Calls(), (std::vector<std::string>{"SetLogLevel 5", "PtpInit 0x90a00 0x90400",
                                                          "PtpOpen 10.0.0.71 192.168.111.80 0"}));

    // One window access per register, at the offsets the stack names.
    unsigned value = 0;
    m_Window.Preset(0x90A10, 0x1234);
    m_Window.Preset(0x90408, 0x55);
    EXPECT_EQ(m_Stack->Read()(0x90A10, &value), 0);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(m_Stack->Write()(0x90404, 7), 0);
    unsigned offsets[] = {0x90408, 0x90A10};
    unsigned values[] = {0, 0};
    EXPECT_EQ(m_Stack->ReadBlock()(2, offsets, values), 0);
    EXPECT_EQ(values[0], 0x55u);
    EXPECT_EQ(values[1], 0x1234u);
    EXPECT_EQ(m_Stack->ReadBlock()(0, nullptr, nullptr), 0);
    EXPECT_EQ(
        m_Window.Trace(),
        (std::vector<Access>{
            {false, 0x90A10, 0x1234}, {true, 0x90404, 7}, {false, 0x90408, 0x55}, {false, 0x90A10, 0x1234}}));

    // Nothing is sent before a start has made a send socket.
    const unsigned char frame[60] = {};
    EXPECT_EQ(
        m_Control->Write(XP::CSlice<unsigned char>::View(const_cast<unsigned char*>(frame), sizeof frame)),
        0);

    m_Stack->ClearCalls();
    m_Control.reset();
    EXPECT_EQ(m_Stack->Calls(), std::vector<std::string>{"PtpClose"});
    // With no PtpControl the callbacks reach no window.
    EXPECT_EQ(m_Stack->Read()(0x90A10, &value), -1);
    EXPECT_EQ(m_Stack->Write()(0x90404, 1), -1);
    EXPECT_EQ(m_Window.Trace().size(), 4u);
}

TEST_F(PtpControlTest, TheStackLogLevelTakesZeroToSevenOnly)
{
    Build();
    m_Stack->ClearCalls();
    m_Control->SetMacnicaLogLevel(7);
    m_Control->SetMacnicaLogLevel(8);
    m_Control->SetMacnicaLogLevel(0);
    EXPECT_EQ(m_Stack->Calls(), (std::vector<std::string>{"SetLogLevel 7", "SetLogLevel 0"}));
}

// Outside a network namespace of its own a simulated board's network is not the unit's: no
// group is joined and no raw socket made, one line each, so no PTP reaches the host's network.
TEST_F(PtpControlTest, MakesNoSocketWhereTheNetworkIsNotTheUnits)
{
    if (XP::CHostPolicy::InOwnNetworkNamespace())
    {
        GTEST_SKIP() << "in a network namespace of its own every interface is the process's";
    }
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    LogCapture log("qvl.PtpControl");
    Build();
    const std::set<int> before = SocketDescriptors();
    EXPECT_EQ(m_Control->StartSynchronization("eth0", 0), -1);
    m_Control->SetIpAddress(XP::CIpAddress("10.0.0.61"), XP::CMacAddress());
    EXPECT_EQ(SocketDescriptors(), before);
    EXPECT_EQ(log.Count("the network is not the unit's own"), 2u);
    EXPECT_EQ(log.Count("Failed to create PTP socket"), 0u);
    EXPECT_EQ(m_Stack->SendCalls(), 0u);
    XP::CHostPolicy::Install(XP::CHostPolicy());
}

// Real sockets in side A of a namespace pair (eth0 10.231.0.1). Multicast sent from A loops back
// to A's own members, so the test needs no peer.
class PtpControlNetnsTest : public PtpControlTest
{
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
        {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        try
        {
            m_Pair = std::make_unique<NetnsPair>();
        }
        catch (const std::runtime_error& error)
        {
            GTEST_SKIP() << "no network namespaces here: " << error.what();
        }
        m_Pair->EnterA();
    }

    void TearDown() override
    {
        m_Control.reset();
        m_Pair.reset();
    }

    // One UDP datagram from A's address to group:port, looped back to A's members.
    static void SendTo(const char* group, uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        in_addr local{};
        local.s_addr = ::inet_addr(NetnsPair::kAddressA);
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local), 0);
        const unsigned char loop = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = ::inet_addr(group);
        const char message[44] = {0x0B, 0x02};
        EXPECT_EQ(::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof message));
        ::close(fd);
    }

    std::unique_ptr<NetnsPair> m_Pair;
};

TEST_F(PtpControlNetnsTest, EveryRefusedSocketIsLoggedAndTheThreadsStayPaused)
{
    LogCapture log("qvl.PtpControl");
    Build();
    // No interface has this address: every join is refused.
    m_Control->SetIpAddress(XP::CIpAddress("10.231.0.99"), XP::CMacAddress());
    EXPECT_EQ(log.Count("Failed to create PTP socket for "), 10u);
    EXPECT_EQ(log.Count("Failed to create PTP socket for 224.0.0.107:320("), 1u);
    EXPECT_EQ(log.Count("PTP packet receiving thread started"), 0u);
    m_Stack->QueueFrame(std::vector<uint8_t>(60, 0xAB));
    m_Control.reset();
    EXPECT_EQ(m_Stack->SendCalls(), 0u);
    EXPECT_EQ(m_Stack->Received(), 0u);
}

TEST_F(PtpControlNetnsTest, ASecondAddressReplacesTheReceiveSocketsInPlace)
{
    Build();
    const std::set<int> before = SocketDescriptors();
    m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), XP::CMacAddress());
    const std::set<int> first = SocketDescriptors();
    ASSERT_EQ(first.size(), before.size() + 10);
    m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), XP::CMacAddress());
    // The old ten went before the new ten were made: the same descriptors, none left over.
    EXPECT_EQ(SocketDescriptors(), first);

    // And the new ones receive, each datagram once, with the kernel's arrival stamp.
    SendTo("224.0.0.107", 320);
    ASSERT_TRUE(Eventually([&] { return m_Stack->Received() >= 1; }));
    SendTo("224.0.1.129", 319);
    ASSERT_TRUE(Eventually([&] { return m_Stack->Received() >= 2; }));
    EXPECT_EQ(m_Stack->StampedReceived(), m_Stack->Received());

    m_Control->StopSynchronization();
    EXPECT_EQ(SocketDescriptors(), before);
}

TEST_F(PtpControlNetnsTest, AReceiveSocketOnDescriptorZeroIsKeptAndClosed)
{
    LogCapture log("qvl.PtpControl");
    Build();
    // A process started with stdin closed hands descriptor 0 to the first socket it makes.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), XP::CMacAddress());
    const bool zeroIsSocket = SocketDescriptors().count(0) == 1;
    m_Control->StopSynchronization();
    const bool zeroClosed = SocketDescriptors().count(0) == 0;
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);

    EXPECT_TRUE(zeroIsSocket);
    EXPECT_EQ(log.Count("Failed to create PTP socket for "), 0u);
    EXPECT_TRUE(zeroClosed) << "the receive socket on descriptor 0 outlived the stop";
}

TEST_F(PtpControlNetnsTest, RefusedMessagesAreLoggedOnceASecondPerCauseWithTheirCount)
{
    ManualClockScope clock;
    LogCapture log("qvl.PtpControl");
    Build();
    m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), XP::CMacAddress());
    // The stack counts a message before the thread acts on its result: the log is read once a
    // later message was received, when the thread is done with the earlier ones.
    size_t sent = 0;
    const auto receive = [&](int result)
    {
        m_Stack->SetReceiveResult(result);
        SendTo("224.0.1.129", sent % 2 == 0 ? 319 : 320);
        ++sent;
        return Eventually([&] { return m_Stack->Received() >= sent; });
    };
    // A hostile peer beside a working master: refusals between good messages, two causes.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(receive(-3));
        ASSERT_TRUE(receive(0));
    }
    ASSERT_TRUE(receive(-4));
    ASSERT_TRUE(receive(0));
    EXPECT_EQ(log.Count("Ptp Handling failed: -3 (1 refused since the last line of this cause)"), 1u);
    EXPECT_EQ(log.Count("Ptp Handling failed: -4 (1 refused since the last line of this cause)"), 1u);
    EXPECT_EQ(log.Count("Ptp Handling failed: "), 2u) << "one line per cause within the second";

    XP::CClock::Advance(999);
    ASSERT_TRUE(receive(-3));
    ASSERT_TRUE(receive(0));
    EXPECT_EQ(log.Count("Ptp Handling failed: "), 2u) << "still within the second";

    XP::CClock::Advance(1);
    ASSERT_TRUE(receive(-3));
    ASSERT_TRUE(receive(0));
    EXPECT_EQ(log.Count("Ptp Handling failed: -3 (4 refused since the last line of this cause)"), 1u)
        << "the three counted since the first line, and this one";
    EXPECT_EQ(log.Count("Ptp Handling failed: "), 3u);
}

TEST_F(PtpControlNetnsTest, FramesLeaveThroughTheRawSocketOfTheLastStart)
{
    // A packet socket on eth0 sees the frames sent out of it.
    const int capture = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(capture, 0);
    sockaddr_ll bound{};
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = htons(ETH_P_ALL);
    bound.sll_ifindex = static_cast<int>(::if_nametoindex(NetnsPair::kInterface));
    ASSERT_EQ(::bind(capture, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    const timeval wait{0, 100000};
    ASSERT_EQ(::setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);

    Build();
    const std::set<int> before = SocketDescriptors();
    EXPECT_GE(m_Control->StartSynchronization(NetnsPair::kInterface, 0), 0);
    EXPECT_GE(m_Control->StartSynchronization(NetnsPair::kInterface, 0), 0);
    // An earlier start's send socket is closed when a new one is made.
    EXPECT_EQ(SocketDescriptors().size(), before.size() + 1);
    EXPECT_EQ(m_Control->StartSynchronization("nosuch0", 0), -1);
    m_Control->SetIpAddress(XP::CIpAddress(NetnsPair::kAddressA), XP::CMacAddress());

    // A whole Ethernet frame as the stack gives it: broadcast destination, a marker payload.
    std::vector<uint8_t> frame(64, 0);
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    frame[12] = 0x88;
    frame[13] = 0xB5;  // local experimental EtherType: nobody in the namespace answers it
    frame[20] = 0x5A;
    m_Stack->QueueFrame(frame);
    bool seen = false;
    ASSERT_TRUE(Eventually(
        [&]
        {
            uint8_t buffer[1500];
            const ssize_t n = ::recv(capture, buffer, sizeof buffer, 0);
            seen = n == static_cast<ssize_t>(frame.size()) && std::equal(frame.begin(), frame.end(), buffer);
            return seen;
        }));
    // Its software transmit stamp reaches the stack.
    EXPECT_TRUE(Eventually([&] { return m_Stack->TxStamps() == 1; }));
    ::close(capture);
}

}  // namespace
