#include "xp/Time.h"

#include "xp/CClock.h"

namespace XP
{
namespace Time
{

namespace
{
uint64_t Ns()
{
    return static_cast<uint64_t>(CClock::NowNs());
}
}  // namespace

uint64_t GetTicks1K()
{
    return Ns() / 1000000;
}
uint64_t GetTicks1M()
{
    return Ns() / 1000;
}
uint64_t GetTicks1G()
{
    return Ns();
}

// 27 ticks per microsecond; split so the product cannot overflow for any clock reading.
uint64_t GetTicks27M()
{
    const uint64_t ns = Ns();
    return (ns / 1000) * 27 + (ns % 1000) * 27 / 1000;
}

}  // namespace Time
}  // namespace XP
