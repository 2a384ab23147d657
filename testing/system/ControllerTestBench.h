#pragma once
// The in-process bench of the media controllers' tests: the shipped simulated board (its
// description and device models, in the hardware seam), the data-model server over the
// daemon's schema, the main schedule on a data-engine thread of its own, and the manual clock.
// A test takes the board's drivers (BenchDrivers.h) after the bench, while the clock still runs
// (the chips come out of reset in the drivers' constructors), then starts the bench's clock and
// builds the controller under test, which it destroys before the bench:
//
//   ControllerTestBench bench({UNIT_MODE_TRANSMITTER, ""});
//   BoardDrivers& drivers = BenchDrivers();
//   bench.StartClock();
//   InputController input(bench.Server(), bench.Schedule(), drivers.IpFpga(), ...);
//   ASSERT_TRUE(bench.Settle());          // the first commit and what it wrote
//   ASSERT_TRUE(bench.Advance(5000));     // ten 500 ms status runs
//   EXPECT_EQ(bench.Get("hdmiinputConnectionStatus", ".1"), "1");
//
// Time: the clock stands still until Advance moves it, in steps (100 ms by default, short
// enough for every period of these controllers: a repeating job that falls behind runs once,
// not once per period missed). After each step the schedule runs what is due and the engine
// delivers what that wrote, until both are quiet. A job that sleeps on the clock (a chip reset
// pulse) gets its time: the clock moves on while it sleeps, as it would on the unit.
//
// The board: FpgaMemAdapter::Instance() maps the FPGA once per process, so every bench of a
// test program runs on one board, made by the first. Its registers and models keep what the
// tests before left there: a test sets what it reads and reads what its controller wrote.
// The data-model store starts empty for each bench.
//
// Threads: the test thread is attached to the engine while the bench lives; the schedule's
// jobs run on the bench's schedule thread, the engine's callbacks on the engine's thread. One
// bench at a time per process.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "csf/CRet.h"
#include "formats/UnitTypes.h"
#include "testing/ManualClockScope.h"
#include "xp/CSchedule.h"

namespace CSF
{
class CCsfServer;
class CDbThread;
class CServerDataEngine;
class CServerOpts;
}  // namespace CSF
class SimBoard;

class ControllerTestBench
{
public:
    struct Options
    {
        UnitMode_e unitMode = UNIT_MODE_RECEIVER;
        // The build's feature file ("/usr/share/subsystems/baseFeatures.json"); empty keeps the
        // shipped board's (every feature but the model aliases).
        std::string features;
    };

    // A receiver on the shipped board's features.
    ControllerTestBench();
    explicit ControllerTestBench(const Options& options);
    ~ControllerTestBench();
    ControllerTestBench(const ControllerTestBench&) = delete;
    ControllerTestBench& operator=(const ControllerTestBench&) = delete;

    // Switches to the manual clock and starts the schedule's thread.
    void StartClock();

    SimBoard& Board();
    CSF::CCsfServer& Server() { return *m_Server; }
    CSF::CServerDataEngine& Engine();
    XP::CSchedule& Schedule() { return m_Schedule; }
    // Host path of the board root.
    const std::string& Root() const;

    // A status write, as the variable's owner makes it (a failed write fails the test).
    void Set(const std::string& name, const std::string& instance, const std::string& value);
    // One client transaction of an administrator: {"name", ".instance", "value"} writes.
    [[nodiscard]] CSF::CRet ClientSet(const std::vector<std::vector<std::string>>& writes);
    std::string Get(const std::string& name, const std::string& instance);

    // Runs the main schedule and the engine until neither has anything left to do now. False
    // (with a test failure) when they do not settle.
    [[nodiscard]] bool Settle();
    // Moves the manual clock forward by ms in steps of stepMs, settling after each step.
    [[nodiscard]] bool Advance(uint64_t ms, uint64_t stepMs = 100);
    // Manual time since StartClock, in ms.
    int64_t ElapsedMs() const;

private:
    // The schedule thread's body: runs the due events when the test asks.
    bool ScheduleStep();
    // One run of the due events on the schedule thread; how many ran, or -1 when it hung.
    int64_t RunDueEvents();

    std::unique_ptr<ManualClockScope> m_Clock;  // first in, last out
    int64_t m_StartNs = 0;
    std::unique_ptr<CSF::CServerOpts> m_Options;
    std::unique_ptr<CSF::CCsfServer> m_Server;
    XP::CSchedule m_Schedule{"bench"};

    std::mutex m_StepMutex;  // guards the four below
    std::condition_variable m_StepCv;
    std::thread::id m_StepThread;  // the thread that runs the schedule's jobs
    bool m_StepRequested = false;
    bool m_Stopping = false;
    int64_t m_StepRan = -1;  // -1 while a step runs

    std::unique_ptr<CSF::CDbThread> m_Thread;  // last: stopped first
};
