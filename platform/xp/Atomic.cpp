/*
 * Adjusts shared counters with the compiler's atomic built-ins, which return the value after the
 * change.
 */
#include "xp/Atomic.h"

namespace XP
{
namespace Atomic
{

int32_t Increment(int32_t* counter)
{
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
int32_t Decrement(int32_t* counter)
{
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

}  // namespace Atomic
}  // namespace XP
