#pragma once
// Reads the Dante engine's Rx channels (what the engine received from the network) and hands
// them to its audio subscribers in blocks of at most 32 frames, interleaved 32-bit samples,
// with the engine's time stamp word; tells metadata subscribers the stream's layout after
// every engine reset. Knows nothing of the FPGA or the data model.
//
// The status is active while periods arrive and audio is present: presence turns on after
// 48000 consecutive frames with sound and off after 48000 silent ones.
//
// Threads as DanteAudio: subscribers run on the worker "AudioReceive" and must not block.

#include <vector>

#include "audio/dante/DanteAudio.h"

class DanteAudioReceiver : public DanteAudio
{
public:
    using AudioFunctor_t = XP::CFunctor<void(unsigned long, const std::vector<XP::CSlice<int>>&)>;

    // Frames of sound or silence that change the audio-present flag.
    static constexpr uint32_t PRESENCE_FRAMES = 48000;
    static constexpr uint32_t MAX_CHUNK = 32;

    DanteAudioReceiver();
    ~DanteAudioReceiver();

    AudioStatus_t GetStatus();
    void ClearStatus();

    size_t SubscribeAudio(const AudioFunctor_t& f) { return m_AudioDelegate.Subscribe(f); }
    size_t UnsubscribeAudio(const AudioFunctor_t& f) { return m_AudioDelegate.Unsubscribe(f); }
    // Per-channel blocks instead of one interleaved block per chunk; call before Start.
    void SetInterleaved(bool interleaved) { m_Interleaved = interleaved; }

    void Reset() override;
    void Transfer(unsigned periods) override;

    // count samples of every Rx channel from the read position; none (position unchanged)
    // when they would cross the ring's end.
    std::vector<XP::CSlice<int>> GetSamplesData(unsigned count);
    void CheckAudioValid(const std::vector<XP::CSlice<int>>& blocks);
    // The engine's time stamp word; the tick clock when not connected.
    uint64_t GetTimestamp();

private:
    void ClearTransferState() override;

    uint32_t m_ReadPosition = 0;               // worker only
    std::vector<const int32_t*> m_RxChannels;  // worker only
    XP::CDelegate<void(unsigned long, const std::vector<XP::CSlice<int>>&)> m_AudioDelegate;
    bool m_Interleaved = true;
    // Under m_StatusMutex: the worker counts, the owner clears.
    uint32_t m_SilentRun = 0;
    uint32_t m_AudioRun = 0;
    bool m_AudioPresent = false;
};
