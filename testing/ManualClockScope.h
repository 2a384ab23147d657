#pragma once
// XP's clock is the manual one while the scope lives (it stands still until the test calls
// XP::CClock::Advance) and the monotonic one again afterwards. The clock is process-wide:
// one scope at a time.

class ManualClockScope
{
public:
    ManualClockScope();
    ~ManualClockScope();
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;
};
