#pragma once
// The FPGA's PCM capture path of a transmitter (type "pcmcapture"): plays a raw file of
// interleaved signed 32-bit little-endian samples into the capture ring (the first 32768 bytes
// of the PCM window at physical 0xA0000000) at its sample rate on the XP clock, one block at a
// time, as the audio path would fill it from the selected input. After each block it sets the
// fill level (bits 31-16 of 0x90890: the frames in the ring, at most the ring's), the block's
// time-stamp words (0x908C8 the block's number, 0x908C0 and 0x908C4 the frames played, low and
// high word) and raises the UIO line "/dev/uio4".
//
// The ring is written from its start block after block and wraps; like the FPGA, the model
// never learns what the reader took, so a reader that falls behind reads overwritten blocks.
// Playing stops at the end of the file (a last partial block is not played), or starts over
// from the file's start when the request says "loop".
//
// Settings: "block" frames per block (default 1024), "interrupt" the UIO line (default
// "/dev/uio4"). Requests:
//   {"op": "play", "file": "/var/sim/tone.s32", "rate": 48000 [, "channels": 2] [, "loop": true]}
//   {"op": "stop"}
//   {"op": "status"}  -> playing, blocks, frames
// The file is a unit path under the board root.
//
// The same source feeds the IP audio engine (SourceFrames): the file last played, looped, or
// before any the board's default tone, the unit's own test tone (1 kHz at -6 dBFS).
//
// Thread rules: requests on the socket's thread, blocks on the ticker's thread; m_Mutex guards
// the play state. The ticker is started and stopped without m_Mutex held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "sim/SimTicker.h"

class SimInterruptLine;
class SimRegisterSpace;

class SimPcmCapture : public SimModel
{
public:
    static constexpr uint64_t PCM_BASE = 0xA0000000ULL;
    static constexpr size_t PCM_SIZE = 0x40000;
    static constexpr uint32_t RING_BYTES = 0x8000;
    static constexpr uint64_t REG_LEVEL = 0x90890;
    static constexpr uint64_t REG_TIMESTAMP_2 = 0x908C0;
    static constexpr uint64_t REG_TIMESTAMP_3 = 0x908C4;
    static constexpr uint64_t REG_TIMESTAMP_1 = 0x908C8;
    // Ticks per second of the XP clock; each plays the blocks that fell due.
    static constexpr uint32_t TICK_HZ = 1000;

    SimPcmCapture(const std::string& name, const nlohmann::json& config);
    ~SimPcmCapture() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Frames `first` onwards of the source at `rate`, `channels` interleaved samples each, into
    // `out`: channel c takes the file's channel c modulo its count. Any thread.
    void SourceFrames(uint64_t first, uint32_t frames, uint32_t channels, uint32_t rate, int32_t* out);

private:
    nlohmann::json Play(const nlohmann::json& request);
    void Tick();
    // m_Mutex held.
    void PlayBlockLocked();

    const uint32_t m_BlockFrames;
    const std::string m_InterruptPath;
    SimRegisterSpace* m_Fpga = nullptr;
    SimInterruptLine* m_Line = nullptr;
    std::unique_ptr<HW::IRegisterWindow> m_Window;

    std::mutex m_Mutex;  // guards everything below
    std::vector<uint8_t> m_Samples;
    uint32_t m_Rate = 0;
    uint32_t m_Channels = 2;
    size_t m_FileOffset = 0;
    uint32_t m_RingOffset = 0;
    uint64_t m_Ticks = 0;
    uint64_t m_Frames = 0;
    uint64_t m_Blocks = 0;
    bool m_Playing = false;
    bool m_Loop = false;

    SimTicker m_Ticker;  // last: stopped before the state it plays from
};
