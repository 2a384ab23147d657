#pragma once
// A UDP socket on a free loopback port that gathers what arrives, for tests that read back the
// packets a simulated sender put on "lo". Its receive buffer holds a few large frames (8 MiB),
// so a test may collect after the send.

#include <cstdint>
#include <vector>

class LoopbackReceiver
{
public:
    // A socket that cannot be made or bound is a test failure; the receiver then gathers nothing.
    LoopbackReceiver();
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    uint16_t Port() const { return m_Port; }

    // What arrived so far, oldest first (loopback delivers within the send).
    std::vector<std::vector<uint8_t>> Take();

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};
