#pragma once
// The FPGA's RTP depacketiser of the H.264/H.265 receive ring (type "rxring"), as the ring's
// reader sees it: it writes blocks of the ring (base 0x99110/0x99114, block size 0x99204, block
// count 0x99208, all as the reader programmed them) at the write index 0x99214 and advances it,
// and advances the read index 0x99218 on every consume strobe (0x99210 written 1 after 0). Each
// block is the 16-byte big-endian header (NTP time of the local clock, RTP time stamp, 12-bit
// size, end-of-stream bit, marker and payload type, continuity counter modulo 64 and cut) and
// the payload. While the ring is disabled (0x99200 bit 0 clear) or full nothing is written.
//
// Blocks are written on request (tests and the control socket), with every header field chosen
// or left to the model (size from the payload, its own continuity count, which counts data
// blocks from 1):
//   {"op": "write_block", "length": N, "fill": B, "size": S, "cut": C, "cc": K, "pt": P,
//    "marker": bool, "ts": T, "eos": bool}                 -> {"written": bool}
//   {"op": "set_indexes", "read": R, "write": W}
//   {"op": "status"}   -> enabled, read, write, written, consumed
//
// Thread rules: hooks run on the reader's thread, requests on the caller's; m_Mutex guards the
// indexes and counters, so a block is published whole before the write index moves.

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimRxRingDepacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_BASE_LOW = 0x99110;
    static constexpr uint64_t REG_BASE_HIGH = 0x99114;
    static constexpr uint64_t REG_ENABLE = 0x99200;
    static constexpr uint64_t REG_BLOCK_SIZE = 0x99204;
    static constexpr uint64_t REG_BLOCK_COUNT = 0x99208;
    static constexpr uint64_t REG_CONSUME = 0x99210;
    static constexpr uint64_t REG_WRITE_INDEX = 0x99214;
    static constexpr uint64_t REG_READ_INDEX = 0x99218;
    static constexpr size_t HEADER_SIZE = 16;
    static constexpr uint32_t SIZE_FIELD_MAX = 0xFFF;

    struct Block_t
    {
        std::vector<uint8_t> payload;  // copied up to the block's room
        int32_t size = -1;             // the size field; -1: the payload's length
        uint8_t cut = 0;
        int32_t continuity = -1;  // -1: the model's own count
        uint8_t payloadType = 96;
        bool marker = false;
        uint32_t timestamp = 0;
        bool endOfStream = false;
    };

    struct Status_t
    {
        bool enabled = false;
        uint32_t read = 0;
        uint32_t write = 0;
        uint64_t written = 0;
        uint64_t consumed = 0;
    };

    SimRxRingDepacketiser(const std::string& name, const nlohmann::json& config);
    ~SimRxRingDepacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // False (nothing written) while the ring is disabled, unprogrammed or full.
    [[nodiscard]] bool WriteBlock(const Block_t& block);
    // Places both indexes, as after a stretch of traffic; the own continuity count goes on.
    void SetIndexes(uint32_t read, uint32_t write);
    Status_t GetStatus() const;

private:
    void OnConsume(uint32_t value);
    uint32_t BlockCount() const;

    SimBoard* m_Board = nullptr;
    mutable std::mutex m_Mutex;  // guards the fields below and the index registers' moves
    uint32_t m_LastStrobe = 0;
    // The count of the next data block: 1 first, the successor of the reader's 0 after Start.
    uint8_t m_Continuity = 1;
    uint64_t m_Written = 0;
    uint64_t m_Consumed = 0;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks touch
};
