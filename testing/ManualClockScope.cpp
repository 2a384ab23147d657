/*
 * Switches XP's clock to manual on construction and back on destruction.
 */
#include "testing/ManualClockScope.h"

#include "xp/CClock.h"

ManualClockScope::ManualClockScope()
{
    XP::CClock::UseManual();
}

ManualClockScope::~ManualClockScope()
{
    XP::CClock::UseMonotonic();
}
