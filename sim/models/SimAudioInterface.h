#pragma once
// The FPGA's audio interfaces as the audio drivers see them: the measured PCM rate of the
// HDMI audio receiver, the analog status words (the output one follows the output switch),
// the Dante input MCLK that its strobe loads and the Dante input blocks that the metadata
// strobe hands over.
//
// The Dante window is the board's DDR at DANTE_WINDOW_BASE (a memory region of the description,
// so the driver's mapping and this model see the same bytes). While a capture runs, the bytes
// of every announced block (offset and length as the block register gives them, cut at the
// window's end) are appended to the capture file: what the FPGA would take, in order.
//
// Description entry: {"type": "audiointerface", "pcmRate": Hz, "analogInput": W} (optional).
// Control ops:
//   {"op": "audio.pcmRate", "value": Hz}        the rate the receiver measures
//   {"op": "audio.analogInput", "value": W}     the analog input status word
//   {"op": "audio.danteCapture", "file": "/unit/path"}   starts a capture into a new file under
//                                                the board root; without "file" it ends one
//   {"op": "audio.state"} -> {"pcmRate", "analogOutputOpen", "mclk", "mclkReference",
//                             "mclkLoads", "blocks", "lastBlock": {"word", "offset", "length"}}

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "xp/CFile.h"

class SimAudioInterface : public SimModel
{
public:
    struct Block
    {
        uint32_t word = 0;
        uint32_t offset = 0;  // bytes into the Dante window
        uint32_t length = 0;  // bytes
    };

    static constexpr uint64_t DANTE_WINDOW_BASE = 0xB0000000;
    static constexpr size_t DANTE_WINDOW_SIZE = 0x40000;

    SimAudioInterface(const std::string& name, const nlohmann::json& config);
    ~SimAudioInterface() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    void SetPcmRate(uint32_t hz);
    void SetAnalogInput(uint32_t word);
    // The MCLK in force (Hz) and how often it was loaded.
    uint32_t Mclk() const;
    uint32_t MclkLoads() const;
    uint32_t Blocks() const;
    Block LastBlock() const;
    // Starts capturing announced blocks into a new file (a unit path); false when the board has
    // no Dante window or the file cannot be made. An empty path ends the capture.
    [[nodiscard]] bool SetDanteCapture(const std::string& path);

private:
    void OnMetadataStrobe(uint32_t value);
    void OnMclkStrobe(uint32_t value);

    mutable std::mutex m_Mutex;
    uint32_t m_PcmRate = 0;
    uint32_t m_AnalogInput = 0;
    uint32_t m_Mclk = 0;
    uint32_t m_MclkReference = 0;
    uint32_t m_MclkLoads = 0;
    uint32_t m_Blocks = 0;
    Block m_LastBlock;
    const uint8_t* m_DanteWindow = nullptr;  // nullptr: the board declares no such memory
    std::unique_ptr<XP::CFile> m_Capture;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
