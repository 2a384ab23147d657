#pragma once
// The writer of the compressed-audio transmit ring: a window of 4096 slots of 512 bytes in DDR
// memory that the FPGA's packet engine reads. Every coded access unit becomes one packet (ADTS
// header plus raw AAC, or the unit's bytes as they are, by codec), cut into fragments of up to
// 496 bytes; each fragment goes into one slot behind a 16-byte header (position code, fragment
// index, a process-wide 8-bit slot counter and the three FPGA time-stamp words of the source
// block, big-endian), and the ring's write-offset register is advanced past it. A dump switch
// ("/dev/shm/audio_record_output") records the packets.
//
// Hand-shake: this writer is the only writer of the write offset, and a slot's bytes are complete
// behind a full barrier before the offset that covers it is written. It never reads the FPGA's
// read position: it neither waits for room nor detects an overrun; the FPGA keeps up. An offset
// read back outside the ring is taken modulo the ring, so no copy ever leaves the window.
//
// Time stamps: the capture queues the words of each block under its PTS key (block n: n x 90000);
// a unit takes the record keyed by its own PTS + 90000, keys compared on the 33 bits a Cmf::Pcr
// carries. Without a match the oldest record serves and becomes the process-wide fallback,
// which an empty queue returns (all zero before any fallback; Start does not clear it).
//
// Threads: ReceiveTimestamp on the capture thread, ReceiveAccessUnit on the encode chain's
// delivering thread (the same one here), Start and Stop on the owner's schedule thread. The
// queue is under its own lock, the running flag atomic; register accesses take the FPGA window's
// lock, the copy into the ring takes none.
//
// A ring window that cannot be mapped is logged once at construction; slots are then not copied
// but the registers run as ever.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>

#include "audio/AudioDumpFile.h"
#include "cmf/AudioAccessUnit.h"
#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "xp/CSlice.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class AudioFragmentOutput : private XP::CUncopyable
{
public:
    static constexpr const char* MEM_DEV = "/dev/mem";
    static constexpr uint64_t RBUF_DDR_BASE = 0x879D00000ULL;
    static constexpr uint32_t RBUF_DDR_SIZE = 0x200000;
    static constexpr uint32_t RBUF_BLK_SIZE = 512;
    static constexpr uint32_t SLOT_HEADER_SIZE = 16;
    static constexpr uint32_t SLOT_PAYLOAD_SIZE = RBUF_BLK_SIZE - SLOT_HEADER_SIZE;
    static constexpr size_t ADTS_HEADER_SIZE = 7;
    static constexpr size_t TIMESTAMP_QUEUE_LIMIT = 300;

    // Transmit ring registers.
    static constexpr unsigned REG_ENABLE = 0x99050;
    static constexpr unsigned REG_BASE_LOW = 0x99040;
    static constexpr unsigned REG_BASE_HIGH = 0x99044;
    static constexpr unsigned REG_SLOT_SIZE = 0x9904C;
    static constexpr unsigned REG_RING_SIZE = 0x99054;
    static constexpr unsigned REG_WRITE_OFFSET = 0x99058;

    // Position codes of a slot.
    enum Position_e : uint8_t
    {
        POSITION_WHOLE = 0,
        POSITION_FIRST = 1,
        POSITION_MIDDLE = 2,
        POSITION_LAST = 3,
    };

    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_output";
    static constexpr uint64_t DUMP_LIMIT = 10485760;

    // The time-stamp words of one capture block under its PTS key.
    struct TimestampInfo_t
    {
        uint64_t pts = 0;
        uint32_t word1 = 0;  // register 0x908C8
        uint32_t word2 = 0;  // register 0x908C0
        uint32_t word3 = 0;  // register 0x908C4
        bool operator==(const TimestampInfo_t&) const = default;
    };

    // fpga: the FPGA register window (FpgaMemAdapter::Instance on the unit), which outlives this.
    explicit AudioFragmentOutput(IMemAdapter& fpga);
    ~AudioFragmentOutput();

    // Resets the ring registers (write offset 0), empties the queue, starts writing.
    void Start();
    // Stops writing; the registers are left as they are.
    void Stop();

    // A capture block's PTS and time-stamp words 1, 2, 3; dropped while 300 are queued.
    void ReceiveTimestamp(unsigned long pts, unsigned int word1, unsigned int word2, unsigned int word3);
    // Writes the unit into the ring; ignored while stopped.
    void ReceiveAccessUnit(const Cmf::AudioAccessUnit& unit);

    void ResetRingBuffer();

    // The packet of a unit by its codec (see the header); empty for codecs without a framing.
    static XP::CSlice<unsigned char> ConstructAudioPacket(const Cmf::AudioAccessUnit& unit);
    static XP::CSlice<unsigned char> BuildAdtsHeader(const Cmf::AudioAccessUnit& unit);
    // ADTS sampling-frequency index of a rate in Hz; 3 (48 kHz) for rates ADTS has no index for.
    static unsigned GetTranslateAdtsAudioSampleRate(unsigned rate);
    TimestampInfo_t GetTimestampInfo(unsigned long key);

private:
    void WriteSlot(Position_e position, unsigned index, const TimestampInfo_t& stamp,
                   const unsigned char* payload, size_t size);
    void WriteAudioFile(Cmf::AudioCodecInfo_t::Codec_e codec, const XP::CSlice<unsigned char>& packet);

    IMemAdapter& m_Fpga;
    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    uint8_t* m_Ring = nullptr;  // null when not mapped
    std::atomic<bool> m_Running{false};
    std::mutex m_QueueMutex;              // guards m_Queue
    std::deque<TimestampInfo_t> m_Queue;  // oldest first
    AudioDumpFile m_Dump;                 // delivering thread only
};

void PrintTo(const AudioFragmentOutput::TimestampInfo_t& info, std::ostream* os);
