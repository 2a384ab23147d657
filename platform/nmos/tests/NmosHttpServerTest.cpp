// The node's HTTP server over loopback: the port from StartNmos to StopNmos, a port in use, the
// connection cap and the idle time-out under the manual clock.
#include "nmos/NmosHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CHostPolicy.h"

namespace
{

using Nmos::NmosHttpServer;

// The unit's default policy would listen on every address: these tests stay on loopback.
class LoopbackOnlyEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        XP::CHostPolicy policy;
        policy.loopbackOnly = true;
        XP::CHostPolicy::Install(policy);
    }
};
const auto* const s_LoopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyEnvironment);

// A plain client socket on 127.0.0.1.
class RawClient
{
public:
    explicit RawClient(uint16_t port)
    {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Connected = m_Fd >= 0 && connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient()
    {
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_Connected; }
    bool Send(const std::string& data)
    {
        return send(m_Fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Everything the server sends until it closes the connection (bounded in real time); with
    // `closed` set when it did close.
    std::string ReadToClose(bool& closed, int limitMs = 10000)
    {
        std::string data;
        closed = false;
        char buffer[4096];
        for (;;)
        {
            pollfd poller{m_Fd, POLLIN, 0};
            if (poll(&poller, 1, limitMs) <= 0)
            {
                return data;
            }
            const ssize_t got = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
            {
                closed = true;
                return data;
            }
            data.append(buffer, static_cast<size_t>(got));
        }
    }
    // True when the server closed the connection, seen without waiting.
    bool ClosedNow()
    {
        char byte;
        const ssize_t got = recv(m_Fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int m_Fd = -1;
    bool m_Connected = false;
};

const std::string GET_SELF =
    "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(NmosHttpServerTest, TheNodeServesFromStartToStopAndThePortClosesAfter)
{
    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 0);
    EXPECT_EQ(node.HttpPort(), 0);
    node.StartNmos();
    const uint16_t port = node.HttpPort();
    ASSERT_NE(port, 0);
    {
        RawClient client(port);
        ASSERT_TRUE(client.Connected() && client.Send(GET_SELF));
        bool closed = false;
        const std::string response = client.ReadToClose(closed);
        EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
        EXPECT_NE(response.find("\"label\":\"QV-RLT-4-1234\""), std::string::npos);
        EXPECT_TRUE(closed);  // Connection: close honoured
    }
    RawClient idle(port);
    ASSERT_TRUE(idle.Connected());
    node.StopNmos();
    EXPECT_EQ(node.HttpPort(), 0);
    bool closed = false;
    static_cast<void>(idle.ReadToClose(closed));
    EXPECT_TRUE(closed) << "StopNmos closes the open connections";
    EXPECT_FALSE(RawClient(port).Connected()) << "nothing listens after StopNmos";
}

TEST(NmosHttpServerTest, APortInUseFailsOnceAndTheNextStartTriesAgain)
{
    auto blocker =
        std::make_unique<NmosHttpServer>([](const Nmos::HttpRequest_t&) { return Nmos::HttpResponse_t(); });
    ASSERT_TRUE(blocker->Start("127.0.0.1", 0));
    const uint16_t port = blocker->Port();

    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, port);
    node.StartNmos();
    EXPECT_EQ(node.HttpPort(), 0);
    EXPECT_TRUE(node.IsStarted());

    blocker.reset();
    node.StartNmos();
    EXPECT_EQ(node.HttpPort(), port);
}

// Enough descriptors for the connections below and the server's side of its cap.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 1200u) << "this test needs 1200 descriptors";
}

TEST(NmosHttpServerTest, AThousandIdleConnectionsHoldTheCapUntilTheyTimeOut)
{
    RaiseDescriptorLimit();
    ManualClockScope clock;
    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 0);
    node.StartNmos();
    const uint16_t port = node.HttpPort();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i)
    {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    // Accepted in order: once the last idle one is closed unserved, all were taken or refused.
    EXPECT_TRUE(Eventually([&] { return idle.back()->ClosedNow(); }));
    EXPECT_EQ(node.GetSnapshot().started, true);
    RawClient refused(port);
    ASSERT_TRUE(refused.Connected() && refused.Send(GET_SELF));
    bool closed = false;
    EXPECT_EQ(refused.ReadToClose(closed), "");
    EXPECT_TRUE(closed) << "a client beyond the cap is closed unserved";
    for (size_t i = 0; i < NmosHttpServer::CONNECTION_LIMIT; ++i)
    {
        EXPECT_FALSE(idle[i]->ClosedNow()) << i;
    }

    XP::CClock::Advance(NmosHttpServer::IDLE_TIMEOUT_MS);
    EXPECT_TRUE(Eventually([&] { return idle[NmosHttpServer::CONNECTION_LIMIT - 1]->ClosedNow(); }));
    RawClient served(port);
    ASSERT_TRUE(served.Connected() && served.Send(GET_SELF));
    const std::string response = served.ReadToClose(closed);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
}

TEST(NmosHttpServerTest, AClientStallingMidRequestIsClosedAtTheTimeOut)
{
    ManualClockScope clock;
    NmosHttpServer server([](const Nmos::HttpRequest_t&) { return Nmos::NmosNodeApi::Error(404, "none"); });
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    RawClient stalling(server.Port());
    ASSERT_TRUE(stalling.Connected() && stalling.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));

    XP::CClock::Advance(NmosHttpServer::IDLE_TIMEOUT_MS - 1000);
    EXPECT_FALSE(stalling.ClosedNow());
    XP::CClock::Advance(1000);
    bool closed = false;
    EXPECT_EQ(stalling.ReadToClose(closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

// Requests that do not parse or pass a limit: the status, the error body, and the connection
// closed after it.
TEST(NmosHttpServerTest, RefusalsAnswerAndClose)
{
    NmosHttpServer server([](const Nmos::HttpRequest_t&) { return Nmos::NmosNodeApi::Error(404, "none"); });
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    const struct
    {
        const char* what;
        std::string request;
        const char* status;
    } CASES[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
        {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400"},
        {"9 KiB header", "GET / HTTP/1.1\r\nX-Pad: " + std::string(9 * 1024, 'p') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"70 KiB body",
         "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(70 * 1024) + "\r\n\r\n" +
             std::string(70 * 1024, 'b'),
         "HTTP/1.1 413"},
        {"bad length", "PUT / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : CASES)
    {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Connected());
        static_cast<void>(client.Send(c.request));
        bool closed = false;
        const std::string response = client.ReadToClose(closed);
        EXPECT_EQ(response.rfind(c.status, 0), 0u) << c.what << ": " << response.substr(0, 80);
        EXPECT_NE(response.find("Access-Control-Allow-Origin: *"), std::string::npos) << c.what;
        EXPECT_NE(response.find("\"debug\":"), std::string::npos) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
}

}  // namespace
