#pragma once
// The encoder's own state for its tests: the settings it gave the codec unit, the configuration it
// stored, whether its context is ready, the picture queue's length, and the stream-output steps
// called on the test's thread with hand-made stream buffers.

#include "codec/VcuEncoder.h"

class VcuEncoderTestPeer
{
public:
    // Read once Ready: the encode thread wrote them before it set the flag.
    static const AL_TEncSettings& Settings(const VcuEncoder& e) { return e.m_Settings; }
    static bool Ready(const VcuEncoder& e) { return e.m_ContextReady; }
    static bool HasHandle(const VcuEncoder& e) { return e.m_Handle.load() != nullptr; }
    static VcuEncodeConfig_t Stored(VcuEncoder& e)
    {
        std::lock_guard<XP::CMutex> lock(e.m_ConfigMutex);
        return e.m_Config;
    }
    static size_t Queued(const VcuEncoder& e) { return e.m_Queue.GetSize(); }
    static uint32_t Frames(const VcuEncoder& e) { return e.m_FrameCounter; }
    static void PutFragment(VcuEncoder& e, AL_TBuffer* stream, const AL_TBuffer* source)
    {
        e.PutFragment(stream, source);
    }
    static void PutAccessUnit(VcuEncoder& e, AL_TBuffer* stream, const AL_TBuffer* source)
    {
        e.PutAccessUnit(stream, source);
    }
};
