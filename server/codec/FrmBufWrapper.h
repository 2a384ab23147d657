#pragma once
// One FPGA frame-buffer core with the companion block the FPGA design puts beside it: the
// per-frame buffer addresses and their load strobe, the safe addresses, the 4:2:0/4:2:2
// conversion, the reader's read delays, FIFO levels and output enable, the line counter, the
// frame-done flag and the frame time stamps; and the 90 kHz media clock of the FPGA's timing
// block. The constructor's flag chooses the read (true) or the write (false) side.
//
// Address hand-over: the core's own address words only ever hold the safe addresses (0 on the
// reader); the buffer of each frame goes through the companion's next-address words and takes
// effect with the load strobe.
//
// Like FrmBuf: registers by physical address through FpgaMemAdapter::Instance(), nothing
// allocated, no thread, no register touched by construction or destruction. The reader-only
// operations do nothing on a writer. Errors: none beyond the core's (see FrmBuf.h).
//
// Thread rules: no lock of its own; multi-word sequences (a 64-bit address, the strobe, the
// read-modify-write of the conversion bit) are not atomic, so one object is driven from one
// thread at a time.

#include <cstdint>

#include "codec/FrmBuf.h"

class FrmBufWrapper
{
public:
    static constexpr uint32_t COMPANION_OFFSET = 0x100;
    // Window offsets of the FPGA timing block's 90 kHz clock: the latch strobe and the value.
    static constexpr uint32_t MEDIA_CLOCK_LATCH = 0x90A8C;
    static constexpr uint32_t MEDIA_CLOCK_VALUE = 0x90AA0;
    static constexpr uint32_t RESET_PULSE_MS = 1;

    explicit FrmBufWrapper(bool reader);

    // Enables the companion, hands the core the safe addresses and starts it.
    [[nodiscard]] bool Start();
    // Disables the companion; the core itself keeps running until its next Stop.
    void Stop();
    // Flushes the core (a time-out is ignored), pulses the companion reset, then the core's
    // Configure of the same form.
    [[nodiscard]] bool Configure(XVidC_ColorFormat format, int width, int height);
    [[nodiscard]] bool Configure(XVidC_ColorFormat format, uint32_t stride, uint32_t width, uint32_t height);
    // Reader only: delays in microseconds, written in 90 kHz ticks (delay x 90 / 1000, which
    // wraps in 32 bits above 47,721,858 us).
    void ConfigureRdDelay(uint32_t firstDelayUs, uint32_t secondDelayUs);
    // Reader only: FIFO levels in bits 0-7 (low) and 8-15 (high).
    void ConfigureFifoDepth(uint8_t low, uint8_t high);
    // Reader only.
    void EnableRdOuput(bool enable);
    // The next frame's buffer: the four address words, then the load strobe 0, 1, 0.
    void SetBufAddress(uint64_t lumaAddress, uint64_t chromaAddress);
    // Where the core writes (or reads) when no buffer was handed over; kept for the next Start.
    void SetSafeAddress(uint64_t lumaAddress, uint64_t chromaAddress);
    // Writer: 4:2:2 input stored as 4:2:0; reader: 4:2:0 memory sent out as 4:2:2.
    void SetColorFormatConvert(bool enable);
    uint32_t GetCurrentFrameAddress();
    uint32_t GetReadyFrameAddress();
    // The writer's frame-done flag and its clear strobe.
    bool IsReadDone();
    void ClearReadDone();
    uint32_t GetLineCnt();
    // FPGA times in microseconds (nanoseconds truncated): now, frame begin, frame end.
    uint64_t GetTimeUsTicks();
    uint64_t GetFrameBeginTimeStamp();
    uint64_t GetFrameEndTimeStamp();
    uint32_t GetFrameTimeStampNsec();
    uint32_t GetFrameTimeStampSec();
    uint32_t GetFrameTimeStamp90k();
    void SetFrameTimeStamp90k(uint32_t timeStamp);
    // The FPGA's 90 kHz media clock, latched first.
    uint32_t GetTimeStamp90kTicks();

private:
    // Flushes the core (its time-out ignored) and pulses the companion reset for 1 ms.
    void Reset();
    // The nanosecond word first, then the seconds.
    uint64_t ReadTimeUs(uint32_t nanosecondOffset);
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);

    uint64_t m_SafeLumaAddress = 0;
    uint64_t m_SafeChromaAddress = 0;
    MemAdapter* m_Adapter;
    FrmBuf m_FrmBuf;
    const uint64_t m_Base;
    const bool m_Reader;
};
