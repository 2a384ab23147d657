/*
 * Checks how a wait on a UIO interrupt ends: by an interrupt, by a signal from the program, by its
 * timeout, or at once when the device did not open. The tests on /dev/uio4 fetch the simulated
 * board before they construct the handler, then pulse the line or signal. A wait returns true for
 * an interrupt and a signal alike, so the line's count, its armed state and the log tell the cases
 * apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "drivers/InterruptHandler.h"
#include "drivers/tests/DriverTestBoard.h"
#include "sim/SimInterruptLine.h"
#include "testing/LogCapture.h"

TEST(InterruptHandler, MissingDeviceFailsEveryWait)
{
    // The capture has to exist before the handler, because the open failure is logged during
    // construction.
    LogCapture log("qvl.interrupthandler");
    InterruptHandler handler("/dev/uio9");
    EXPECT_TRUE(log.Contains("Open /dev/uio9 failed, err"));
    EXPECT_FALSE(handler.WaitForInterrupt(-1));
    EXPECT_TRUE(log.Contains("Invalid irq or event fd"));
    EXPECT_FALSE(handler.EnableInterrupt());
    EXPECT_TRUE(log.Contains("Invalid irq fd"));
}

TEST(InterruptHandler, SignalBeforeTheWaitWakesItAtOnce)
{
    DriverTestBoard::Get();
    InterruptHandler handler("/dev/uio4");
    handler.Signal();
    const auto start = std::chrono::steady_clock::now();
    // With -1 the wait has no time limit, so a lost signal would hang here instead of failing.
    EXPECT_TRUE(handler.WaitForInterrupt(-1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The signal was consumed: nothing is pending for the next wait.
    LogCapture log("qvl.interrupthandler");
    EXPECT_FALSE(handler.WaitForInterrupt(0));
    EXPECT_TRUE(log.Contains("Time out! No data arrived within 0 ms"));
}

TEST(InterruptHandler, WaitTimesOutAfterItsTimeout)
{
    // poll() measures real time: this is the one short real wait of the suite.
    DriverTestBoard::Get();
    InterruptHandler handler("/dev/uio4");
    LogCapture log("qvl.interrupthandler");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.WaitForInterrupt(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(log.Count("Time out! No data arrived within 100 ms"), 1U);
}

TEST(InterruptHandler, EachInterruptWakesOneWaitAndIsReArmed)
{
    SimInterruptLine& line = DriverTestBoard::Get().Uio4();
    InterruptHandler handler("/dev/uio4");
    ASSERT_TRUE(line.Armed());
    const uint32_t count = line.Count();

    // A wait blocked in another thread is woken by the interrupt.
    auto waiter = std::async(std::launch::async, [&handler] { return handler.WaitForInterrupt(-1); });
    // The pulse may come before or after the thread starts to wait; both orders pass, as an
    // interrupt stays pending until a wait takes it.
    line.Pulse();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(line.Count(), count + 1);
    EXPECT_TRUE(line.Armed()) << "the handler re-armed the line";

    line.Pulse();
    EXPECT_TRUE(handler.WaitForInterrupt(-1));
    EXPECT_EQ(line.Count(), count + 2);
    EXPECT_TRUE(line.Armed());
    EXPECT_FALSE(handler.WaitForInterrupt(0)) << "one interrupt wakes exactly one wait";
}

TEST(InterruptHandler, InterruptIsReportedBeforeAPendingCancel)
{
    SimInterruptLine& line = DriverTestBoard::Get().Uio4();
    InterruptHandler handler("/dev/uio4");
    const uint32_t count = line.Count();
    line.Pulse();
    handler.Signal();
    EXPECT_TRUE(handler.WaitForInterrupt(-1));
    EXPECT_EQ(line.Count(), count + 1);
    // The re-armed line shows that the first wait handled the interrupt; its return value alone
    // could also have come from the signal.
    EXPECT_TRUE(line.Armed());
    EXPECT_TRUE(handler.WaitForInterrupt(-1)) << "the cancel stayed pending";
    EXPECT_FALSE(handler.WaitForInterrupt(0));
}
