// The node's HTTP server over loopback: the port from StartNmos to StopNmos, a port in use, the
// connection cap and the idle time-out under the manual clock.
#include "nmos/NmosHttpServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "nmos/NmosNodeApi.h"
#include "nmos/tests/NmosSampleRecords.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/LoopbackTcpClient.h"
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
// Registered during static initialisation, so the policy is installed before the first test opens
// a socket. GoogleTest owns the environment and deletes it.
const auto* const s_LoopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyEnvironment);

using RawClient = LoopbackTcpClient;

// Asks the server to close after the answer, which is what lets ReadToClose return without a
// time-out.
const std::string GET_SELF =
    "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(NmosHttpServerTest, TheNodeServesFromStartToStopAndThePortClosesAfter)
{
    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 0);
    // HttpPort is 0 whenever nothing listens, before the start as well as after the stop. The
    // configured port 0 lets the system choose a free one, so the real number is known only after
    // StartNmos.
    EXPECT_EQ(node.HttpPort(), 0);
    node.StartNmos();
    const uint16_t port = node.HttpPort();
    ASSERT_NE(port, 0);
    {
        RawClient client(port);
        ASSERT_TRUE(client.Connected() && client.Send(GET_SELF));
        bool closed = false;
        const std::string response = client.ReadToClose(closed);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
        EXPECT_NE(response.find("\"label\":\"QV-RLT-4-1234\""), std::string::npos);
        EXPECT_TRUE(closed);  // Connection: close honoured
    }
    // Sends nothing, so only StopNmos can be the cause when this connection closes.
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
    // Takes a port the system chose and holds it, so the node's own attempt to listen there must
    // fail.
    auto blocker =
        std::make_unique<NmosHttpServer>([](const Nmos::HttpRequest_t&) { return Nmos::HttpResponse_t(); });
    ASSERT_TRUE(blocker->Start("127.0.0.1", 0));
    const uint16_t port = blocker->Port();

    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, port);
    LogCapture errors("qvl.nmos.NmosHttpServer", log4cpp::Priority::ERROR);
    node.StartNmos();
    EXPECT_EQ(node.HttpPort(), 0);
    // A failed listen leaves the node started with port 0; only the HTTP side is down.
    EXPECT_TRUE(node.IsStarted());
    EXPECT_EQ(errors.Lines().size(), 1u);
    EXPECT_EQ(errors.Count("cannot listen on 127.0.0.1:" + std::to_string(port)), 1u);

    // Frees the port. The second StartNmos meets a node that is already started, and must still
    // try to listen again.
    blocker.reset();
    node.StartNmos();
    EXPECT_EQ(node.HttpPort(), port);
}

// A HEAD tells the length of the GET's body and sends none: the next answer on the connection
// starts right after its header.
TEST(NmosHttpServerTest, AHeadSendsTheLengthAndNoBody)
{
    Nmos::NmosConfigurator node;
    Nmos::NmosSampleRecords::Load(node, 0);
    node.StartNmos();
    RawClient client(node.HttpPort());
    ASSERT_TRUE(client.Connected());
    // One path that exists and one that does not, sent on the same connection without waiting for
    // answers. Neither asks to close, so the GET after them is still served and its Connection:
    // close ends the read.
    for (const char* path : {"/x-nmos/node/v1.3/self", "/x-nmos/node/v1.3/nothing"})
    {
        ASSERT_TRUE(client.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    ASSERT_TRUE(client.Send(GET_SELF));
    bool closed = false;
    const std::string data = client.ReadToClose(closed);
    const size_t first = data.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << data;
    EXPECT_EQ(data.rfind("HTTP/1.1 200", 0), 0u) << data;
    // A HEAD answer that counted its own missing body would say 0 here instead of the length the
    // GET would have.
    EXPECT_EQ(data.find("Content-Length: 0"), std::string::npos) << data;
    // The 4 skips the blank line's "\r\n\r\n". If the first HEAD had sent a body, the text at
    // first + 4 would be JSON and not the second status line.
    const size_t second = data.find("\r\n\r\n", first + 4);
    ASSERT_NE(second, std::string::npos) << data;
    EXPECT_EQ(data.compare(first + 4, 12, "HTTP/1.1 404"), 0) << data;
    EXPECT_EQ(data.compare(second + 4, 12, "HTTP/1.1 200"), 0) << data;
    EXPECT_TRUE(closed);
}

// Enough descriptors for the connections below and the server's side of its cap.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A process may raise its soft limit up to the hard one without privileges. Both ends of each
    // connection live in this process, so 1000 clients and the server's accepted sockets count
    // against the same limit.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 1200u) << "this test needs 1200 descriptors";
}

TEST(NmosHttpServerTest, AThousandIdleConnectionsHoldTheCapUntilTheyTimeOut)
{
    RaiseDescriptorLimit();
    // With the clock under manual control no connection can reach the idle time-out while the
    // thousand are being opened, however slow the machine is.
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
    // The connect succeeds because the kernel completes the handshake before the server accepts;
    // the refusal shows only as a close with no bytes.
    ASSERT_TRUE(refused.Connected() && refused.Send(GET_SELF));
    bool closed = false;
    EXPECT_EQ(refused.ReadToClose(closed), "");
    EXPECT_TRUE(closed) << "a client beyond the cap is closed unserved";
    // The cap keeps the earliest connections: indices 0 to CONNECTION_LIMIT - 1 stay open and
    // later ones are turned away, never the other way round.
    for (size_t i = 0; i < NmosHttpServer::CONNECTION_LIMIT; ++i)
    {
        EXPECT_FALSE(idle[i]->ClosedNow()) << i;
    }

    XP::CClock::Advance(NmosHttpServer::IDLE_TIMEOUT_MS);
    // Waits until the last admitted connection is gone, so that a slot is free before the next
    // client connects; otherwise it could be refused like the one above.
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
    // The blank line that ends the header is missing, so the request stays incomplete and the
    // handler is not called.
    ASSERT_TRUE(stalling.Connected() && stalling.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // The server must have taken the connection before the clock moves, or its idle time would
    // start from the advanced clock and the close below would come late.
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));

    // Stops one second short of the limit, where the connection must still be open; the next 1000
    // ms make up exactly IDLE_TIMEOUT_MS.
    XP::CClock::Advance(NmosHttpServer::IDLE_TIMEOUT_MS - 1000);
    EXPECT_FALSE(stalling.ClosedNow());
    XP::CClock::Advance(1000);
    bool closed = false;
    EXPECT_EQ(stalling.ReadToClose(closed), "");
    EXPECT_TRUE(closed);
    // The client can see the close before the server has dropped its entry, hence the wait.
    EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

// Requests that do not parse or pass a limit: the status, the error body, and the connection
// closed after it.
TEST(NmosHttpServerTest, RefusalsAnswerAndClose)
{
    // The handler answers 404 to everything, so a bad request that got through to it would show up
    // as a wrong status in the table.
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
        // The result is ignored because the server may answer and close while a large request is
        // still being sent, which can make the send fail.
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
