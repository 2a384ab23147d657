#pragma once
// Writes audio into the Dante engine's Tx channels (what the engine sends to the network):
// per chunk of at most 32 frames it asks its audio subscribers to fill blocks of interleaved
// 32-bit samples and writes the first block into the Tx rings, the Tx latency ahead of the
// engine's current period (at a reset: latency × rate / 1000 samples, 240 when either is 0).
// Without a subscriber nothing is written and the write position stays.
//
// Threads as DanteAudio: subscribers run on the worker "AudioSend" and must not block.

#include <atomic>
#include <vector>

#include "audio/dante/DanteAudio.h"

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

private:
    uint32_t m_WritePosition = 0;        // worker only
    std::vector<int32_t*> m_TxChannels;  // worker only
    std::atomic<uint32_t> m_TxLatency{5};
    XP::CDelegate<void(unsigned, std::vector<XP::CSlice<int>>&)> m_AudioDelegate;
};
