/*
 * Runs the Dante loop against a simulated engine and compares the callbacks it makes with the
 * periods and resets the engine announced. A test connects Dante::Buffers to the engine by its
 * unique name, starts the loop on a second thread through Loop, moves the engine, and waits for
 * the recorded events before the next move wherever merged periods would change the result. The
 * clock tests remove the timing object and step a manual clock instead, so the 1 ms poll and the
 * one second activity limit are checked to the exact tick. The priority tests at the end call
 * setDantePriority in a child process or a short-lived thread, which keeps scheduling changes away
 * from the test runner.
 */
#include "audio/dante/Runner.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/dante/Clock.h"
#include "audio/dante/Priority.h"
#include "audio/dante/tests/DanteTestSupport.h"
#include "sim/dante-engine/SimDanteEngine.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/ManualClockScope.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"

namespace
{

// The loop on a thread of its own, recording its callbacks: "reset" and "process N".
class Loop
{
public:
    // The thread starts in the body, once the flags, the mutex and the event list exist. The
    // buffers must already be connected, because run() begins at once.
    Loop(SimDanteEngine& engine, Dante::Buffers& buffers) : m_Engine(engine), m_Runner(buffers)
    {
        m_Thread = std::thread(
            [this]
            {
                // Written on the loop's thread without a lock; End() reads it after the join,
                // which orders the two.
                m_Result = m_Runner.run(
                    m_Running, [this](unsigned n) { Record("process " + std::to_string(n)); },
                    [this] { Record("reset"); });
                m_Ended = true;
            });
    }
    // Also covers a test that leaves early on a failed ASSERT: destroying a std::thread that is
    // still joinable would terminate the process.
    ~Loop() { End(); }

    // Clears running and wakes the loop (a post, and a tick of the manual clock when it runs).
    int End()
    {
        // May be called twice, by the test and then by the destructor: after the first join the
        // thread is no longer joinable, so both steps are skipped and the same result is returned.
        m_Running = false;
        while (m_Thread.joinable() && !m_Ended)
        {
            // Repeated until the loop has ended, since one wake can come at a moment when the loop
            // is not yet waiting for it.
            m_Engine.Post();
            if (XP::CClock::IsManual())
            {
                XP::CClock::Advance(1);
            }
            // A real sleep, not one on the manual clock, which nobody else would advance here.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (m_Thread.joinable())
        {
            m_Thread.join();
        }
        return m_Result;
    }

    // Returns a copy, so a test can compare it while the loop goes on recording.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    // Satisfied by more events than asked for; the comparison of the whole list at the end of a
    // test is what catches a surplus one.
    [[nodiscard]] bool WaitEvents(size_t count)
    {
        return Eventually([&] { return Events().size() >= count; });
    }
    bool Ended() const { return m_Ended; }
    Dante::Runner& Runner() { return m_Runner; }

private:
    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(event);
    }

    // A reference, so the engine has to outlive this object; the tests declare engine and buffers
    // before the loop for that reason.
    SimDanteEngine& m_Engine;
    Dante::Runner m_Runner;
    std::atomic<bool> m_Running{true};
    std::atomic<bool> m_Ended{false};
    // Stays -1 until run() returns, which tells "not ended" apart from 0 and from an errno value.
    int m_Result = -1;
    std::mutex m_Mutex;  // guards m_Events
    std::vector<std::string> m_Events;
    std::thread m_Thread;
};

SimDanteEngine::Options RunnerEngineOptions()
{
    SimDanteEngine::Options options;
    options.name = DanteTest::UniqueName();
    // A start other than 0 shows that the loop hands on differences: three periods take the
    // counter to 103 and must arrive as "process 3".
    options.startCounter = 100;
    return options;
}

using Events = std::vector<std::string>;

}  // namespace

TEST(DanteRunnerTest, ResetComesFirstThenNewPeriodsInOneCall)
{
    SimDanteEngine engine(RunnerEngineOptions());
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    engine.Tick(3);  // three periods announced at once
    ASSERT_TRUE(loop.WaitEvents(2));
    // Ticked only after the previous event was seen; otherwise both announcements could merge into
    // one "process 4".
    engine.Tick(1);
    ASSERT_TRUE(loop.WaitEvents(3));
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(), (Events{"reset", "process 3", "process 1"}));
    EXPECT_TRUE(loop.Runner().isActive());  // as it was when the loop ended
}

TEST(DanteRunnerTest, OddSequenceAtStartHoldsTheLoopAndSkipsItsPeriods)
{
    SimDanteEngine engine(RunnerEngineOptions());
    // The reset sequence is odd from here to EndReset, so the loop starts in the middle of a
    // reset. The three periods ticked meanwhile are dropped, and the one ticked after the reset
    // arrives as "process 1", not "process 4".
    engine.BeginReset();
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    engine.Tick(2);
    engine.Tick(1);
    engine.EndReset(2, 2);
    ASSERT_TRUE(loop.WaitEvents(1));
    engine.Tick(1);
    ASSERT_TRUE(loop.WaitEvents(2));
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(), (Events{"reset", "process 1"}));
}

TEST(DanteRunnerTest, ResetSequenceBeyondSixteenBitsResetsOnce)
{
    SimDanteEngine engine(RunnerEngineOptions());
    uint32_t sequence = 0x10000;  // even, and 0 in its low 16 bits
    // Stored before the loop starts. If the loop kept just 16 bits of the sequence, it would
    // compare 0 with 0x10000 at every wake and reset each time; the expected list has a single
    // reset.
    std::memcpy(engine.Main() + 28, &sequence, 4);
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    for (size_t i = 0; i < 5; ++i)
    {
        engine.Tick(1);
        // One reset plus i + 1 periods: after the first tick (i = 0) two events are due.
        ASSERT_TRUE(loop.WaitEvents(i + 2));
    }
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(),
              (Events{"reset", "process 1", "process 1", "process 1", "process 1", "process 1"}));
}

TEST(DanteRunnerTest, LayoutResetWhileRunningSkipsThePeriodsOfTheReset)
{
    SimDanteEngine engine(RunnerEngineOptions());
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    engine.BeginReset();
    // These four take the counter from 100 to 104 inside the reset. The loop resumes from there,
    // so the later two ticks give "process 2" rather than 6.
    engine.Tick(4);
    engine.EndReset(2, 2);
    ASSERT_TRUE(loop.WaitEvents(2));
    engine.Tick(2);
    ASSERT_TRUE(loop.WaitEvents(3));
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(), (Events{"reset", "reset", "process 2"}));
}

TEST(DanteRunnerTest, CounterGoingBackwardsHandsOnNothingUntilItPassesThePosition)
{
    SimDanteEngine engine(RunnerEngineOptions());
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    engine.Tick(1);  // position 101
    ASSERT_TRUE(loop.WaitEvents(2));
    const uint64_t back = 50;
    // Puts the counter behind the loop's position. The next two ticks make it 51 and 52, and 51 -
    // 101 in unsigned arithmetic would be a huge number of periods; the loop must hand on nothing.
    std::memcpy(engine.Main() + 80, &back, 8);
    engine.Tick(1);
    engine.Tick(1);
    const uint64_t again = 101;
    std::memcpy(engine.Main() + 80, &again, 8);
    engine.Tick(2);  // 103: two past the position
    ASSERT_TRUE(loop.WaitEvents(3));
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(), (Events{"reset", "process 1", "process 2"}));
}

TEST(DanteRunnerTest, ClearedActiveWordEndsTheLoopAndAMissingConnectionIsRefused)
{
    SimDanteEngine engine(RunnerEngineOptions());
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    engine.SetActive(false);
    // Checked before End(), which clears the running flag itself and would hide a loop that had
    // not stopped on its own.
    ASSERT_TRUE(Eventually([&] { return loop.Ended(); }));
    EXPECT_EQ(loop.End(), 0);

    Dante::Buffers unconnected;
    Dante::Runner runner(unconnected);
    std::atomic<bool> running{true};
    // The refusal comes back on the calling thread before any callback is needed, so null ones do
    // here.
    EXPECT_EQ(runner.run(running, nullptr, nullptr), EINVAL);
}

TEST(DanteRunnerTest, MissingSemaphoreFailsTheLoopWithItsError)
{
    SimDanteEngine engine(RunnerEngineOptions());
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(engine.GetOptions().name, false), 0);
    // Removes the name after a successful connect, so it is run() that looks the semaphore up and
    // reports the failure.
    ASSERT_EQ(sem_unlink(("/" + engine.GetOptions().name + "Sem").c_str()), 0);
    Dante::Runner runner(buffers);
    std::atomic<bool> running{true};
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.run(running, nullptr, nullptr), ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error opening timing object: " + std::string(strerror(ENOENT)) + "\n");
}

// Timed rules under the manual clock: without a timing object the loop polls every 1 ms on it.
class DanteRunnerClockTest : public testing::Test
{
protected:
    // m_Manual is constructed before this body and destroyed after the destructor's, so the manual
    // clock is in place for as long as Dante reads its time from it.
    DanteRunnerClockTest() { Dante::setClockSource(Dante::ClockSource::Xp); }
    ~DanteRunnerClockTest() override { Dante::setClockSource(Dante::ClockSource::MonotonicRaw); }

    ManualClockScope m_Manual;
};

TEST_F(DanteRunnerClockTest, PollsEveryMillisecondWithoutATimingObject)
{
    SimDanteEngine::Options options = RunnerEngineOptions();
    options.semaphore = false;
    SimDanteEngine engine(options);
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(options.name, false), 0);
    EXPECT_EQ(buffers.getTimingObjectSubheader(), nullptr);
    Loop loop(engine, buffers);
    ASSERT_TRUE(loop.WaitEvents(1));
    // The loop must be asleep before the clock moves, or the sleep would begin after the advance
    // and end later than the test reckons.
    ASSERT_TRUE(WaitersAtLeast(1));
    engine.Tick(2);
    XP::CClock::AdvanceNs(999999);  // short of the 1 ms sleep: still asleep
    ASSERT_TRUE(WaitersAtLeast(1));
    EXPECT_EQ(loop.Events(), (Events{"reset"}));
    // 999999 + 1 ns completes the 1 ms sleep, and the poll finds both periods at once.
    XP::CClock::AdvanceNs(1);
    ASSERT_TRUE(loop.WaitEvents(2));
    EXPECT_EQ(loop.End(), 0);
    EXPECT_EQ(loop.Events(), (Events{"reset", "process 2"}));
}

TEST_F(DanteRunnerClockTest, ActiveUntilMoreThanOneSecondPassesWithoutPeriods)
{
    SimDanteEngine::Options options = RunnerEngineOptions();
    options.semaphore = false;
    SimDanteEngine engine(options);
    Dante::Buffers buffers;
    ASSERT_EQ(buffers.connect(options.name, false), 0);
    Loop loop(engine, buffers);
    std::vector<bool> changes;
    std::mutex changesMutex;
    // Set before the first tick so that the first change is caught. The callback comes from the
    // loop's thread, hence the mutex.
    loop.Runner().setActiveChangeCallback(
        [&](bool active)
        {
            std::lock_guard<std::mutex> lock(changesMutex);
            changes.push_back(active);
        });
    ASSERT_TRUE(loop.WaitEvents(1));
    ASSERT_TRUE(WaitersAtLeast(1));
    engine.Tick(1);
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return loop.Runner().isActive(); }));

    // Exactly one second later: still active (the rule is "more than").
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(1000);
    // Proves that nothing happens, so it has to spend the whole 200 ms. One more millisecond below
    // makes it 1001 ms since the last period, and the state drops.
    EXPECT_FALSE(Eventually([&] { return !loop.Runner().isActive(); }, std::chrono::milliseconds(200)));
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return !loop.Runner().isActive(); }));

    engine.Tick(1);
    ASSERT_TRUE(WaitersAtLeast(1));
    XP::CClock::Advance(1);
    ASSERT_TRUE(Eventually([&] { return loop.Runner().isActive(); }));
    EXPECT_EQ(loop.End(), 0);
    std::lock_guard<std::mutex> lock(changesMutex);
    // Three entries in spite of many polls: the callback reports changes, not each check.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

// Forks for each case because the redirected stderr and the dropped user id apply to a whole
// process. A null name is shown as "The application".
TEST(DantePriorityTest, NonRootGetsTheWarningWithItsName)
{
    struct Case
    {
        const char* name;
        const char* shown;
    };
    for (const Case& c : {Case{"AudioReceiveThread", "AudioReceiveThread"}, Case{nullptr, "The application"}})
    {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            dup2(pipeFds[1], STDERR_FILENO);
            // As root, drop to nobody for the call; the policy must stay as it was.
            if (geteuid() == 0 && seteuid(65534) != 0)
            {
                // _exit leaves without running the exit handlers and buffered output the child
                // inherited from the test process. Codes 2 and 3 tell a failed drop from a changed
                // policy.
                _exit(2);
            }
            Dante::setDantePriority(c.name);
            _exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 3);
        }
        // While the parent kept its own write end open, read() would never report the end of the
        // pipe and the loop below would hang.
        close(pipeFds[1]);
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        {
            text.append(buffer, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(text,
                  std::string("WARNING: ") + c.shown +
                      " has not been run as root so thread priority will not be changed to realtime.\n");
    }
}

TEST(DantePriorityTest, HostWithoutRealTimeThreadsKeepsThePolicyAndLogsOnce)
{
    XP::CHostPolicy policy;
    policy.realTimeThreads = false;
    XP::CHostPolicy::Install(policy);
    LogCapture log("qvl.dante.Priority");
    int before = -1;
    int after = -1;
    // A thread of its own, so a policy changed by mistake would end with it. On Linux
    // sched_getscheduler(0) asks about the calling thread.
    std::thread(
        [&]
        {
            before = sched_getscheduler(0);
            Dante::setDantePriority("AudioSendThread");
            Dante::setDantePriority("AudioReceiveThread");
            after = sched_getscheduler(0);
        })
        .join();
    // Puts the default policy back for the tests that follow, before anything is checked.
    XP::CHostPolicy::Install(XP::CHostPolicy());
    EXPECT_EQ(after, before);
    EXPECT_LE(log.Count("real-time threads are off"), 1u);  // once per process: maybe an earlier test
}

TEST(DantePriorityTest, RootMovesTheThreadToFifoThenRaisesIt)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root";
    }
    int policy = -1;
    int first = -1;
    int second = -1;
    // The real-time priority dies with this thread. The second call finds it already in FIFO and
    // adds one: with Linux's minimum of 1 the two readings are 1 and 2.
    std::thread(
        [&]
        {
            Dante::setDantePriority("test");
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            first = param.sched_priority;
            Dante::setDantePriority("test");
            pthread_getschedparam(pthread_self(), &policy, &param);
            second = param.sched_priority;
        })
        .join();
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(first, sched_get_priority_min(SCHED_FIFO));
    EXPECT_EQ(second, first + 1);
}
