#pragma once
// The FPGA's IPMX media engine mailboxes: RTCP media-info blocks out (word by word, then a
// length per channel) and in, the RTCP receive clock, and the HDR info packets out and in.
// Everything else of the engine is plain register memory.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimIpmxEngine : public SimModel
{
public:
    SimIpmxEngine(const std::string& name, const nlohmann::json& config);
    ~SimIpmxEngine() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    std::vector<uint32_t> GetRtcpTxWords(unsigned channel) const;
    uint32_t GetRtcpTxLength(unsigned channel) const;
    // What the engine received on a channel: the media-info words, the sender's video clock
    // in Hz and whether the block is valid.
    void SetRtcpRx(unsigned channel, const std::vector<uint32_t>& words, uint32_t videoClock, bool valid);
    // The packet being written since the last mailbox reset, and every finished one.
    std::vector<uint32_t> GetHdrTxWords() const;
    std::vector<std::vector<uint32_t>> GetHdrTxPackets() const;
    // The received HDR info packet as the engine stores it (the driver skips words 0..2).
    void SetHdrRx(const std::vector<uint32_t>& words);

private:
    struct RtcpRx
    {
        std::vector<uint32_t> words;
        uint32_t videoClock = 0;
        bool valid = false;
    };

    void OnRtcpTxStrobe(uint32_t value);
    void OnRtcpLengthStrobe(uint32_t value);
    void OnHdrReset();
    void OnHdrStrobe(uint32_t value);
    uint32_t RtcpRxWord() const;
    uint32_t RtcpRxValid() const;
    uint32_t RtcpRxClock() const;
    uint32_t HdrRxWord() const;

    mutable std::mutex m_Mutex;
    std::map<unsigned, std::vector<uint32_t>> m_RtcpTx;
    std::map<unsigned, uint32_t> m_RtcpTxLength;
    std::map<unsigned, RtcpRx> m_RtcpRx;
    std::vector<uint32_t> m_HdrTx;
    std::vector<std::vector<uint32_t>> m_HdrTxPackets;
    std::vector<uint32_t> m_HdrRx;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
