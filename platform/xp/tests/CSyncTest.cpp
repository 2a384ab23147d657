// Semaphore, message queue, mutex, atomics, reference-counted pointer and tick counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/Atomic.h"
#include "xp/CClock.h"
#include "xp/CMessageQueue.h"
#include "xp/CMutex.h"
#include "xp/CPtrRef.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"
#include "xp/Time.h"

namespace
{

using XP::CClock;

TEST(CSemaphoreTest, CountsPostsAndTimesOutOnTheManualClock)
{
    ManualClockScope manual;
    XP::CSemaphore semaphore(2);
    EXPECT_TRUE(semaphore.TryWait());
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.TryWait());
    semaphore.Post();
    EXPECT_EQ(semaphore.GetCount(), 1u);
    // Two initial units, two takes and one post leave 1, so this unlimited wait returns at once
    // and the timed wait below starts from 0.
    EXPECT_TRUE(semaphore.Wait());

    // A 3-second wait: still waiting 1 ms before its deadline, gives up on it.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = semaphore.Wait(3000) ? 1 : 0; });
    // The clock may move only once the thread is waiting. Advanced earlier, it would already stand
    // 2999 ms further when the deadline is set, and the last millisecond would not reach it.
    ASSERT_TRUE(WaitersAtLeast(1));
    CClock::Advance(2999);
    EXPECT_FALSE(Eventually([&] { return result.load() != -1; }, std::chrono::milliseconds(30)));
    CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    waiter.join();

    // A post before the deadline wins without any clock movement.
    result = -1;
    std::thread taker([&] { result = semaphore.Wait(30 * 60 * 1000) ? 1 : 0; });
    // Nobody advances the clock from here on, so the half-hour deadline cannot end this wait; only
    // the post can.
    ASSERT_TRUE(WaitersAtLeast(1));
    semaphore.Post();
    taker.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(CSemaphoreTest, CancelEndsAnUnlimitedWaitOfAnXpThread)
{
    XP::CSemaphore semaphore;
    std::atomic<int> result{-1};
    XP::CThread thread(
        [&]
        {
            result = semaphore.Wait() ? 1 : 0;
            return true;
        },
        "QVL-SemWait");
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(WaitersAtLeast(1));
    // The body returns true and would be called again, but Cancel interrupts the wait, starts no
    // further call and joins, so the result can be read without polling.
    thread.Cancel();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(semaphore.GetCount(), 0u);
}

TEST(CMessageQueueTest, FixedCapacityBoundedPutAndWaitingGet)
{
    ManualClockScope manual;
    XP::CMessageQueue<std::string> queue(2);
    EXPECT_TRUE(queue.Put("a"));
    EXPECT_TRUE(queue.Put("b"));
    EXPECT_FALSE(queue.Put("c")) << "full, no wait";
    EXPECT_EQ(queue.GetSize(), 2u);

    // A bounded put gives up when nobody makes room in time.
    std::atomic<int> putResult{-1};
    std::thread putter([&] { putResult = queue.Put("c", 500) ? 1 : 0; });
    ASSERT_TRUE(WaitersAtLeast(1));
    CClock::Advance(500);
    putter.join();
    // The refused "c" must not stay behind in the queue: the gets below find exactly one "c", the
    // one from the second put.
    EXPECT_EQ(putResult.load(), 0);

    // ... and succeeds when a get makes room before the deadline.
    putter = std::thread([&] { putResult = queue.Put("c", 500) ? 1 : 0; });
    // The result still holds 0 from the first put, so the 1 checked below can only come from this
    // one. The TryGet takes "a" and thereby frees the slot it waits for.
    ASSERT_TRUE(WaitersAtLeast(1));
    std::string item;
    ASSERT_TRUE(queue.TryGet(item));
    EXPECT_EQ(item, "a");
    putter.join();
    EXPECT_EQ(putResult.load(), 1);

    ASSERT_TRUE(queue.Get(item, 0));
    EXPECT_EQ(item, "b");
    ASSERT_TRUE(queue.Get(item));
    EXPECT_EQ(item, "c");
    EXPECT_FALSE(queue.TryGet(item));

    // A timed get on an empty queue follows the manual clock.
    std::atomic<int> getResult{-1};
    std::thread getter(
        [&]
        {
            std::string got;
            getResult = queue.Get(got, 1000) ? 1 : 0;
        });
    ASSERT_TRUE(WaitersAtLeast(1));
    CClock::Advance(1000);
    getter.join();
    EXPECT_EQ(getResult.load(), 0);

    // An unlimited get receives what another thread puts.
    getter = std::thread(
        [&]
        {
            std::string got;
            // The conditional binds last, so 1 needs both a successful get and the right text.
            getResult = queue.Get(got) && got == "late" ? 1 : 0;
        });
    ASSERT_TRUE(WaitersAtLeast(1));
    EXPECT_TRUE(queue.Put("late"));
    getter.join();
    EXPECT_EQ(getResult.load(), 1);
}

TEST(CMutexTest, OwnerMayLockAgainOthersMayNot)
{
    XP::CMutex mutex("test");
    mutex.Lock();
    {
        // A second level of ownership on the same thread. Leaving the scope gives up only this
        // level, and the Unlock after it gives up the first.
        XP::CMutex::CLock again(mutex);
        bool otherGotIt = true;
        // The attempt needs a thread of its own, because the owner would simply be let in again.
        // Joining at once orders the write of the plain bool before the read below.
        std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
        EXPECT_FALSE(otherGotIt);
    }
    mutex.Unlock();
    bool otherGotIt = false;
    std::thread(
        [&]
        {
            otherGotIt = mutex.TryLock();
            if (otherGotIt)
            {
                // Ownership belongs to the thread that locked, so it has to unlock before it ends.
                mutex.Unlock();
            }
        })
        .join();
    EXPECT_TRUE(otherGotIt);
}

// Reports its own destruction to a counter that must outlive it, which lets a test tell no
// deletion, one deletion and a double deletion apart.
struct CCounted
{
    explicit CCounted(std::atomic<int>& deaths) : m_Deaths(deaths) {}
    ~CCounted() { ++m_Deaths; }
    std::atomic<int>& m_Deaths;
};

TEST(CPtrRefTest, LastReferenceDeletesOnceAcrossThreads)
{
    int32_t counter = 0;
    EXPECT_EQ(XP::Atomic::Increment(&counter), 1);
    EXPECT_EQ(XP::Atomic::Decrement(&counter), 0);

    std::atomic<int> deaths{0};
    {
        XP::CPtrRef<CCounted> root(new CCounted(deaths));
        EXPECT_EQ(root.GetRefCount(), 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
        {
            // Capturing by value gives each thread a reference of its own. A round adds one by the
            // copy, hands it on by the move and drops it at the closing brace, a net change of
            // zero, so after 4 x 10000 rounds a single lost update would show as a count other
            // than 1.
            threads.emplace_back(
                [root]
                {
                    for (int i = 0; i < 10000; ++i)
                    {
                        XP::CPtrRef<CCounted> copy(root);
                        XP::CPtrRef<CCounted> moved(std::move(copy));
                    }
                });
        }
        for (auto& t : threads)
        {
            t.join();
        }
        EXPECT_EQ(root.GetRefCount(), 1);
        XP::CPtrRef<CCounted> other = root;
        // Only one of two references goes here, so the object lives on until the other one leaves
        // the scope.
        root.Reset();
        EXPECT_EQ(deaths.load(), 0);
        EXPECT_TRUE(root.IsNull());
        EXPECT_EQ(other.GetRefCount(), 1);
    }
    EXPECT_EQ(deaths.load(), 1);
}

TEST(TimeTest, TickCountsFollowTheManualClockAtTheirRates)
{
    ManualClockScope manual;
    // The starting values are arbitrary, so the checks compare differences only.
    const uint64_t k = XP::Time::GetTicks1K();
    const uint64_t m = XP::Time::GetTicks1M();
    const uint64_t g = XP::Time::GetTicks1G();
    const uint64_t v = XP::Time::GetTicks27M();
    CClock::Advance(1500);
    EXPECT_EQ(XP::Time::GetTicks1K() - k, 1500u);
    EXPECT_EQ(XP::Time::GetTicks1M() - m, 1500000u);
    EXPECT_EQ(XP::Time::GetTicks1G() - g, 1500000000u);
    // 1500 ms is 1.5 s, and 1.5 x 27,000,000 gives 40,500,000 ticks.
    EXPECT_EQ(XP::Time::GetTicks27M() - v, 40500000u);
    EXPECT_EQ(XP::Time::GetTicks1K(), XP::Time::GetTicks1K()) << "the manual clock stands still";
}

}  // namespace
