/*
 * Checks the mapping between unit paths and host paths below a configurable root folder. The main
 * case builds a tree with good and hostile links, then runs a table of paths through the resolver,
 * with and without following a final link. Other cases cover folders the policy passes through to
 * the host, the way back from host path to unit path, rejected roots, and the real root, where
 * paths stay as they are.
 */
#include "xp/CRootDir.h"

#include "xp/tests/BoardFixture.h"

namespace XP
{
namespace Test
{

class CRootDirTest : public BoardFixture
{
protected:
    // The kernel folders of the network namespace, as a daemon on device models reads them.
    static void PassNetworkFoldersThrough()
    {
        CHostPolicy policy;
        // Entries match whole path components: "/proc/net/dev" passes through, while "/proc/netx"
        // stays below the root.
        policy.passThrough = {"/proc/sys/net", "/proc/net", "/sys/class/net"};
        CHostPolicy::Install(policy);
    }
};

TEST_F(CRootDirTest, ResolvesInsideTheRoot)
{
    PassNetworkFoldersThrough();
    MakeFile("/etc/x");
    MakeFile("/rfs/A/boot/lite_receive.bit");
    MakeLink("/rfs/active", "/rfs/A");  // absolute target: re-rooted
    MakeLink("/rfs/A/boot/system.bit", "lite_receive.bit");
    // From /bad the first ".." reaches the root and the second would leave it, so following this
    // link is refused.
    MakeLink("/bad/up", "../../..");
    MakeLink("/bad/abs", "/etc");
    MakeLink("/bad/host", m_Root + "/etc");  // a host path is a unit path like any other
    // The link names itself, so it can be resolved only when the final link is not followed.
    MakeLink("/loop", "loop");
    MakeLink("/rel", "../etc");

    // No host path looks like this, so it cannot be mistaken for an expected result.
    const std::string REFUSED = "<refused>";
    struct Case
    {
        const char* path;
        bool follow;
        std::string expected;  // host path, or REFUSED
    };
    // Links in the middle of a path are followed in either mode; only the last component differs.
    // "/rfs/active/boot/system.bit" first becomes /rfs/A/boot/system.bit, and following goes on to
    // lite_receive.bit beside it. Pass-through is decided after ".." is worked out, so
    // "/sys/class/net/../gpio/export" lands below the root.
    const Case cases[] = {
        {"/etc/x", true, Host("/etc/x")},
        {"etc/x", true, Host("/etc/x")},
        {"//etc/./x", true, Host("/etc/x")},
        {"/etc/../etc/x", true, Host("/etc/x")},
        {"/missing/../etc/x", true, Host("/etc/x")},
        {"/", true, m_Root},
        {"/rfs/active/boot/system.bit", true, Host("/rfs/A/boot/lite_receive.bit")},
        {"/rfs/active/boot/system.bit", false, Host("/rfs/A/boot/system.bit")},
        {"/bad/abs/x", true, Host("/etc/x")},
        {"/bad/abs", false, Host("/bad/abs")},
        {"/bad/host/x", true, Host(m_Root + "/etc/x")},
        {"/proc/meminfo", true, Host("/proc/meminfo")},
        {"/sys/class/gpio/export", true, Host("/sys/class/gpio/export")},
        {"/proc/netx", true, Host("/proc/netx")},
        {"/proc/net/dev", true, "/proc/net/dev"},
        {"/proc/sys/net/ipv4/conf/all/force_igmp_version", true,
         "/proc/sys/net/ipv4/conf/all/force_igmp_version"},
        {"/sys/class/net/eth0/carrier", true, "/sys/class/net/eth0/carrier"},
        {"/sys/class/net/../gpio/export", true, Host("/sys/class/gpio/export")},
        {"/..", true, REFUSED},
        {"/../etc/x", true, REFUSED},
        {"/etc/../../x", true, REFUSED},
        {"../../etc/passwd", true, REFUSED},
        {"/bad/up/etc/passwd", true, REFUSED},
        {"/rel/x", true, REFUSED},
        {"/loop", true, REFUSED},
        {"/loop", false, Host("/loop")},
        {"", true, REFUSED},
    };
    for (const Case& c : cases)
    {
        // Shows up in the failure message if a call reports success without writing a result.
        std::string host = "unchanged";
        const bool ok = c.follow ? CRootDir::Resolve(c.path, host) : CRootDir::ResolveNoFollow(c.path, host);
        if (c.expected == REFUSED)
        {
            EXPECT_FALSE(ok) << c.path << " gave " << host;
        }
        else
        {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_EQ(host, c.expected) << c.path << (c.follow ? "" : " (no follow)");
        }
    }
}

// Without a policy that lists them, no folder passes through: the root holds everything.
TEST_F(CRootDirTest, NothingPassesThroughUnlessThePolicySaysSo)
{
    for (const char* path : {"/proc/net/dev", "/sys/class/net/eth0/carrier", "/proc/sys/net/ipv4"})
    {
        std::string host;
        EXPECT_TRUE(CRootDir::Resolve(path, host));
        EXPECT_EQ(host, Host(path)) << path;
    }
}

TEST_F(CRootDirTest, SystemPathIsTheInverse)
{
    std::string unit;
    EXPECT_TRUE(CRootDir::ToSystemPath(Host("/etc/x"), unit));
    EXPECT_EQ(unit, "/etc/x");
    EXPECT_TRUE(CRootDir::ToSystemPath(m_Root, unit));
    EXPECT_EQ(unit, "/");
    // Shares the root's text as a prefix but is a sibling folder, so the match has to end at a
    // separator.
    EXPECT_FALSE(CRootDir::ToSystemPath(m_Root + "x/etc", unit));
    EXPECT_FALSE(CRootDir::ToSystemPath("/etc/passwd", unit));
}

TEST_F(CRootDirTest, SetRejectsAFileAndKeepsTheRoot)
{
    MakeFile("/file");
    EXPECT_EQ(CRootDir::Get(), m_Root);
    EXPECT_FALSE(CRootDir::Set(Host("/file")));
    EXPECT_FALSE(CRootDir::Set(m_Root + "/missing"));
    EXPECT_EQ(CRootDir::Get(), m_Root);
}

// Uses no fixture because it sets the real root itself.
TEST(CRootDirUnitTest, RealRootChangesNothing)
{
    ASSERT_TRUE(CRootDir::Set("/"));
    EXPECT_EQ(CRootDir::Get(), "/");
    // "/../x" is not refused and "relative/path" gains no leading slash, unlike below a configured
    // root.
    for (const char* path : {"/dev/mem", "/../x", "relative/path", "/proc/meminfo"})
    {
        std::string host;
        EXPECT_TRUE(CRootDir::Resolve(path, host));
        EXPECT_EQ(host, path);
    }
}

}  // namespace Test
}  // namespace XP
