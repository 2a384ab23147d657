#pragma once
// The FPGA's ST 2110-30 / AES67 audio receiver of IP group 1 (type "audiorx"), doing in software
// what the FPGA does with the packets of channel 1 (IP group 1 audio) that the IP packet engine
// model (entry "engine", default "ippacketengine") receives for an enabled receive entry, while
// the receive path selection (0x91E88) is 0. It reads the stream as the receiver programmed it:
// the sample rate at 0x91B14, the sample width at 0x91B18 (1 24-bit, any other 16-bit), and at
// 0x91B20 the channel pairs, or the channel count when AES67 reception is on (0x91B04 = 1). Each
// RTP packet's L24 or L16 payload becomes samples of the PCM path, which a capture file records
// as the output would play them: signed 32-bit little-endian, interleaved.
//
// What it counts, as the output would show it: packets taken; packets lost (the sequence numbers
// a forward jump skipped); late packets (older than one already played: counted, not played);
// bad packets (not RTP, or a payload that is not whole frames of the programmed stream), which
// are dropped, the stream going on with the next good one.
//
// Requests:
//   {"op": "capture", "file": "/var/sim/audio-in.s32"}   (made or emptied; a unit path)
//   {"op": "stop"}                                          (capture file closed)
//   {"op": "status"}  -> packets, frames, lost, late, bad, payload_type, channels, bits,
//                        sample_rate
//
// Thread rules: packets on the engine's receive thread, requests on the socket's thread; m_Mutex
// guards all the state. Detach clears the engine's listener before the state goes.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimModel.h"
#include "sim/models/SimRtpSequence.h"

class SimIpPacketEngine;
class SimRegisterSpace;

class SimAudioDepacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_AES67_ENABLE = 0x91B04;
    static constexpr uint64_t REG_SAMPLE_RATE = 0x91B14;
    static constexpr uint64_t REG_WIDTH = 0x91B18;
    static constexpr uint64_t REG_CHANNELS = 0x91B20;
    static constexpr uint64_t REG_SELECTION = 0x91E88;
    static constexpr unsigned AUDIO_CHANNEL = 1;
    static constexpr uint32_t MAX_CHANNELS = 8;

    struct Counters_t
    {
        uint64_t packets = 0;
        uint64_t frames = 0;
        uint64_t lost = 0;
        uint64_t late = 0;
        uint64_t bad = 0;
    };

    SimAudioDepacketiser(const std::string& name, const nlohmann::json& config);
    ~SimAudioDepacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // One datagram of the channel, as the engine hands it over.
    void OnPacket(const uint8_t* data, size_t size);
    Counters_t GetCounters() const;

private:
    // m_Mutex held: the counters, with the sequence's lost and late.
    Counters_t CountersLocked() const;

    const std::string m_EngineName;
    SimRegisterSpace* m_Fpga = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;

    mutable std::mutex m_Mutex;  // guards everything below
    Counters_t m_Counters;  // lost and late are the sequence's
    SimRtpSequence m_RtpSequence;
    uint8_t m_PayloadType = 0;
    uint32_t m_Channels = 0;
    unsigned m_Bits = 0;
    uint32_t m_SampleRate = 0;
    std::vector<int32_t> m_Samples;
    std::unique_ptr<std::ofstream> m_Capture;
};
