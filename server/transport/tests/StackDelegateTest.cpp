// The newest-first subscriber list of the RTCP controller's notices.
#include "transport/StackDelegate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xp/CFunctor.h"

namespace
{

struct Recorder
{
    std::vector<std::string>* calls;
    std::string name;
    void Call(int value) { calls->push_back(name + std::to_string(value)); }
};

// Subscribers are called in the order they subscribed, and an unsubscription removes the most
// recent equal one: with A, B, A subscribed, removing A leaves A, B (where XP::CDelegate, which
// removes the oldest, would leave B, A).
TEST(StackDelegateTest, FiresInSubscriptionOrderAndRemovesTheMostRecentEqualSubscriber)
{
    std::vector<std::string> calls;
    Recorder a{&calls, "a"};
    Recorder b{&calls, "b"};
    StackDelegate<void(int)> notice;
    EXPECT_EQ(notice.Subscribe(XP::MakeFunctor(&Recorder::Call, &a)), 1u);
    EXPECT_EQ(notice.Subscribe(XP::MakeFunctor(&Recorder::Call, &b)), 2u);
    EXPECT_EQ(notice.Subscribe(XP::MakeFunctor(&Recorder::Call, &a)), 3u);
    notice.Fire(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a1"}));

    calls.clear();
    EXPECT_EQ(notice.Unsubscribe(XP::MakeFunctor(&Recorder::Call, &a)), 2u);
    notice.Fire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b2"}));

    Recorder stranger{&calls, "c"};
    EXPECT_EQ(notice.Unsubscribe(XP::MakeFunctor(&Recorder::Call, &stranger)), 2u) << "nothing to remove";
    notice.Clear();
    calls.clear();
    notice.Fire(3);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(notice.GetCount(), 0u);
}

// A subscriber may change the list while it is called: the running Fire keeps its snapshot.
TEST(StackDelegateTest, ASubscriberMayUnsubscribeWhileCalled)
{
    std::vector<std::string> calls;
    StackDelegate<void(int)> notice;
    XP::CFunctor<void(int)> once;
    once = [&](int value)
    {
        calls.push_back("once" + std::to_string(value));
        notice.Unsubscribe(once);
    };
    Recorder b{&calls, "b"};
    notice.Subscribe(once);
    notice.Subscribe(XP::MakeFunctor(&Recorder::Call, &b));
    notice.Fire(1);
    notice.Fire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"once1", "b1", "b2"}));
}

}  // namespace
