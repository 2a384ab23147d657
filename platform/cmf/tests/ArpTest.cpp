// Address resolution between two network namespaces joined by a veth link (needs root: skipped
// without, except under CI, where a machine that cannot make them fails the run), with
// iproute2 as the oracle of the peer's MAC and neighbour table; and the host policy that keeps a
// process on device models from sending on interfaces that are not its own.
#include "cmf/Arp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/ChildProcess.h"
#include "testing/LogCapture.h"
#include "testing/NetnsPair.h"
#include "testing/NetnsPairOrSkip.h"
#include "xp/CHostPolicy.h"

namespace
{

XP::CMacAddress ParseMac(const std::string& text)
{
    XP::CMacAddress mac;
    EXPECT_TRUE(mac.Set(text.substr(0, text.find_first_of(" \n")))) << text;
    return mac;
}

class ArpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        XP::CHostPolicy::Install(XP::CHostPolicy{});
        MakeNetnsPairOrSkip(m_Pair);
        if (!m_Pair)
        {
            return;
        }
        m_Pair->EnterA();
    }

    void TearDown() override { m_Pair.reset(); }

    // What `ip` says in side B.
    std::string InB(const std::vector<std::string>& argv)
    {
        std::string out;
        EXPECT_TRUE(ChildProcess::RunTool(m_Pair->InB(argv), &out));
        return out;
    }

    std::unique_ptr<NetnsPair> m_Pair;
};

TEST_F(ArpTest, FindsThePeerAndNobodyWhereNobodyAnswers)
{
    const XP::CMacAddress peer = ParseMac(m_Pair->MacB());
    EXPECT_EQ(Cmf::ArpMacAddressFromIpAddress(NetnsPair::kAddressB, NetnsPair::kInterface), peer);
    EXPECT_FALSE(Cmf::ArpMacAddressFromIpAddress("10.231.0.77", NetnsPair::kInterface).IsValid());
    EXPECT_FALSE(Cmf::ArpMacAddressFromIpAddress(NetnsPair::kAddressB, "nosuch0").IsValid());
    EXPECT_FALSE(Cmf::ArpMacAddressFromIpAddress("239.1.1.1", NetnsPair::kInterface).IsValid());
}

TEST_F(ArpTest, AGratuitousArpUpdatesThePeersNeighbourEntry)
{
    // B learns A's real MAC from A's request first: a gratuitous ARP only updates an entry the
    // peer has.
    ASSERT_TRUE(Cmf::ArpMacAddressFromIpAddress(NetnsPair::kAddressB, NetnsPair::kInterface).IsValid());
    XP::CMacAddress moved;
    ASSERT_TRUE(moved.Set("02:00:00:00:00:99"));
    ASSERT_TRUE(Cmf::SendGratuitousArp(NetnsPair::kAddressA, NetnsPair::kInterface, moved));
    // The frame is on the link once sendto returns; B's kernel handles it on receipt.
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt)
    {
        seen =
            InB({"ip", "neigh", "show", NetnsPair::kAddressA}).find("02:00:00:00:00:99") != std::string::npos;
    }
    EXPECT_TRUE(seen) << InB({"ip", "neigh", "show"});
}

TEST(ArpPolicyTest, AProcessWhoseNetworkIsNotItsOwnSendsNothing)
{
    if (XP::CHostPolicy::InOwnNetworkNamespace())
    {
        GTEST_SKIP() << "this process runs in a network namespace of its own";
    }
    XP::CHostPolicy policy;
    policy.loopbackOnly = true;
    XP::CHostPolicy::Install(policy);
    LogCapture log("qvl.cmf.Arp");
    XP::CMacAddress mac;
    ASSERT_TRUE(mac.Set("02:00:00:00:00:01"));
    EXPECT_FALSE(Cmf::ArpMacAddressFromIpAddress("10.0.0.1", "eth0").IsValid());
    EXPECT_FALSE(Cmf::SendGratuitousArp("10.0.0.2", "eth0", mac));
    EXPECT_EQ(log.Count("no ARP on eth0"), 2u);
    XP::CHostPolicy::Install(XP::CHostPolicy{});
}

}  // namespace
