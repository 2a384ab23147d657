#include "xp/CHostPolicy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/TempFolder.h"
#include "xp/CIpAddress.h"

namespace XP
{
namespace Test
{

TEST(CHostPolicyTest, DefaultIsTheUnits)
{
    const CHostPolicy unit;
    EXPECT_TRUE(unit.passThrough.empty());
    EXPECT_TRUE(unit.programFolders.empty());
    EXPECT_FALSE(unit.exportRoot);
    EXPECT_TRUE(unit.NetworkIsOwn());
    EXPECT_TRUE(unit.MaySendFrom(CIpAddress("0.0.0.0")));
    EXPECT_TRUE(unit.MaySendOn("eth0"));
    EXPECT_EQ(unit.SchedulingPolicy(SCHED_FIFO), SCHED_FIFO);
    EXPECT_EQ(CHostPolicy::Current()->loopbackOnly, false) << "nothing installed: the unit's policy";
}

TEST(CHostPolicyTest, LoopbackOnlyAllowsLoopbackAndTheProcessesOwnNamespace)
{
    CHostPolicy confined;
    confined.loopbackOnly = true;
    confined.realTimeThreads = false;
    const bool own = CHostPolicy::InOwnNetworkNamespace();
    EXPECT_EQ(confined.NetworkIsOwn(), own);
    struct Case
    {
        const char* local;
        bool allowed;
    };
    const Case cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"0.0.0.0", own}, {"192.0.2.5", own}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(confined.MaySendFrom(CIpAddress(c.local)), c.allowed) << c.local;
    }
    EXPECT_EQ(confined.MaySendFrom(CIpAddress()), own) << "an invalid address is no loopback";
    EXPECT_TRUE(confined.MaySendOn("lo"));
    EXPECT_EQ(confined.MaySendOn("eth0"), own);
    EXPECT_EQ(confined.SchedulingPolicy(SCHED_FIFO), SCHED_OTHER);
    EXPECT_EQ(confined.SchedulingPolicy(SCHED_RR), SCHED_OTHER);
    EXPECT_EQ(confined.SchedulingPolicy(SCHED_OTHER), SCHED_OTHER);

    CHostPolicy::Install(confined);
    EXPECT_TRUE(CHostPolicy::Current()->loopbackOnly);
    CHostPolicy::Install(CHostPolicy());
    EXPECT_FALSE(CHostPolicy::Current()->loopbackOnly);
}

// The decision from a made-up "/proc": each namespace is one file, and a process's "ns/net" is a
// hard link to its namespace's file, so two processes share a namespace exactly when their
// entries are one inode, as in the real tree. The parent's entry is there in every case, so a
// decision that followed the parent would show.
TEST(CHostPolicyTest, OwnNamespaceIsJudgedAgainstTheHostNotTheParent)
{
    namespace fs = std::filesystem;
    struct Case
    {
        const char* what;
        const char* first;   // process 1's namespace: "host", "test" or nullptr (hidden)
        const char* parent;  // the parent's
        const char* kernel;  // process 2's (a kernel thread), or nullptr
        const char* self;
        bool own;
    };
    const Case cases[] = {
        {"process 1 in the host's, the daemon in a test's", "host", "host", "host", "test", true},
        {"process 1 shares the daemon's", "host", "host", "host", "host", false},
        {"process 1 hidden, the launcher inside the test's", nullptr, "test", "host", "test", true},
        {"process 1 hidden, the daemon in the host's, its parent not", nullptr, "test", "host", "host",
         false},
        {"nothing but the daemon to look at", nullptr, nullptr, nullptr, "test", false},
    };
    const std::string parent = std::to_string(::getppid());
    for (const Case& c : cases)
    {
        const TempFolder root("fx83-misc-proc");
        const fs::path proc = root.Path();
        for (const char* ns : {"host", "test"})
        {
            std::ofstream(proc / ns).put('\n');
        }
        const auto process = [&](const std::string& name, const char* ns)
        {
            if (ns == nullptr)
            {
                return;
            }
            fs::create_directories(proc / name / "ns");
            fs::create_hard_link(proc / ns, proc / name / "ns" / "net");
        };
        process("self", c.self);
        process("1", c.first);
        process(parent, c.parent);
        process("2", c.kernel);
        EXPECT_EQ(CHostPolicy::InOwnNetworkNamespace(proc.string()), c.own) << c.what;
    }
}

}  // namespace Test
}  // namespace XP
