#pragma once
// The FPGA's RTP packetiser of the H.264/H.265 transmit ring (type "txring"), doing in software
// what the FPGA does: once the ring is enabled (0x99030 written 1) it reads the ring from offset 0
// in 512-byte blocks up to the CPU write pointer (0x99038), moves the read pointer (0x9903C), and
// sends the ring's NAL units as RTP: RFC 6184 for H.264, RFC 7798 for H.265, each unit in one
// packet or cut into fragmentation units, the marker on an access unit's last packet, the 90 kHz
// stamp of the access unit's timestamp record, the payload type of 0x91634 and the video SSRC of
// 0x91214. Timestamp records, filler units (which end an access unit) and zero padding are not
// sent. The ring's base and size come from 0x99020/0x99024 and 0x99034, its bytes from the
// board's memory regions.
//
// Which codec: the payload type says, as the system chooses them (96 and 98 H.264, 97 and 99
// H.265; any other even type H.264, odd H.265).
//
// Where to: channel 3 (IP group 2 video) of every port of the IP packet engine model (entry
// "engine", default "ippacketengine") whose channel has a destination address and MAC, while bit 1
// of 0x9A144 (the codec unit's video output) is set; the engine sends through the port's host
// interface.
//
// Output rate, 0x91670: the bits sent in the last whole measuring period (one second of the XP
// clock) / 64, i.e. bit/s / 64, as the FPGA's rate meter counts them; 0 once a whole period went
// by without traffic and while the codec unit's video output is off.
//
// When: "rate" drains per second of the XP clock (0 or absent: only on request) while the ring is
// enabled (the timed drains start with the enable and stop with the disable), each reading at
// most what "linkMbps" (the unit's link, 0 or absent: no limit) carries in a drain's share of a
// second, and on request:
//   {"op": "drain"}                -> {"packets": N, "bytes": B, "read": R}
//   {"op": "set_rate", "hz": N}
//   {"op": "status"}               -> enabled, read, packets, bytes, access_units, ticking,
//                                     idle (the timed drains wait for the write pointer), drains
// Like the FPGA, which reads as soon as the CPU's write pointer moves, an empty ring costs
// nothing: a timed drain that leaves less than a block below the write pointer stops the timed
// drains until the driver writes the pointer again; the drains then start over at once and keep
// their rate while whole blocks are waiting.
//
// Thread rules: hooks on driver threads, requests on the socket's thread, timed drains on the
// ticker's thread; m_DrainMutex keeps one drain at a time and guards the parse state, m_Mutex the
// counters; the ticker's own lock (taken before m_DrainMutex) serialises changes of its rate.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "cmf/RtpPacketWriter.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/SimTicker.h"

class SimIpPacketEngine;

class SimTxRingPacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_BASE_LOW = 0x99020;
    static constexpr uint64_t REG_BASE_HIGH = 0x99024;
    static constexpr uint64_t REG_ENABLE = 0x99030;
    static constexpr uint64_t REG_SIZE = 0x99034;
    static constexpr uint64_t REG_WRITE_POINTER = 0x99038;
    static constexpr uint64_t REG_READ_POINTER = 0x9903C;
    static constexpr uint64_t REG_SSRC = 0x91214;
    static constexpr uint64_t REG_PAYLOAD_TYPE = 0x91634;
    static constexpr uint64_t REG_OUT_RATE = 0x91670;
    static constexpr uint64_t REG_OUTPUT_ENABLE = 0x9A144;
    static constexpr uint32_t OUTPUT_ENABLE_BIT = 1U << 1;
    static constexpr unsigned VIDEO_CHANNEL = 3;
    static constexpr uint32_t BLOCK = 512;
    static constexpr size_t MAX_PAYLOAD = 1400;
    static constexpr int64_t MEASURE_PERIOD_NS = 1000000000;
    static constexpr uint32_t OUT_RATE_UNIT = 64;

    struct Counters_t
    {
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t accessUnits = 0;
    };

    SimTxRingPacketiser(const std::string& name, const nlohmann::json& config);
    ~SimTxRingPacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // Reads every whole block below the write pointer and sends what it completes; the bytes read.
    uint64_t Drain();
    void SetRate(uint32_t hz);
    Counters_t GetCounters() const;

private:
    void OnEnable(uint32_t value);
    // A timed drain; false once less than a block waits below the write pointer.
    bool TimedDrain();
    // m_DrainMutex held: Drain's work; `left` tells whether a whole block still waits.
    uint64_t DrainLocked(bool& left);
    // Runs the timed drains at m_DrainHz while the ring is enabled, none otherwise.
    void UpdateTicker();
    // Takes the complete NAL units out of m_Pending.
    void ParseUnits();
    void HandleUnit(const uint8_t* unit, size_t length);
    void SendAccessUnit();
    void SendPacket(const std::vector<uint8_t>& payload, bool marker);
    // Moves the measuring window up to now; m_Mutex held.
    void RollWindow(int64_t nowNs);
    std::optional<uint32_t> OnOutRateRead();

    SimBoard* m_Board = nullptr;
    std::string m_EngineName;
    const uint32_t m_Rate;               // the entry's drains per second, from Attach on
    const uint64_t m_LinkBitsPerSecond;  // 0: no limit
    uint32_t m_DrainHz = 0;              // guarded by m_DrainMutex: the drains per second now
    SimTicker m_Ticker;                  // timed drains, parked while the ring is empty; the
                                         // destructor stops it before anything goes
    std::atomic<bool> m_Attached{false};  // read by the ticker's rate
    std::mutex m_DrainMutex;             // one drain at a time; guards the parse state below
    bool m_Enabled = false;
    uint32_t m_ReadPointer = 0;
    uint64_t m_Drains = 0;  // drains run, timed and requested
    std::vector<uint8_t> m_Pending;             // ring bytes read, not yet parsed
    std::vector<std::vector<uint8_t>> m_Units;  // NAL units (without start code) of the access unit
    uint32_t m_Timestamp = 0;
    Cmf::RtpPacketWriter m_Rtp;
    mutable std::mutex m_Mutex;  // guards the fields below
    Counters_t m_Counters;
    int64_t m_WindowStartNs = 0;    // the measuring period in progress
    uint64_t m_WindowBits = 0;      // sent in it so far
    uint64_t m_LastWindowBits = 0;  // sent in the last whole period
    SimRegisterHooks m_Hooks;       // last: detached before the state its hooks touch
};
