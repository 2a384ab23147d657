#pragma once
// The FPGA's IP packet engine as the drivers see it: the transmit and receive mailboxes,
// the mDNS address registers, the connection status of channels and the RTP continuity
// counters. It keeps what each completed mailbox transaction programmed, so a test or the
// control socket can see the channel tables the engine would run with.
//
// Per-port traffic statistics: a read of a byte-rate register (transmit 0x90474, receive
// 0x90574) gives the rate set for the port last written to its select register (0x90414,
// 0x90514); a port without a set rate, or a select beyond the three ports, reads 0. The control
// op "port_rates" (port, rx, tx: bytes per second) sets them.
//
// The network side: SendDatagram sends a packet the FPGA made (an RTP packet of the packetiser
// models, or the IPMX engine model's RTCP report, which goes to the ports + 1) by UDP to the
// channel's destination, from its source port (and source address where it is local), with its
// TOS, out of the port's host interface (the board's "simInterface" of the port's "network"
// entry, default its name). Nothing the simulated hardware sends reaches the
// host's own network: a port sends only when the process runs in a network namespace of its own
// or the port's interface is "lo"; otherwise it stays silent with one log line. The control op
// "set_tx_channel" (port, channel, destIp and srcIp as dotted text, destPort, srcPort, destMac
// and srcMac as numbers, tos) programs a channel directly, for tests that run before any stream
// row exists.
//
// The receive side: every enabled receive entry gets a socket (SimIpPacketReceiver) bound to the
// entry's destination address and port on the port's interface, under the same rule as sending;
// its datagrams go to the listener of the entry's channel. The control op "set_rx_entry" (port,
// cpu, channel, destIp as dotted text, destPort, enable) programs an entry directly; "rx_entry"
// (port, cpu) shows one. The control op "mdns" (port) shows the port's mDNS address registers as
// "ip" (dotted text) and "mac" ("aa:bb:cc:dd:ee:ff"), 0.0.0.0 and all zeros until programmed.
//
// A transmit channel reads connected (bit 31 of the transmit status word) while it has a
// destination and one of its RTP packets went out in the last second (steady clock), whether or
// not the port may reach the host.
//
// What arrives shows as the FPGA reports it: an enabled channel reads connected (bit 31 of the
// receive status word) while a packet of it came in the last second, and its RTP continuity
// counter (0x920A8 by channel select, fields of 0x91E44 and 0x91EEC for channels 3 and 4) starts
// at 0 with the first RTP packet and moves at every gap in the sequence numbers. Its input
// activity is the number of its packets that came in the last whole second (the clock recovery
// model shows it at 0x92094).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/SimModel.h"
#include "sim/SimRegisterHooks.h"
#include "sim/models/SimIpPacketReceiver.h"

class SimIpPacketEngine : public SimModel
{
public:
    // The transmit setup of one channel on one port, from its four mailbox items.
    struct TxChannel
    {
        uint32_t destIp = 0;
        uint32_t vlanTag = 0;
        uint64_t destMac = 0;
        uint32_t destPort = 0;
        uint32_t srcIp = 0;
        uint32_t ipVersion = 0;
        uint32_t tos = 0;
        uint64_t srcMac = 0;
        uint32_t srcPort = 0;
    };

    // One entry of a port's receive destination table, as the mailbox delivered it.
    struct RxEntry
    {
        uint32_t control = 0;
        uint32_t word2 = 0;
        uint32_t ipHigh = 0;
        uint32_t ipLowAndPort = 0;
        bool Enabled() const { return (control & 0x80000000U) != 0; }
        uint32_t Channel() const { return (control >> 12) & 0xFFU; }
    };

    struct TxTransaction
    {
        uint32_t word0;
        uint32_t word1;
        uint32_t word2;
    };

    // A continuity register that has no value reads this.
    static constexpr uint32_t NO_VALUE = 0xDEADBEEF;

    SimIpPacketEngine(const std::string& name, const nlohmann::json& config);
    ~SimIpPacketEngine() override;

    [[nodiscard]] bool Attach(SimBoard& board, const nlohmann::json& config) override;
    nlohmann::json HandleControl(const nlohmann::json& request) override;

    TxChannel GetTxChannel(unsigned port, unsigned channel) const;
    bool HasRxEntry(unsigned port, unsigned cpu) const;
    RxEntry GetRxEntry(unsigned port, unsigned cpu) const;
    // Whether an enabled receive entry of some port takes the channel.
    bool HasEnabledRxChannel(unsigned channel) const;
    // Programs a receive entry as its mailbox transaction would.
    void SetRxEntry(unsigned port, unsigned cpu, const RxEntry& entry);
    // The FPGA block that takes a receive channel's packets; called on the receive thread.
    void SetRxListener(unsigned channel, SimIpPacketReceiver::Listener_t listener);
    // Returns once no call of the channel's listener runs.
    void ClearRxListener(unsigned channel);
    std::vector<TxTransaction> GetTxTransactions() const;
    uint32_t GetMdnsIp(unsigned port) const;
    uint64_t GetMdnsMac(unsigned port) const;
    // Packets of a receive channel in the last whole second of the steady clock.
    uint32_t InputActivity(unsigned channel) const;
    // Continuity count of receive channel 0..7 (NO_VALUE: the engine has none).
    void SetContinuity(unsigned channel, uint32_t count);
    static constexpr unsigned PORTS = 3;
    // Programs a channel as its mailbox items would.
    void SetTxChannel(unsigned port, unsigned channel, const TxChannel& setup);
    // The ports whose channel has a destination address and MAC: where the FPGA puts the
    // channel's packets (a channel without a MAC is one the driver zeroed or not yet learnt).
    std::vector<unsigned> SendingPorts(unsigned channel) const;
    // Whether a packet of the channel would reach the host: one of its sending ports has a host
    // interface that may carry the simulated hardware's traffic (see the network side above).
    // Only a change of the channel's setup changes it: a process keeps its network namespace.
    bool ReachesHost(unsigned channel) const;
    // A packet of the channel went out where the host cannot see it (no sending port of it
    // reaches the host): it counts for the transmit status as one SendDatagram sends does, and
    // nothing is built or sent, e.g. for a block whose every packet would be dropped unseen.
    void SendUnseen(unsigned channel);
    // `listener` runs after a transmit channel's setup changed (a mailbox transaction or
    // "set_tx_channel"), on the thread that changed it with no lock of the engine held; one
    // listener a channel. Clear returns once no call of it runs.
    void SetTxSetupListener(unsigned channel, std::function<void()> listener);
    void ClearTxSetupListener(unsigned channel);
    // What a channel sends: its RTP packets to the destination port from the source port, its
    // RTCP to the ports + 1 (a source port of 0, the kernel's choice, stays so).
    enum class Flow_e
    {
        RTP,
        RTCP,
    };
    // The sockets the enabled receive entries want: each on its entry's UDP port for RTP, on
    // that port + 1 for RTCP.
    std::vector<SimIpPacketReceiver::Binding_t> RxBindings(Flow_e flow) const;
    // False when the channel has no destination, the port may not send, or the send failed.
    [[nodiscard]] bool SendDatagram(unsigned port, unsigned channel, const std::vector<uint8_t>& packet,
                                    Flow_e flow = Flow_e::RTP);
    // Byte rates of port 0..2 as its statistics registers report them.
    void SetPortRates(unsigned port, uint32_t rxBytes, uint32_t txBytes);

private:
    void OnTxStrobe(uint32_t value);
    void OnRxStrobe(uint32_t value);
    void OnMdnsMacStrobe(uint32_t value);
    void OnMdnsIpStrobe(uint32_t value);
    uint32_t TxStatus() const;
    uint32_t RxStatus() const;
    uint32_t Continuity(unsigned channel) const;
    // A datagram of a channel arrived (the receiver's thread).
    void OnArrival(unsigned channel, const uint8_t* data, size_t size);
    uint32_t PortRate(uint64_t selectOffset, bool receive) const;
    // Tells the channel's setup listener; called without m_Mutex held.
    void TxSetupChanged(unsigned channel);
    // Whether the port's transmit channel has somewhere to send its packets to; m_Mutex held.
    bool HasDestinationLocked(unsigned port, unsigned channel) const;
    // Hands the enabled receive entries to the receiver; called without m_Mutex held.
    void UpdateReceiver();

    struct Sender_t
    {
        int fd = -1;
        TxChannel setup;  // what the socket was made for
    };
    // A socket for the channel's flow as it is set up now; -1 (one log line) when the port may
    // not send.
    int SenderFor(unsigned port, unsigned channel, Flow_e flow, const TxChannel& setup);

    SimBoard* m_Board = nullptr;
    std::mutex m_SendMutex;  // guards m_Senders and m_SilentPorts; taken before m_Mutex
    std::map<std::tuple<unsigned, unsigned, Flow_e>, Sender_t> m_Senders;  // (port, channel, flow)
    std::map<unsigned, bool> m_SilentPorts;  // ports told once that they may not send
    mutable std::mutex m_Mutex;
    std::map<std::pair<unsigned, unsigned>, TxChannel> m_Tx;  // (port, channel)
    // (port, channel): when its last RTP packet went out.
    std::map<std::pair<unsigned, unsigned>, std::chrono::steady_clock::time_point> m_LastSent;
    std::map<std::pair<unsigned, unsigned>, RxEntry> m_Rx;    // (port, cpu)
    std::vector<TxTransaction> m_TxLog;
    std::map<unsigned, uint32_t> m_MdnsIp;
    std::map<unsigned, uint64_t> m_MdnsMac;
    uint32_t m_Continuity[8];
    // Per receive channel: the last arrival and RTP sequence number seen.
    struct Arrival_t
    {
        std::chrono::steady_clock::time_point last;
        uint16_t sequence = 0;
        bool seen = false;
        // Packets counted per whole second from windowStart: this one's and the one before.
        std::chrono::steady_clock::time_point windowStart;
        uint32_t counted = 0;
        uint32_t lastSecond = 0;
    };
    std::map<unsigned, Arrival_t> m_Arrivals;
    uint32_t m_RxRate[PORTS] = {};
    uint32_t m_TxRate[PORTS] = {};
    std::mutex m_TxListenerMutex;  // guards m_TxListeners; held while one runs
    std::map<unsigned, std::function<void()>> m_TxListeners;  // by channel
    SimIpPacketReceiver m_Receiver;
    SimRegisterHooks m_Hooks;  // last: detached before the state its hooks read
};
