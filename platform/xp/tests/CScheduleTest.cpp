/*
 * Tests a queue of timed events that a thread, or the test itself, works through one at a time.
 * Events become due by the clock, which most cases replace with a manual one so that time moves
 * only when the test advances it. Cases with a processing thread synchronise through semaphores or
 * by polling a recorder; the others call the schedule directly, which makes each step
 * deterministic. Between them they cover order, cancelling, repeating, reposting from inside a
 * run, and the end of the schedule or its thread.
 */
#include "xp/CSchedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"

namespace
{

using XP::CClock;
using XP::CSchedule;
using XP::CThread;

// Records which events ran, in which order, and whether two ever overlapped.
class CRecorder
{
public:
    // The id is stored only after the sleep, so a recorded event is one that has nearly finished,
    // and the sleep widens the window in which an overlap would be noticed.
    void Run(int id)
    {
        const int inFlight = ++m_InFlight;
        int seen = m_MaxInFlight.load();
        // Raises the maximum to this run's count. A failed exchange reloads the current maximum
        // into seen, so the loop ends once another thread has stored a value at least as high.
        while (inFlight > seen && !m_MaxInFlight.compare_exchange_weak(seen, inFlight))
        {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Ids.push_back(id);
        }
        --m_InFlight;
    }
    // The functor keeps a pointer to this recorder, so the recorder has to outlive any run of the
    // event.
    CSchedule::Functor_t Event(int id)
    {
        return [this, id] { Run(id); };
    }
    // Returns a copy made under the lock, so a test can look at it while the schedule's thread is
    // still appending.
    std::vector<int> Ids() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }
    size_t Count() const { return Ids().size(); }
    int MaxInFlight() const { return m_MaxInFlight.load(); }

private:
    mutable std::mutex m_Mutex;
    std::vector<int> m_Ids;
    std::atomic<int> m_InFlight{0};
    std::atomic<int> m_MaxInFlight{0};
};

// The schedule is bound by pointer. Tests declare the thread after the schedule, so the thread is
// destroyed first.
XP::CFunctor<bool()> Body(CSchedule& schedule)
{
    return XP::MakeFunctor(&CSchedule::ProcessSchedule, &schedule);
}

TEST(CScheduleTest, EventsPostedBeforeTheThreadStartsRunAfterwardsInOrderOneAtATime)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    CRecorder recorder;
    schedule.AddEvent(recorder.Event(100), 50);
    for (int i = 0; i < 10; ++i)
    {
        schedule.AddEvent(recorder.Event(i), 0);
    }
    schedule.AddEvent(recorder.Event(101), 50);
    schedule.AddEvent(recorder.Event(102), 20);
    CThread thread(Body(schedule), "QVL-SchedTest");

    // Everything is due, but nobody processes the schedule yet.
    CClock::Advance(100);
    EXPECT_EQ(recorder.Count(), 0u);

    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(Eventually([&] { return recorder.Count() == 13; }));
    // Ordered by due time, then by posting: the ten events at 0 ms, 102 at 20 ms, then 100 and
    // 101, which share 50 ms.
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 102, 100, 101}));
    EXPECT_EQ(recorder.MaxInFlight(), 1);
    thread.Cancel();
}

TEST(CScheduleTest, EventsPostedFromManyThreadsWhileRunningKeepEachPostersOrder)
{
    CSchedule schedule("test");
    CRecorder recorder;
    CThread thread(Body(schedule), "QVL-SchedTest");
    ASSERT_TRUE(thread.Run());

    constexpr int POSTERS = 4;
    constexpr int EACH = 200;
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p)
    {
        posters.emplace_back(
            [&, p]
            {
                for (int i = 0; i < EACH; ++i)
                {
                    // The id holds poster and sequence number: 2017 is event 17 of poster 2. EACH
                    // must not exceed 1000, or the ids of two posters would collide.
                    schedule.AddEvent(recorder.Event(p * 1000 + i), 0);
                }
            });
    }
    for (auto& t : posters)
    {
        t.join();
    }
    ASSERT_TRUE(Eventually([&] { return recorder.Count() == POSTERS * EACH; }));
    // Starting at -1 lets sequence number 0 pass the first comparison. How the posters interleave
    // is left open; only the order within each one is checked.
    std::vector<int> last(POSTERS, -1);
    for (int id : recorder.Ids())
    {
        EXPECT_GT(id % 1000, last[id / 1000]) << "poster " << id / 1000 << " out of order";
        last[id / 1000] = id % 1000;
    }
    EXPECT_EQ(recorder.MaxInFlight(), 1);
}

// From here on the test thread drives the schedule, so each step is deterministic.
TEST(CScheduleTest, CancelledEventNeverRuns)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    CRecorder recorder;

    CSchedule::CEvent once = schedule.AddEvent(recorder.Event(1), 100);
    CSchedule::CEvent periodic = schedule.AddEvent(recorder.Event(2), 100, true);
    schedule.AddEvent(recorder.Event(3), 150);
    EXPECT_TRUE(once.IsPending());
    once.Cancel();
    EXPECT_FALSE(once.IsPending());
    once.Cancel();  // twice is harmless

    CClock::Advance(200);
    // The repeating event was due at 100 ms and the other at 150 ms, so they run in that order.
    // Although 200 ms have passed, the repeating one runs only once.
    EXPECT_TRUE(schedule.ProcessSchedule());
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{2, 3}));
    EXPECT_EQ(schedule.GetRunCount(), 2u) << "a cancelled event is not counted";

    periodic.Cancel();
    for (int i = 0; i < 3; ++i)
    {
        CClock::Advance(100);
        schedule.RunDueEvents();
    }
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{2, 3}));
    EXPECT_EQ(schedule.GetPendingCount(), 0u);
    EXPECT_EQ(schedule.GetRunCount(), 2u);
}

// The run count includes the run in progress, so a caller waiting for a still schedule sees a
// job that is still sleeping when it reads the count.
TEST(CScheduleTest, RunCountCountsTheRunInProgressAndEachPeriod)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    size_t seenInside = 0;
    // The event reads the counter during its own run and sees 1, so the count goes up before the
    // body is called.
    schedule.AddEvent([&] { seenInside = schedule.GetRunCount(); }, 0);
    schedule.AddEvent([] {}, 100, true);
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    EXPECT_EQ(seenInside, 1u);
    for (size_t i = 1; i <= 3; ++i)
    {
        CClock::Advance(100);
        EXPECT_EQ(schedule.RunDueEvents(), 1u);
        // One for the one-shot event plus one for each period so far: 4 after the third.
        EXPECT_EQ(schedule.GetRunCount(), 1 + i);
    }
}

TEST(CScheduleTest, RepeatingEventCancelledFromInsideItselfStops)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    int runs = 0;
    // Declared ahead of the assignment because the body captures the handle by reference and
    // cancels through it.
    CSchedule::CEvent event;
    event = schedule.AddEvent(
        [&]
        {
            if (++runs == 3)
            {
                event.Cancel();
            }
        },
        10, true);
    // Six periods pass, so without the cancel in the third run there would be six runs.
    for (int i = 0; i < 6; ++i)
    {
        CClock::Advance(10);
        schedule.RunDueEvents();
    }
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(event.IsPending());
}

TEST(CScheduleTest, RepeatingEventCancelledFromAnotherThreadWhileRunningNeverRunsAgain)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    XP::CSemaphore started;
    XP::CSemaphore proceed;
    std::atomic<int> runs{0};
    CSchedule::CEvent event = schedule.AddEvent(
        [&]
        {
            ++runs;
            started.Post();
            // Keeps the run open until the test has cancelled the event.
            EXPECT_TRUE(proceed.Wait());
        },
        10, true);
    CRecorder sentinel;
    CThread thread(Body(schedule), "QVL-SchedTest");
    ASSERT_TRUE(thread.Run());

    CClock::Advance(10);
    // Without this wait the cancel could come before the run starts and would test a merely
    // pending event.
    ASSERT_TRUE(started.Wait(XP::WAIT_FOREVER));
    event.Cancel();  // the run in progress is blocked in `proceed`
    proceed.Post();

    // Several periods later, after a later event has run, the cancelled one has not.
    schedule.AddEvent(sentinel.Event(1), 50);
    // A repeat would have been due 10 ms after the first run and the sentinel is due after 50 ms,
    // so the repeat would have gone first. Once the sentinel has run, a count of 1 is conclusive.
    CClock::Advance(100);
    ASSERT_TRUE(Eventually([&] { return sentinel.Count() == 1; }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(event.IsPending());
}

TEST(CScheduleTest, RepostingReplacesThePendingRun)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    CRecorder recorder;

    // The commit pattern: a burst of changes cancels the pending commit and posts it at 0 ms.
    CSchedule::CEvent commit = schedule.AddEvent(recorder.Event(1), 100);
    commit.Cancel();
    commit = schedule.AddEvent(recorder.Event(1), 0);
    commit.Cancel();
    commit = schedule.AddEvent(recorder.Event(1), 0);
    // Three posts were made and two cancelled, so a single run is left.
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{1}));
    EXPECT_FALSE(commit.IsPending());

    // Passes the 100 ms at which the first post was due, to show that a cancelled post does not
    // come back.
    CClock::Advance(200);
    schedule.AddEvent(recorder.Event(2), 0);
    EXPECT_EQ(schedule.RunDueEvents(), 1u);
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{1, 2}));
}

TEST(CScheduleTest, OneShotEventRepostsItselfFromInsideItsRun)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    std::vector<int64_t> runTimes;
    CSchedule::CEvent poll;
    // A std::function rather than auto, so that the body can name itself when it reposts.
    std::function<void()> body = [&]
    {
        runTimes.push_back(CClock::NowMs());
        if (runTimes.size() < 3)
        {
            // Overwrites the handle of the event that is running at that moment, which must not
            // disturb the run.
            poll = schedule.AddEvent(body, 50);
        }
    };
    const int64_t start = CClock::NowMs();
    poll = schedule.AddEvent(body, 0);
    // Runs fall at 0, 50 and 100 ms; the last two rounds find nothing due because the third run
    // does not repost.
    for (int i = 0; i < 5; ++i)
    {
        schedule.RunDueEvents();
        CClock::Advance(50);
    }
    ASSERT_EQ(runTimes.size(), 3u);
    EXPECT_EQ(runTimes[0] - start, 0);
    EXPECT_EQ(runTimes[1] - start, 50);
    EXPECT_EQ(runTimes[2] - start, 100);
    EXPECT_FALSE(poll.IsPending());
}

TEST(CScheduleTest, RepeatingEventKeepsItsPeriodAndDoesNotCatchUpMissedPeriods)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    int runs = 0;
    CSchedule::CEvent event = schedule.AddEvent([&] { ++runs; }, 3000, true);

    struct Step
    {
        uint64_t advanceMs;
        int runsAfter;
    };
    // Runs fall at 3000 and 6000 ms. The stall of 1,800,000 ms spans 600 periods but adds one run,
    // at 1,806,000 ms, and the next follows a full period later, at 1,809,000 ms.
    const Step steps[] = {
        {2999, 0},           {1, 1}, {2999, 1}, {1, 2},
        {30 * 60 * 1000, 3},  // a stall of many periods gives one run, not a burst
        {2999, 3},           {1, 4},
    };
    for (const auto& step : steps)
    {
        CClock::Advance(step.advanceMs);
        schedule.RunDueEvents();
        EXPECT_EQ(runs, step.runsAfter) << "after advancing " << step.advanceMs;
    }
    EXPECT_TRUE(event.IsPending());
}

TEST(CScheduleTest, DestroyingTheScheduleDropsQueuedEventsUnrun)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // Declared outside the block so that the handle is still there after the schedule is gone.
    CSchedule::CEvent kept;
    {
        CSchedule schedule("test");
        schedule.AddEvent([&ran, token] { ran = true; }, 0);
        kept = schedule.AddEvent([&ran] { ran = true; }, 0, true);
        // Drops the test's own reference; from here only the queued event keeps the value alive,
        // so watch tells when that event is released.
        token.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "dropped events must release what they hold";
    EXPECT_FALSE(kept.IsPending());
    kept.Cancel();  // the handle outlives its schedule safely
}

TEST(CScheduleTest, ThrowingEventIsContainedAndLaterEventsRun)
{
    CSchedule schedule("test");
    CRecorder recorder;
    schedule.AddEvent([] { throw std::runtime_error("boom"); }, 0);
    schedule.AddEvent(recorder.Event(1), 0);
    // One call gets through both events, and the exception does not reach the caller.
    EXPECT_TRUE(schedule.ProcessSchedule());
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{1}));
}

TEST(CScheduleTest, EarlierEventPostedWhileWaitingRunsWithoutWaitingForTheLaterOne)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    CRecorder recorder;
    schedule.AddEvent(recorder.Event(1), 60 * 60 * 1000);
    CThread thread(Body(schedule), "QVL-SchedTest");
    ASSERT_TRUE(thread.Run());
    // Makes sure the thread is already waiting for the event an hour away, so the post below has
    // to wake it. The clock is never advanced, so event 1 cannot run.
    ASSERT_TRUE(WaitersAtLeast(1));
    schedule.AddEvent(recorder.Event(2), 0);
    ASSERT_TRUE(Eventually([&] { return recorder.Count() == 1; }));
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{2}));
}

TEST(CScheduleTest, CancellingTheProcessingThreadStopsDueEventsFromRunning)
{
    CSchedule schedule("test");
    XP::CSemaphore started;
    // Is never posted, so only the cancel can end a wait on it.
    XP::CSemaphore never;
    bool interrupted = false;
    CRecorder recorder;
    schedule.AddEvent(
        [&]
        {
            started.Post();
            interrupted = !never.Wait();  // an XP wait: Cancel cuts it short
        },
        0);
    schedule.AddEvent(recorder.Event(1), 0);  // due, but queued behind the blocked event
    CThread thread(Body(schedule), "QVL-SchedTest");
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(started.Wait(XP::WAIT_FOREVER));
    // The thread must have ended before the checks below, since interrupted is a plain bool that
    // its event writes.
    thread.Cancel();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(recorder.Count(), 0u);
    // The interrupted event had already left the queue; the one still pending is the recorder's.
    EXPECT_EQ(schedule.GetPendingCount(), 1u);
}

TEST(CScheduleTest, ThreadWaitingForAFarEventCancelsPromptly)
{
    ManualClockScope manual;
    CSchedule schedule("test");
    bool ran = false;
    schedule.AddEvent([&] { ran = true; }, 30 * 60 * 1000);
    CThread thread(Body(schedule), "QVL-SchedTest");
    ASSERT_TRUE(thread.Run());
    ASSERT_TRUE(WaitersAtLeast(1));
    thread.Cancel();
    EXPECT_FALSE(thread.IsRunning());
    // The event's time comes only after its thread has gone, and advancing the clock does not run
    // it by itself.
    CClock::Advance(30 * 60 * 1000);
    EXPECT_FALSE(ran);
}

}  // namespace
