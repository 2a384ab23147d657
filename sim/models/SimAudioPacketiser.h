#pragma once
// The FPGA's ST 2110-30 / AES67 audio packetiser of IP group 1 (type "audiotx"), doing in software
// what the FPGA does. While the IP audio output is on (0x9131C reads 0) and its stream parameters
// are set (0x91324 the sample rate in Hz, 0x91328 the sample width: 1 24-bit, any other 16-bit,
// 0x9132C the packet time: 1 for 1 ms, 0 for 125 us, 0x91334 the channel pairs 1..4; the update
// strobe 0x91300 reads 1 while they are being written, and a stream with other parameters starts
// anew), it sends the capture model's source (entry "capture", default "pcmcapture") as RTP: L24
// or L16, one packet per packet time, payload type 97 (the type the unit's SDP announces), the
// audio SSRC of 0x91314, and RTP time stamps that are the board's clock (the XP clock) counted in
// samples, so one packet's stamp is the last one's plus its frames. The output volume step
// (0x9060C) of 0, a muted output, sends silence.
//
// Where to: channel 1 (IP group 1 audio) of every port of the IP packet engine model (entry
// "engine", default "ippacketengine") whose channel has a destination address and MAC; the engine
// sends through the port's host interface under its own rule.
//
// When: "rate" ticks per second of the XP clock (default 1000; 0 never) send the packets that
// fell due since the stream started. The ticks run only while the registers describe a stream:
// a driver's write to the update strobe, the output's disable or a stream parameter starts or
// stops them, and a stop ends the stream at once. While no port of the channel reaches the host
// (a board on the host's own interfaces, or no destination yet), the packets still go out on the
// unit's wire as far as the engine's transmit status and this model's counters go, but nothing
// would see their bytes: UNSEEN_RATE ticks a second count them without building them. A change of
// the channel's setup in the engine switches between the two at once. A stream that fell behind by more than
// MAX_LAG_MS (a stalled process) starts over from now rather than send a burst; "restarts" counts
// it (and a debug line: the unit's own log is no place for the host's stalls). Requests:
//   {"op": "status"}  -> sending, packets, frames, restarts, sample_rate, bits, channels,
//                        packet_frames, ticking, tick_rate (ticks a second, 0 while stopped)
//
// Thread rules: ticks on the ticker's thread, requests on the socket's thread, register hooks on
// driver threads; m_Mutex guards the stream state and counters; the ticker's own lock (taken
// before it) whether the ticker runs. The ticker is stopped (Detach, destructor) before anything it uses.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmf/RtpPacketWriter.h"
#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/SimTicker.h"

class SimIpPacketEngine;
class SimPcmCapture;
class SimRegisterSpace;

class SimAudioPacketiser : public SimModel
{
public:
    static constexpr uint64_t REG_VOLUME = 0x9060C;
    static constexpr uint64_t REG_UPDATE = 0x91300;
    static constexpr uint64_t REG_SSRC = 0x91314;
    static constexpr uint64_t REG_DISABLE = 0x9131C;
    static constexpr uint64_t REG_SAMPLE_RATE = 0x91324;
    static constexpr uint64_t REG_WIDTH = 0x91328;
    static constexpr uint64_t REG_PACKET_TIME = 0x9132C;
    static constexpr uint64_t REG_PAIRS = 0x91334;
    static constexpr unsigned AUDIO_CHANNEL = 1;
    static constexpr uint8_t PAYLOAD_TYPE = 97;
    static constexpr uint32_t MAX_PAIRS = 4;
    static constexpr int64_t MAX_LAG_MS = 200;
    // Ticks a second while the host sees none of the packets: well inside MAX_LAG_MS, and the
    // engine's transmit status (a packet in the last second) never lapses.
    static constexpr uint32_t UNSEEN_RATE = 10;

    // The stream the registers describe; channels 0 while they describe none.
    struct Format_t
    {
        uint32_t sampleRate = 0;
        unsigned bits = 0;
        uint32_t channels = 0;
        uint32_t packetFrames = 0;
        bool operator==(const Format_t&) const = default;
    };

    SimAudioPacketiser(const std::string& name, const nlohmann::json& config);
    ~SimAudioPacketiser() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    void Detach() override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    // The stream the register values describe (packet frames: the rate's share of 1 ms or
    // 125 us); channels 0 for a rate, a pair count or a packet time it cannot carry.
    static Format_t FormatOf(uint32_t sampleRate, uint32_t width, uint32_t packetTime, uint32_t pairs);
    // A time of the XP clock counted in samples of `rate`, as the 32-bit RTP clock wraps: where
    // the audio streams' time stamps start.
    static uint32_t RtpSamplesAt(int64_t ns, uint32_t rate);
    // One packet of `format`: the RTP header of `writer` and `format.packetFrames` frames of
    // `samples`, into `packet`.
    static void BuildPacket(Cmf::RtpPacketWriter& writer, const Format_t& format, uint32_t ssrc,
                            uint32_t timestamp, const int32_t* samples, std::vector<uint8_t>& packet);

private:
    // Whether the registers describe a stream to send.
    bool StreamDescribed() const;
    // Runs the ticker while they do; a stream that ends is ended at once.
    void UpdateTicker();
    void Tick();
    // The ticks a second the stream needs now.
    uint32_t TickRate() const;
    // m_Mutex held: the next packet of the stream, to every sending port.
    void SendPacketLocked(const Format_t& format, uint32_t ssrc, bool muted);
    // m_Mutex held: the next `packets` packets of the stream, out where the host sees none.
    void SendUnseenLocked(const Format_t& format, uint64_t packets);

    const std::string m_EngineName;
    const std::string m_CaptureName;
    const uint32_t m_Rate;
    SimRegisterSpace* m_Fpga = nullptr;
    SimIpPacketEngine* m_Engine = nullptr;
    SimPcmCapture* m_Capture = nullptr;

    std::mutex m_Mutex;  // guards everything below
    bool m_Sending = false;
    Format_t m_Format;
    int64_t m_StartNs = 0;            // when the stream (re)started, on the XP clock
    uint32_t m_StartTimestamp = 0;    // its RTP time stamp then
    uint64_t m_StreamFrames = 0;      // frames sent since the start
    uint64_t m_SourceFrame = 0;       // the next frame of the source, over restarts
    uint64_t m_Packets = 0;
    uint64_t m_Frames = 0;
    uint64_t m_Restarts = 0;
    Cmf::RtpPacketWriter m_Rtp;
    std::vector<int32_t> m_Samples;   // one packet's frames
    std::vector<uint8_t> m_Packet;

    std::atomic<bool> m_Attached{false};  // read by the ticker's rate

    SimTicker m_Ticker;         // stopped before the state it sends from
    SimRegisterHooks m_Hooks;   // last: detached first
};
