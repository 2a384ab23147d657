#pragma once
// The FPGA's IPMX media engine mailboxes: RTCP media-info blocks out (word by word, then a
// length per channel) and in, the RTCP receive clock, and the HDR info packets out and in.
// Everything else of the engine is plain register memory.
//
// RTCP on the network (with the board's IP packet engine model): each transmit channel's block
// goes out as an RTCP sender report to the destination port + 1 of the same-numbered RTP channel,
// from its source port + 1, on every port where that channel is programmed, once a second and at
// once after its last word was written. The engine fills w2-w6 as it sends: the NTP time of the
// host's clock, the RTP time (90 kHz for the video channels 0 and 3, 48 kHz for the others);
// the packet and octet counts stay as written, since the model does not see the RTP packets the
// other models send. Words go out most significant byte first. On each enabled receive entry's
// port + 1 the engine takes sender reports (version 2, packet type 200, whole words) into that
// channel's receive words; the channel's valid flag (0x920F8) stays set while a report came in the
// last 2 s, and the RTCP video clock register (0x920F4) holds the report's measured clock (w48-w49)
// in the driver's units. The transmit video clock (0x91080) answers the nominal pixel clock of the
// JPEG XS core's format, in the driver's units (a quarter): the totals of the video processing's
// output timing block (0x9A050, the picture a transmitter's encoder takes) times the frame rate of
// the IPMX time-stamp cadence (0x910B0). The reports leave through the packet engine model
// (SendDatagram), under its rule: only "lo" or a network namespace of the process's own carries
// the simulated hardware's traffic.
//
// Threads: the mailbox hooks run on the thread that writes the register; one thread of the model
// sends the reports and follows the receive table every 100 ms; the receiver's thread stores what
// arrives. m_Mutex guards the mailbox state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/models/SimIpPacketEngine.h"
#include "sim/models/SimIpPacketReceiver.h"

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
    // in Hz and whether the block is valid (until the next report from the network).
    void SetRtcpRx(unsigned channel, const std::vector<uint32_t>& words, uint32_t videoClock, bool valid);
    // The packet being written since the last mailbox reset, and every finished one.
    std::vector<uint32_t> GetHdrTxWords() const;
    std::vector<std::vector<uint32_t>> GetHdrTxPackets() const;
    // The received HDR info packet as the engine stores it (the driver skips words 0..2).
    void SetHdrRx(const std::vector<uint32_t>& words);

    // The RTCP mailboxes. Out: channel, word index and word, taken when the strobe reads 1; the
    // block's length in bytes (for the same channel register) at a strobe of its own. In: channel
    // and index select the word read; the status channel selects the valid flag and video clock.
    static constexpr uint64_t REG_RTCP_TX_STROBE = 0x91260;
    static constexpr uint64_t REG_RTCP_TX_INDEX = 0x91264;
    static constexpr uint64_t REG_RTCP_TX_DATA = 0x91268;
    static constexpr uint64_t REG_RTCP_TX_CHANNEL = 0x91270;
    static constexpr uint64_t REG_RTCP_LENGTH_STROBE = 0x91280;
    static constexpr uint64_t REG_RTCP_LENGTH = 0x91284;
    static constexpr uint64_t REG_RTCP_STATUS_CHANNEL = 0x920D4;
    static constexpr uint64_t REG_RTCP_RX_CLOCK = 0x920F4;
    static constexpr uint64_t REG_RTCP_RX_VALID = 0x920F8;
    static constexpr uint64_t REG_RTCP_RX_CHANNEL = 0x92120;
    static constexpr uint64_t REG_RTCP_RX_INDEX = 0x92124;
    static constexpr uint64_t REG_RTCP_RX_DATA = 0x92128;

    // How long a received report keeps the channel valid, and the report period.
    static constexpr std::chrono::milliseconds RTCP_RX_VALID{2000};
    static constexpr std::chrono::milliseconds RTCP_TX_PERIOD{1000};

private:
    struct RtcpRx
    {
        std::vector<uint32_t> words;
        uint32_t videoClock = 0;
        bool valid = false;
        bool fromNetwork = false;  // valid then follows the arrival time
        std::chrono::steady_clock::time_point arrived;
    };

    void OnRtcpTxStrobe(uint32_t value);
    void OnRtcpLengthStrobe(uint32_t value);
    void OnHdrReset();
    void OnHdrStrobe(uint32_t value);
    uint32_t RtcpRxWord() const;
    uint32_t RtcpRxValid() const;
    uint32_t RtcpRxClock() const;
    uint32_t HdrRxWord() const;
    uint32_t VideoTxClock() const;
    // The network side (the model's thread and the receiver's).
    void RtcpRun();
    void SendReport(unsigned channel, std::vector<uint32_t> words);
    void FollowReceiveTable();
    void OnRtcpArrival(unsigned channel, const uint8_t* data, size_t size);

    SimIpPacketEngine* m_PacketEngine = nullptr;             // the board's, when it has one
    std::vector<SimIpPacketReceiver::Binding_t> m_Bindings;  // the model's thread only
    std::unique_ptr<SimIpPacketReceiver> m_RtcpReceiver;

    mutable std::mutex m_Mutex;
    std::map<unsigned, std::vector<uint32_t>> m_RtcpTx;
    std::map<unsigned, uint32_t> m_RtcpTxLength;
    std::map<unsigned, RtcpRx> m_RtcpRx;
    std::vector<uint32_t> m_HdrTx;
    std::vector<std::vector<uint32_t>> m_HdrTxPackets;
    std::vector<uint32_t> m_HdrRx;
    std::set<unsigned> m_RtcpTxDue;  // channels whose block was just written
    bool m_Stop = false;
    std::condition_variable m_Wake;
    std::thread m_RtcpThread;  // stopped in the destructor, before the state it uses
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
