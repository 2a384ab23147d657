#pragma once
// PCM capture of a transmitter: the reader of the capture ring the FPGA's audio path fills in
// the PCM window of DDR memory. On each interrupt of "/dev/uio4" it copies one block of
// interleaved signed 32-bit samples out of the ring (once the FPGA's fill level covers the block
// and a margin), gives it a presentation time stamp, hands the block's three FPGA time-stamp
// words to the time-stamp subscribers, converts the samples to float and hands the block to the
// sound subscribers. A dump switch ("/dev/shm/audio_record_input") records the raw blocks.
//
// Time stamps are keys, not clock values: block n after Start has PTS n x 90000 (90 kHz base),
// whatever its duration; the ring writer matches the FPGA words to coded units by them.
//
// The read position is the reader's own, never the FPGA's: it starts at 0 with every capture
// run, advances one block at a time and wraps at the end of the ring, so a block never
// straddles the end. Configure therefore refuses a block size that does not divide the ring.
// An overrun is never detected: the reader reads where its position points.
//
// Ownership and threads: the owner (the audio encoder service) subscribes, configures, starts;
// at tear-down it unsubscribes and stops, and stops before destroying. The capture thread
// "SoundReceive" calls every subscriber; subscriptions may change while it delivers
// (XP::CDelegate fires on a copy of its list). Start, Stop and Configure come from the owner's
// thread. Register reads go through the FPGA window's own lock; the capture never writes one.
//
// A PCM window that cannot be mapped is logged once at construction; the capture then runs on
// silent blocks, never reads through a missing mapping.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/AudioDumpFile.h"
#include "cmf/Sound.h"
#include "drivers/IMemAdapter.h"
#include "drivers/InterruptHandler.h"
#include "hw/HardwareSeam.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSlice.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class AudioSoundInput : private XP::CUncopyable
{
public:
    static constexpr const char* MEM_DEV = "/dev/mem";
    static constexpr const char* UIO_DEVICE = "/dev/uio4";
    static constexpr uint64_t AUDIO_PCM_DDR_BASE = 0xA0000000U;
    static constexpr size_t AUDIO_PCM_DDR_SIZE = 0x40000;
    static constexpr size_t ONE_WORD_BYTES = 4;
    // The capture ring: the first bytes of the PCM window.
    static constexpr uint32_t RING_BYTES = 0x8000;

    // FPGA registers: bits 31-16 the ring's fill level in sample frames; the three words of the
    // block time stamp.
    static constexpr unsigned REG_LEVEL = 0x90890;
    static constexpr unsigned REG_TIMESTAMP_2 = 0x908C0;
    static constexpr unsigned REG_TIMESTAMP_3 = 0x908C4;
    static constexpr unsigned REG_TIMESTAMP_1 = 0x908C8;
    // Frames the level must exceed the block by before a block is read.
    static constexpr uint32_t LEVEL_MARGIN = 32;

    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_input";
    static constexpr const char* DUMP_FILE = "/dev/shm/audio_record_input.pcm";
    static constexpr uint64_t DUMP_LIMIT = 104857600;

    struct Config_t
    {
        uint32_t sampleRate = 48000;  // Hz
        uint32_t channels = 2;
        uint32_t samples = 1024;  // per channel in one block
    };

    using SoundFunctor_t = XP::CFunctor<void(const Cmf::Sound&)>;
    // PTS, then time-stamp words 1, 2 and 3 (registers 0x908C8, 0x908C0, 0x908C4).
    using TimestampFunctor_t = XP::CFunctor<void(unsigned long, unsigned int, unsigned int, unsigned int)>;

    // fpga: the FPGA register window (FpgaMemAdapter::Instance on the unit), which outlives this.
    explicit AudioSoundInput(IMemAdapter& fpga);
    ~AudioSoundInput();

    // Taken at the next Start. False (one error line, configuration unchanged) for a block of no
    // samples, channels or rate, or whose bytes do not divide the ring.
    [[nodiscard]] bool Configure(const Config_t& config);
    // Block counter to 0 and the capture thread running. False when the thread cannot start.
    [[nodiscard]] bool Start();
    // Ends the capture run: a pending wait returns, no new run starts until Start. Returns at
    // once; the block in progress may still be delivered.
    void Stop();

    size_t SubscribeSound(const SoundFunctor_t& functor) { return m_Sound.Subscribe(functor); }
    size_t UnsubscribeSound(const SoundFunctor_t& functor) { return m_Sound.Unsubscribe(functor); }
    size_t SubscribeTimestamp(const TimestampFunctor_t& functor) { return m_Timestamp.Subscribe(functor); }
    size_t UnsubscribeTimestamp(const TimestampFunctor_t& functor)
    {
        return m_Timestamp.Unsubscribe(functor);
    }

    // The float block of a block of signed 32-bit words (held bit for bit in the slots): each
    // sample scaled by 2^-31, PTS less libswresample's delay. Invalid when the input is, or when
    // the resampler cannot be made (logged once per run of failures).
    static Cmf::Sound ConvertInt32ToFloat(const Cmf::Sound& sound);
    // Splits a block of interleaved words into the block's channels (the words kept bit for bit
    // in the float slots, for ConvertInt32ToFloat); buffer holds samples x channels words.
    static void Deinterleave(const XP::CSlice<int>& buffer, Cmf::Sound& block);

private:
    bool ReceiveThread();
    unsigned long CalculatePts();
    void SendTimestamp(unsigned long pts);
    void WritePcmFile(const XP::CSlice<int>& block);

    IMemAdapter& m_Fpga;
    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    const uint8_t* m_Ring = nullptr;  // the capture ring in the window; null when not mapped
    InterruptHandler m_Interrupt;
    XP::CDelegate<void(const Cmf::Sound&)> m_Sound;
    XP::CDelegate<void(unsigned long, unsigned int, unsigned int, unsigned int)> m_Timestamp;
    AudioDumpFile m_Dump;  // capture thread only
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_DrainRequest{false};
    // Blocks read since Start; Start may reset it while a stopping run still counts.
    std::atomic<uint64_t> m_BlockCounter{0};
    std::mutex m_ConfigMutex;  // serialises Configure with the start of a run
    Config_t m_Config;         // guarded by m_ConfigMutex
    XP::CThread m_Thread;      // last: its body uses everything above
};
