/*
 * Pins down when two functors are equal, how they call their target, and how a delegate relies on
 * that equality. Functors made separately from one method and one object are equal, so a
 * subscriber can be removed with a freshly made functor. A wrapped lambda equals only copies of
 * its own functor, so its owner has to keep one to unsubscribe. The last case changes the
 * subscriber list from inside a call.
 */
#include "xp/CFunctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xp/CDelegate.h"

namespace
{

using XP::CDelegate;
using XP::CFunctor;
using XP::MakeFunctor;

// Logs the calls it gets, so a test can tell which of several objects was reached and how often.
class CTarget
{
public:
    void Ping() { m_Log.push_back("ping"); }
    void Pong() { m_Log.push_back("pong"); }
    int Add(int a, int b) const { return a + b; }
    void Four(const std::string& a, int b, double c, char d)
    {
        // The double goes through int because std::to_string(2.0) would give "2.000000"; ("x", 1,
        // 2.0, 'y') is logged as "x12y".
        m_Log.push_back(a + std::to_string(b) + std::to_string(static_cast<int>(c)) + d);
    }
    void Named(const std::string& text) { m_Log.push_back(text); }
    std::vector<std::string> m_Log;
};

class CDerived : public CTarget
{
};

// Shares its signature with Thrice, so a comparison of the two can differ only by the function
// pointer.
int Twice(int v)
{
    return 2 * v;
}
int Thrice(int v)
{
    return 3 * v;
}

TEST(CFunctorTest, EqualityIsSameWrapperAndSameObject)
{
    CTarget a;
    CTarget b;
    CDerived derived;
    auto lambda = CFunctor<void()>([] {});
    const auto lambdaCopy = lambda;

    struct Case
    {
        const char* what;
        CFunctor<void()> left;
        CFunctor<void()> right;
        bool equal;
    };
    // The first row builds its right side through the factory directly, so the equality cannot
    // depend on both sides coming from MakeFunctor.
    const Case cases[] = {
        {"same method, same object, made separately", MakeFunctor(&CTarget::Ping, &a),
         XP::INTERNAL::CMemberFunctorFactory0<CTarget, void>::Make(&CTarget::Ping, &a), true},
        {"same method, other object", MakeFunctor(&CTarget::Ping, &a), MakeFunctor(&CTarget::Ping, &b),
         false},
        {"other method of the same signature", MakeFunctor(&CTarget::Ping, &a),
         MakeFunctor(&CTarget::Pong, &a), false},
        {"derived object through its base method", MakeFunctor(&CTarget::Ping, &derived),
         MakeFunctor(&CTarget::Ping, static_cast<CTarget*>(&derived)), true},
        {"copies of one lambda functor", lambda, lambdaCopy, true},
        {"the same lambda wrapped twice", CFunctor<void()>([] {}), CFunctor<void()>([] {}), false},
        {"member against lambda", MakeFunctor(&CTarget::Ping, &a), lambda, false},
        {"two empty functors", CFunctor<void()>(), CFunctor<void()>(), true},
        {"empty against bound", CFunctor<void()>(), MakeFunctor(&CTarget::Ping, &a), false},
    };
    // Each pair is compared in both directions and with !=, so an operator that is asymmetric or
    // disagrees with its negation shows up.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.left == c.right, c.equal) << c.what;
        EXPECT_EQ(c.right == c.left, c.equal) << c.what << " (reversed)";
        EXPECT_EQ(c.left != c.right, !c.equal) << c.what;
    }

    EXPECT_EQ(CFunctor<int(int)>(&Twice), CFunctor<int(int)>(&Twice));
    EXPECT_NE(CFunctor<int(int)>(&Twice), CFunctor<int(int)>(&Thrice));
}

TEST(CFunctorTest, CallsReachTheBoundObjectWithEveryArgumentCount)
{
    CTarget t;
    MakeFunctor(&CTarget::Ping, &t)();
    using AddFactory = XP::INTERNAL::CMemberFunctorFactory2<CTarget, int, int, int>;
    EXPECT_EQ(AddFactory::Make(&CTarget::Add, &t)(2, 3), 5);
    XP::INTERNAL::CMemberFunctorFactory1<CTarget, void, const std::string&>::Make(&CTarget::Named, &t)("one");
    MakeFunctor(&CTarget::Four, &t)("x", 1, 2.0, 'y');
    // Four calls reached t but Add logs nothing, which leaves three entries.
    EXPECT_EQ(t.m_Log, (std::vector<std::string>{"ping", "one", "x12y"}));
    EXPECT_EQ(CFunctor<int(int)>(&Thrice)(4), 12);

    // An empty functor is callable and does nothing.
    CFunctor<int(int)> empty;
    EXPECT_FALSE(empty.IsValid());
    // The argument is ignored and the int result is 0.
    EXPECT_EQ(empty(7), 0);
}

TEST(CDelegateTest, FiresInSubscriptionOrderAndUnsubscribesTheFirstEqual)
{
    CTarget a;
    CTarget b;
    CDelegate<void(const std::string&)> delegate;
    std::vector<std::string> order;
    auto first = CFunctor<void(const std::string&)>([&](const std::string& s) { order.push_back("L:" + s); });

    // Subscribe and Unsubscribe both return the number of subscriptions left afterwards.
    EXPECT_EQ(delegate.Subscribe(first), 1u);
    EXPECT_EQ(delegate.Subscribe(MakeFunctor(&CTarget::Named, &a)), 2u);
    EXPECT_EQ(delegate.Subscribe(MakeFunctor(&CTarget::Named, &b)), 3u);
    // Duplicates are kept, so one Fire reaches a twice.
    EXPECT_EQ(delegate.Subscribe(MakeFunctor(&CTarget::Named, &a)), 4u);  // a twice
    delegate.Fire("1");
    EXPECT_EQ(order, (std::vector<std::string>{"L:1"}));
    EXPECT_EQ(a.m_Log, (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(b.m_Log, (std::vector<std::string>{"1"}));

    // A freshly made functor for the same object and method removes one subscription of it.
    EXPECT_EQ(delegate.Unsubscribe(MakeFunctor(&CTarget::Named, &a)), 3u);
    // A separately wrapped lambda is a different subscriber: nothing is removed.
    EXPECT_EQ(delegate.Unsubscribe([&](const std::string&) {}), 3u);
    // Four subscriptions less one of a's and the lambda leave b and one of a, which the second
    // round below confirms.
    EXPECT_EQ(delegate.Unsubscribe(first), 2u);
    delegate("2");
    EXPECT_EQ(order.size(), 1u);
    EXPECT_EQ(a.m_Log, (std::vector<std::string>{"1", "1", "2"}));
    EXPECT_EQ(b.m_Log, (std::vector<std::string>{"1", "2"}));
}

TEST(CDelegateTest, SubscribersMayUnsubscribeWhileBeingCalled)
{
    CDelegate<void(int)> delegate;
    std::vector<std::string> calls;
    // Declared before it is assigned because its body captures it by reference and unsubscribes
    // whatever equals it.
    CFunctor<void(int)> self;
    CFunctor<void(int)> later = [&](int) { calls.push_back("later"); };
    CFunctor<void(int)> added = [&](int) { calls.push_back("added"); };
    self = [&](int)
    {
        calls.push_back("self");
        delegate.Unsubscribe(self);   // itself, while being called
        delegate.Unsubscribe(later);  // one not called yet in this round
        delegate.Subscribe(added);    // joins from the next round
    };
    CFunctor<void(int)> before = [&](int) { calls.push_back("before"); };
    delegate.Subscribe(before);
    delegate.Subscribe(self);
    delegate.Subscribe(later);

    delegate.Fire(1);
    // The first round calls "before", then "self", which removes itself and "later" and adds
    // "added". "later" is skipped although the round had already begun, and "added" has to wait.
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "self"}));
    calls.clear();
    delegate.Fire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "added"}));
    EXPECT_EQ(delegate.GetCount(), 2u);
}

}  // namespace
