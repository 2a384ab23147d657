#pragma once
// The FPGA's PCM playback path of a receiver (type "pcmplayback"): with every block-ready pulse
// (0x90850 written 1) it takes one block of interleaved signed 32-bit samples from the start of
// the PCM window (physical 0xA0000000), of the byte size in 0x90858, and appends it to a capture
// file when asked. It records what the driver tells the audio path: the master-clock settings
// (0x90870 and 0x90874 as they stand when the strobe 0x90878 is written 1), the output FIFO
// clears (0x9087C written 1) and the last time-stamp word (0x908CC). Its FIFO plays out at once,
// so the level the reader checks stays 0.
//
// Requests:
//   {"op": "capture", "file": "/var/sim/playback.s32"}   (made or emptied; a unit path)
//   {"op": "stop"}                                         (capture file closed)
//   {"op": "status"}  -> blocks, fifo_clears, mclk ([[0x90870, 0x90874], ...]), timestamp
//
// Thread rules: hooks on the driver's thread, requests on the socket's thread; m_Mutex guards
// all the state.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hw/HardwareSeam.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimPcmPlayback : public SimModel
{
public:
    static constexpr uint64_t PCM_BASE = 0xA0000000ULL;
    static constexpr size_t PCM_SIZE = 0x40000;
    static constexpr uint64_t REG_BLOCK_READY = 0x90850;
    static constexpr uint64_t REG_BLOCK_BYTES = 0x90858;
    static constexpr uint64_t REG_MCLK = 0x90870;
    static constexpr uint64_t REG_MCLK_REFERENCE = 0x90874;
    static constexpr uint64_t REG_MCLK_STROBE = 0x90878;
    static constexpr uint64_t REG_FIFO_CLEAR = 0x9087C;
    static constexpr uint64_t REG_TIMESTAMP = 0x908CC;

    explicit SimPcmPlayback(const std::string& name);
    ~SimPcmPlayback() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

private:
    void OnBlockReady(uint32_t value);
    void OnMclkStrobe(uint32_t value);
    void OnFifoClear(uint32_t value);

    std::unique_ptr<HW::IRegisterWindow> m_Window;

    std::mutex m_Mutex;  // guards everything below
    uint64_t m_Blocks = 0;
    uint64_t m_FifoClears = 0;
    std::vector<std::pair<uint32_t, uint32_t>> m_Mclk;
    std::unique_ptr<std::ofstream> m_Capture;

    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
