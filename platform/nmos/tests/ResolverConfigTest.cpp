// The nameservers of the unit's resolver configuration, which unicast DNS-SD asks (the search
// list's cases are in the node controller's tests, which use it).
#include "nmos/ResolverConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Turns addresses into strings in the order given, so the comparison below checks order and count
// as well as the values.
std::vector<std::string> Texts(const std::vector<XP::CIpAddress>& servers)
{
    std::vector<std::string> texts;
    for (const auto& server : servers)
    {
        texts.push_back(server.ToString());
    }
    return texts;
}

TEST(ResolverConfigTest, NameserversInOrderIPv4OnlyUpToTheLimit)
{
    struct Case_t
    {
        const char* text;
        size_t limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case_t> cases = {
        {"nameserver 10.231.0.2\nsearch studio.test\n", 4, {"10.231.0.2"}},
        {"nameserver 10.0.0.1\nnameserver fd00::1\nnameserver 10.0.0.2 # second\n", 4, {"10.0.0.1", "10.0.0.2"}},
        {"# nameserver 10.0.0.9\n;nameserver 10.0.0.8\nnameserverx 10.0.0.7\nnameserver\n", 4, {}},
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\nnameserver 10.0.0.5\n",
         4,
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
        {"  nameserver\t10.0.0.1  \n", 4, {"10.0.0.1"}},
        {"nameserver 10.0.0.300\nnameserver host.example\n", 4, {}},
    };
    for (const auto& entry : cases)
    {
        // The input text goes into the failure message because the loop gives no other sign of
        // which case failed.
        EXPECT_EQ(Texts(Nmos::ResolverConfig::ParseNameservers(entry.text, entry.limit)), entry.expected)
            << entry.text;
    }
}

}  // namespace
