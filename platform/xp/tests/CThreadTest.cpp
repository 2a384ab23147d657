/*
 * Exercises the life of a worker thread whose body is called again as long as it returns true:
 * starting, pausing, resuming, cancelling and ending by itself. The bodies report through atomics
 * and semaphores, declared before the thread so that they outlive it, and the test thread polls or
 * waits for them. Later tests cover names, priorities, scheduling policy and CPU affinity, where
 * an installed host policy can overrule what a thread asks for. That policy outlasts the thread it
 * was installed for, so the tests that change it put the default back.
 */
#include "xp/CThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"
#include "xp/CSemaphore.h"

namespace
{

using XP::CClock;
using XP::CThread;

TEST(CThreadTest, CancelInterruptsALongSleepAndJoins)
{
    std::atomic<int> calls{0};
    // Starts as true, so only a sleep that was cut short can turn it false.
    std::atomic<bool> sleptFully{true};
    CThread thread(
        [&]
        {
            ++calls;
            sleptFully = CThread::Sleep(30 * 60 * 1000);
            return true;
        },
        "QVL-Sleeper");
    ASSERT_TRUE(thread.Run());
    // Without this the Cancel could come before the sleep has begun, and the test would not show
    // that a running sleep is interrupted.
    ASSERT_TRUE(WaitersAtLeast(1));
    thread.Cancel();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(sleptFully.load());
    EXPECT_EQ(calls.load(), 1) << "no new body call starts after Cancel";
    thread.Cancel();  // twice is harmless
}

TEST(CThreadTest, SleepFollowsTheManualClock)
{
    ManualClockScope manual;
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    CThread thread(
        [&]
        {
            // The result is stored before the done flag, so whoever sees the flag set also reads
            // the final result.
            result = CThread::Sleep(3000);
            done = true;
            return false;
        },
        "QVL-Sleeper");
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(WaitersAtLeast(1));
    CClock::Advance(2999);
    // Give the sleeper a real chance to (wrongly) wake before its deadline.
    EXPECT_FALSE(Eventually([&] { return done.load(); }, std::chrono::milliseconds(30)));
    CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_TRUE(result.load());
    ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
}

TEST(CThreadTest, PauseLetsTheCurrentCallFinishAndRunResumes)
{
    // Two semaphores form a handshake: one tells the test that the body is inside a call, the
    // other holds it there until the test lets it go on.
    XP::CSemaphore entered;
    XP::CSemaphore proceed;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    CThread thread(
        [&]
        {
            ++started;
            entered.Post();
            EXPECT_TRUE(proceed.Wait());
            ++finished;
            return true;
        },
        "QVL-Pausing");
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(entered.Wait(XP::WAIT_FOREVER));

    thread.Pause();  // returns at once although the body is blocked
    EXPECT_TRUE(thread.IsPaused());
    proceed.Post();
    ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
    // The body returned true, so without the pause a second call would start; the 30 ms of real
    // time give it the chance to show up.
    EXPECT_FALSE(Eventually([&] { return started.load() > 1; }, std::chrono::milliseconds(30)));

    // On a paused thread Run resumes the calls, and the second one announces itself through the
    // semaphore.
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(entered.Wait(XP::WAIT_FOREVER));
    EXPECT_EQ(started.load(), 2);

    // Cancel also ends a paused thread.
    thread.Pause();
    // The pause has to come before this post. The other way round, a third call could start and
    // block in its wait, and the count of 2 below would no longer hold.
    proceed.Post();
    ASSERT_TRUE(Eventually([&] { return finished.load() == 2; }));
    thread.Cancel();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(started.load(), 2);
}

TEST(CThreadTest, BodyReturningFalseOrThrowingEndsTheThreadAndRunStartsItAgain)
{
    std::atomic<int> calls{0};
    // The first run makes three calls: 1 < 3 and 2 < 3 continue, 3 < 3 ends it. The counter is not
    // reset, so the second run ends after a single call with 4.
    CThread counting([&] { return ++calls < 3; }, "QVL-Counting");
    ASSERT_TRUE(counting.Run());
    ASSERT_TRUE(Eventually([&] { return !counting.IsRunning(); }));
    EXPECT_EQ(calls.load(), 3);
    ASSERT_TRUE(counting.Run());
    ASSERT_TRUE(Eventually([&] { return !counting.IsRunning(); }));
    EXPECT_EQ(calls.load(), 4);

    // An exception that left a thread's start function would end the whole process, so the thread
    // has to catch it and finish as if the body had returned false.
    CThread throwing([]() -> bool { throw std::runtime_error("boom"); }, "QVL-Throwing");
    ASSERT_TRUE(throwing.Run());
    ASSERT_TRUE(Eventually([&] { return !throwing.IsRunning(); }));
}

TEST(CThreadTest, NameIsCutToFifteenCharactersAndSchedulingRequestsAreSurvivable)
{
    std::string seen;
    XP::CSemaphore done;
    CThread named(
        [&]
        {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            seen = name;
            // Posted after the plain string is written, so the test thread reads it only once it
            // is complete.
            done.Post();
            return false;
        },
        "QVL-AVeryLongThreadName");
    ASSERT_TRUE(named.Run());
    ASSERT_TRUE(done.Wait(XP::WAIT_FOREVER));
    // Linux keeps 16 bytes for a thread name including the terminating null, which leaves 15
    // characters; the object itself keeps the full name.
    EXPECT_EQ(seen, "QVL-AVeryLongTh");
    EXPECT_EQ(named.GetName(), "QVL-AVeryLongThreadName");

    // A real-time request may be refused without privilege; the body runs either way.
    std::atomic<bool> ran{false};
    CThread realtime(
        [&]
        {
            ran = true;
            return false;
        },
        "QVL-Realtime", 10, CThread::POLICY_FIFO);
    ASSERT_TRUE(realtime.Run());
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(CThreadTest, PriorityHelpersClampIntoThePolicyRange)
{
    struct Case
    {
        int priority;
        int policy;
        int expected;
    };
    const int fifoMax = sched_get_priority_max(SCHED_FIFO);
    const int fifoMin = sched_get_priority_min(SCHED_FIFO);
    // The time-sharing class knows only priority 0, so 50 becomes 0. For the real-time classes a
    // value below the range is raised to the minimum, one above it is lowered to the maximum, and
    // 10 lies inside and stays.
    const Case cases[] = {
        {0, CThread::POLICY_OTHER, 0},
        {50, CThread::POLICY_OTHER, 0},
        {-5, CThread::POLICY_FIFO, fifoMin},
        {10, CThread::POLICY_FIFO, 10},
        {1000, CThread::POLICY_RR, sched_get_priority_max(SCHED_RR)},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CThread::GetValidPriority(c.priority, c.policy), c.expected)
            << c.priority << " with policy " << c.policy;
    }
    EXPECT_EQ(CThread::GetHighestPriority(CThread::POLICY_FIFO), fifoMax);
    EXPECT_EQ(CThread::GetHighestPriority(CThread::POLICY_OTHER), 0);
    EXPECT_EQ(CThread::GetPolicy(), SCHED_OTHER);
    EXPECT_EQ(CThread::GetPriority(), 0);
    EXPECT_FALSE(CThread::IsCancelled()) << "the test thread is no XP thread";
}

// A host policy without real-time threads runs a FIFO thread in the time-sharing class.
TEST(CThreadTest, HostPolicyWithoutRealTimeRunsThreadsTimeSharing)
{
    XP::CHostPolicy policy;
    policy.realTimeThreads = false;
    // Has to be in place before Run and remain until the body has reported, since the thread is
    // judged by the policy it starts under.
    XP::CHostPolicy::Install(policy);
    std::atomic<int> seen{-1};
    CThread thread(
        [&]
        {
            seen = CThread::GetPolicy();
            return false;
        },
        "QVL-NoRealtime", 10, CThread::POLICY_FIFO);
    ASSERT_TRUE(thread.Run());
    const bool ran = Eventually([&] { return seen.load() != -1; });
    // Restored before the assertion, because a failed ASSERT returns from the test at once and
    // would leave the changed policy to the tests after it.
    XP::CHostPolicy::Install(XP::CHostPolicy());
    ASSERT_TRUE(ran);
    EXPECT_EQ(seen.load(), SCHED_OTHER);
}

// A host policy without pinned threads leaves a thread that asks for one CPU on every CPU the
// process may use: held to one CPU of a shared host, a thread could stay unscheduled for seconds
// and the Cancel of its owner's destructor with it.
TEST(CThreadTest, HostPolicyWithoutPinnedThreadsLeavesTheCpuToTheKernel)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // With a single CPU, a pinned and an unpinned thread would both count 1 and could not be told
    // apart.
    if (CPU_COUNT(&allowed) < 2)
    {
        GTEST_SKIP() << "the process may use one CPU only";
    }
    // CPU 0 may lie outside the allowed set, so the thread is pinned to the first CPU that is in
    // it. The loop ends because at least two are set.
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
    {
        ++first;
    }
    // The CPUs the body runs on: with the unit's policy one, with the shared host's all.
    auto cpusOfPinnedThread = [&](bool pinned)
    {
        XP::CHostPolicy policy;
        policy.pinnedThreads = pinned;
        XP::CHostPolicy::Install(policy);
        std::atomic<int> count{-1};
        CThread thread(
            [&]
            {
                cpu_set_t mine;
                CPU_ZERO(&mine);
                // A failed query gives 0 and a body that never reports leaves -1; neither can
                // match the expected counts, which are 1 and at least 2.
                count =
                    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;
                return false;
            },
            "QVL-Pinned");
        thread.SetAffinity(first);
        const bool started = thread.Run();
        const bool ran = started && Eventually([&] { return count.load() != -1; });
        XP::CHostPolicy::Install(XP::CHostPolicy());
        return ran ? count.load() : -1;
    };
    EXPECT_EQ(cpusOfPinnedThread(true), 1);
    EXPECT_EQ(cpusOfPinnedThread(false), CPU_COUNT(&allowed));
}

}  // namespace
