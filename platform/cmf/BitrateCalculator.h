#pragma once
// The bit rate of a byte stream over a measurement window on the process clock (XP::CClock, so
// tests drive it with the manual clock). A window starts at construction, at Reset and at each
// CalculateBitrate. Used from one thread; no lock.

#include <cstdint>

namespace Cmf
{

class BitrateCalculator
{
public:
    BitrateCalculator();

    void AddBytes(uint64_t bytes);
    // Bits per second over the window that ends now, and a new window begins. 0 when no time
    // has passed since the window began (the bytes then stay in the window).
    uint64_t CalculateBitrate();
    // Forgets the bytes and starts a new window.
    void Reset();

private:
    uint64_t m_Bytes = 0;
    int64_t m_WindowStartNs = 0;
};

}  // namespace Cmf
