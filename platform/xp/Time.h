#pragma once

#include <cstdint>

namespace XP
{
namespace Time
{

// Tick counts of the process clock (XP::CClock: monotonic in production, the manual
// clock in tests), at 1 kHz, 1 MHz, 1 GHz and 27 MHz (the video system clock rate).
// Only differences between two readings are meaningful.
uint64_t GetTicks1K();
uint64_t GetTicks1M();
uint64_t GetTicks1G();
uint64_t GetTicks27M();

}  // namespace Time
}  // namespace XP
