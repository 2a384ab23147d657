/*
 * Checks the order CompareDataSets gives two announced masters: negative when the first is better,
 * positive when the second is, zero when they cannot be ordered. The data sets start out differing
 * at most in their identities, and a test then changes a few fields, so the outcome rests on
 * those. The lower value wins in every ordered case.
 */
#include "ptpkit/BestMaster.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
using namespace PTPKIT;

constexpr uint64_t kUs = 0x0A0B0CFFFE0D0E0Full;

// The grandmaster is its own sender, hence zero steps removed; the receiver is the same port in
// every set.
MasterDataSet Base(uint64_t gm)
{
    MasterDataSet m;
    m.priority1 = 128;
    m.quality = ClockQuality{248, 0xFE, 0xFFFF};
    m.priority2 = 128;
    m.grandmasterIdentity = gm;
    m.stepsRemoved = 0;
    m.sender = PortIdentity{gm, 1};
    m.receiver = PortIdentity{kUs, 1};
    return m;
}

struct OrderCase
{
    const char* name;
    // Makes `better` win over `worse`, both starting from grandmasters 0x20 and 0x10, so that
    // every case but the identity one goes against the identity order.
    std::function<void(MasterDataSet& better, MasterDataSet& worse)> make;
};

TEST(BestMasterTest, EachAttributeDecidesInItsTurn)
{
    // In the first four cases the worse set gets the lower value in the attribute compared next,
    // so a comparison in the wrong order fails.
    const std::vector<OrderCase> cases = {
        {"Priority1",
         [](auto& b, auto& w)
         {
             b.priority1 = 127;
             w.quality.clockClass = 6;
         }},
        {"ClockClass",
         [](auto& b, auto& w)
         {
             b.quality.clockClass = 6;
             w.quality.clockAccuracy = 0x20;
         }},
        {"ClockAccuracy",
         [](auto& b, auto& w)
         {
             b.quality.clockAccuracy = 0x21;
             w.quality.offsetScaledLogVariance = 0x4E5D;
         }},
        {"Variance",
         [](auto& b, auto& w)
         {
             b.quality.offsetScaledLogVariance = 0x4E5D;
             w.priority2 = 1;
         }},
        {"Priority2",
         [](auto& b, auto& w)
         {
             b.priority2 = 127;
             w.stepsRemoved = 0;
         }},
        {"GrandmasterIdentity",
         [](auto& b, auto& w) { std::swap(b.grandmasterIdentity, w.grandmasterIdentity); }},
        // One grandmaster over two paths: the attributes above no longer count.
        {"FewerStepsOnTheSamePath",
         [](auto& b, auto& w)
         {
             w.grandmasterIdentity = b.grandmasterIdentity;
             w.stepsRemoved = 3;
             // Priority 0 against 128 would win if the attributes still counted; 0 steps against 3
             // must decide instead.
             w.priority1 = 0;
         }},
        {"OneStepFewer",
         [](auto& b, auto& w)
         {
             w.grandmasterIdentity = b.grandmasterIdentity;
             // A difference of a single step decides here because neither set was sent by its own
             // receiver.
             b.stepsRemoved = 1;
             w.stepsRemoved = 2;
         }},
        {"SenderIdentityOnEqualSteps",
         [](auto& b, auto& w)
         {
             w.grandmasterIdentity = b.grandmasterIdentity;
             // The clock identity is the same in both, so port 2 wins over port 3.
             b.sender = PortIdentity{0x30, 2};
             w.sender = PortIdentity{0x30, 3};
         }},
    };
    for (const OrderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MasterDataSet better = Base(0x20);
        MasterDataSet worse = Base(0x10);
        c.make(better, worse);
        EXPECT_LT(CompareDataSets(better, worse), 0);
        // Swapping the arguments must flip the sign, or the choice would depend on the order in
        // which masters are compared.
        EXPECT_GT(CompareDataSets(worse, better), 0);
    }
}

TEST(BestMasterTest, TheSameAnnounceTwiceAndALoopCannotBeOrdered)
{
    const MasterDataSet m = Base(0x10);
    EXPECT_EQ(CompareDataSets(m, m), 0);

    // The longer path's Announce came back to the port that sent it.
    MasterDataSet direct = Base(0x10);
    MasterDataSet looped = Base(0x10);
    looped.stepsRemoved = 1;
    // Sender equal to receiver marks the loop; without it, 0 steps against 1 would favour the
    // direct path.
    looped.sender = looped.receiver;
    EXPECT_EQ(CompareDataSets(direct, looped), 0);
}

}  // namespace
