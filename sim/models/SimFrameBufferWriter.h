#pragma once
// The FPGA's video frame-buffer write core with its companion block (type "framebufwriter",
// core at FPGA offset 0x98000 unless "base" says otherwise): once the core is started and the
// companion enabled it stores frames of the video input in DDR, in the programmed size, stride
// and memory format (codes 18 and 19: 8-bit 4:2:2 and 4:2:0 semi-planar; 22 and 23: the same
// at 10 bits, three samples in 32 bits), through the board's memory regions by physical
// address.
//
// Frames as the core makes them: a frame begins by storing the picture at the address pair the
// core took for it (current address, 0x30 as read), with the begin times (0x88/0x8C) and the
// 90 kHz stamp of the begin (0x98), and the line count (0xA0) climbing while it lasts. It ends
// with frame done (0xB0 = 1 until the clear strobe 0xB4), the ready address (0x40) = its luma
// address, the end times (0x90/0x94), interrupt status bit 0 and the line count back at 0; at
// that moment the core takes the pair for the next frame: the one the last load strobe gave,
// once, or else its own address words (the safe addresses), as the FPGA design does so that a
// buffer the CPU still reads is never overwritten. The first frame after a start goes to the own
// address words; a pair strobed before the start is for the frame after. 0x80/0x84 read the XP
// clock now. The picture itself lands whole at the begin, so a reader that starts before the end
// (low-latency capture) finds it complete.
//
// The video input is 4:2:2. With the conversion bit (companion 0x14 bit 4) a 4:2:0 format
// stores the even chroma lines; without it the core takes the first half of the chroma lines as
// they come. The source is a moving test pattern (the default) or a raw frame file: luma lines
// then interleaved chroma lines, unpadded, in the memory format's sample layout, with 4:2:2
// chroma (height lines) or already 4:2:0 chroma (height / 2 lines, stored as they are), such as
// ffmpeg writes with -pix_fmt nv16 or nv12.
//
// Where the frames come from: with "input" in the entry (the name of the HDMI receiver chip's
// model, as the shipped board has it) the core follows the video input the chip reports: no
// frames while no picture comes, the input's frame rate while one does (a new timing takes effect
// at once). "maxRate" caps that rate for machines too slow to encode every frame; the chip, and
// so the encoder, still reports the input's real rate. The stored size is the one programmed
// into the core, as the video path ahead of it delivers it. Without "input", frames come at
// "rate" per second of the XP clock (0 or absent: none by themselves).
//
// While the core runs, timed frames come each in four steps of a quarter frame: the vertical blanking after
// the last frame's end, then the begin (a quarter of the lines counted), half, three quarters,
// and the end. On request, one frame boundary: the frame in progress ends and the next begins
// (all its lines counted):
//   {"op": "frame"}                              -> {"luma": A, "chroma": A, "ready": A, "frames": N}
//   {"op": "set_rate", "fps": N}                 0 stops the timed frames (refused with "input")
//   {"op": "set_source", "file": "/unit/path"}   a raw frame file under the board root
//   {"op": "set_source", "pattern": true}
//   {"op": "status"}                             -> running, enabled, frames (ended), rate (of
//                                                   the timed frames now, the cap applied)
//
// Thread rules: hooks on driver threads, requests on the socket's thread, timed frames on the
// model's own thread; m_Mutex guards the state, m_WriteMutex keeps one frame step at a time.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimTicker.h"
#include "sim/models/SimLt8668sx.h"
#include "sim/models/SimFrameBuffer.h"

class SimFrameBufferWriter : public SimFrameBuffer
{
public:
    static constexpr uint64_t DEFAULT_BASE = 0x98000;

    SimFrameBufferWriter(const std::string& name, const nlohmann::json& config);
    ~SimFrameBufferWriter() override;

    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    static constexpr uint32_t TICKS_PER_FRAME = 4;

    // One frame boundary now: the frame in progress ends and the next begins, stored whole;
    // false with the reason when the core is not started and enabled, the format is not one of
    // the four, the source does not fit it, or the memory is not a declared region.
    [[nodiscard]] bool WriteFrame(std::string& error);
    // The two halves: the frame in progress ends (false when none is); the next frame begins
    // with linesShown lines counted (0: all of them; false while one is in progress).
    [[nodiscard]] bool EndFrame(std::string& error);
    [[nodiscard]] bool BeginFrame(std::string& error, uint32_t linesShown);
    // A raw frame file on the host; false when it cannot be read.
    [[nodiscard]] bool SetSourceFile(const std::string& hostPath, std::string& error);
    void SetSourcePattern();
    // Frames per second of the XP clock; 0: only on request. False when the frames follow an
    // input instead.
    [[nodiscard]] bool SetRate(uint32_t fps);
    // Frames per second of the timed frames now: the input's (capped) or the set rate.
    uint32_t Rate() const;
    uint64_t FramesWritten() const;
    // A strobed address pair waits for the next frame.
    bool HasPendingAddresses() const;

private:
    struct Geometry_t;

    [[nodiscard]] bool AttachSide() override;
    void OnAddressesLoaded(uint64_t luma, uint64_t chroma) override;
    void OnReset() override;
    void OnRunning(bool running) override;
    std::optional<uint32_t> OnCurrentAddressRead();
    // False with the reason unless the core runs and the companion is enabled.
    bool IsTakingFrames(std::string& error) const;
    // m_WriteMutex held: the work of EndFrame and BeginFrame.
    [[nodiscard]] bool EndFrameLocked(std::string& error);
    [[nodiscard]] bool BeginFrameLocked(std::string& error, uint32_t linesShown);
    // m_Mutex held: the core takes the address pair of the next frame.
    void TakeNextAddressesLocked();
    // The line count `phase` quarters into a timed frame; 0 (all) without a rate.
    uint32_t TimedLines(uint32_t phase) const;
    // One quarter frame of the ticker's, while the core runs.
    void Tick();
    // The timed frames run while the core runs and the rate is above 0; with an input, the rate
    // is read from it here.
    void UpdateTicker();
    // m_TickerMutex held: the input's chip model, watched from the first call on; null when the
    // board has none of that name.
    SimLt8668sx* InputChip();
    // One source line (luma, or chroma of source line `line`) in the memory layout; `samples` is
    // room for the pattern's samples before they are packed.
    void SourceLine(const Geometry_t& geometry, bool chroma, uint32_t line, uint64_t frame,
                    std::vector<uint16_t>& samples, std::vector<uint8_t>& out) const;
    // The pattern's samples are taken modulo PATTERN_PERIOD: two luma lines of the same phase are
    // equal, in one frame or in two; two chroma lines are when also their frames' shifts are.
    static constexpr uint32_t PATTERN_PERIOD = 256;
    static uint32_t PatternPhase(uint32_t line, uint64_t frame)
    {
        return static_cast<uint32_t>((line + frame * 4) % PATTERN_PERIOD);
    }
    static uint32_t PatternShift(uint64_t frame) { return static_cast<uint32_t>((frame * 4) % PATTERN_PERIOD); }
    // The pattern's distinct lines by phase, kept from frame to frame while their format (width,
    // bit depth) and, for chroma, the shift stay. An empty line is not made yet; a forgotten one
    // keeps its memory for the next.
    struct PatternLines_t
    {
        uint32_t width = 0;  // 0: none made
        bool tenBit = false;
        uint32_t chromaShift = 0;
        std::array<std::vector<uint8_t>, PATTERN_PERIOD> luma;
        std::array<std::vector<uint8_t>, PATTERN_PERIOD> chroma;
        std::vector<uint16_t> samples;
    };

    std::mutex m_TickerMutex;  // one UpdateTicker at a time; taken before the others
    std::mutex m_WriteMutex;   // one frame at a time; taken before m_Mutex
    bool m_Pending = false;    // a strobed address pair not yet used
    uint64_t m_NextLuma = 0;
    uint64_t m_NextChroma = 0;
    bool m_HasCurrent = false;  // the core took a pair since the last start or reset
    uint64_t m_CurrentLuma = 0;
    uint64_t m_CurrentChroma = 0;
    bool m_Started = false;  // the core runs and its first frame began (OnRunning)
    bool m_InFrame = false;  // a frame began and has not ended
    uint32_t m_Phase = 0;    // quarter of the timed frame; 0: its end
    uint32_t m_InterruptStatus = 0;
    uint64_t m_Frames = 0;        // frames ended
    std::vector<uint8_t> m_File;  // empty: the test pattern
    PatternLines_t m_Pattern;     // m_WriteMutex
    uint32_t m_Rate = 0;  // the set rate, or with an input its capped rate as last read
    const std::string m_InputName;  // empty: the set rate decides
    const uint32_t m_MaxRate;       // 0: no cap
    SimLt8668sx* m_InputChip = nullptr;  // m_TickerMutex: watched once found
    size_t m_InputWatch = 0;             // m_TickerMutex: the watch key, 0 while none
    // Why the last tick's frame was not taken; empty after a taken one. The ticker's own: a
    // reason is told once when it begins (the core is often started before it is enabled), not
    // on every quarter frame.
    std::string m_TickRefusal;
    SimTicker m_Ticker;  // quarter frames while the core runs at a rate; stopped before the rest goes
};
