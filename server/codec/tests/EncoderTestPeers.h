/*
 * Static forwarders let a test drive or read one step of the two encoder classes without running a
 * whole commit. The controller's forwarders take no lock and work on the object passed in, apart
 * from the bit-rate reset, which touches a value shared by all controllers. The encoder's
 * forwarders hold its mutex for the whole access, except DelayNotice, which calls in without it.
 */
#pragma once
// Test access to the encoder controller's map and bit-rate rule and to the H.264/H.265
// encoder's configuration state; every read of the encoder's state takes its mutex.

#include <cstddef>
#include <mutex>

#include "codec/AvcHevcEncoder.h"
#include "codec/EncoderController.h"

class EncoderControllerTestPeer
{
public:
    // The value is static and outlives each controller, so a test that skips this reset starts
    // from what an earlier one reported.
    static void ResetReportedBitrate() { EncoderController::s_ReportedBitrate = 0; }
    static void ProcessVideoBitrate(EncoderController& c, unsigned value) { c.ProcessVideoBitrate(value); }
    static size_t Encoders(EncoderController& c) { return c.m_Encoders.size(); }
    static AvcHevcEncoder* AvcHevc(EncoderController& c)
    {
        const auto found = c.m_Encoders.find(AV_GROUP_AVC_HEVC);
        // Null means either that the group has no encoder or that its encoder is of another type.
        return found == c.m_Encoders.end() ? nullptr : dynamic_cast<AvcHevcEncoder*>(found->second.get());
    }
};

class AvcHevcEncoderTestPeer
{
public:
    static uint64_t TargetBitrate(AvcHevcEncoder& e, DisplayType_e format)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        return e.TargetBitrateLocked(format);
    }
    static bool SyncIp(AvcHevcEncoder& e)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        return e.m_Config.syncIpState;
    }
    static bool ConfigChanged(AvcHevcEncoder& e)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        return e.m_ConfigChanged;
    }
    static void ClearConfigChanged(AvcHevcEncoder& e)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        e.m_ConfigChanged = false;
    }
    static void Delay(AvcHevcEncoder& e, DisplayType_e format, unsigned rateHz)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        e.ConfigDelayLocked(format, rateHz);
    }
    static void Qos(AvcHevcEncoder& e, DisplayType_e format)
    {
        std::lock_guard<std::mutex> lock(e.m_Mutex);
        e.ConfigQosLocked(format);
    }
    static void DelayNotice(AvcHevcEncoder& e, unsigned long delayUs) { e.ReceiveEncodeDelay(delayUs); }
};
