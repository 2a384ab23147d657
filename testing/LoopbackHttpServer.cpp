#include "testing/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "testing/Eventually.h"

LoopbackHttpServer::LoopbackHttpServer(const std::string& folder)
{
    // A port the kernel chose free a moment ago.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_Port = ntohs(address.sin_port);
    close(probe);
    EXPECT_TRUE(m_Process.Start(
        {"python3", "-m", "http.server", "-b", "127.0.0.1", "-d", folder, std::to_string(m_Port)}));
    // wget's status 4 is a network failure: the server does not listen yet. Python's start takes
    // seconds on a loaded machine, and each poll starts a process.
    EXPECT_TRUE(EventuallyFromProcess(
        [this]
        {
            ChildProcess wget;
            return wget.Run({"wget", "-q", "-O", "/dev/null", "-t", "1", "-T", "1", Url("")}) != 4;
        }));
}

std::string LoopbackHttpServer::Url(const std::string& file) const
{
    return "http://127.0.0.1:" + std::to_string(m_Port) + "/" + file;
}
