// The TCP connection library on loopback: one 4096-byte TcpClient::sendMsg until a server
// observer has all of it (the path of a serial chunk to the RS-232 bridge's peers, turned
// around). The target is a median under 100 us.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "network/tcp/TcpClient.h"
#include "network/tcp/TcpServer.h"
#include "xp/CHostPolicy.h"

namespace
{

// A port nobody listens on now: the kernel's choice for a socket bound to port 0.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

void BM_SendMsgReachesServerObserver(benchmark::State& state)
{
    // The server listens on loopback only: nothing outside the machine can reach it.
    XP::CHostPolicy loopbackOnly;
    loopbackOnly.loopbackOnly = true;
    XP::CHostPolicy::Install(loopbackOnly);
    const int port = FreeLoopbackPort();
    TcpServer server;
    if (port < 0 || !server.start(port, 1, false).isSuccessful())
    {
        state.SkipWithError("no loopback server");
        return;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    size_t received = 0;  // guarded by mutex
    server_observer_t observer;
    observer.incomingPacketHandler = [&](const std::string&, uint16_t, const std::string& msg)
    {
        std::lock_guard<std::mutex> lock(mutex);
        received += msg.size();
        arrived.notify_one();
    };
    server.subscribe(observer);
    TcpClient client;
    std::string ip;
    unsigned short peerPort = 0;
    if (!client.connectTo("127.0.0.1", port, 1).isSuccessful() || server.acceptClient(2, ip, peerPort) < 0)
    {
        state.SkipWithError("no connection");
        return;
    }
    const std::string payload(4096, 'q');
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = 0;
        }
        if (!client.sendMsg(payload.data(), payload.size()).isSuccessful())
        {
            state.SkipWithError("send failed");
            break;
        }
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [&] { return received >= payload.size(); });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SendMsgReachesServerObserver)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
