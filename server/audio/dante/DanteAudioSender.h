#pragma once
// Writes audio into the Dante engine's Tx channels (what the engine sends to the network):
// per chunk of at most 32 frames it asks its audio subscribers to fill blocks of interleaved
// 32-bit samples and writes the first block into the Tx rings, the Tx latency ahead of the
// engine's current period (at a reset: latency × rate / 1000 samples, 240 when either is 0).
// Without a subscriber nothing is written and the write position stays.
//
// Late frames: a sender that runs late (its thread held up under load) is asked for frames
// whose ring slots the engine has already sent. Written, they would be sent one ring lap (a
// second) later as stale audio, so they are taken from the subscribers (which stay in step)
// and dropped, counted in the status (lateFrames) and logged at most once a second. A sender
// that has lost more than a transfer can make up starts again the latency ahead, with silence
// in the slots between.
//
// Threads as DanteAudio: subscribers run on the worker "AudioSend" and must not block.

#include <atomic>
#include <vector>

#include "audio/dante/DanteAudio.h"
#include "xp/CLogThrottle.h"

class DanteAudioSender : public DanteAudio
{
public:
    using AudioFunctor_t = XP::CFunctor<void(unsigned, std::vector<XP::CSlice<int>>&)>;

    static constexpr uint32_t MAX_CHUNK = 32;
    static constexpr uint32_t DEFAULT_LATENCY_SAMPLES = 240;

    DanteAudioSender();
    ~DanteAudioSender();

    AudioStatus_t GetStatus();
    void ClearStatus();

    size_t SubscribeAudio(const AudioFunctor_t& f) { return m_AudioDelegate.Subscribe(f); }
    size_t UnsubscribeAudio(const AudioFunctor_t& f) { return m_AudioDelegate.Unsubscribe(f); }
    // Milliseconds; takes effect at the next engine reset.
    void SetTxLatency(unsigned ms) { m_TxLatency = ms; }

    void Reset() override;
    void Transfer(unsigned periods) override;

    // Writes `count` frames of the first block (interleaved, its length / count channels)
    // into the Tx channels it has in common with the engine.
    void SendAudioSamplesData(unsigned count, const std::vector<XP::CSlice<int>>& blocks);
    // The blocks the subscribers filled for `count` frames.
    std::vector<XP::CSlice<int>> GetAudioSamplesData(unsigned count);

    // At most one late-frames line per this period.
    static constexpr int64_t LATE_LOG_PERIOD_NS = 1000000000;

private:
    // Drops the frames of this transfer whose slots the engine has sent; returns how many of
    // the `samples` are left to write.
    uint32_t DropLateFrames(uint32_t samples, uint64_t engineIndex);
    // Writes silence into every Tx channel from the write position on, for `count` frames.
    void WriteSilence(uint32_t count);
    // Moves the write position to that absolute sample index (the ring position follows).
    void SetWriteIndex(uint64_t index);

    uint32_t m_WritePosition = 0;        // worker only
    uint64_t m_WriteIndex = 0;           // worker only: the write position counted from the engine's start
    uint32_t m_LatencySamples = 0;       // worker only: set at each reset
    XP::CLogThrottle m_LateLog{LATE_LOG_PERIOD_NS};  // worker only: frames dropped since the last line
    std::vector<int32_t*> m_TxChannels;  // worker only
    std::atomic<uint32_t> m_TxLatency{5};
    XP::CDelegate<void(unsigned, std::vector<XP::CSlice<int>>&)> m_AudioDelegate;
};
