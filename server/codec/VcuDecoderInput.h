#pragma once
// The receive ring: the FPGA's RTP depacketiser writes the received H.264/H.265 stream into a
// ring of 16384 blocks of 1024 bytes in DDR (physical 0x87D000000); this object is the ring's
// only reader. On its thread "QVL-VcuDecIn" it polls the ring's index registers, reads each
// block, checks its continuity counter, announces codec and GOP mode from the RTP payload type,
// joins the blocks of one NAL unit (or passes each block on by itself), publishes the input bit
// rate once a second and reports the end of the stream.
//
// Block layout (big-endian): NTP seconds (0-3) and nanoseconds (4-7), only logged; RTP time
// stamp (8-11); payload size, 12 bits (byte 12 and the high nibble of 13); end of stream (bit 0
// of 13); RTP marker (bit 7 of 14) and payload type (bits 6-0 of 14); continuity counter modulo
// 64 (bits 7-2 of 15) and cut (bits 1-0 of 15: 0 whole unit, 1 first, 2 middle, 3 last block);
// then the payload, of which at most 1008 bytes are used.
//
// Registers (FPGA window offsets): 0x99110/0x99114 ring base low/high, 0x99200 enable, 0x99204
// block size, 0x99208 block count, 0x99210 consume strobe (0, 1, 0: one block read), 0x99214
// write index (read only), 0x99218 read index (read only, advanced by the strobe). Both indexes
// are masked to the ring before use, whatever the FPGA reports.
//
// What never happens: a block is never read twice, nor left unconsumed (a unit that would
// overflow the 4 MiB reassembly buffer is dropped, its block consumed); nothing is read through
// a mapping that failed ("map failed" at construction; the reader then only empties the ring,
// every 50 ms, half the time it takes to fill at line rate); a running reader never lets the
// ring fill: at 4095 free blocks or fewer the oldest blocks are dropped unread.
//
// Lifecycle: the constructor programs and enables the ring and starts the thread, which sleeps
// until Start wakes it (the FPGA raises no interrupt for the ring: what a stream wrote before
// Start is read by the first pass, the oldest blocks dropped unread when the ring came near full
// meanwhile, and a full ring takes no more blocks); Stop disables the ring, and the
// stopped thread sleeps again until Start or Stop wakes it. The destructor writes no register.
//
// Threads: every subscriber is called on the read thread, which takes no lock of its own (each
// register access takes the window's). Start, Stop and Configure come from the owner, which
// calls Configure and Start together while the reader is stopped. Subscriptions may change at
// any time (XP::CDelegate calls a snapshot). Stop may be called on the read thread itself (from
// an end-of-stream subscriber): it then waits its full STOP_WAIT_MS, so it never waits without
// that limit.
//
// Errors: none returned; failures are log lines in "qvl.vcudecin".

#include <atomic>
#include <cstdint>
#include <memory>

#include "cmf/BitrateCalculator.h"
#include "cmf/Fragment.h"
#include "codec/FrmBufWrapper.h"
#include "codec/HcStreamTypes.h"
#include "xp/CDelegate.h"
#include "xp/CSemaphore.h"
#include "xp/CThread.h"

class IMemAdapter;

namespace HW
{
class IRegisterWindow;
}

namespace log4cpp
{
class Category;
}

struct VcuDecodeInputConfig_t
{
    uint32_t logFreq = 0;                  // a debug line every N-th block; 0: none
    uint32_t logLocalTimestampEnable = 2;  // 1: fragments carry the local 90 kHz time of the frame's start
    uint32_t logDelayTarget = 0;           // µs; 0: no delay check
    uint32_t logDelayTolerance = 0;        // µs around the target
    uint32_t logFrameDurationMaxTolerance = 0;  // µs a frame may take to arrive; 0: no check
    bool assembleNalu = true;                   // join the blocks of a unit; false: one fragment per block
};

class VcuDecoderInput
{
public:
    static const char* const MEM_DEV;
    static constexpr uint64_t RBUF_DDR_BASE = 0x87D000000ull;
    static constexpr uint32_t RBUF_DDR_SIZE = 0x1000000;
    static constexpr uint32_t RBUF_BLK_NUM = 16384;
    static constexpr uint32_t RBUF_BLK_SIZE = 1024;
    static constexpr uint32_t RBUF_BLK_HEAD_SIZE = 16;
    static constexpr uint32_t RBUF_BLK_PAYLOAD_SIZE = RBUF_BLK_SIZE - RBUF_BLK_HEAD_SIZE;
    static constexpr uint32_t NALU_BUF_MAX_SIZE = 0x400000;

    static constexpr uint32_t REG_BASE_LOW = 0x99110;
    static constexpr uint32_t REG_BASE_HIGH = 0x99114;
    static constexpr uint32_t REG_ENABLE = 0x99200;
    static constexpr uint32_t REG_BLOCK_SIZE = 0x99204;
    static constexpr uint32_t REG_BLOCK_COUNT = 0x99208;
    static constexpr uint32_t REG_CONSUME = 0x99210;
    static constexpr uint32_t REG_WRITE_INDEX = 0x99214;
    static constexpr uint32_t REG_READ_INDEX = 0x99218;

    // At this many free blocks or fewer a pass drops blocks instead of reading them.
    static constexpr uint32_t ALMOST_FULL_BLOCKS = 4095;
    // Blocks one ClearRingBuffer consumes at most.
    static constexpr uint32_t CLEAR_MAX_BLOCKS = 1025;
    static constexpr uint32_t STOP_WAIT_MS = 1000;
    static constexpr int THREAD_POLICY = XP::CThread::POLICY_RR;
    static constexpr int THREAD_CPU = 3;

    // Maps the ring through the hardware seam, programs and enables it on the FPGA register
    // window (FpgaMemAdapter::Instance() by default) and starts the read thread. A failed
    // mapping logs "map failed" and carries on: the reader then only empties the ring.
    VcuDecoderInput();
    explicit VcuDecoderInput(IMemAdapter& registers);
    ~VcuDecoderInput();
    VcuDecoderInput(const VcuDecoderInput&) = delete;
    VcuDecoderInput& operator=(const VcuDecoderInput&) = delete;

    void Configure(const VcuDecodeInputConfig_t& config);
    // Enables the ring and reads from the next pass on; the first block announces codec and
    // GOP mode again.
    void Start();
    // Stops reading, waits at most STOP_WAIT_MS for the thread's acknowledgement (the ring
    // emptied, a non-zero bit rate cleared to 0) and disables the ring.
    void Stop();

    size_t SubscribeStreamCodec(const XP::CFunctor<void(const HcCodec_e&)>& functor);
    size_t UnsubscribeStreamCodec(const XP::CFunctor<void(const HcCodec_e&)>& functor);
    size_t SubscribeStreamGopMode(const XP::CFunctor<void(const HcStreamGopMode_e&)>& functor);
    size_t UnsubscribeStreamGopMode(const XP::CFunctor<void(const HcStreamGopMode_e&)>& functor);
    // A fragment handed out while units are joined is lent for the call only; a subscriber
    // that keeps it clones its slice.
    size_t SubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor);
    size_t UnsubscribeFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor);
    // One fragment per block: its 16 header bytes, then its payload.
    size_t SubscribeRawFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor);
    size_t UnsubscribeRawFragment(const XP::CFunctor<void(const Cmf::Fragment&)>& functor);
    size_t SubscribeVideoBitrate(const XP::CFunctor<void(unsigned long)>& functor);
    size_t UnsubscribeVideoBitrate(const XP::CFunctor<void(unsigned long)>& functor);
    size_t SubscribeEndOfStream(const XP::CFunctor<void()>& functor);
    size_t UnsubscribeEndOfStream(const XP::CFunctor<void()>& functor);

    // Clears the bit rate when one is published (read thread only, like ClearInputBitrate).
    void ResetInputBitrate();
    // Forgets the measured bytes and publishes 0.
    void ClearInputBitrate();

private:
    // Consumes up to CLEAR_MAX_BLOCKS blocks unread.
    void ClearRingBuffer();
    // Reads block `index` and consumes it; false ends the pass (end of stream).
    bool ReadBlock(uint32_t index);
    bool ProcessReadThread();
    void ConsumeBlock();
    // The ring's indexes, masked: the FPGA is outside input.
    uint32_t ReadIndex();
    uint32_t WriteIndex();

    XP::CDelegate<void(const HcCodec_e&)> m_Codecs;
    XP::CDelegate<void(const HcStreamGopMode_e&)> m_GopModes;
    XP::CDelegate<void(const Cmf::Fragment&)> m_Fragments;
    XP::CDelegate<void(const Cmf::Fragment&)> m_RawFragments;
    XP::CDelegate<void(unsigned long)> m_Bitrates;
    XP::CDelegate<void()> m_EndOfStream;
    log4cpp::Category& m_Log;
    IMemAdapter& m_Registers;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    const uint8_t* m_Ring = nullptr;  // nullptr after "map failed"
    FrmBufWrapper m_FrameReader;      // its 90 kHz clock only
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_StopRequested{false};
    XP::CSemaphore m_StopDone{0};
    // The ring takes blocks (enabled by the constructor and Start, disabled by Stop): only then
    // must a reader without a mapping keep emptying it.
    std::atomic<bool> m_RingEnabled{true};
    // Posted by Start, Stop and the destructor: a stopped reader sleeps on it.
    XP::CSemaphore m_Wake{0};
    std::atomic<bool> m_Quit{false};  // set by the destructor: the thread body ends
    // Set by Start (stopped reader) and otherwise read thread only.
    HcCodec_e m_Codec = HC_CODEC_NONE;
    HcStreamGopMode_e m_GopMode = HC_STREAM_GOP_MODE_NONE;
    uint8_t m_LastContinuity = 0;
    uint32_t m_BlockLogCount = 0;
    // Read thread only.
    Cmf::BitrateCalculator m_Bitrate;
    uint64_t m_LastBitrateUs = 0;
    uint64_t m_PublishedBitrate = 0;
    uint32_t m_IdlePolls = 0;
    // Written by Configure while the reader is stopped; read thread otherwise.
    VcuDecodeInputConfig_t m_Config;
    std::unique_ptr<uint8_t[]> m_Nalu;  // the reassembly buffer, NALU_BUF_MAX_SIZE bytes
    uint32_t m_NaluFill = 0;
    XP::CThread m_Thread;  // last: stopped before the state its body touches
};
