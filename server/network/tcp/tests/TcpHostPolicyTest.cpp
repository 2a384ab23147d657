// The TCP library on a host whose network is not the process's own (a simulated board's
// policy, run in the host's network namespace): it listens on loopback only and connects to
// loopback servers only, so nothing outside the machine reaches it or hears from it. These
// tests run in the host's namespace, apart from the library's other tests.
#include "network/tcp/TcpServer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "network/tcp/TcpClient.h"
#include "testing/TcpListenTable.h"
#include "xp/CHostPolicy.h"

namespace
{

class TcpHostPolicyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (XP::CHostPolicy::InOwnNetworkNamespace())
            GTEST_SKIP() << "runs in the host's network namespace only";
        XP::CHostPolicy policy;
        policy.loopbackOnly = true;
        XP::CHostPolicy::Install(policy);
    }
    void TearDown() override { XP::CHostPolicy::Install(XP::CHostPolicy()); }
};

TEST_F(TcpHostPolicyTest, TheServerListensOnLoopbackOnly)
{
    const std::set<std::string> before = TcpListenTable::Read();
    TcpServer server;
    ASSERT_EQ(server.start(0, 1, false), pipe_ret_t::success());  // port 0: the kernel's choice
    std::set<std::string> added;
    for (const std::string& address : TcpListenTable::Read())
        if (before.count(address) == 0)
            added.insert(address);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added.begin()->substr(0, 9), "0100007F:") << *added.begin();
}

TEST_F(TcpHostPolicyTest, TheClientConnectsToLoopbackServersOnly)
{
    TcpClient client;
    EXPECT_EQ(client.connectTo("192.0.2.1", 65129, 1),
              pipe_ret_t::failure("only loopback servers are reachable from this host"));
    EXPECT_EQ(client.close(), pipe_ret_t::failure("client is already closed"));
}

}  // namespace
