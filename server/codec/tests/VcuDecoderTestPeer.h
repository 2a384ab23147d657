#pragma once
// The decoder's own state for its tests: single decode passes on the test's thread, the queue's
// length and the values Configure and SetCodecInfo derive.

#include <gtest/gtest.h>

#include "codec/VcuDecoder.h"
#include "xp/Time.h"

// Reaches the decode thread's state, so single passes run on the test's own thread.
class VcuDecoderTestPeer
{
public:
    static uint32_t Period(const VcuDecoder& d) { return d.m_FramePeriodUs; }
    static uint32_t Caching(const VcuDecoder& d) { return d.m_CachingFrames; }
    static bool Split(const VcuDecoder& d) { return d.m_SplitInput; }
    static bool Gathering(const VcuDecoder& d) { return d.m_PacketGathering; }
    static size_t Queued(const VcuDecoder& d) { return d.m_Queue.GetSize(); }
    static void SetLatencyMode(VcuDecoder& d, uint32_t mode) { d.m_LatencyMode = mode; }
    static void StartGathering(VcuDecoder& d, uint32_t mode)
    {
        d.m_LatencyMode = mode;
        d.m_PacketGathering = true;
        d.m_ConfigureTime = XP::Time::GetTicks1M();
    }
    static void Pace(VcuDecoder& d, uint32_t period, uint32_t caching)
    {
        d.m_FramePeriodUs = period;
        d.m_CachingFrames = caching;
        d.m_LatencyMode = 1;
        d.m_PacingEnabled = true;
        d.m_CachingActive = false;
        d.m_Running = true;
    }
    static void ResolutionNow(VcuDecoder& d) { d.m_ResolutionTime = XP::Time::GetTicks1M(); }
    static void QueueEnd(VcuDecoder& d) { ASSERT_TRUE(d.m_Queue.Put(VcuPacket_t())); }
    static bool TakeOne(VcuDecoder& d)
    {
        VcuPacket_t packet;
        return d.m_Queue.TryGet(packet);
    }
    static bool GetPacket(VcuDecoder& d, VcuPacket_t& packet) { return d.GetPacket(packet); }
    static bool Decode(VcuDecoder& d) { return d.Decode(); }
};
