// The client socket on its own, over a scripted request handler: framing, peers, limits.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "csfclient/CCsfConnection.h"
#include "csfserver/CSocketServer.h"
#include "testing/TempFolder.h"

using namespace CSF;

namespace
{

class CEchoHandler : public ICsfRequestHandler
{
public:
    CsfReply HandleRequest(const CsfPeer& peer, const CsfRequest& request) override
    {
        // A read of "hold" or a write of the value "hold" waits until the gate opens.
        const bool hold = (!request.names.empty() && request.names[0] == "hold") ||
                          (!request.writes.empty() && request.writes[0].value == "hold");
        if (hold)
        {
            std::unique_lock<std::mutex> gate(m_GateMutex);
            ++m_Holding;
            m_GateChanged.notify_all();
            m_GateChanged.wait(gate, [&] { return m_GateOpen; });
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_LastPeer = peer;
        CsfReply reply;
        reply.ok = request.op != CsfOp_e::Set;
        if (!reply.ok)
            reply.error = "refused: " + request.writes.at(0).value;
        for (const auto& name : request.names)
            reply.vars.push_back({"", name, ".0", name + std::string("\0\xff", 2)});
        return reply;
    }
    void SessionClosed(uint64_t) override { ++m_Closed; }

    // Waits (bounded) until count requests are held at the gate.
    [[nodiscard]] bool WaitHolding(int count)
    {
        std::unique_lock<std::mutex> gate(m_GateMutex);
        return m_GateChanged.wait_for(gate, std::chrono::seconds(10), [&] { return m_Holding >= count; });
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> gate(m_GateMutex);
        m_GateOpen = true;
        m_GateChanged.notify_all();
    }

    std::mutex m_GateMutex;
    std::condition_variable m_GateChanged;
    int m_Holding = 0;        // guarded by m_GateMutex
    bool m_GateOpen = false;  // guarded by m_GateMutex

    std::mutex m_Mutex;
    CsfPeer m_LastPeer;
    std::atomic<int> m_Closed{0};
};

// Holds the writes handed to it until told to answer them.
class CLaterHandler : public CEchoHandler
{
public:
    void HandleWrite(const CsfPeer& peer, const CsfRequest& request, WriteDone_t done) override
    {
        std::lock_guard<std::mutex> lock(m_LaterMutex);
        m_Later.push_back({request.writes.at(0).value, std::move(done)});
        m_LastWriter = peer.session;
        m_LaterChanged.notify_all();
    }
    // The session of the last write handed in.
    uint64_t LastWriter()
    {
        std::lock_guard<std::mutex> lock(m_LaterMutex);
        return m_LastWriter;
    }
    [[nodiscard]] bool WaitWrites(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_LaterMutex);
        return m_LaterChanged.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return m_Later.size() >= count; });
    }
    using Later_t = std::vector<std::pair<std::string, WriteDone_t>>;  // value, its answer
    // Takes the writes handed in so far, to be answered by the caller.
    Later_t TakeAll()
    {
        std::lock_guard<std::mutex> lock(m_LaterMutex);
        Later_t later;
        later.swap(m_Later);
        return later;
    }
    // Answers each write: stored, with its value.
    static void Answer(const Later_t& later)
    {
        for (const auto& [value, done] : later)
        {
            CsfReply reply;
            reply.ok = true;
            reply.vars.push_back({"", "stored", ".0", value});
            done(reply);
        }
    }
    // Answers every write handed in so far, from a thread of its own.
    void AnswerAll()
    {
        std::thread([later = TakeAll()] { Answer(later); }).join();
    }

private:
    std::mutex m_LaterMutex;
    std::condition_variable m_LaterChanged;
    Later_t m_Later;            // guarded by m_LaterMutex
    uint64_t m_LastWriter = 0;  // guarded by m_LaterMutex
};

int RawConnect(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection within timeoutMs (reads and drops any reply).
bool ClosedByServer(int fd, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
        {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

class SocketServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Path = m_Dir + "/run/quorvale/csf.sock";
        m_Limits.silentTimeoutMs = 300;
        m_Limits.maxClients = 32;
    }
    void TearDown() override
    {
        m_Handler.OpenGate();
        m_Server.reset();
    }
    void Start()
    {
        m_Server = std::make_unique<CSocketServer>(m_Path, m_Handler, m_Limits);
        ASSERT_TRUE(m_Server->Start());
    }
    // A full client round trip still works.
    void ExpectServing()
    {
        CCsfConnection client(5000);
        ASSERT_TRUE(client.Connect(m_Path)) << client.LastError();
        std::vector<CsfVar> vars;
        ASSERT_TRUE(client.Get({"unitMode.0"}, vars)) << client.LastError();
        ASSERT_EQ(vars.size(), 1u);
    }
    // count connections, each with one answered request (a watch when watching).
    std::vector<std::unique_ptr<CCsfConnection>> Clients(size_t count, bool watching)
    {
        std::vector<std::unique_ptr<CCsfConnection>> clients;
        for (size_t i = 0; i < count; ++i)
        {
            auto client = std::make_unique<CCsfConnection>(5000);
            std::vector<CsfVar> vars;
            EXPECT_TRUE(client->Connect(m_Path));
            EXPECT_TRUE(watching ? client->Watch({"alarmState.%"}) : client->Get({"unitMode.0"}, vars))
                << i << ": " << client->LastError();
            clients.push_back(std::move(client));
        }
        return clients;
    }
    // True when a new connection is served.
    bool Served()
    {
        CCsfConnection client(5000);
        std::vector<CsfVar> vars;
        return client.Connect(m_Path) && client.Get({"unitMode.0"}, vars);
    }

    TempFolder m_Folder{"csfsock"};
    const std::string m_Dir = m_Folder.Path();
    std::string m_Path;
    CSocketServer::Limits m_Limits;
    CEchoHandler m_Handler;
    std::unique_ptr<CSocketServer> m_Server;
};

TEST_F(SocketServerTest, RequestsRoundTripWithRawBytesAndPeerCredentials)
{
    Start();
    struct stat info
    {
    };
    ASSERT_EQ(::stat(m_Path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    CCsfConnection client(5000);
    ASSERT_TRUE(client.Connect(m_Path));
    std::vector<CsfVar> vars;
    const std::string raw("a\0b\xfe", 4);
    ASSERT_TRUE(client.Get({raw}, vars));
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].name, raw);
    EXPECT_EQ(vars[0].value, raw + std::string("\0\xff", 2));
    {
        std::lock_guard<std::mutex> lock(m_Handler.m_Mutex);
        EXPECT_EQ(m_Handler.m_LastPeer.uid, ::getuid());
        EXPECT_EQ(m_Handler.m_LastPeer.pid, ::getpid());
        EXPECT_FALSE(m_Handler.m_LastPeer.user.empty());
    }
    EXPECT_FALSE(client.Set({{"", "unitMode", ".0", "nine"}}));
    EXPECT_TRUE(client.LastWasRefusal());
    EXPECT_EQ(client.LastError(), "refused: nine");
}

TEST_F(SocketServerTest, EventsArriveInPostingOrderAndStopAtClose)
{
    Start();
    CCsfConnection client(5000);
    ASSERT_TRUE(client.Connect(m_Path));
    ASSERT_TRUE(client.Watch({"alarmState.%"}));
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> lock(m_Handler.m_Mutex);
        session = m_Handler.m_LastPeer.session;
    }
    std::thread poster(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                EXPECT_TRUE(m_Server->PostEvent(
                    session, {"alarmState", ".1", std::to_string(i - 1), std::to_string(i)}));
        });
    for (int i = 0; i < 2000; ++i)
    {
        CsfEvent event;
        ASSERT_EQ(client.NextEvent(event, 5000), 1) << client.LastError();
        ASSERT_EQ(event.newValue, std::to_string(i));
    }
    poster.join();
    client.Close();
    for (int i = 0; i < 100 && m_Handler.m_Closed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Handler.m_Closed, 1);
    EXPECT_FALSE(m_Server->PostEvent(session, {"alarmState", ".1", "", "x"}));
}

TEST_F(SocketServerTest, BadPeersLoseOnlyTheirOwnConnection)
{
    Start();
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const std::string bigHeader("\x00\x10\x00\x01", 4);  // 1 MiB + 1
    const Case cases[] = {
        {"silent", ""},
        {"oversized", bigHeader},
        {"malformed", CCsfProtocol::EncodeFrame(nlohmann::json{{"op", "launch"}})},
        {"not json", std::string("\x00\x00\x00\x03{{{", 7)},
        {"stalled", std::string("\x00\x00\x01\x00{\"op\"", 9)},
    };
    for (const Case& c : cases)
    {
        int fd = RawConnect(m_Path);
        ASSERT_GE(fd, 0);
        if (!c.bytes.empty())
        {
            ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        }
        ExpectServing();
        EXPECT_TRUE(ClosedByServer(fd, 3000)) << c.what;
        ::close(fd);
    }
    ExpectServing();
}

TEST_F(SocketServerTest, AWatcherThatDoesNotReadIsClosedAtTheOutputLimit)
{
    m_Limits.maxPendingOutput = 64 * 1024;
    Start();
    CCsfConnection stuck(5000);
    ASSERT_TRUE(stuck.Connect(m_Path));
    ASSERT_TRUE(stuck.Watch({"alarmState.%"}));  // and never reads again
    uint64_t session = 0;
    {
        std::lock_guard<std::mutex> lock(m_Handler.m_Mutex);
        session = m_Handler.m_LastPeer.session;
    }
    const std::string big(10000, 'x');
    bool accepted = true;
    for (int i = 0; i < 2000 && accepted; ++i)
    {
        accepted = m_Server->PostEvent(session, {"alarmState", ".1", "", big});
        if (i % 50 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the socket thread drain
    }
    for (int i = 0; i < 200 && m_Handler.m_Closed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Handler.m_Closed, 1);
    EXPECT_FALSE(m_Server->PostEvent(session, {"alarmState", ".1", "", "x"}));
    ExpectServing();
}

TEST_F(SocketServerTest, ThousandHalfOpenConnectionsDoNotLockOutAClient)
{
    Start();
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i)
    {
        int fd = RawConnect(m_Path);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    ExpectServing();
    EXPECT_LE(m_Server->ClientCount(), m_Limits.maxClients);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(SocketServerTest, StaleSocketIsReplacedAndALiveOneIsNot)
{
    Start();
    CEchoHandler other;
    CSocketServer second(m_Path, other, m_Limits);
    EXPECT_FALSE(second.Start());  // the first still answers there
    ExpectServing();
    m_Server.reset();
    // A socket file left behind by a dead server.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_Path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    Start();
    ExpectServing();
}

TEST_F(SocketServerTest, ReadsAreAnsweredWhileOtherConnectionsWait)
{
    Start();
    // A write and a read that take their time, each on a connection of its own.
    std::vector<std::thread> slow;
    for (bool write : {true, false})
    {
        slow.emplace_back(
            [this, write]
            {
                CCsfConnection client(10000);
                std::vector<CsfVar> vars;
                ASSERT_TRUE(client.Connect(m_Path));
                if (write)
                {
                    EXPECT_FALSE(client.Set({{"", "unitMode", ".0", "hold"}}));
                    EXPECT_TRUE(client.LastWasRefusal()) << "answered (the echo refuses writes)";
                }
                else
                {
                    EXPECT_TRUE(client.Get({"hold"}, vars)) << client.LastError();
                }
            });
    }
    ASSERT_TRUE(m_Handler.WaitHolding(2));
    CCsfConnection reader(3000);
    ASSERT_TRUE(reader.Connect(m_Path));
    std::vector<CsfVar> vars;
    EXPECT_TRUE(reader.Get({"unitMode.0"}, vars)) << reader.LastError();
    m_Handler.OpenGate();
    for (std::thread& thread : slow)
        thread.join();
}

// Slow reads hold more workers than the pool starts with, and a write is held too: a plain read
// of another connection is still answered, by a worker the pool grows for it.
TEST_F(SocketServerTest, AReadIsAnsweredWhileEveryWorkerIsHeld)
{
    m_Limits.workers = 2;
    Start();
    const int heldReads = 5;
    std::vector<std::thread> slow;
    for (int i = 0; i <= heldReads; ++i)
    {
        slow.emplace_back(
            [this, write = i == heldReads]
            {
                CCsfConnection client(20000);
                std::vector<CsfVar> vars;
                ASSERT_TRUE(client.Connect(m_Path));
                if (write)
                    EXPECT_FALSE(client.Set({{"", "unitMode", ".0", "hold"}})) << "the echo refuses writes";
                else
                    EXPECT_TRUE(client.Get({"hold"}, vars)) << client.LastError();
            });
    }
    // A request that never reached the gate waits for a worker: that is the fault shown.
    EXPECT_TRUE(m_Handler.WaitHolding(heldReads + 1)) << "a held request waits for a worker";
    CCsfConnection reader(5000);
    std::vector<CsfVar> vars;
    EXPECT_TRUE(reader.Connect(m_Path) && reader.Get({"unitMode.0"}, vars)) << reader.LastError();
    m_Handler.OpenGate();
    for (std::thread& thread : slow)
        thread.join();
}

// A handler that stores a write elsewhere and answers it later from its own thread, as the data
// engine does: the write holds no worker meanwhile, so the only worker answers another
// connection's read, and the write's answer still reaches its client.
TEST_F(SocketServerTest, AWriteAnsweredLaterHoldsNoWorker)
{
    CLaterHandler handler;
    m_Limits.workers = 1;
    m_Limits.maxWorkers = 1;
    CSocketServer server(m_Path, handler, m_Limits);
    ASSERT_TRUE(server.Start());
    std::atomic<bool> written{false};
    std::thread writer(
        [&]
        {
            CCsfConnection client(10000);
            ASSERT_TRUE(client.Connect(m_Path));
            EXPECT_TRUE(client.Set({{"", "unitMode", ".0", "7"}})) << client.LastError();
            written = true;
        });
    ASSERT_TRUE(handler.WaitWrites(1));
    CCsfConnection reader(3000);
    std::vector<CsfVar> vars;
    EXPECT_TRUE(reader.Connect(m_Path) && reader.Get({"unitMode.0"}, vars)) << reader.LastError();
    EXPECT_FALSE(written);
    handler.AnswerAll();
    writer.join();
    EXPECT_TRUE(written);
}

// A reply goes out by the socket thread or straight from the thread that answers it; either way
// it never overtakes what was posted to its connection before it. The events are posted just
// before the answer, from the same thread, while the client reads: the reply comes while the
// socket thread has yet to take them, holds them, or is still sending them (large ones fill the
// socket).
TEST_F(SocketServerTest, AReplyNeverOvertakesWhatWasPostedBeforeIt)
{
    CLaterHandler handler;
    CSocketServer server(m_Path, handler, m_Limits);
    ASSERT_TRUE(server.Start());
    const int fd = RawConnect(m_Path);
    ASSERT_GE(fd, 0);
    CFrameReader reader(CCsfProtocol::MAX_MESSAGE);
    // The values of the events read before the reply, and the reply.
    auto readUntilReply = [&](std::vector<std::string>& events, CsfReply& reply)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string body;
        while (std::chrono::steady_clock::now() < deadline)
        {
            while (reader.Next(body) == CFrameReader::Result_e::Frame)
            {
                nlohmann::json message;
                std::string error;
                CsfEvent event;
                if (!CCsfProtocol::ParseBody(body, message, error))
                    return false;
                if (!CCsfProtocol::IsEvent(message))
                    return CCsfProtocol::DecodeReply(message, reply, error);
                if (!CCsfProtocol::DecodeEvent(message, event, error))
                    return false;
                events.push_back(event.newValue);
            }
            // Small reads: the socket keeps room opening while the server still holds output.
            pollfd p{fd, POLLIN, 0};
            char buffer[1024];
            ssize_t n = ::poll(&p, 1, 100) > 0 ? ::recv(fd, buffer, sizeof(buffer), 0) : 0;
            if (n < 0 || (n == 0 && (p.revents & POLLIN)))
                return false;
            reader.Feed(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        return false;
    };
    struct Case
    {
        int events;
        size_t size;
    };
    for (const Case& c : {Case{400, 1000}, Case{3, 10}})
    {
        for (int round = 0; round < 20; ++round)
        {
            SCOPED_TRACE(std::to_string(c.events) + " events, round " + std::to_string(round));
            CsfRequest write;
            write.op = CsfOp_e::Set;
            write.writes.push_back({"", "unitMode", ".0", std::to_string(round)});
            const std::string frame = CCsfProtocol::EncodeFrame(CCsfProtocol::EncodeRequest(write));
            ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
            ASSERT_TRUE(handler.WaitWrites(1));
            const CLaterHandler::Later_t later = handler.TakeAll();
            std::vector<std::string> events;
            CsfReply reply;
            bool read = false;
            std::thread reading([&] { read = readUntilReply(events, reply); });
            for (int i = 0; i < c.events; ++i)
                EXPECT_TRUE(
                    server.PostEvent(handler.LastWriter(),
                                     {"alarmState", ".1", "", std::to_string(i) + std::string(c.size, 'x')}));
            CLaterHandler::Answer(later);
            reading.join();
            ASSERT_TRUE(read);
            ASSERT_EQ(events.size(), size_t(c.events));
            for (int i = 0; i < c.events; ++i)
                EXPECT_EQ(events[size_t(i)], std::to_string(i) + std::string(c.size, 'x'));
            ASSERT_EQ(reply.vars.size(), 1u);
            EXPECT_EQ(reply.vars[0].value, std::to_string(round));
        }
    }
    ::close(fd);
}

TEST_F(SocketServerTest, AtTheCapTheLongestIdleConnectionWithoutAWatchGivesWay)
{
    m_Limits.maxClients = 4;
    m_Limits.maxClientsPerUid = 4;
    Start();
    auto idle = Clients(4, false);
    EXPECT_TRUE(Served());
    std::vector<CsfVar> vars;
    EXPECT_FALSE(idle[0]->Get({"unitMode.0"}, vars)) << "the longest idle gave way";
    EXPECT_TRUE(idle[1]->Get({"unitMode.0"}, vars)) << idle[1]->LastError();
    idle.clear();

    // Watchers keep their slots: a new connection is refused, and the watchers still hear events.
    auto watchers = Clients(4, true);
    EXPECT_FALSE(Served());
    for (auto& watcher : watchers)
    {
        CsfEvent event;
        EXPECT_EQ(watcher->NextEvent(event, 0), 0) << watcher->LastError();
    }
    EXPECT_EQ(m_Server->ClientCount(), 4u);
}

TEST_F(SocketServerTest, AnIdleConnectionWithoutAWatchIsClosed)
{
    m_Limits.idleTimeoutMs = 300;
    Start();
    auto idle = Clients(1, false);
    auto watcher = Clients(1, true);
    CsfEvent event;
    EXPECT_EQ(idle[0]->NextEvent(event, 10000), -1) << "closed by the server";
    EXPECT_EQ(watcher[0]->NextEvent(event, 0), 0) << watcher[0]->LastError();
    // The server hangs up before it counts the connection gone.
    for (int i = 0; i < 500 && m_Server->ClientCount() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_Server->ClientCount(), 1u);
}

TEST_F(SocketServerTest, HangUpsAreTakenInBeforeAConnectionIsRefused)
{
    m_Limits.maxClients = 8;
    Start();
    for (int round = 0; round < 10; ++round)
    {
        auto watchers = Clients(8, true);
        watchers.clear();  // all hang up together
        EXPECT_TRUE(Served()) << "round " << round;
    }
}

TEST_F(SocketServerTest, OneAccountHoldsOnlyItsShareOfTheConnections)
{
    m_Limits.maxClients = 16;
    m_Limits.maxClientsPerUid = 4;
    Start();
    auto watchers = Clients(3, true);
    auto idle = Clients(1, false);
    EXPECT_TRUE(Served()) << "the account's idle connection gave way";
    std::vector<CsfVar> vars;
    EXPECT_FALSE(idle[0]->Get({"unitMode.0"}, vars));
    auto fourth = Clients(1, true);
    EXPECT_FALSE(Served()) << "four watches: the account's share is taken, free slots or not";
    EXPECT_EQ(m_Server->ClientCount(), 4u);
}

// A process of another account that connects `count` times and watches on each connection
// when told, reports how many were served, and holds them until told to go.
class CAccountPeers
{
public:
    CAccountPeers(uid_t uid, const std::string& socketPath, size_t count)
    {
        int go[2];
        int done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0)
            return;
        m_Pid = ::fork();
        if (m_Pid == 0)
        {
            // Only its own two pipe ends: an end of another account's pipe held here would keep
            // that account's process from seeing the test close it.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != go[0] && fd != done[1])
                    ::close(fd);
            char byte = 0;
            // The group stays root's, so the socket (mode 0660) lets the account in.
            if (::read(go[0], &byte, 1) != 1 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            std::vector<std::unique_ptr<CCsfConnection>> clients;
            unsigned char served = 0;
            for (size_t i = 0; i < count; ++i)
            {
                auto client = std::make_unique<CCsfConnection>(5000);
                if (client->Connect(socketPath) && client->Watch({"alarmState.%"}))
                    ++served;
                clients.push_back(std::move(client));
            }
            if (::write(done[1], &served, 1) != 1)
                ::_exit(1);
            // Until the test closes its end.
            static_cast<void>(::read(go[0], &byte, 1));
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        m_Go = go[1];
        m_Done = done[0];
    }
    ~CAccountPeers()
    {
        ::close(m_Go);
        ::close(m_Done);
        if (m_Pid > 0)
            ::waitpid(m_Pid, nullptr, 0);
    }
    // Connects and watches; how many connections were served (-1 when the process failed).
    int Connect()
    {
        const char byte = 1;
        unsigned char served = 0;
        if (m_Pid <= 0 || ::write(m_Go, &byte, 1) != 1 || ::read(m_Done, &served, 1) != 1)
            return -1;
        return served;
    }

private:
    pid_t m_Pid = -1;
    int m_Go = -1;
    int m_Done = -1;
};

// Plain accounts, each within its share, fill every slot open to them: root still gets in on
// the slots kept for administrators, and a connection that finds no slot is told "the server
// is full" in a refusal, not hung up on.
TEST_F(SocketServerTest, PlainAccountsCannotTakeTheSlotsKeptForAdministrators)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "other accounts' connections need root";
    m_Limits.maxClients = 8;
    m_Limits.maxClientsPerUid = 2;
    m_Limits.reservedForAdmins = 2;
    // Made before the server's threads run: a child of a threaded process only connects.
    std::vector<std::unique_ptr<CAccountPeers>> accounts;
    for (uid_t uid : {60101, 60102, 60103, 60104})
        accounts.push_back(std::make_unique<CAccountPeers>(uid, m_Path, 2));
    Start();
    for (const std::string& folder : {m_Dir, m_Dir + "/run", m_Dir + "/run/quorvale"})
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(accounts[i]->Connect(), 2) << "account " << i;
    EXPECT_EQ(accounts[3]->Connect(), 0) << "the plain accounts' six slots are taken";

    auto root = Clients(2, true);
    EXPECT_EQ(m_Server->ClientCount(), 8u);
    CCsfConnection refused(5000);
    ASSERT_TRUE(refused.Connect(m_Path));
    std::vector<CsfVar> vars;
    EXPECT_FALSE(refused.Get({"unitMode.0"}, vars));
    EXPECT_TRUE(refused.LastWasRefusal());
    EXPECT_EQ(refused.LastError().rfind(CSocketServer::SERVER_FULL, 0), 0u) << refused.LastError();
    for (auto& watcher : root)
    {
        CsfEvent event;
        EXPECT_EQ(watcher->NextEvent(event, 0), 0) << watcher->LastError();
    }
}

TEST_F(SocketServerTest, TheSocketBelongsToTheGroupGiven)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give the socket to another group";
    const gid_t group = 4343;
    m_Server = std::make_unique<CSocketServer>(m_Path, m_Handler, m_Limits);
    m_Server->SetSocketGroup(group);
    ASSERT_TRUE(m_Server->Start());
    struct stat info
    {
    };
    ASSERT_EQ(::stat(m_Path.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

}  // namespace
