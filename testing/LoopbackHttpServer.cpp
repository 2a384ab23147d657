#include "testing/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/Eventually.h"
#include "testing/FreeLoopbackPort.h"

LoopbackHttpServer::LoopbackHttpServer(const std::string& folder)
{
    m_Port = FreeLoopbackPort();
    EXPECT_NE(m_Port, 0u);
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
