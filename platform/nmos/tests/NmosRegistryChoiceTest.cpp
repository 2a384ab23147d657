// Which registries DNS-SD's answers leave, and in which order: the TXT filter, the host and
// port checks on outside input, unicast before mDNS, priorities and the draw among equals.
#include "nmos/NmosRegistryChoice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

using Nmos::NmosRegistryChoice;
using Nmos::RegistryCandidate_t;
using Txt_t = std::map<std::string, std::string>;

// An empty pri leaves the key out instead of storing an empty value, which is how the ordering
// test gets a record whose priority is missing rather than malformed.
Txt_t Good(const std::string& pri)
{
    Txt_t txt{{"api_proto", "http"}, {"api_ver", "v1.2,v1.3"}, {"api_auth", "false"}};
    if (!pri.empty())
    {
        txt["pri"] = pri;
    }
    return txt;
}

TEST(NmosRegistryChoiceTest, OnlyRegistriesSpeakingHttpV13WithoutAuthorisationAreUsable)
{
    struct Case_t
    {
        const char* what;
        Txt_t txt;
        bool usable;
    };
    // Apart from the empty record, each rejected row differs from the accepted "v1.3 alone" in one
    // field, so a failure points at one rule. "v1.30" contains the text "v1.3", so it passes only
    // if the version list is split at its commas and compared entry by entry, not searched as a
    // string.
    const std::vector<Case_t> cases = {
        {"v1.3 among others", Good("10"), true},
        {"v1.3 alone", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}}, true},
        {"v1.2 only", {{"api_proto", "http"}, {"api_ver", "v1.2"}, {"api_auth", "false"}}, false},
        {"v1.3 as a prefix only", {{"api_proto", "http"}, {"api_ver", "v1.30"}, {"api_auth", "false"}}, false},
        {"api_auth true", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "true"}}, false},
        {"api_auth missing", {{"api_proto", "http"}, {"api_ver", "v1.3"}}, false},
        {"https", {{"api_proto", "https"}, {"api_ver", "v1.3"}, {"api_auth", "false"}}, false},
        {"no TXT", {}, false},
    };
    for (const auto& entry : cases)
    {
        EXPECT_EQ(NmosRegistryChoice::IsUsable(entry.txt), entry.usable) << entry.what;
    }
}

TEST(NmosRegistryChoiceTest, HostsAndPortsFromOutsideAreCheckedBeforeAUrlIsBuilt)
{
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"10.231.0.2", true},
        {"registry.studio.example", true},
        {"registry.studio.example.", true},
        {"reg-1.local", true},
        {"10.231.0.256", false},
        {"0.0.0.0", false},
        {"224.0.0.251", false},
        {"", false},
        {"-reg.local", false},
        {"reg-.local", false},
        {"reg..local", false},
        {"reg/evil.local", false},
        {"reg.local:80", false},
        {"reg.local@evil", false},
        {"reg local", false},
        {std::string(64, 'a') + ".local", false},
        {std::string(63, 'a') + ".local", true},
        {std::string(250, 'a'), false},
    };
    for (const auto& [host, valid] : hosts)
    {
        EXPECT_EQ(NmosRegistryChoice::IsValidHost(host), valid) << host;
    }
    EXPECT_FALSE(NmosRegistryChoice::IsValidPort(0));
    EXPECT_TRUE(NmosRegistryChoice::IsValidPort(1));
    EXPECT_TRUE(NmosRegistryChoice::IsValidPort(65535));
    EXPECT_FALSE(NmosRegistryChoice::IsValidPort(65536));
}

TEST(NmosRegistryChoiceTest, UnicastFirstThenLowestPriorityWithUnusableOnesLeftOut)
{
    std::mt19937 random(7);
    // Four of the nine must go: .3 (no v1.3), .7 (port 0), bad..name and .8 (authorisation). They
    // carry priorities 0 or 1, so any that slipped through would lead its group instead of hiding
    // at the end. Of the rest, .2 leads with priority 20 because it is unicast, ahead of .6 with
    // 5.
    const std::vector<RegistryCandidate_t> candidates = {
        {"10.0.0.1", 80, Good("10"), false},
        {"10.0.0.2", 80, Good("20"), true},
        {"10.0.0.3", 80, {{"api_proto", "http"}, {"api_ver", "v1.2"}, {"api_auth", "false"}, {"pri", "0"}}, true},
        {"10.0.0.4", 80, Good(""), false},      // missing pri: last
        {"10.0.0.5", 80, Good("abc"), false},   // malformed pri: last too
        {"10.0.0.6", 80, Good("5"), false},
        {"10.0.0.7", 0, Good("1"), true},       // no port
        {"bad..name", 80, Good("1"), true},     // no host
        {"10.0.0.8", 80, {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "true"}, {"pri", "0"}}, false},
    };
    const auto ordered = NmosRegistryChoice::Order(candidates, random);
    ASSERT_EQ(ordered.size(), 5u);
    EXPECT_EQ(ordered[0].host, "10.0.0.2");
    EXPECT_EQ(ordered[1].host, "10.0.0.6");
    EXPECT_EQ(ordered[2].host, "10.0.0.1");
    // These two share the last place, so their order is drawn; comparing a set keeps the test
    // independent of the seed.
    const std::set<std::string> last = {ordered[3].host, ordered[4].host};
    EXPECT_EQ(last, (std::set<std::string>{"10.0.0.4", "10.0.0.5"}));

    // One registry that both kinds of DNS report is tried once, as a unicast one.
    const auto once = NmosRegistryChoice::Order({{"10.0.0.1", 80, Good("10"), false}, {"10.0.0.9", 80, Good("5"), true},
                                                 {"10.0.0.1", 80, Good("10"), true}},
                                                random);
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once[0].host, "10.0.0.9");
    EXPECT_EQ(once[1].host, "10.0.0.1");
}

TEST(NmosRegistryChoiceTest, EqualPrioritiesAreDrawnSoEveryOneComesFirstSometimes)
{
    // One generator serves all the draws: seeding it inside the loop would repeat the same order
    // 300 times.
    std::mt19937 random(1);
    const std::vector<RegistryCandidate_t> equals = {
        {"10.0.0.1", 80, Good("10"), false}, {"10.0.0.2", 80, Good("10"), false}, {"10.0.0.3", 80, Good("10"), false}};
    std::map<std::string, int> first;
    for (int draw = 0; draw < 300; ++draw)
    {
        const auto ordered = NmosRegistryChoice::Order(equals, random);
        ASSERT_EQ(ordered.size(), 3u);
        ++first[ordered[0].host];
    }
    // A host that never came first has no entry in the map, so the loop below could not notice it;
    // the size does.
    ASSERT_EQ(first.size(), 3u);
    for (const auto& [host, times] : first)
    {
        // 300 draws among three give 100 each with a standard deviation of about 8, so 50 leaves
        // room for another seed yet catches a strong bias.
        EXPECT_GT(times, 50) << host;  // about 100 each
    }
}

}  // namespace
