#include "xp/CHostPolicy.h"

#include <gtest/gtest.h>
#include <sched.h>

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

}  // namespace Test
}  // namespace XP
