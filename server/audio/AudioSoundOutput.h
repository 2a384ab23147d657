#pragma once
// PCM playback of a receiver: the sink of the decoded blocks. Each block is converted to signed
// 32-bit samples, written interleaved (frame by frame, channel by channel) from the start of the
// PCM window that the FPGA plays out, and handed over with the block-ready pulse; before it the
// block's time-stamp word goes to the FPGA. A block at a new sample rate first clears the FPGA's
// output FIFO, tells the rate-change subscribers and sets the audio master clock. A dump switch
// ("/dev/shm/audio_record_output") records the played words.
//
// Time-stamp words come from the compressed-audio ring reader under the PTS of the frame they
// belong to (at most 300 queued, later ones dropped). A block takes the word queued under its
// own PTS (keys compared on the 33 bits a Cmf::Pcr carries); without one it takes the oldest
// word, which becomes the process-wide fallback an empty queue returns (0 before any).
//
// The send-done flag tells the reader that the last block has been played: set after every
// block (and from the start), cleared by the reader with each frame it hands on.
//
// Ownership and threads: the decoder service owns it, subscribes it and starts and stops it;
// Start and Stop only switch the running flag (nothing survives it but is kept: queue, last rate,
// send-done). ReceiveSound runs on the decode chain's delivering thread (the ring reader's),
// ReceiveTimestamp and the send-done calls on the ring reader's thread. The queue has its own
// lock, the flags are atomic, the last rate and the dump belong to the ReceiveSound thread.
// Register writes take the FPGA window's own lock.
//
// A PCM window that cannot be mapped is logged once at construction; blocks then give no pulse.
// A block larger than the window is not played (one error line per run of them): the copy never
// leaves the window.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioDumpFile.h"
#include "audio/AudioSoundInput.h"
#include "cmf/Sound.h"
#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class AudioSoundOutput : private XP::CUncopyable
{
public:
    // The same window as the capture's.
    static constexpr const char* MEM_DEV = AudioSoundInput::MEM_DEV;
    static constexpr uint64_t AUDIO_PCM_DDR_BASE = AudioSoundInput::AUDIO_PCM_DDR_BASE;
    static constexpr size_t AUDIO_PCM_DDR_SIZE = AudioSoundInput::AUDIO_PCM_DDR_SIZE;
    static constexpr size_t ONE_WORD_BYTES = AudioSoundInput::ONE_WORD_BYTES;

    static constexpr unsigned REG_BLOCK_READY = 0x90850;
    static constexpr unsigned REG_BLOCK_BYTES = 0x90858;
    static constexpr unsigned REG_MCLK = 0x90870;
    static constexpr unsigned REG_MCLK_REFERENCE = 0x90874;
    static constexpr unsigned REG_MCLK_STROBE = 0x90878;
    static constexpr unsigned REG_FIFO_CLEAR = 0x9087C;
    static constexpr unsigned REG_TIMESTAMP = 0x908CC;
    // One default block: 1024 frames x 2 channels x 4 bytes.
    static constexpr uint32_t DEFAULT_BLOCK_BYTES = 8192;
    static constexpr uint32_t MCLK_PER_HZ = 512;
    static constexpr uint32_t MCLK_REFERENCE = 148500000;
    static constexpr size_t TIMESTAMP_QUEUE_LIMIT = 300;

    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_output";
    static constexpr const char* DUMP_FILE = "/dev/shm/audio_record_output.pcm";
    static constexpr uint64_t DUMP_LIMIT = 104857600;

    using RateFunctor_t = XP::CFunctor<void()>;

    // fpga: the FPGA register window (FpgaMemAdapter::Instance on the unit), which outlives this.
    // Maps the PCM window and writes the default block size.
    explicit AudioSoundOutput(IMemAdapter& fpga);
    ~AudioSoundOutput();

    void Start();
    void Stop();

    // Plays one block (see the header); ignored while stopped.
    void ReceiveSound(const Cmf::Sound& sound);
    // Queues a frame's time-stamp word under its PTS.
    void ReceiveTimestamp(unsigned long pts, unsigned int word);
    bool GetSendDoneFlag() const { return m_SendDone; }
    void SetSendDoneFlag(const bool& done) { m_SendDone = done; }

    size_t SubscribeSampleRateChanged(const RateFunctor_t& functor)
    {
        return m_RateChanged.Subscribe(functor);
    }
    size_t UnsubscribeSampleRateChanged(const RateFunctor_t& functor)
    {
        return m_RateChanged.Unsubscribe(functor);
    }

    void SetOutputMclk(unsigned int rate);
    void ClearOutputFifo();
    // The word for a PTS by the lookup in the header; removes the record it returns.
    unsigned int GetTimestamp(unsigned long pts);
    void WriteTimestamp(unsigned long pts);

    // The steps of playing a block.
    void OutputSound(const Cmf::Sound& sound);
    // Float to signed 32-bit words held in the float slots; invalid when the input is or the
    // conversion cannot be made (logged once per run of failures).
    static Cmf::Sound ConvertFloatToInt32(const Cmf::Sound& sound);
    void WritePcmFile(const Cmf::Sound& sound);

private:
    struct Timestamp_t
    {
        unsigned int word;
        uint64_t pts;
    };

    // The interleaved words of a converted block into m_Interleaved; false when it does not fit
    // the window.
    bool Interleave(const Cmf::Sound& sound);

    IMemAdapter& m_Fpga;
    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    uint8_t* m_Pcm = nullptr;  // null when not mapped
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_SendDone{true};
    XP::CDelegate<void()> m_RateChanged;
    std::mutex m_QueueMutex;          // guards m_Queue
    std::deque<Timestamp_t> m_Queue;  // oldest first
    // ReceiveSound's thread only, from here on.
    uint32_t m_LastRate = 0;
    std::vector<int32_t> m_Interleaved;
    bool m_OversizeLogged = false;
    AudioDumpFile m_Dump;
};
