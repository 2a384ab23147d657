// The IPMX engine model's RTCP on the network, over "lo": a transmit block goes out as a sender
// report to the RTP channel's destination port + 1 at once after its last word and again a
// second later, with the engine's clocks in w2-w4; sender reports arriving on a receive entry's
// port + 1 become the channel's receive words, valid flag (for 2 s) and video clock.
#include "sim/models/SimIpmxEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "sim/SimRegisterSpace.h"
#include "sim/tests/SimBoardFixture.h"
#include "testing/Eventually.h"

namespace
{
// A UDP socket of the test on 127.0.0.1:port.
class UdpSocket
{
public:
    explicit UdpSocket(uint16_t port = 0)
    {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Bound = m_Fd >= 0 && ::bind(m_Fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
    }
    ~UdpSocket()
    {
        if (m_Fd >= 0)
        {
            ::close(m_Fd);
        }
    }
    bool Bound() const { return m_Bound; }

    // The next datagram within timeoutMs; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs)
    {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
        {
            return {};
        }
        std::vector<uint8_t> data(2048);
        const ssize_t got = ::recv(m_Fd, data.data(), data.size(), 0);
        data.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return data;
    }

    void SendTo(uint16_t port, const std::vector<uint32_t>& words)
    {
        std::vector<uint32_t> wire;
        for (uint32_t w : words)
        {
            wire.push_back(htonl(w));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static_cast<void>(::sendto(m_Fd, wire.data(), wire.size() * 4, 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
    }

private:
    int m_Fd = -1;
    bool m_Bound = false;
};

std::vector<uint32_t> Words(const std::vector<uint8_t>& data)
{
    std::vector<uint32_t> words(data.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
    {
        words[i] = static_cast<uint32_t>(data[4 * i]) << 24 | static_cast<uint32_t>(data[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(data[4 * i + 2]) << 8 | data[4 * i + 3];
    }
    return words;
}

// A free UDP port pair (P, P + 1) on loopback, for the RTP and RTCP ports of a test.
uint16_t FreePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        // The kernel's choice, made even, then both ports tried.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static_cast<void>(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)));
        static_cast<void>(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length));
        ::close(fd);
        const auto port = static_cast<uint16_t>(ntohs(local.sin_port) & ~1U);
        UdpSocket rtp(port);
        UdpSocket rtcp(static_cast<uint16_t>(port + 1));
        if (port > 1024 && rtp.Bound() && rtcp.Bound())
        {
            return port;
        }
    }
    return 0;
}

class SimIpmxEngineRtcpTest : public SimBoardFixture
{
protected:
    void SetUp() override
    {
        SimBoardFixture::SetUp();
        WriteDescription(
            {{"fpga", {{"base", "0x80000000"}, {"size", "0x20000000"}}},
             {"models",
              {{{"name", "ippacketengine"}, {"type", "ippacketengine"}},
               {{"name", "ipmxengine"}, {"type", "ipmxengine"}}}},
             {"network", {{{"name", "eth0"}, {"mac", "02:51:56:00:00:01"}, {"simInterface", "lo"}}}}});
        m_board = std::make_unique<SimBoard>(m_root);
        ASSERT_TRUE(m_board->Start());
    }

    nlohmann::json Control(const nlohmann::json& request)
    {
        const nlohmann::json reply = m_board->HandleControl(request);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply;
    }

    // What the driver does: the length, then the words from 0 up.
    void WriteBlock(unsigned channel, const std::vector<uint32_t>& words)
    {
        SimRegisterSpace& fpga = m_board->Fpga();
        fpga.Write32(SimIpmxEngine::REG_RTCP_TX_CHANNEL, channel);
        fpga.Write32(SimIpmxEngine::REG_RTCP_LENGTH, static_cast<uint32_t>(words.size() * 4));
        for (uint32_t strobe : {0U, 1U, 0U})
        {
            fpga.Write32(SimIpmxEngine::REG_RTCP_LENGTH_STROBE, strobe);
        }
        for (size_t i = 0; i < words.size(); ++i)
        {
            fpga.Write32(SimIpmxEngine::REG_RTCP_TX_CHANNEL, channel);
            fpga.Write32(SimIpmxEngine::REG_RTCP_TX_INDEX, static_cast<uint32_t>(i));
            fpga.Write32(SimIpmxEngine::REG_RTCP_TX_DATA, words[i]);
            for (uint32_t strobe : {0U, 1U, 0U})
            {
                fpga.Write32(SimIpmxEngine::REG_RTCP_TX_STROBE, strobe);
            }
        }
    }

    uint32_t Status(unsigned channel, uint64_t reg)
    {
        m_board->Fpga().Write32(SimIpmxEngine::REG_RTCP_STATUS_CHANNEL, channel);
        return m_board->Fpga().Read32(reg);
    }

    std::vector<uint32_t> ReceivedWords(unsigned channel, size_t count)
    {
        std::vector<uint32_t> words;
        m_board->Fpga().Write32(SimIpmxEngine::REG_RTCP_RX_CHANNEL, channel);
        for (size_t i = 0; i < count; ++i)
        {
            m_board->Fpga().Write32(SimIpmxEngine::REG_RTCP_RX_INDEX, static_cast<uint32_t>(i));
            words.push_back(m_board->Fpga().Read32(SimIpmxEngine::REG_RTCP_RX_DATA));
        }
        return words;
    }
};

// A video block as a transmitter writes it (w2-w6 zero).
std::vector<uint32_t> VideoBlock(uint32_t measuredClock)
{
    std::vector<uint32_t> words(51, 0);
    words[0] = 0x80C80032;
    words[1] = 0x12345678;
    words[7] = 0x5831002B;
    words[8] = 0x01000000;
    words[28] = 0x00030016;
    words[46] = (1920U << 16) | 1080U;
    words[49] = measuredClock;
    return words;
}

TEST_F(SimIpmxEngineRtcpTest, SendsEachBlockAsASenderReportToTheRtcpPort)
{
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    UdpSocket rtcp(static_cast<uint16_t>(port + 1));
    ASSERT_TRUE(rtcp.Bound());
    Control({{"model", "ippacketengine"},
             {"op", "set_tx_channel"},
             {"port", 0},
             {"channel", 3},
             {"destIp", "127.0.0.1"},
             {"destPort", port},
             {"srcPort", 0},
             {"destMac", 0x0200000000AA},
             {"srcMac", 0x0200000000BB}});

    const std::vector<uint32_t> block = VideoBlock(148351648);
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    WriteBlock(3, block);
    // At once after the write, then once a second.
    for (int report = 0; report < 2; ++report)
    {
        SCOPED_TRACE(report);
        const std::vector<uint32_t> words = Words(rtcp.Receive(3000));
        ASSERT_EQ(words.size(), 51U);
        EXPECT_EQ(words[0], block[0]);
        EXPECT_EQ(std::vector<uint32_t>(words.begin() + 5, words.end()),
                  std::vector<uint32_t>(block.begin() + 5, block.end()));
        // The NTP time's seconds (from 1900) are the host's, within the test's own second or two.
        const uint64_t ntpSeconds = words[2] - 2208988800ULL;
        EXPECT_GE(ntpSeconds, before);
        EXPECT_LE(ntpSeconds, static_cast<uint64_t>(std::time(nullptr)) + 1);
        EXPECT_NE(words[4], 0U);
    }
}

TEST_F(SimIpmxEngineRtcpTest, TakesSenderReportsOnTheReceiveEntrysRtcpPort)
{
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    Control({{"model", "ippacketengine"},
             {"op", "set_rx_entry"},
             {"port", 0},
             {"cpu", 0},
             {"channel", 0},
             {"destIp", "127.0.0.1"},
             {"destPort", port},
             {"enable", 1}});
    UdpSocket sender;
    // The model follows the receive table within 100 ms: send until the report is taken.
    const std::vector<uint32_t> report = VideoBlock(148351648);
    ASSERT_TRUE(Eventually(
        [&]
        {
            sender.SendTo(static_cast<uint16_t>(port + 1), report);
            return Status(0, SimIpmxEngine::REG_RTCP_RX_VALID) == 1;
        }));
    EXPECT_EQ(ReceivedWords(0, 51), report);
    EXPECT_EQ(Status(0, SimIpmxEngine::REG_RTCP_RX_CLOCK), 148351648U * 4);

    // With no report for 2 s the block is no longer valid.
    ASSERT_TRUE(Eventually([&] { return Status(0, SimIpmxEngine::REG_RTCP_RX_VALID) == 0; },
                           std::chrono::milliseconds(4000)));
}
}  // namespace
