// The precise scheduler under the manual clock: callbacks run on its thread when the clock
// reaches their due times and not before, in due-time order (equal times in scheduling order),
// a callback already due at once, and a throwing callback does not stop the thread.
#include "cmf/PreciseScheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/Time.h"

namespace
{

class PreciseSchedulerTest : public ::testing::Test
{
protected:
    struct Run_t
    {
        std::string name;
        uint64_t argumentUs;
        uint64_t clockUs;
        bool onSchedulerThread;
    };

    // A callback that records its run.
    Cmf::PreciseScheduler::Callback_t Recorder(const std::string& name)
    {
        return [this, name](unsigned long argument)
        {
            const bool onThread = Cmf::PreciseScheduler::GetInstance().IsSchedulerThread();
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Runs.push_back({name, argument, XP::Time::GetTicks1M(), onThread});
        };
    }
    std::vector<Run_t> Runs()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Runs;
    }
    [[nodiscard]] bool RunsReach(size_t count)
    {
        return Eventually([&] { return Runs().size() >= count; });
    }
    static std::vector<std::string> Names(const std::vector<Run_t>& runs)
    {
        std::vector<std::string> names;
        for (const Run_t& run : runs)
        {
            names.push_back(run.name);
        }
        return names;
    }

    ManualClockScope m_Clock;
    Cmf::PreciseScheduler& m_Scheduler = Cmf::PreciseScheduler::GetInstance();
    std::mutex m_Mutex;  // guards m_Runs
    std::vector<Run_t> m_Runs;
};

// Each callback runs when the clock reaches its time, with that reading as argument, on the
// scheduler's thread; a later schedule with an earlier time runs first; equal times keep the
// scheduling order; nothing runs early.
TEST_F(PreciseSchedulerTest, RunsEachCallbackAtItsDueTimeInOrder)
{
    const uint64_t t0 = XP::Time::GetTicks1M();
    m_Scheduler.ScheduleEvent(Recorder("late"), t0 + 30000);
    m_Scheduler.ScheduleEvent(Recorder("first"), t0 + 10000);
    m_Scheduler.ScheduleEvent(Recorder("second"), t0 + 10000);
    m_Scheduler.ScheduleEvent(Recorder("early"), t0 + 5000);

    XP::CClock::AdvanceNs(4999 * 1000);
    EXPECT_TRUE(WaitersAtLeast(1));
    XP::CClock::AdvanceNs(1000);
    ASSERT_TRUE(RunsReach(1));
    XP::CClock::Advance(5);
    ASSERT_TRUE(RunsReach(3));
    EXPECT_EQ(m_Scheduler.GetPendingCount(), 1u) << "the late one waits for its time";
    EXPECT_EQ(Runs().size(), 3u);
    XP::CClock::Advance(20);
    ASSERT_TRUE(RunsReach(4));

    const std::vector<Run_t> runs = Runs();
    EXPECT_EQ(Names(runs), (std::vector<std::string>{"early", "first", "second", "late"}));
    const uint64_t expectedUs[] = {t0 + 5000, t0 + 10000, t0 + 10000, t0 + 30000};
    for (size_t i = 0; i < runs.size(); ++i)
    {
        SCOPED_TRACE(runs[i].name);
        EXPECT_EQ(runs[i].clockUs, expectedUs[i]) << "the clock was stepped to each due time exactly";
        EXPECT_EQ(runs[i].argumentUs, runs[i].clockUs);
        EXPECT_TRUE(runs[i].onSchedulerThread);
    }
    EXPECT_FALSE(m_Scheduler.IsSchedulerThread());
}

// A callback already due runs without the clock moving; a callback may schedule the next one
// (as the media streams do); a throwing callback is logged and the thread goes on.
TEST_F(PreciseSchedulerTest, PastDueCallbacksRunAtOnceAndAThrowIsContained)
{
    LogCapture log("qvl.cmf.PreciseScheduler");
    const uint64_t now = XP::Time::GetTicks1M();
    m_Scheduler.ScheduleEvent([](unsigned long) { throw std::runtime_error("boom"); }, now - 1);
    m_Scheduler.ScheduleEvent(
        [this, now](unsigned long)
        {
            Recorder("chained")(0);
            m_Scheduler.ScheduleEvent(Recorder("next"), now + 1000);
        },
        now);
    ASSERT_TRUE(RunsReach(1));
    EXPECT_TRUE(Eventually([&] { return log.Contains("threw: boom"); }));
    XP::CClock::Advance(1);
    ASSERT_TRUE(RunsReach(2));
    EXPECT_EQ(Names(Runs()), (std::vector<std::string>{"chained", "next"}));

    m_Scheduler.ScheduleEvent(nullptr, now);
    EXPECT_TRUE(log.Contains("ScheduleEvent(): empty callback"));
    EXPECT_EQ(m_Scheduler.GetPendingCount(), 0u);
}

}  // namespace
