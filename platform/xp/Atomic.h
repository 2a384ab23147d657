#pragma once

#include <cstdint>

namespace XP
{
namespace Atomic
{

// Sequentially consistent add/subtract of one on a 32-bit counter shared between threads;
// both return the counter's new value (so Decrement returning 0 means "last reference").
int32_t Increment(int32_t* counter);
int32_t Decrement(int32_t* counter);

}  // namespace Atomic
}  // namespace XP
