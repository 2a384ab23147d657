#pragma once
// Driver of one of the FPGA's two video frame-buffer cores: the write core, which stores the
// captured frames in DDR for the H.264/H.265 encoder, or the read core, which fetches decoded
// frames from DDR and sends them down the video pipeline to the scaler and the HDMI output.
// Which one is chosen once, by the constructor's flag. The companion block beside each core
// (per-frame addresses, conversion, delays, time stamps) is FrmBufWrapper's.
//
// Every access is a 32-bit word by physical address through the process-wide FPGA window
// (FpgaMemAdapter::Instance()); the object allocates nothing, owns no buffer and starts no
// thread. Construction and destruction touch no register.
//
// Errors: register accesses cannot fail (they go to the mapped window). Stop and WaitForIdle
// report a core that does not answer within 25 polls of 2 ms on the XP clock (about 50 ms) with
// false; Configure logs an idle time-out and programs the core all the same, and refuses (false,
// one log line, nothing written) a width, height or stride that is not above 0.
//
// Thread rules: no lock of its own. Each access takes the window's lock, but a 64-bit address
// is two accesses, so one object is driven from one thread at a time.

#include <cstdint>

#include "codec/XVidCColorFormat.h"

class MemAdapter;

namespace log4cpp
{
class Category;
}

class FrmBuf
{
public:
    static constexpr uint32_t WRITER_BASE = 0x80098000;
    static constexpr uint32_t READER_BASE = 0x80097000;
    // Polls of the flush-done and idle bits, and the wait between two of them.
    static constexpr uint32_t POLL_COUNT = 25;
    static constexpr uint32_t POLL_INTERVAL_MS = 2;
    // Line alignment of the stride in bytes.
    static constexpr uint32_t WRITER_STRIDE_ALIGN = 64;
    static constexpr uint32_t READER_STRIDE_ALIGN = 256;

    // reader: true for the read core, false for the write core.
    explicit FrmBuf(bool reader);

    // Starts the core, keeping its auto-restart bit as it reads. Always true.
    [[nodiscard]] bool Start();
    // Flushes the core: true when it reported the flush done, false on time-out.
    [[nodiscard]] bool Stop();
    void SetFormat(XVidC_ColorFormat format, uint32_t stride, uint32_t width, uint32_t height);
    // The core's own buffer addresses (on the writer the safe addresses; see FrmBufWrapper).
    void SetBufAddress(uint64_t lumaAddress, uint64_t chromaAddress);
    // The luma address of the frame the core works on, low 32 bits.
    uint32_t GetFrameAddress();
    bool IsTransactionDone();
    void ClearInterruptStatus();
    void EnableInterrupt();
    // True once the core is idle, false after the polls ran out.
    [[nodiscard]] bool WaitForIdle();
    // The stride from the format and width, aligned for this core.
    [[nodiscard]] bool Configure(XVidC_ColorFormat format, int width, int height);
    // Waits for idle (a time-out is logged and ignored), sets the format, enables the
    // interrupt and leaves the core stopped.
    [[nodiscard]] bool Configure(XVidC_ColorFormat format, int stride, int width, int height);
    // width x bytes per pixel of the format, rounded up to a multiple of alignment (0 counts as
    // 1).
    static uint32_t CalculateStride(XVidC_ColorFormat format, uint32_t alignment, uint32_t width);

private:
    // Polls the control word for the bit; true as soon as it is set.
    [[nodiscard]] bool PollControl(uint32_t bit);
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);

    MemAdapter* m_Adapter;
    const uint32_t m_Base;
    const bool m_Reader;
    log4cpp::Category& m_Log;
};
