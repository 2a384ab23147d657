#include "network/tcp/TcpServer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/tcp/SendLoop.h"
#include "network/tcp/TcpClient.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"

// Every test of this file runs in a network namespace of its own with only its loopback up:
// the fixed ports below meet no other test's, a name lookup finds no resolver to ask, and
// nothing leaves the machine. All of 127/8 is local, so peers bind 127.0.0.5 and 127.0.0.6 to
// be told apart.

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int PORT = 40129;
constexpr const char* SERVER_IP = "127.0.0.1";

// Moves the test process into a fresh network namespace before any test (and any thread)
// starts; without root, inside a user namespace of its own.
class OwnNetworkNamespace : public ::testing::Environment
{
public:
    static bool Ready() { return s_Ready; }

    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        {
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        s_Ready = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
    }

private:
    static inline bool s_Ready = false;
};

[[maybe_unused]] ::testing::Environment* const s_Namespace =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

// A peer made of a plain socket, bound to its own loopback address.
int ConnectFrom(const char* localIp, int port = PORT)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localIp, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, SERVER_IP, &server.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0)
    {
        ADD_FAILURE() << "cannot connect from " << localIp << ": " << std::strerror(errno);
    }
    return fd;
}

// Everything the peer received until `size` bytes came or `limit` passed.
std::string ReceiveFrom(int fd, size_t size, std::chrono::milliseconds limit = 2s)
{
    std::string data;
    const auto end = Clock::now() + limit;
    char buffer[8192];
    while (data.size() < size && Clock::now() < end)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else
            std::this_thread::sleep_for(1ms);
    }
    return data;
}

// Whether the process holds descriptor fd as a socket.
bool IsOpenSocket(int fd)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && target.string().rfind("socket:", 0) == 0;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Event
{
    std::string kind;  // "msg" or "end"
    std::string ip;
    std::string data;
};

// The server with an observer of every client that records what it is told.
class TcpLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!OwnNetworkNamespace::Ready())
            GTEST_SKIP() << "needs a network namespace of its own (root or user namespaces)";
    }

    void StartServer(int backlog = 64, bool remover = true)
    {
        ASSERT_EQ(m_Server.start(PORT, backlog, remover), pipe_ret_t::success());
        m_Server.subscribe(Observer(""));
    }

    server_observer_t Observer(const std::string& wantedIP, std::vector<Event>* into = nullptr)
    {
        std::vector<Event>* events = into != nullptr ? into : &m_Events;
        server_observer_t observer;
        observer.wantedIP = wantedIP;
        observer.incomingPacketHandler =
            [this, events](const std::string& ip, uint16_t, const std::string& msg)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            events->push_back({"msg", ip, msg});
        };
        observer.disconnectionHandler =
            [this, events](const std::string& ip, uint16_t, const std::string& msg)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            events->push_back({"end", ip, msg});
        };
        return observer;
    }

    std::vector<Event> Events(const std::vector<Event>& from)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return from;
    }
    std::vector<Event> Events() { return Events(m_Events); }

    // Accepts one peer that connects from localIp.
    int AcceptFrom(const char* localIp, int& peer)
    {
        peer = ConnectFrom(localIp);
        std::string ip;
        unsigned short port = 0;
        const int fd = m_Server.acceptClient(2, ip, port);
        EXPECT_EQ(ip, localIp);
        return fd;
    }

    // Whether the observer was told of the end of a connection from ip.
    bool HeardTheEndOf(const std::string& ip)
    {
        for (const Event& event : Events())
            if (event.kind == "end" && event.ip == ip)
                return true;
        return false;
    }

    std::string Received(const std::string& ip)
    {
        std::string data;
        for (const Event& event : Events())
            if (event.kind == "msg" && event.ip == ip)
                data += event.data;
        return data;
    }

    std::mutex m_Mutex;
    std::vector<Event> m_Events;       // guarded by m_Mutex
    std::vector<Event> m_OtherEvents;  // guarded by m_Mutex: a second observer's
    // Last, so that it goes first: its receive threads call the observers above until then.
    TcpServer m_Server;
};

TEST_F(TcpLibraryTest, AcceptWithATimeOutRaisesWhenNobodyComes)
{
    StartServer();
    std::string ip;
    unsigned short port = 0;
    const auto start = Clock::now();
    try
    {
        m_Server.acceptClient(1, ip, port);
        FAIL() << "accepted without a peer";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Timeout waiting for client");
    }
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 3.0);
}

// A stop does not wait out the accept's time-out: stopAccepting ends an accept that waits, and
// any later one, at once; close() takes the request back, and a server started again accepts.
TEST_F(TcpLibraryTest, StopAcceptingEndsAWaitingAcceptUntilTheClose)
{
    StartServer();
    std::atomic<pid_t> accepting{0};
    auto waiting = std::async(std::launch::async,
                              [&]
                              {
                                  accepting = static_cast<pid_t>(::syscall(SYS_gettid));
                                  std::string ip;
                                  unsigned short port = 0;
                                  const auto start = Clock::now();
                                  EXPECT_THROW(m_Server.acceptClient(60, ip, port), TcpServer::Stopped);
                                  return SecondsSince(start);
                              });
    // The accept waits once its thread sleeps in the kernel.
    ASSERT_TRUE(Eventually(
        [&]
        {
            std::string stat;
            std::getline(std::ifstream("/proc/self/task/" + std::to_string(accepting.load()) + "/stat"), stat);
            const size_t name = stat.rfind(')');
            return accepting.load() != 0 && name != std::string::npos && stat.compare(name, 3, ") S") == 0;
        }));
    m_Server.stopAccepting();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(waiting.get(), 30.0) << "the accept waited out its time-out";

    std::string ip;
    unsigned short port = 0;
    EXPECT_THROW(m_Server.acceptClient(60, ip, port), TcpServer::Stopped);
    EXPECT_EQ(m_Server.close(), pipe_ret_t::success());
    StartServer();
    int peer = -1;
    EXPECT_GE(AcceptFrom("127.0.0.5", peer), 0);
    ::close(peer);
}

TEST_F(TcpLibraryTest, PeerSendsThreeBytesAndClosesThenLeavesTheList)
{
    StartServer();
    int peer = -1;
    const int fd = AcceptFrom("127.0.0.5", peer);
    ASSERT_EQ(::send(peer, "a\0\xff", 3, 0), 3);
    ::close(peer);
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; })) << Events().size();
    const std::vector<Event> events = Events();
    EXPECT_EQ(events[0].kind, "msg");
    EXPECT_EQ(events[0].data, std::string("a\0\xff", 3));
    EXPECT_EQ(events[1].kind, "end");
    EXPECT_EQ(events[1].data, "Client closed connection");
    EXPECT_EQ(events[1].ip, "127.0.0.5");
    // The remover closes the ended connection within about a second (its next pass).
    const auto ended = Clock::now();
    ASSERT_TRUE(Eventually([&] { return !IsOpenSocket(fd); }, 3s));
    EXPECT_LT(SecondsSince(ended), 2.5);
    EXPECT_EQ(m_Server.close(fd), pipe_ret_t::failure("client not found"));
}

TEST_F(TcpLibraryTest, ALargeWriteArrivesInChunksOfAtMost4096Bytes)
{
    StartServer();
    int peer = -1;
    AcceptFrom("127.0.0.5", peer);
    std::string sent(10000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7);
    ASSERT_EQ(::send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(Eventually([&] { return Received("127.0.0.5").size() == sent.size(); }));
    EXPECT_EQ(Received("127.0.0.5"), sent);
    const std::vector<Event> events = Events();
    EXPECT_GE(events.size(), 3u);
    for (const Event& event : events)
        EXPECT_LE(event.data.size(), 4096u);
    ::close(peer);
}

TEST_F(TcpLibraryTest, ObserversHearOnlyTheAddressTheyWant)
{
    StartServer();
    m_Server.subscribe(Observer("127.0.0.5", &m_OtherEvents));
    int five = -1;
    int six = -1;
    AcceptFrom("127.0.0.5", five);
    AcceptFrom("127.0.0.6", six);
    ASSERT_EQ(::send(five, "five", 4, 0), 4);
    ASSERT_EQ(::send(six, "six", 3, 0), 3);
    ::close(six);
    // Each connection's thread tells the observers one after the other: wait until the observer of
    // every client heard all three events and the other observer heard its own.
    ASSERT_TRUE(Eventually(
        [&] {
            return Received("127.0.0.5") == "five" && Events().size() == 3 && !Events(m_OtherEvents).empty();
        }));
    const std::vector<Event> heard = Events(m_OtherEvents);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].ip, "127.0.0.5");
    EXPECT_EQ(heard[0].data, "five");
    ::close(five);
}

TEST_F(TcpLibraryTest, SendToClientReachesEveryConnectionOfTheAddress)
{
    StartServer();
    int first = -1;
    int second = -1;
    int other = -1;
    AcceptFrom("127.0.0.5", first);
    AcceptFrom("127.0.0.5", second);
    AcceptFrom("127.0.0.6", other);
    EXPECT_EQ(m_Server.sendToClient("127.0.0.5", "hello", 5), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(first, 5), "hello");
    EXPECT_EQ(ReceiveFrom(second, 5), "hello");
    // What reaches the other address next is what was sent to all.
    EXPECT_EQ(m_Server.sendToAllClients("!", 1), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(other, 1), "!");
    for (int fd : {first, second, other})
        ::close(fd);
}

TEST_F(TcpLibraryTest, NothingToActOnGivesTheFixedTexts)
{
    StartServer();
    TcpClient neverConnected;
    const struct
    {
        const char* what;
        pipe_ret_t result;
        const char* message;
    } cases[] = {
        {"sendToClient to an unknown address", m_Server.sendToClient("127.0.0.9", "x", 1),
         "client not found"},
        {"close of an unknown descriptor", m_Server.close(4242), "client not found"},
        {"sendMsg before any connect", neverConnected.sendMsg("x", 1), "client is not connected"},
        {"close of a client never connected", neverConnected.close(), "client is already closed"},
        {"a second close", neverConnected.close(), "client is already closed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, pipe_ret_t::failure(c.message)) << c.what;

    TcpClient client;
    ASSERT_EQ(client.connectTo(SERVER_IP, PORT, 1), pipe_ret_t::success());
    EXPECT_EQ(client.close(), pipe_ret_t::success());
    EXPECT_EQ(client.close(), pipe_ret_t::failure("client is already closed"));
}

TEST_F(TcpLibraryTest, ClientTalksBothWaysAndHearsTheServerClose)
{
    StartServer();
    std::mutex mutex;
    std::string received;
    std::vector<std::string> ends;
    TcpClient client;
    client_observer_t observer;
    observer.incomingPacketHandler = [&](const char* data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(data, size);
    };
    observer.disconnectionHandler = [&](const pipe_ret_t& ret)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(ret.isSuccessful() ? "success" : ret.message());
    };
    client.subscribe(observer);
    ASSERT_EQ(client.connectTo("localhost", PORT, 2), pipe_ret_t::success());
    std::string ip;
    unsigned short port = 0;
    const int fd = m_Server.acceptClient(2, ip, port);
    EXPECT_EQ(ip, SERVER_IP);

    EXPECT_EQ(client.sendMsg("up\0", 3), pipe_ret_t::success());
    ASSERT_TRUE(Eventually([&] { return Received(SERVER_IP) == std::string("up\0", 3); }));
    EXPECT_EQ(m_Server.sendToAllClients("down", 4), pipe_ret_t::success());
    ASSERT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return received == "down";
        }));

    EXPECT_EQ(m_Server.close(fd), pipe_ret_t::success());
    ASSERT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return !ends.empty();
        }));
    EXPECT_EQ(ends, std::vector<std::string>{"Server closed connection"});
    // Disconnected, not closed: the socket is still the client's until close(), and sends to
    // the closed peer fail (once it has answered with a reset) without a broken-pipe signal.
    EXPECT_TRUE(Eventually([&] { return !client.sendMsg("x", 1).isSuccessful(); }));
    EXPECT_EQ(client.close(), pipe_ret_t::success());
    EXPECT_EQ(client.sendMsg("x", 1), pipe_ret_t::failure("client is not connected"));
}

// A peer that resets its connection costs neither the process (no broken-pipe signal) nor
// the other peers their data.
TEST_F(TcpLibraryTest, APeerThatResetsDoesNotCostTheOthersTheirData)
{
    StartServer();
    int leaving = -1;
    int staying = -1;
    AcceptFrom("127.0.0.5", leaving);
    AcceptFrom("127.0.0.6", staying);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(leaving, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    ::close(leaving);
    std::string expected;
    for (int i = 0; i < 20; ++i)
    {
        const std::string chunk = "chunk" + std::to_string(i) + ";";
        const pipe_ret_t ret = m_Server.sendToAllClients(chunk.data(), chunk.size());
        if (!ret.isSuccessful())
        {
            const std::string text = ret.message();
            EXPECT_TRUE(text == "Connection reset by peer" || text == "Broken pipe") << text;
        }
        expected += chunk;
    }
    EXPECT_EQ(ReceiveFrom(staying, expected.size()), expected);
    ::close(staying);
}

// The namespace's TCP buffers at their smallest while it lives (new sockets take them), so
// that a peer that stops reading is met by the server's queue at once, not after megabytes
// the kernel takes and gives room for now and then.
class SmallTcpBuffers
{
public:
    SmallTcpBuffers()
    {
        for (const char* name : {"tcp_rmem", "tcp_wmem"})
        {
            const std::string path = std::string("/proc/sys/net/ipv4/") + name;
            std::ifstream in(path);
            std::string old;
            std::getline(in, old);
            m_Old.emplace_back(path, old);
            std::ofstream(path) << "4096 4096 4096\n";
        }
    }
    ~SmallTcpBuffers()
    {
        for (const auto& [path, old] : m_Old)
            std::ofstream(path) << old << "\n";
    }
    SmallTcpBuffers(const SmallTcpBuffers&) = delete;
    SmallTcpBuffers& operator=(const SmallTcpBuffers&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> m_Old;
};

// A peer that stops reading costs the others nothing: no send waits for it, the reading peer
// gets every byte, new peers are accepted and heard. Bytes that do not fit its queue are
// dropped for it (one log line); once the queue has stayed full for the stall limit, the peer
// is dropped (one more line) and sees the end of its stream.
TEST_F(TcpLibraryTest, APeerThatStopsReadingCostsTheOthersNothingAndIsDropped)
{
    ManualClockScope clock;  // the stall limit
    LogCapture log("qvl.tcp.TcpServer");
    SmallTcpBuffers buffers;
    StartServer();
    int stuck = -1;
    int reading = -1;
    AcceptFrom("127.0.0.5", stuck);
    AcceptFrom("127.0.0.6", reading);

    std::string chunk(64 * 1024, '\0');
    std::string expected;
    std::string received;
    pipe_ret_t last = pipe_ret_t::success();
    // The kernel buffers of the stuck peer take a few kilobytes, its queue a quarter megabyte.
    for (int i = 0; i < 400 && last.isSuccessful(); ++i)
    {
        for (size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<char>(i * 31 + k);
        auto sending = std::async(std::launch::async,
                                  [&] { return m_Server.sendToAllClients(chunk.data(), chunk.size()); });
        if (sending.wait_for(10s) != std::future_status::ready)
        {
            ::close(stuck);  // a send that waits for the peer ends with its connection
            ADD_FAILURE() << "a send waited for the peer that does not read, after " << expected.size()
                          << " bytes";
            sending.wait();
            ::close(reading);
            return;
        }
        last = sending.get();
        expected += chunk;
        received += ReceiveFrom(reading, expected.size() - received.size(), 10s);
        ASSERT_EQ(received.size(), expected.size()) << "chunk " << i;
    }
    EXPECT_NE(last.message().find("bytes dropped"), std::string::npos) << last.message();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(log.Count("reads too slowly"), 1u);

    // A new peer is accepted and heard meanwhile.
    int third = -1;
    AcceptFrom("127.0.0.7", third);
    ASSERT_EQ(::send(third, "hi", 2, 0), 2);
    EXPECT_TRUE(Eventually([&] { return Received("127.0.0.7") == "hi"; }));

    // Full for the stall limit: the next send drops the peer, which sees the end of its stream.
    XP::CClock::Advance(SendLoop::STALL_LIMIT_MS);
    EXPECT_NE(m_Server.sendToAllClients(chunk.data(), chunk.size()).message().find("dropped"),
              std::string::npos);
    EXPECT_EQ(log.Count("dropped: its send queue stayed full"), 1u);
    EXPECT_EQ(ReceiveFrom(reading, chunk.size(), 10s), chunk);
    EXPECT_EQ(ReceiveFrom(third, chunk.size(), 10s), chunk);
    EXPECT_TRUE(Eventually([&] { return HeardTheEndOf("127.0.0.5"); }));
    EXPECT_EQ(m_Server.sendToAllClients("?", 1), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(reading, 1), "?");
    EXPECT_EQ(ReceiveFrom(third, 1), "?");
    EXPECT_EQ(log.Count("dropped: its send queue stayed full"), 1u);
    for (int fd : {stuck, reading, third})
        ::close(fd);
}

// What is sent just before a connection is closed still reaches the peer (the control link
// says goodbye so).
TEST_F(TcpLibraryTest, ALastWordBeforeACloseReachesThePeer)
{
    StartServer();
    int peer = -1;
    const int fd = AcceptFrom("127.0.0.5", peer);
    for (int i = 0; i < 20; ++i)
    {
        const std::string word = "bye" + std::to_string(i);
        ASSERT_EQ(m_Server.sendToClient("127.0.0.5", word.data(), word.size()), pipe_ret_t::success());
    }
    ASSERT_EQ(m_Server.close(fd), pipe_ret_t::success());
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += "bye" + std::to_string(i);
    EXPECT_EQ(ReceiveFrom(peer, expected.size() + 1), expected);
    ::close(peer);
}

// The client side of the same rule: a server that accepts and never reads holds no sender of
// the client (the serial bridge's line reader sends so). Bytes beyond the queue are dropped (one
// line); once the queue has stayed full for the stall limit the connection is shut down (one
// more line) and its end reaches the observers; a later connection sends again.
TEST_F(TcpLibraryTest, AServerThatStopsReadingHoldsNoSenderOfTheClient)
{
    ManualClockScope clock;  // the stall limit
    LogCapture log("qvl.tcp.TcpClient");
    SmallTcpBuffers buffers;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(PORT));
    ::inet_pton(AF_INET, SERVER_IP, &address.sin_addr);
    const int reuse = 1;  // the earlier tests' connections to the port may linger
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);

    std::mutex mutex;
    std::vector<std::string> ends;
    TcpClient client;
    client_observer_t observer;
    observer.disconnectionHandler = [&](const pipe_ret_t& ret)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(ret.message());
    };
    client.subscribe(observer);
    ASSERT_EQ(client.connectTo(SERVER_IP, PORT, 2), pipe_ret_t::success());
    const int stuck = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(stuck, 0);

    const std::string chunk(64 * 1024, 'x');
    pipe_ret_t last = pipe_ret_t::success();
    for (int i = 0; i < 400 && last.isSuccessful(); ++i)
    {
        auto sending = std::async(std::launch::async, [&] { return client.sendMsg(chunk.data(), chunk.size()); });
        if (sending.wait_for(10s) != std::future_status::ready)
        {
            ::close(stuck);  // a send that waits for the server ends with its connection
            ADD_FAILURE() << "a send waited for the server that does not read, chunk " << i;
            sending.wait();
            ::close(listener);
            return;
        }
        last = sending.get();
    }
    EXPECT_NE(last.message().find("bytes dropped"), std::string::npos) << last.message();
    EXPECT_EQ(log.Count("reads too slowly"), 1u);
    EXPECT_NE(client.sendMsg("y", 1).message().find("bytes dropped"), std::string::npos);
    EXPECT_EQ(log.Count("reads too slowly"), 1u) << "one line a run of drops";

    XP::CClock::Advance(SendLoop::STALL_LIMIT_MS);
    EXPECT_NE(client.sendMsg("y", 1).message().find("dropped: it stopped reading"), std::string::npos);
    EXPECT_EQ(log.Count("dropped: its send queue stayed full"), 1u);
    EXPECT_TRUE(Eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            return !ends.empty();
        }));
    EXPECT_FALSE(client.sendMsg("y", 1).isSuccessful());
    EXPECT_EQ(client.close(), pipe_ret_t::success());
    ::close(stuck);

    // A new connection starts with an empty queue that sends.
    ASSERT_EQ(client.connectTo(SERVER_IP, PORT, 2), pipe_ret_t::success());
    const int again = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(client.sendMsg("hello", 5), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(again, 5, 10s), "hello");
    EXPECT_EQ(client.close(), pipe_ret_t::success());
    ::close(again);
    ::close(listener);
}

TEST_F(TcpLibraryTest, ConnectionsBeyondTheBacklogAreClosedAtOnce)
{
    constexpr int BACKLOG = 64;
    StartServer(BACKLOG);
    std::vector<int> peers(BACKLOG);
    for (int& peer : peers)
        AcceptFrom("127.0.0.5", peer);
    int extra = ConnectFrom("127.0.0.6");
    std::string ip;
    unsigned short port = 0;
    try
    {
        m_Server.acceptClient(2, ip, port);
        FAIL() << "the 65th connection was accepted";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("Refused client 127.0.0.6:"), std::string::npos)
            << error.what();
    }
    // The refused peer sees the end of its stream; the others stay served.
    char byte = 0;
    const timeval limit{5, 0};
    ASSERT_EQ(::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    EXPECT_EQ(::recv(extra, &byte, 1, 0), 0);
    EXPECT_EQ(m_Server.sendToAllClients("x", 1), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(peers.back(), 1), "x");
    // A place that frees up takes the next peer.
    ::close(peers.front());
    ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
    ::close(extra);
    extra = ConnectFrom("127.0.0.6");
    EXPECT_GE(m_Server.acceptClient(2, ip, port), 0);
    for (int fd : peers)
        ::close(fd);
    ::close(extra);
}

// One address holds at most the per-address places; a connection that has sent and taken
// nothing for the idle time is shut down (its end reported as any other), to the
// millisecond of XP's clock, while a peer that only talks and one that only reads stay.
TEST_F(TcpLibraryTest, PlacesPerAddressAreLimitedAndOnlySilentPeersAreClosed)
{
    constexpr int64_t IDLE_MS = 300000;
    ManualClockScope clock;
    LogCapture log("qvl.tcp.TcpServer");
    m_Server.setPeerLimits(2, IDLE_MS);
    StartServer();
    int reader = -1;  // takes what the server sends, says nothing
    AcceptFrom("127.0.0.6", reader);
    int silent = -1;
    AcceptFrom("127.0.0.5", silent);
    int talker = -1;  // says something every minute, reads nothing
    AcceptFrom("127.0.0.5", talker);
    int third = ConnectFrom("127.0.0.5");
    std::string ip;
    unsigned short port = 0;
    EXPECT_THROW(m_Server.acceptClient(2, ip, port), TcpServer::Refused) << "a third place for 127.0.0.5";
    const auto ended = [](int fd)
    {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(Eventually([&] { return ended(third); }));
    ::close(third);

    XP::CClock::Advance(1);
    int later = -1;
    AcceptFrom("127.0.0.7", later);  // silent as well, from 1 ms on
    std::string talked;
    const auto liveOnes = [&]
    {
        ASSERT_EQ(::send(talker, "t", 1, 0), 1);
        talked += "t";
        ASSERT_TRUE(Eventually([&] { return Received("127.0.0.5") == talked; }));
        ASSERT_EQ(m_Server.sendToClient("127.0.0.6", "r", 1), pipe_ret_t::success());
        ASSERT_EQ(ReceiveFrom(reader, 1), "r");
    };
    for (int minute = 1; minute <= 4; ++minute)
    {
        XP::CClock::Advance(60000);
        liveOnes();
    }
    XP::CClock::Advance(IDLE_MS - 240001);  // the first silent peer's idle time is up
    liveOnes();
    ASSERT_TRUE(Eventually([&] { return ended(silent); }));
    EXPECT_TRUE(Eventually([&] { return HeardTheEndOf("127.0.0.5"); }))
        << "the observers hear of the end";
    third = ConnectFrom("127.0.0.5");
    EXPECT_GE(m_Server.acceptClient(2, ip, port), 0) << "the freed place takes the next peer";
    // The accept took the clients lock after the pass that closed the first: the pass is over.
    EXPECT_FALSE(ended(later)) << "closed 1 ms before its time";
    EXPECT_EQ(log.Count("closed: nothing sent or taken for 300 s"), 1u);

    XP::CClock::Advance(1);
    EXPECT_TRUE(Eventually([&] { return ended(later); }));
    EXPECT_EQ(m_Server.sendToAllClients("z", 1), pipe_ret_t::success());
    EXPECT_EQ(ReceiveFrom(talker, 1), "z");
    EXPECT_EQ(ReceiveFrom(reader, 1), "z");
    EXPECT_EQ(log.Count("closed: nothing sent or taken"), 2u);
    for (int fd : {silent, talker, reader, later, third})
        ::close(fd);
}

// Descriptor hygiene: a second close of the server touches no descriptor it no longer owns.
TEST_F(TcpLibraryTest, ClosingTwiceClosesNothingElse)
{
    StartServer();
    EXPECT_EQ(m_Server.close(), pipe_ret_t::success());
    // The lowest free number: the listening socket's, which someone else now holds.
    const int someoneElses = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(m_Server.close(), pipe_ret_t::success());
    EXPECT_TRUE(IsOpenSocket(someoneElses));
    ::close(someoneElses);

    TcpServer neverStarted;
    EXPECT_EQ(neverStarted.close(), pipe_ret_t::success());
}

// A port another socket holds fails the start and leaves no socket behind; once the port is
// free, a second start on the same server listens.
TEST_F(TcpLibraryTest, AStartOnAHeldPortCanBeTriedAgain)
{
    TcpServer holder;
    ASSERT_EQ(holder.start(PORT, 4, false), pipe_ret_t::success());
    const size_t before = OpenDescriptors();
    EXPECT_EQ(m_Server.start(PORT, 64, true), pipe_ret_t::failure("Address already in use"));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(holder.close(), pipe_ret_t::success());

    StartServer();
    int peer = -1;
    const int fd = AcceptFrom("127.0.0.5", peer);
    EXPECT_GE(fd, 0);
    ::close(peer);
}

TEST_F(TcpLibraryTest, ANameThatDoesNotResolveLeavesNoDescriptor)
{
    const size_t before = OpenDescriptors();
    TcpClient client;
    EXPECT_EQ(client.connectTo("no-such-host.invalid", PORT, 1),
              pipe_ret_t::failure("Failed to resolve hostname"));
    EXPECT_EQ(client.connectTo("", PORT, 1), pipe_ret_t::failure("Failed to resolve hostname"));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(client.close(), pipe_ret_t::failure("client is already closed"));
}

TEST_F(TcpLibraryTest, RefusedConnectFailsAtOnceWithItsCause)
{
    const size_t before = OpenDescriptors();
    TcpClient client;
    const auto start = Clock::now();
    EXPECT_EQ(client.connectTo(SERVER_IP, PORT, 5), pipe_ret_t::failure("Connection refused"));
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(client.connectTo(SERVER_IP, PORT, 0), pipe_ret_t::failure("Connection refused"));
    EXPECT_EQ(OpenDescriptors(), before);
}

// The SYNs leave through a veth to a neighbour that never answers.
TEST_F(TcpLibraryTest, TimedConnectToNobodyFailsAfterTheTimeOut)
{
    const char* setup =
        "ip link add veth0 type veth peer name veth1 && ip addr add 192.0.2.1/24 dev veth0 && "
        "ip link set veth0 up && ip link set veth1 up && "
        "ip neigh replace 192.0.2.2 lladdr 02:00:00:00:00:02 dev veth0 nud permanent";
    ASSERT_EQ(std::system(setup), 0);
    const size_t before = OpenDescriptors();
    TcpClient client;
    const auto start = Clock::now();
    auto connecting =
        std::async(std::launch::async, [&] { return client.connectTo("192.0.2.2", PORT, 1, "veth0"); });
    // A send while the connect waits answers at once.
    std::this_thread::sleep_for(100ms);
    const auto sending = Clock::now();
    EXPECT_EQ(client.sendMsg("x", 1), pipe_ret_t::failure("client is not connected"));
    EXPECT_LT(SecondsSince(sending), 0.5);
    EXPECT_EQ(connecting.get(), pipe_ret_t::failure("Connection timed out"));
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(OpenDescriptors(), before);
    // A name that is no interface is refused before any connect.
    EXPECT_EQ(client.connectTo("192.0.2.2", PORT, 1, "nosuch0"), pipe_ret_t::failure("No such device"));
}

}  // namespace
