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
// From the network: the packets of channel 3 (IP group 2 video) that the IP packet engine model
// (entry "engine", default "ippacketengine") receives for an enabled receive entry are undone
// from RFC 6184 (even payload types, H.264) or RFC 7798 (odd, H.265) packetisation into NAL units
// with 4-byte start codes and written as blocks: cut 0 for a unit in one block, else 1, 2, ..., 3;
// the marker on the last block of an access unit; the packet's payload type and RTP time stamp.
// A gap in the RTP sequence advances the continuity count by the packets lost and drops the unit
// in progress. An end-of-stream block follows when channel 3 has no enabled entry any more or its
// packets stopped for STREAM_TIMEOUT_MS (real time: the network's clock, not the board's).
//
// Thread rules: hooks run on the reader's thread, packets on the engine's receive thread, the
// stream watch on a thread of its own (asleep while no stream comes), requests on the caller's;
// m_Mutex guards the indexes, counters and the depacketiser's state, so a block is published
// whole before the write index moves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "cmf/RtpNalDepacketiser.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"

class SimIpPacketEngine;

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
    static constexpr unsigned VIDEO_CHANNEL = 3;
    static constexpr int64_t STREAM_TIMEOUT_MS = 1000;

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
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // False (nothing written) while the ring is disabled, unprogrammed or full.
    [[nodiscard]] bool WriteBlock(const Block_t& block);
    // Places both indexes, as after a stretch of traffic; the own continuity count goes on.
    void SetIndexes(uint32_t read, uint32_t write);
    Status_t GetStatus() const;

private:
    void OnConsume(uint32_t value);
    uint32_t BlockCount() const;
    bool WriteBlockLocked(const Block_t& block);
    void OnPacket(const uint8_t* data, size_t size);
    // One NAL unit (header first) as blocks; `marker` ends the access unit.
    void WriteUnit(const std::vector<uint8_t>& nal, bool marker, uint8_t payloadType, uint32_t timestamp);
    void WatchStream();

    SimBoard* m_Board = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;
    const std::string m_EngineName;
    mutable std::mutex m_Mutex;  // guards the fields below and the index registers' moves
    uint32_t m_LastStrobe = 0;
    // The count of the next data block: 1 first, the successor of the reader's 0 after Start.
    uint8_t m_Continuity = 1;
    uint64_t m_Written = 0;
    uint64_t m_Consumed = 0;
    // The depacketiser.
    bool m_HaveSequence = false;
    uint16_t m_Sequence = 0;
    Cmf::RtpNalDepacketiser m_Depacketiser;
    bool m_StreamActive = false;
    std::chrono::steady_clock::time_point m_LastPacket;
    bool m_Watching = false;
    std::condition_variable m_WatchWake;
    std::thread m_Watch;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks touch
};
