#pragma once
// The FPGA's RTP packetiser of compressed audio (type "aactx"), doing in software what the FPGA
// does with the frames it reads from the compressed-audio transmit ring (the ring model, entry
// "ring", default "txaudioring", hands over each ADTS frame as it joins it). While the second
// audio output is on (0x916A4 reads 0) every frame leaves at once as RTP in the AAC-hbr form
// (cmf/RtpAacPayload.h): the ADTS header taken off, one frame per packet, or fragments with the
// marker on the last when a frame exceeds MAX_PAYLOAD; payload type 97, the audio SSRC of
// 0x91314, and RTP time stamps at the frame's sample rate that step by 1024 samples a frame from
// the board's clock (the XP clock) at the stream's start. A frame with another sample rate or
// channel count, the output turned on again, or a stream more than MAX_LAG_MS behind the clock
// (an encoder that paused) starts the stream anew from now ("restarts" counts the last kind).
// A frame the ring hands over that is no ADTS frame is counted ("bad") and not sent.
//
// Where to: channel 4 (IP group 2 audio) of every port of the IP packet engine model (entry
// "engine", default "ippacketengine") whose channel has a destination address and MAC; the
// engine sends through the port's host interface under its own rule.
//
// Requests:
//   {"op": "status"}  -> sending, packets, sent (datagrams the engine took, over all ports),
//                        frames, bad, restarts, sample_rate, channels
//
// Thread rules: frames arrive on the ring writer's thread (with the ring model's lock held),
// requests on the socket's thread; m_Mutex guards everything below it. Detach takes the listener
// off the ring before the state goes.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmf/RtpAacPayload.h"
#include "cmf/RtpPacketWriter.h"
#include "sim/SimModel.h"

class SimIpPacketEngine;
class SimRegisterSpace;
class SimTxAudioRing;

class SimAacPacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_SSRC = 0x91314;
    static constexpr uint64_t REG_SECOND_AUDIO_DISABLE = 0x916A4;
    static constexpr unsigned AUDIO_CHANNEL = 4;
    static constexpr uint8_t PAYLOAD_TYPE = 97;
    static constexpr size_t MAX_PAYLOAD = 1400;
    static constexpr int64_t MAX_LAG_MS = 500;

    SimAacPacketiser(const std::string& name, const nlohmann::json& config);
    ~SimAacPacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // One ADTS frame of the ring.
    void OnFrame(const uint8_t* frame, size_t size);
    // The packets of one raw frame (ADTS header off) of `unitSize` bytes, each a whole RTP packet
    // of `writer`'s stream; the marker on the last.
    static std::vector<std::vector<uint8_t>> BuildPackets(Cmf::RtpPacketWriter& writer, uint32_t ssrc,
                                                          uint32_t timestamp, const uint8_t* unit, size_t unitSize);

private:
    const std::string m_EngineName;
    const std::string m_RingName;
    SimRegisterSpace* m_Fpga = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;
    SimTxAudioRing* m_Ring = nullptr;

    std::mutex m_Mutex;  // guards everything below
    bool m_Sending = false;
    Cmf::RtpAacPayload::Config_t m_Config;
    int64_t m_StartNs = 0;          // when the stream (re)started, on the XP clock
    uint32_t m_StartTimestamp = 0;  // its RTP time stamp then
    uint64_t m_StreamFrames = 0;    // frames sent since the start
    uint64_t m_Packets = 0;
    uint64_t m_Sent = 0;  // datagrams the engine took, over all ports
    uint64_t m_Frames = 0;
    uint64_t m_Bad = 0;
    uint64_t m_Restarts = 0;
    Cmf::RtpPacketWriter m_Rtp;
};
