#pragma once
// The FPGA's RTP depacketiser of compressed audio (type "aacrx"), doing in software what the FPGA
// does with the packets of channel 4 (IP group 2 audio) that the IP packet engine model (entry
// "engine", default "ippacketengine") receives for an enabled receive entry, while the receive
// path selection (0x91E88) is not 0: it undoes the AAC-hbr form (cmf/RtpAacPayload.h), joins the
// fragments of a unit, puts the ADTS header back and hands each frame to the compressed-audio
// receive ring (the ring model, entry "ring", default "rxaudioring"), which cuts it into slots
// for the ring's reader. The ADTS header describes the stream as the receiver programmed it: the
// sample rate at 0x91B14, the channel pairs at 0x91B20 (the channel count when AES67 reception,
// 0x91B04, is on), AAC LC.
//
// What it counts: packets taken; frames handed to the ring; lost (sequence numbers a forward jump
// skipped: the unit in progress goes with them, and the fragments of one whose start went are
// dropped until its end); late (older than one taken: counted, dropped);
// bad (not RTP, no AAC-hbr payload, a fragment that does not continue its unit, or a stream the
// receive registers describe no ADTS rate or channel count for), dropped, the stream going on
// with the next good packet; dropped (frames the ring had no room for).
//
// Requests:
//   {"op": "status"}  -> packets, frames, lost, late, bad, dropped, payload_type, sample_rate,
//                        channels
//
// Thread rules: packets on the engine's receive thread, requests on the socket's thread; m_Mutex
// guards all the state. Detach clears the engine's listener before the state goes.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimModel.h"
#include "sim/models/SimRtpSequence.h"

class SimIpPacketEngine;
class SimRegisterSpace;
class SimRxAudioRing;

class SimAacDepacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_AES67_ENABLE = 0x91B04;
    static constexpr uint64_t REG_SAMPLE_RATE = 0x91B14;
    static constexpr uint64_t REG_CHANNELS = 0x91B20;
    static constexpr uint64_t REG_SELECTION = 0x91E88;
    static constexpr unsigned AUDIO_CHANNEL = 4;
    static constexpr uint32_t MAX_CHANNELS = 7;  // the ADTS channel configurations

    struct Counters_t
    {
        uint64_t packets = 0;
        uint64_t frames = 0;
        uint64_t lost = 0;
        uint64_t late = 0;
        uint64_t bad = 0;
        uint64_t dropped = 0;
    };

    SimAacDepacketiser(const std::string& name, const nlohmann::json& config);
    ~SimAacDepacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // One datagram of the channel, as the engine hands it over.
    void OnPacket(const uint8_t* data, size_t size);
    Counters_t GetCounters() const;

private:
    // m_Mutex held: counts a bad packet, the first of a run with one log line.
    void BadLocked(const char* why, size_t size);
    // m_Mutex held: the counters, with the sequence's lost and late.
    Counters_t CountersLocked() const;

    const std::string m_EngineName;
    const std::string m_RingName;
    SimRegisterSpace* m_Fpga = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;
    SimRxAudioRing* m_Ring = nullptr;

    mutable std::mutex m_Mutex;  // guards everything below
    Counters_t m_Counters;  // lost and late are the sequence's
    SimRtpSequence m_RtpSequence;
    uint8_t m_PayloadType = 0;
    uint32_t m_SampleRate = 0;
    uint32_t m_Channels = 0;
    std::vector<uint8_t> m_Frame;  // the ADTS frame being joined; empty between units
    size_t m_UnitSize = 0;         // of the unit being joined
    bool m_AtUnitStart = true;     // the last packet taken ended a unit (marker) and none was lost since
};
