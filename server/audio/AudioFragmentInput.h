#pragma once
// The reader of the compressed-audio receive ring of a receiver: the FPGA writes the received
// stream's ADTS frames, cut into 512-byte slots (16-byte header, 496 payload bytes), into a ring
// of 4096 slots in DDR memory. The thread "AudioFrameReceive" reads the filled slots from the
// FPGA's read index to its write index, checks their continuity counter (header byte 15, bits
// 7-2), hands each slot back with the release pulse, joins a frame's fragments by their position
// code (bits 1-0: 0 whole, 1 first, 2 middle, 3 last), cuts the frame to its ADTS length and hands
// it with a PTS to the fragment subscribers (the decode chain), and its time-stamp word (header
// bytes 8-11, big-endian) to the time-stamp subscribers (the playback). A dump switch
// ("/dev/shm/audio_record_input") records the frames as an ADTS stream.
//
// Pacing: the reader follows the playback. It clears the send-done flag (through its setters)
// with every frame and reads no slot while the flag is clear, nor while the playback FIFO is full
// (0x90890 above 7167); after 150 polls of 1 ms without the flag it sets it itself. More than 10
// waiting slots (the water line 0x99250) are thrown away rather than played late.
//
// Time stamps are keys, not clock values: frame n after Start has PTS n x 90000.
//
// What the FPGA gives is checked before it is used: a frame's ADTS length is cut to the bytes
// collected for it; indices beyond the ring (above 4095) make the reader skip the run, with one
// log line, until they are valid again; a frame that never ends keeps at most 255 fragments
// (older ones are dropped with one error line).
//
// Ownership and threads: the owner (the audio decoder service) subscribes, then Starts; it
// unsubscribes, then Stops, and Stops before destroying. Subscriptions may change while the
// thread delivers (XP::CDelegate fires on a copy of its list). Start and Stop come from the
// owner's thread. Stop asks the thread to drain and waits for its acknowledgement (at most
// MAX_DRAIN_WAIT_MS), then pauses it: the thread's naps end at once on Stop, so the
// acknowledgement comes without waiting out a nap, and no slot is read after Stop returns.
// Register accesses take the FPGA window's own lock.
//
// A ring window that cannot be mapped is logged once at construction; slots then read as zeros
// (and give empty frames) while the registers run as ever.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioDumpFile.h"
#include "audio/AudioFragmentOutput.h"
#include "cmf/AudioCodecInfo.h"
#include "cmf/Fragment.h"
#include "drivers/IMemAdapter.h"
#include "hw/HardwareSeam.h"
#include "xp/CDelegate.h"
#include "xp/CFunctor.h"
#include "xp/CSemaphore.h"
#include "xp/CSlice.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace log4cpp
{
class Category;
}

class AudioFragmentInput : private XP::CUncopyable
{
public:
    // The ring of the compressed-audio path (the transmit ring's place and layout).
    static constexpr const char* MEM_DEV = AudioFragmentOutput::MEM_DEV;
    static constexpr uint64_t RBUF_DDR_BASE = AudioFragmentOutput::RBUF_DDR_BASE;
    static constexpr uint32_t RBUF_DDR_SIZE = AudioFragmentOutput::RBUF_DDR_SIZE;
    static constexpr uint32_t RBUF_BLK_SIZE = AudioFragmentOutput::RBUF_BLK_SIZE;
    static constexpr uint32_t RBUF_BLK_NUM = RBUF_DDR_SIZE / RBUF_BLK_SIZE;
    static constexpr uint32_t SLOT_HEADER_SIZE = AudioFragmentOutput::SLOT_HEADER_SIZE;
    static constexpr uint32_t SLOT_PAYLOAD_SIZE = AudioFragmentOutput::SLOT_PAYLOAD_SIZE;

    // Receive ring registers.
    static constexpr unsigned REG_BASE_LOW = 0x99120;
    static constexpr unsigned REG_BASE_HIGH = 0x99124;
    static constexpr unsigned REG_ENABLE = 0x99230;
    static constexpr unsigned REG_SLOT_SIZE = 0x99234;
    static constexpr unsigned REG_SLOT_COUNT = 0x99238;
    static constexpr unsigned REG_RELEASE = 0x99240;
    static constexpr unsigned REG_WRITE_INDEX = 0x99244;
    static constexpr unsigned REG_READ_INDEX = 0x99248;
    static constexpr unsigned REG_WATER_LINE = 0x99250;
    static constexpr unsigned REG_FIFO_LEVEL = 0x90890;
    // The ADTS header parameters, in ADTS field order: ID, layer, protection_absent, profile,
    // sampling_frequency_index, channel_configuration.
    static constexpr unsigned REG_ADTS_FIRST = 0x91E90;
    static constexpr uint32_t ADTS_PARAMETERS[] = {0, 0, 1, 0, 3, 2};

    static constexpr uint32_t UPPER_LIMIT_SIZE = 7168;
    static constexpr uint32_t MAX_DRAIN_WAIT_MS = 1000;
    static constexpr uint32_t WATER_LINE_LIMIT = 10;
    static constexpr uint32_t SEND_DONE_POLLS = 150;
    static constexpr uint32_t CLEAR_PULSE_LIMIT = 1025;
    static constexpr size_t PENDING_LIMIT = 255;
    static constexpr uint64_t PTS_PER_FRAME = 90000;

    static constexpr const char* DUMP_SWITCH = "/dev/shm/audio_record_input";
    static constexpr uint64_t DUMP_LIMIT = 10485760;

    using FragmentFunctor_t = XP::CFunctor<void(const Cmf::Fragment&)>;
    using GetSendDoneFunctor_t = XP::CFunctor<bool()>;
    using SetSendDoneFunctor_t = XP::CFunctor<void(const bool&)>;
    using TimestampFunctor_t = XP::CFunctor<void(unsigned long, unsigned int)>;

    // fpga: the FPGA register window (FpgaMemAdapter::Instance on the unit), which outlives this.
    explicit AudioFragmentInput(IMemAdapter& fpga);
    ~AudioFragmentInput();

    // Resets the ring, writes the ADTS parameters, frame counter 0, thread running. A running
    // reader only logs "It has started"; a thread that cannot start is logged.
    void Start();
    // See the header. A stopped reader only logs "It has stoped".
    void Stop();

    size_t SubscribeFragment(const FragmentFunctor_t& f) { return m_Fragment.Subscribe(f); }
    size_t UnsubscribeFragment(const FragmentFunctor_t& f) { return m_Fragment.Unsubscribe(f); }
    // The send-done queries: the flag counts as set when every query answers true (and one
    // at least is subscribed).
    size_t SubscribeGetSendDoneFlag(const GetSendDoneFunctor_t& f);
    size_t UnsubscribeGetSendDoneFlag(const GetSendDoneFunctor_t& f);
    size_t SubscribeSetSendDoneFlag(const SetSendDoneFunctor_t& f) { return m_SetSendDone.Subscribe(f); }
    size_t UnsubscribeSetSendDoneFlag(const SetSendDoneFunctor_t& f) { return m_SetSendDone.Unsubscribe(f); }
    size_t SubscribeTimestamp(const TimestampFunctor_t& f) { return m_Timestamp.Subscribe(f); }
    size_t UnsubscribeTimestamp(const TimestampFunctor_t& f) { return m_Timestamp.Unsubscribe(f); }

    void ResetRingBuffer();
    void ConfigAdtsHeader();
    // Releases slots until the read index meets the write index, at most 1025 times.
    void ClearRingBuffer();

    // The ADTS frame length (header included) of the bytes; 0 when they hold no ADTS header
    // (fewer than 7 bytes, or no 0xFF 0xF1 start).
    static unsigned int GetFrameSize(const XP::CSlice<unsigned char>& data);
    bool IsOutputFifoFull();
    unsigned int GetRingBufferWaterLine();
    // Frame counter x 90000, then the counter moves on.
    unsigned long CalculatePts();
    // Reads slot `slot` (below RBUF_BLK_NUM; others are not read). Always true.
    bool ReadBlock(unsigned int slot);
    // One call of the thread's body. Always true.
    bool ReceiveThread();

private:
    // The send-done queries' answer: false when nobody answers.
    bool IsSendDone();
    // Sleeps up to ms on the XP clock; Stop ends it at once.
    void Nap(uint32_t ms);
    void ReleaseSlot();
    void DeliverFrame(const unsigned char* header);
    void WriteAudioFile(Cmf::AudioCodecInfo_t::Codec_e codec, const XP::CSlice<unsigned char>& frame);

    IMemAdapter& m_Fpga;
    log4cpp::Category& m_Log;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    const uint8_t* m_Ring = nullptr;  // null when not mapped
    XP::CDelegate<void(const Cmf::Fragment&)> m_Fragment;
    std::mutex m_QueryMutex;  // guards m_GetSendDone
    std::vector<GetSendDoneFunctor_t> m_GetSendDone;
    XP::CDelegate<void(const bool&)> m_SetSendDone;
    XP::CDelegate<void(unsigned long, unsigned int)> m_Timestamp;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_DrainRequest{false};
    XP::CSemaphore m_StopSemaphore{0};  // the body's acknowledgement of a drain request
    XP::CSemaphore m_Wake{0};           // ends a nap of the body
    // Frames since Start; Start resets it while the thread is paused.
    std::atomic<uint64_t> m_FrameCounter{0};
    // The reader thread's own, from here on.
    std::deque<XP::CSlice<unsigned char>> m_Pending;  // payloads of the frame being joined
    bool m_BadIndexLogged = false;
    AudioDumpFile m_Dump;
    XP::CThread m_Thread;  // last: its body uses everything above
};
