#pragma once
// The FPGA's audio interfaces as the audio drivers see them: the measured PCM rate of the
// HDMI audio receiver, the analog status words (the output one follows the output switch),
// the Dante input MCLK that its strobe loads and the Dante input blocks that the metadata
// strobe hands over.
//
// Description entry: {"type": "audiointerface", "pcmRate": Hz, "analogInput": W} (optional).
// Control ops:
//   {"op": "audio.pcmRate", "value": Hz}        the rate the receiver measures
//   {"op": "audio.analogInput", "value": W}     the analog input status word
//   {"op": "audio.state"} -> {"pcmRate", "analogOutputOpen", "mclk", "mclkReference",
//                             "mclkLoads", "blocks", "lastBlock": {"word", "offset", "length"}}

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimAudioInterface : public SimModel
{
public:
    struct Block
    {
        uint32_t word = 0;
        uint32_t offset = 0;  // bytes into the Dante window
        uint32_t length = 0;  // bytes
    };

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
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
