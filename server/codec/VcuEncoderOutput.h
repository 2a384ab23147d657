#pragma once
// The transmit ring: the coded H.264/H.265 stream leaves the CPU through a 16 MiB ring in DDR
// (physical 0x87D000000) that the FPGA's RTP packetiser reads. This object is the ring's only
// writer: it copies each fragment of the encoder's output to the ring, ends every unit with 6
// zero bytes and zero padding up to the next 512-byte block (the packetiser reads whole blocks),
// and publishes the bytes by moving the CPU write pointer register. The packetiser moves the read
// pointer register.
//
// Ring registers (FPGA window offsets): 0x99020/0x99024 base low/high, 0x99030 enable, 0x99034
// size, 0x99038 CPU write pointer, 0x9903C FPGA read pointer; both pointers are byte offsets in
// the ring, read back masked to 24 bits.
//
// What never happens: bytes the packetiser has not read yet are never overwritten; every unit,
// the filler and end-of-stream units included, is written only when its size + 6 is less than
// the free space, else it is dropped with two warnings. Nothing goes through a mapping that
// failed ("map failed" at construction; fragments are then dropped silently). The write pointer
// is published only after a full memory barrier, so the packetiser never sees it ahead of the
// data. The constructor and the destructor touch no register: the ring stays enabled after Stop.
//
// Lifecycle: idle -> Start (ring reset to empty and enabled, writing) -> Stop (end-of-stream
// unit, idle). ReceiveCodec comes before the first fragment (the encoder's Start delivers it).
//
// Threads: ReceiveFragment runs on the codec unit's callback thread, Start, Stop and Configure
// on the owner's thread; the owner drains the encoder before Stop. The writing and stop flags
// are atomic, the stop semaphore lets Stop wait for its unit.
//
// Errors: none returned but Start's (always true); failures are log lines in "qvl.vcuencout".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cmf/Fragment.h"
#include "codec/VcuCodec.h"
#include "xp/CSemaphore.h"

class IMemAdapter;

namespace HW
{
class IRegisterWindow;
}

namespace log4cpp
{
class Category;
}

struct VcuEncodeOutputConfig_t
{
    uint32_t logFreq = 0;  // a debug line every N-th unit; 0: none
};

class VcuEncoderOutput
{
public:
    static const char* const MEM_DEV;
    static constexpr uint64_t DDR_RBUF_BASE = 0x87D000000ull;
    static constexpr uint32_t DDR_RBUF_SIZE = 0x1000000;
    static constexpr uint32_t RBUF_RD_BLK_SIZE = 512;
    static constexpr uint32_t PADDING_ZERO_BYTES = 6;

    static constexpr uint32_t REG_BASE_LOW = 0x99020;
    static constexpr uint32_t REG_BASE_HIGH = 0x99024;
    static constexpr uint32_t REG_ENABLE = 0x99030;
    static constexpr uint32_t REG_SIZE = 0x99034;
    static constexpr uint32_t REG_WRITE_POINTER = 0x99038;
    static constexpr uint32_t REG_READ_POINTER = 0x9903C;
    static constexpr uint32_t POINTER_MASK = DDR_RBUF_SIZE - 1;
    static constexpr uint32_t STOP_WAIT_MS = 1000;

    // Maps the ring through the hardware seam and takes the FPGA register window
    // (FpgaMemAdapter::Instance() by default). A failed mapping logs "map failed" and carries on
    // with every fragment dropped.
    VcuEncoderOutput();
    explicit VcuEncoderOutput(IMemAdapter& registers);
    ~VcuEncoderOutput();
    VcuEncoderOutput(const VcuEncoderOutput&) = delete;
    VcuEncoderOutput& operator=(const VcuEncoderOutput&) = delete;

    // Takes the log frequency and restarts the unit count.
    void Configure(const VcuEncodeOutputConfig_t& config);
    void ReceiveCodec(const Vcu::Codec_e& codec);
    // Resets the ring to empty, enables it and starts accepting fragments. Always true.
    [[nodiscard]] bool Start();
    // Stops accepting fragments and ends the stream with the codec's end-of-stream unit; returns
    // when the unit is published or dropped, at most after STOP_WAIT_MS.
    void Stop();
    // Appends one fragment; a fragment with a valid presentation time ends its unit. An empty
    // fragment writes the codec's filler unit (the end of an access unit). Ignored while idle.
    void ReceiveFragment(const Cmf::Fragment& fragment);

private:
    void ResetRingBuffer();
    // Copies length bytes (zeros when data is nullptr) to the ring at offset, running on across
    // the ring's end; returns the offset after them.
    uint32_t CopyToRing(uint32_t offset, const uint8_t* data, size_t length);
    // The 6 zero bytes and the padding after a unit that ended at offset; returns the next
    // block boundary (0 at the ring's end).
    uint32_t PadUnit(uint32_t offset);
    // When Stop waits for its unit: clears the request and lets Stop return.
    void AcknowledgeStop();

    log4cpp::Category& m_Log;
    IMemAdapter& m_Registers;
    std::unique_ptr<HW::IRegisterWindow> m_Window;
    uint8_t* m_Ring = nullptr;  // nullptr after "map failed"
    // Written by ReceiveCodec on the owner's thread before the encoder's first fragment.
    Vcu::Codec_e m_Codec = Vcu::CODEC_AVC;
    std::atomic<bool> m_Writing{false};
    std::atomic<bool> m_StopRequested{false};
    XP::CSemaphore m_StopDone{0};
    const std::vector<uint8_t> m_AvcFiller;
    const std::vector<uint8_t> m_HevcFiller;
    const std::vector<uint8_t> m_AvcEndOfStream;
    const std::vector<uint8_t> m_HevcEndOfBitstream;
    // Set by Configure on the owner's thread before Start; counted on the callback thread.
    uint32_t m_LogFreq = 0;
    uint32_t m_UnitCount = 0;
};
