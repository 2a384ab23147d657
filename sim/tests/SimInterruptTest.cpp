/*
 * Checks how a simulated interrupt line passes pulses to the handles opened on it. Pulse raises
 * the interrupt, Wait consumes it and reports the line's running count, and Enable re-arms the
 * line, which stays masked after a delivery. Waits that follow a pulse use a zero time-out, so
 * they pass only if the interrupt is already there.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include "sim/SimInterruptLine.h"

namespace
{

TEST(SimInterruptTest, PulseBeforeTheWaitWakesAtOnce)
{
    auto line = std::make_shared<SimInterruptLine>("/dev/uio4");
    auto handle = line->Open();
    ASSERT_NE(handle, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(handle->Wait(5, count), 0);  // nothing yet: the time-out

    line->Pulse();
    // The descriptor turns readable while an interrupt is pending, so it can be polled before Wait
    // consumes it.
    pollfd pfd{handle->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 1);
    EXPECT_EQ(handle->Wait(0, count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(handle->Wait(0, count), 0);  // consumed
}

TEST(SimInterruptTest, LineStaysMaskedUntilReArmed)
{
    auto line = std::make_shared<SimInterruptLine>("/dev/uio4");
    auto handle = line->Open();
    ASSERT_NE(handle, nullptr);
    uint32_t count = 0;
    line->Pulse();
    ASSERT_EQ(handle->Wait(0, count), 1);
    EXPECT_FALSE(line->Armed());

    // Raised twice while masked: one pending interrupt, delivered by the re-arm.
    line->Pulse();
    line->Pulse();
    EXPECT_EQ(handle->Wait(0, count), 0);
    EXPECT_EQ(line->Count(), 1u);
    ASSERT_TRUE(handle->Enable());
    EXPECT_EQ(handle->Wait(0, count), 1);
    // Three pulses so far but a count of 2, because the two masked ones merged into one.
    EXPECT_EQ(count, 2u);

    // Re-armed with nothing pending: the next pulse goes straight through.
    static_cast<void>(handle->Enable());
    EXPECT_TRUE(line->Armed());
    line->Pulse();
    EXPECT_EQ(handle->Wait(0, count), 1);
    EXPECT_EQ(count, 3u);
}

TEST(SimInterruptTest, EveryOpenHandleSeesTheInterrupt)
{
    auto line = std::make_shared<SimInterruptLine>("/dev/uio4");
    auto first = line->Open();
    auto second = line->Open();
    line->Pulse();
    uint32_t count = 0;
    EXPECT_EQ(first->Wait(0, count), 1);
    EXPECT_EQ(second->Wait(0, count), 1);
    second.reset();  // a closed handle is no longer signalled
    // The first pulse left the line masked; without this re-arm the next one would stay pending
    // and the Wait would return 0.
    static_cast<void>(first->Enable());
    line->Pulse();
    EXPECT_EQ(first->Wait(0, count), 1);
    EXPECT_EQ(count, 2u);
}

}  // namespace
