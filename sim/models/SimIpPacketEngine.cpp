/*
 * Simulates the packet engine's register block: writing 1 to a strobe register latches the words
 * beside it into the transmit, receive or mDNS tables, and status reads are computed from those
 * tables and from recent traffic. Receive entries become bindings of m_Receiver, which reports
 * packets back through OnArrival; outgoing packets leave through SendDatagram, with one socket per
 * port, channel and flow. Control requests fill the same tables without the registers. m_Mutex
 * guards the tables and counters, m_SendMutex the sockets and m_TxListenerMutex the listeners;
 * setup listeners and the rebinding run after m_Mutex is released, since they may need it again.
 */
#include "sim/models/SimIpPacketEngine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include "sim/SimBoard.h"
#include "sim/SimModelRegistry.h"
#include "sim/SimRegisterSpace.h"
#include "sim/models/SimPortSocket.h"

namespace
{
constexpr uint64_t REG_TX_STATUS_PORT = 0x90210;
constexpr uint64_t REG_TX_STROBE = 0x90220;
constexpr uint64_t REG_TX_WORD0 = 0x90224;
constexpr uint64_t REG_TX_WORD1 = 0x90228;
constexpr uint64_t REG_TX_WORD2 = 0x9022C;
constexpr uint64_t REG_TX_STATUS_CHANNEL = 0x90274;
constexpr uint64_t REG_TX_STATUS = 0x90278;
// Port select shared by the receive strobe, both mDNS strobes and the receive status, so it must
// hold the wanted port before each of them is used.
constexpr uint64_t REG_RX_PORT = 0x90310;
constexpr uint64_t REG_MDNS_MAC_STROBE = 0x9031C;
constexpr uint64_t REG_MDNS_MAC_HIGH = 0x90320;
constexpr uint64_t REG_MDNS_MAC_LOW = 0x90324;
constexpr uint64_t REG_MDNS_IP_STROBE = 0x90330;
constexpr uint64_t REG_MDNS_IP = 0x90334;
constexpr uint64_t REG_RX_STROBE = 0x90340;
// First of five consecutive words, 0x90344 to 0x90354; OnRxStrobe reads the other four as offsets
// from this one.
constexpr uint64_t REG_RX_WORD0 = 0x90344;
constexpr uint64_t REG_RX_STATUS_CHANNEL = 0x90374;
constexpr uint64_t REG_RX_STATUS = 0x90378;
constexpr uint64_t REG_CONTINUITY_3 = 0x91E44;
constexpr uint64_t REG_CONTINUITY_4 = 0x91EEC;
constexpr uint64_t ENGINE_REG_RX_CHANNEL_SELECT = 0x92090;
constexpr uint64_t REG_CONTINUITY = 0x920A8;
constexpr uint64_t REG_TX_RATE_PORT = 0x90414;
constexpr uint64_t REG_TX_BYTE_RATE = 0x90474;
constexpr uint64_t REG_RX_RATE_PORT = 0x90514;
constexpr uint64_t REG_RX_BYTE_RATE = 0x90574;
// How long after its last packet a channel still reads connected.
constexpr std::chrono::seconds CONNECTED_FOR(1);
// Length of the window in which OnArrival counts packets and which InputActivity reports.
constexpr std::chrono::seconds ACTIVITY_WINDOW(1);

// Port bits of word 0: 0x00, 0x20, 0x40 for ports 0, 1, 2.
unsigned TxPort(uint32_t word0)
{
    return (word0 >> 5) & 3U;
}

log4cpp::Category& IpPacketEngineLog()
{
    return log4cpp::Category::getInstance("qvl.sim.SimIpPacketEngine");
}

const auto s_ipPacketEngineRegistration = RegisterSimModel<SimIpPacketEngine>("ippacketengine");
}  // namespace

SimIpPacketEngine::SimIpPacketEngine(const std::string& name, const nlohmann::json&) : SimModel(name)
{
    // NO_VALUE marks a channel that has had no RTP packet yet, which a reader can tell from a
    // count of 0 errors.
    for (auto& count : m_Continuity)
    {
        count = NO_VALUE;
    }
    // The observer drops the port, so arrivals and continuity are kept per channel whichever port
    // the packet came in on.
    m_Receiver.SetObserver([this](unsigned, unsigned channel, const uint8_t* data, size_t size)
                           { OnArrival(channel, data, size); });
}

SimIpPacketEngine::~SimIpPacketEngine()
{
    // The hooks call into this object, so they are detached before anything they use is taken
    // down.
    m_Hooks.DetachAll();
    for (auto& [key, sender] : m_Senders)
    {
        if (sender.fd >= 0)
        {
            ::close(sender.fd);
        }
    }
}

bool SimIpPacketEngine::Attach(SimBoard& board, const nlohmann::json&)
{
    m_Board = &board;
    m_Hooks.Bind(board.Fpga());
    // Wraps a member handler as a write hook; the offset is dropped because each strobe has its
    // own handler.
    auto onWrite = [this](void (SimIpPacketEngine::*handler)(uint32_t))
    { return [this, handler](uint64_t, uint32_t value) { (this->*handler)(value); }; };
    bool ok = m_Hooks.Word(REG_TX_STROBE, nullptr, onWrite(&SimIpPacketEngine::OnTxStrobe));
    // The call stands before "&& ok" so that each hook is still installed after an earlier one
    // failed; the result is true only if all succeeded.
    ok = m_Hooks.Word(REG_RX_STROBE, nullptr, onWrite(&SimIpPacketEngine::OnRxStrobe)) && ok;
    ok = m_Hooks.Word(REG_MDNS_MAC_STROBE, nullptr, onWrite(&SimIpPacketEngine::OnMdnsMacStrobe)) && ok;
    ok = m_Hooks.Word(REG_MDNS_IP_STROBE, nullptr, onWrite(&SimIpPacketEngine::OnMdnsIpStrobe)) && ok;
    ok = m_Hooks.Word(
             REG_TX_STATUS, [this](uint64_t) { return std::optional<uint32_t>(TxStatus()); }, nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_RX_STATUS, [this](uint64_t) { return std::optional<uint32_t>(RxStatus()); }, nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_CONTINUITY,
             [this](uint64_t) {
                 // The channel is looked up at the time of the read, so the driver selects it
                 // first and then reads the count.
                 return std::optional<uint32_t>(
                     Continuity(m_Hooks.Space()->Peek(ENGINE_REG_RX_CHANNEL_SELECT)));
             },
             nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_TX_BYTE_RATE,
             [this](uint64_t) { return std::optional<uint32_t>(PortRate(REG_TX_RATE_PORT, false)); },
             nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_RX_BYTE_RATE,
             [this](uint64_t) { return std::optional<uint32_t>(PortRate(REG_RX_RATE_PORT, true)); },
             nullptr) &&
         ok;
    // Channels 3 and 4 report in fields of other blocks' status words.
    ok = m_Hooks.Word(
             REG_CONTINUITY_3,
             [this](uint64_t offset) {
                 // Only bits 8 to 11 are replaced, the rest is the stored word: 0xABCD1234 with a
                 // count of 5 reads 0xABCD1534. The field holds four bits, so a count of 0x12
                 // shows as 2.
                 return std::optional<uint32_t>((m_Hooks.Space()->Peek(offset) & ~0xF00U) |
                                                (Continuity(3) & 0xFU) << 8);
             },
             nullptr) &&
         ok;
    ok = m_Hooks.Word(
             REG_CONTINUITY_4,
             [this](uint64_t offset) {
                 // Same as for channel 3, but in the lowest four bits of the word.
                 return std::optional<uint32_t>((m_Hooks.Space()->Peek(offset) & ~0xFU) |
                                                (Continuity(4) & 0xFU));
             },
             nullptr) &&
         ok;
    return ok;
}

// Latches one of four groups of fields for a channel. Word 0 carries the channel in bits 0 to 2,
// the group in bits 3 and 4 and the port in bits 5 and 6: 0x2B is channel 3, group 1, port 1. A
// full setup thus takes four strobes, and the fields of the other groups keep their values in
// between.
void SimIpPacketEngine::OnTxStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const TxTransaction t{m_Hooks.Space()->Peek(REG_TX_WORD0), m_Hooks.Space()->Peek(REG_TX_WORD1),
                          m_Hooks.Space()->Peek(REG_TX_WORD2)};
    const unsigned channel = t.word0 & 7U;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_TxLog.push_back(t);
        TxChannel& ch = m_Tx[{TxPort(t.word0), channel}];
        const uint64_t macHigh = static_cast<uint64_t>(t.word1) << 16;
        // The 48-bit MAC is word 1 followed by the upper half of word 2, whose lower half is the
        // UDP port: 0x01005E01 and 0x0203138C give 01:00:5e:01:02:03 and port 5004. Only groups 1
        // and 3 use it.
        const uint64_t mac = macHigh | (t.word2 >> 16);
        switch ((t.word0 >> 3) & 3U)
        {
            case 0:
                ch.vlanTag = t.word1;
                ch.destIp = t.word2;
                break;
            case 1:
                ch.destMac = mac;
                ch.destPort = t.word2 & 0xFFFFU;
                break;
            case 2:
                ch.ipVersion = t.word1 >> 28;
                ch.tos = t.word1 & 0xFFU;
                ch.srcIp = t.word2;
                break;
            default:
                ch.srcMac = mac;
                ch.srcPort = t.word2 & 0xFFFFU;
                break;
        }
    }
    // Called outside the block above, so a listener can read the new setup through GetTxChannel
    // without blocking on m_Mutex. It runs after every strobe, so it may see a setup of which only
    // some groups are written.
    TxSetupChanged(channel);
}

void SimIpPacketEngine::TxSetupChanged(unsigned channel)
{
    // The listener runs with this mutex held. ClearTxSetupListener therefore returns only when no
    // call is under way, and a listener must not set or clear listeners itself, which would
    // deadlock.
    std::lock_guard<std::mutex> lock(m_TxListenerMutex);
    const auto listener = m_TxListeners.find(channel);
    if (listener != m_TxListeners.end())
    {
        listener->second();
    }
}

void SimIpPacketEngine::SetTxSetupListener(unsigned channel, std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(m_TxListenerMutex);
    // One listener per channel; a second one replaces the first. Setups of all ports for that
    // channel reach it.
    m_TxListeners[channel] = std::move(listener);
}

void SimIpPacketEngine::ClearTxSetupListener(unsigned channel)
{
    std::lock_guard<std::mutex> lock(m_TxListenerMutex);
    m_TxListeners.erase(channel);
}

void SimIpPacketEngine::OnRxStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const unsigned port = m_Hooks.Space()->Peek(REG_RX_PORT);
    // Word 0 is not part of the entry: together with the port it is the key under which the entry
    // is stored.
    const unsigned cpu = m_Hooks.Space()->Peek(REG_RX_WORD0);
    RxEntry entry;
    entry.control = m_Hooks.Space()->Peek(REG_RX_WORD0 + 4);
    entry.word2 = m_Hooks.Space()->Peek(REG_RX_WORD0 + 8);
    entry.ipHigh = m_Hooks.Space()->Peek(REG_RX_WORD0 + 12);
    entry.ipLowAndPort = m_Hooks.Space()->Peek(REG_RX_WORD0 + 16);
    SetRxEntry(port, cpu, entry);
}

bool SimIpPacketEngine::HasEnabledRxChannel(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [key, entry] : m_Rx)
    {
        // Any port will do; a disabled entry does not count even if it names the channel.
        if (entry.Enabled() && entry.Channel() == channel)
        {
            return true;
        }
    }
    return false;
}

void SimIpPacketEngine::SetRxEntry(unsigned port, unsigned cpu, const RxEntry& entry)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Replaces an entry with the same key. Disabling is done by storing an entry without its
        // enable bit; it stays in the table and RxBindings skips it.
        m_Rx[{port, cpu}] = entry;
    }
    // Must follow the release of m_Mutex, which RxBindings takes again.
    UpdateReceiver();
}

void SimIpPacketEngine::UpdateReceiver()
{
    // The receiver is given the complete list for RTP each time, not a change to it.
    m_Receiver.Bind(RxBindings(Flow_e::RTP));
}

std::vector<SimIpPacketReceiver::Binding_t> SimIpPacketEngine::RxBindings(Flow_e flow) const
{
    std::vector<SimIpPacketReceiver::Binding_t> bindings;
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [key, entry] : m_Rx)
    {
        const auto udpPort = static_cast<uint16_t>(entry.ipLowAndPort);
        // No RTCP port beside a port 0 or the last one.
        if (!entry.Enabled() || (flow == Flow_e::RTCP && (udpPort == 0 || udpPort == 0xFFFF)))
        {
            continue;
        }
        SimIpPacketReceiver::Binding_t binding;
        binding.port = key.first;
        binding.channel = entry.Channel();
        binding.address = entry.ipHigh << 16 | entry.ipLowAndPort >> 16;
        binding.udpPort = flow == Flow_e::RTCP ? static_cast<uint16_t>(udpPort + 1) : udpPort;
        binding.interface = m_Board != nullptr ? m_Board->SimInterface(key.first) : std::string();
        bindings.push_back(binding);
    }
    return bindings;
}

void SimIpPacketEngine::SetRxListener(unsigned channel, SimIpPacketReceiver::Listener_t listener)
{
    m_Receiver.SetListener(channel, std::move(listener));
}

void SimIpPacketEngine::ClearRxListener(unsigned channel)
{
    m_Receiver.ClearListener(channel);
}

void SimIpPacketEngine::OnMdnsMacStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const unsigned port = m_Hooks.Space()->Peek(REG_RX_PORT);
    // Each register holds 24 bits of the MAC: 0x001122 and 0x334455 give 00:11:22:33:44:55. The
    // upper half is widened to 64 bits first, as the shift would push it out of 32.
    const uint64_t mac = static_cast<uint64_t>(m_Hooks.Space()->Peek(REG_MDNS_MAC_HIGH) & 0xFFFFFFU) << 24 |
                         (m_Hooks.Space()->Peek(REG_MDNS_MAC_LOW) & 0xFFFFFFU);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_MdnsMac[port] = mac;
}

void SimIpPacketEngine::OnMdnsIpStrobe(uint32_t value)
{
    if (value != 1)
    {
        return;
    }
    const unsigned port = m_Hooks.Space()->Peek(REG_RX_PORT);
    const uint32_t ip = m_Hooks.Space()->Peek(REG_MDNS_IP);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_MdnsIp[port] = ip;
}

uint32_t SimIpPacketEngine::TxStatus() const
{
    const unsigned port = m_Hooks.Space()->Peek(REG_TX_STATUS_PORT);
    const unsigned channel = m_Hooks.Space()->Peek(REG_TX_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // As the engine reports it: connected while the channel has somewhere to send to and sends,
    // a packet in the last CONNECTED_FOR. A destination alone sends nothing.
    const auto sent = m_LastSent.find({port, channel});
    // Bit 31 is the connected flag. The send time comes from SendDatagram for RTP, or from
    // SendUnseen; RTCP alone does not make a channel connected.
    const bool connected = HasDestinationLocked(port, channel) && sent != m_LastSent.end() &&
                           std::chrono::steady_clock::now() - sent->second <= CONNECTED_FOR;
    return connected ? 0x80000000U : 0U;
}

uint32_t SimIpPacketEngine::RxStatus() const
{
    const unsigned port = m_Hooks.Space()->Peek(REG_RX_PORT);
    const unsigned channel = m_Hooks.Space()->Peek(REG_RX_STATUS_CHANNEL);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The arrival time is known per channel only; the port enters through the table below, where
    // it must have an enabled entry for the channel.
    const auto arrival = m_Arrivals.find(channel);
    if (arrival == m_Arrivals.end() ||
        std::chrono::steady_clock::now() - arrival->second.last > CONNECTED_FOR)
    {
        return 0;
    }
    for (const auto& [key, entry] : m_Rx)
    {
        if (key.first == port && entry.Enabled() && entry.Channel() == channel)
        {
            return 0x80000000U;
        }
    }
    return 0;
}

// Called for packets the receiver takes in. Updates the time RxStatus looks at, the packet count
// per window and, for RTP, the continuity errors.
void SimIpPacketEngine::OnArrival(unsigned channel, const uint8_t* data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    Arrival_t& arrival = m_Arrivals[channel];
    arrival.last = std::chrono::steady_clock::now();
    const auto elapsed = arrival.last - arrival.windowStart;
    // The window is closed by the first packet after it ends, not by a timer. With 100 packets in
    // the first second and the next at 1.2 s, lastSecond becomes 100 and that packet opens a new
    // window as number 1; had it come at 2.5 s, lastSecond would be 0.
    if (elapsed >= ACTIVITY_WINDOW)
    {
        // A second with no packet before this one counts 0.
        arrival.lastSecond = elapsed < 2 * ACTIVITY_WINDOW ? arrival.counted : 0;
        arrival.counted = 0;
        arrival.windowStart = arrival.last;
    }
    ++arrival.counted;
    // RTP version 2 with a full fixed header; anything else only counts as arrival.
    if (size < 12 || (data[0] >> 6) != 2)
    {
        return;
    }
    // The sequence number is in bytes 2 and 3 of the RTP header, high byte first.
    const auto sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    if (channel < 8)
    {
        // The first RTP packet turns "no value" into a count of 0.
        if (m_Continuity[channel] == NO_VALUE)
        {
            m_Continuity[channel] = 0;
        }
        // The cast makes 0 the successor of 65535, so the wrap is no error. A gap counts once
        // however long it is: 10 then 15 adds 1. Packets out of order count at each jump: 10, 12,
        // 11, 13 adds 3. The first packet has nothing to be compared with.
        if (arrival.seen && sequence != static_cast<uint16_t>(arrival.sequence + 1))
        {
            ++m_Continuity[channel];
        }
    }
    arrival.sequence = sequence;
    arrival.seen = true;
}

uint32_t SimIpPacketEngine::InputActivity(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto arrival = m_Arrivals.find(channel);
    if (arrival == m_Arrivals.end())
    {
        return 0;
    }
    // Since only a packet closes a window, a reader has to allow for one that has run out. Within
    // the window the previous one's count is given; up to a second later the finished window's own
    // count; after that 0, as a whole second has passed without packets.
    const auto elapsed = std::chrono::steady_clock::now() - arrival->second.windowStart;
    if (elapsed < ACTIVITY_WINDOW)
    {
        return arrival->second.lastSecond;
    }
    return elapsed < 2 * ACTIVITY_WINDOW ? arrival->second.counted : 0;
}

uint32_t SimIpPacketEngine::Continuity(unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return channel < 8 ? m_Continuity[channel] : NO_VALUE;
}

// Overwrites the count; later sequence errors add to the value set here. Channels above 7 are
// ignored.
void SimIpPacketEngine::SetContinuity(unsigned channel, uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (channel < 8)
    {
        m_Continuity[channel] = count;
    }
}

// These rates are what the byte rate registers read; they are set from outside and not measured
// from the traffic. A port out of range is ignored.
void SimIpPacketEngine::SetPortRates(unsigned port, uint32_t rxBytes, uint32_t txBytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (port < PORTS)
    {
        m_RxRate[port] = rxBytes;
        m_TxRate[port] = txBytes;
    }
}

uint32_t SimIpPacketEngine::PortRate(uint64_t selectOffset, bool receive) const
{
    // The select register can hold any value the driver wrote, so it is checked before it indexes
    // the arrays; a port out of range reads 0.
    const uint32_t port = m_Hooks.Space()->Peek(selectOffset);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (port >= PORTS)
    {
        return 0;
    }
    return receive ? m_RxRate[port] : m_TxRate[port];
}

SimIpPacketEngine::TxChannel SimIpPacketEngine::GetTxChannel(unsigned port, unsigned channel) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Tx.find({port, channel});
    // Returns a copy, so the caller can use or change it without the lock. A channel never set up
    // gives a default TxChannel.
    return it != m_Tx.end() ? it->second : TxChannel{};
}

std::vector<unsigned> SimIpPacketEngine::SendingPorts(unsigned channel) const
{
    std::vector<unsigned> ports;
    for (unsigned port = 0; port < PORTS; ++port)
    {
        const TxChannel setup = GetTxChannel(port, channel);
        // A port counts as sending here once it has a destination address and MAC; the UDP port is
        // not asked for.
        if (setup.destIp != 0 && setup.destMac != 0)
        {
            ports.push_back(port);
        }
    }
    return ports;
}

// True as soon as one sending port has an interface on which SenderFor would let traffic out;
// without a board it is false.
bool SimIpPacketEngine::ReachesHost(unsigned channel) const
{
    for (const unsigned port : SendingPorts(channel))
    {
        if (m_Board != nullptr && SimPortSocket::MaySendOn(m_Board->SimInterface(port)))
        {
            return true;
        }
    }
    return false;
}

// The caller holds m_Mutex. Uses find, so asking about an unknown channel adds no entry to the
// table.
bool SimIpPacketEngine::HasDestinationLocked(unsigned port, unsigned channel) const
{
    const auto it = m_Tx.find({port, channel});
    return it != m_Tx.end() && it->second.destIp != 0 && it->second.destPort != 0;
}

// Marks a channel as sending without putting out a packet, so that TxStatus reads connected for
// the next second. It has to be repeated within CONNECTED_FOR to keep the status up.
void SimIpPacketEngine::SendUnseen(unsigned channel)
{
    // Collected before the lock is taken, because SendingPorts locks m_Mutex itself for each port.
    const std::vector<unsigned> ports = SendingPorts(channel);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const unsigned port : ports)
    {
        // Where SendDatagram would put it on the wire.
        if (HasDestinationLocked(port, channel))
        {
            m_LastSent[{port, channel}] = now;
        }
    }
}

bool SimIpPacketEngine::HasRxEntry(unsigned port, unsigned cpu) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Rx.count({port, cpu}) != 0;
}

SimIpPacketEngine::RxEntry SimIpPacketEngine::GetRxEntry(unsigned port, unsigned cpu) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Rx.find({port, cpu});
    return it != m_Rx.end() ? it->second : RxEntry{};
}

std::vector<SimIpPacketEngine::TxTransaction> SimIpPacketEngine::GetTxTransactions() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Holds the strobed register writes in order, including repeated ones; setups stored through
    // SetTxChannel are not in it.
    return m_TxLog;
}

uint32_t SimIpPacketEngine::GetMdnsIp(unsigned port) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_MdnsIp.find(port);
    return it != m_MdnsIp.end() ? it->second : 0;
}

uint64_t SimIpPacketEngine::GetMdnsMac(unsigned port) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_MdnsMac.find(port);
    return it != m_MdnsMac.end() ? it->second : 0;
}

// Replaces the whole setup at once, where the strobes change one group at a time, and then tells
// the listener in the same way.
void SimIpPacketEngine::SetTxChannel(unsigned port, unsigned channel, const TxChannel& setup)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Tx[{port, channel}] = setup;
    }
    TxSetupChanged(channel);
}

// The caller holds m_SendMutex, and must keep it while using the descriptor, since a later call
// for the same key may close it. Returns -1 when the port may not send, or a negative descriptor
// when the socket could not be opened.
int SimIpPacketEngine::SenderFor(unsigned port, unsigned channel, Flow_e flow, const TxChannel& setup)
{
    const std::string interface = m_Board != nullptr ? m_Board->SimInterface(port) : std::string();
    if (!SimPortSocket::MaySendOn(interface))
    {
        // The warning is given once per port; otherwise it would come with every packet.
        if (!m_SilentPorts[port])
        {
            m_SilentPorts[port] = true;
            IpPacketEngineLog().warn(
                "SenderFor(): port %u stays silent: interface \"%s\" is the host's (only \"lo\" or a "
                "network namespace of the process's own may carry the simulated hardware's traffic)",
                port, interface.c_str());
        }
        return -1;
    }
    Sender_t& sender = m_Senders[{port, channel, flow}];
    // The socket is kept while source address, source port and TOS stay the same, as these are
    // fixed when it is opened. A new destination needs no new socket because sendto names it for
    // each packet.
    if (sender.fd >= 0 && sender.setup.srcIp == setup.srcIp && sender.setup.srcPort == setup.srcPort &&
        sender.setup.tos == setup.tos)
    {
        return sender.fd;
    }
    if (sender.fd >= 0)
    {
        ::close(sender.fd);
    }
    // Stored even if opening fails; the negative descriptor then makes the next packet try again.
    sender.setup = setup;
    sender.fd = SimPortSocket::Open(interface, setup.srcIp, setup.srcPort, setup.tos, IpPacketEngineLog(),
                                    std::string(flow == Flow_e::RTCP ? "RTCP " : "") + "port " +
                                        std::to_string(port) + " channel " + std::to_string(channel));
    return sender.fd;
}

bool SimIpPacketEngine::SendDatagram(unsigned port, unsigned channel, const std::vector<uint8_t>& packet,
                                     Flow_e flow)
{
    TxChannel setup = GetTxChannel(port, channel);
    // Without a destination address and port nothing is sent and no send time is noted.
    if (setup.destIp == 0 || setup.destPort == 0)
    {
        return false;
    }
    if (flow == Flow_e::RTP)
    {
        // The engine puts the packet on the wire whether or not the host may see it.
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Noted before the socket is tried, so the status reads connected even if the send below
        // fails.
        m_LastSent[{port, channel}] = std::chrono::steady_clock::now();
    }
    if (flow == Flow_e::RTCP)
    {
        // RTCP goes one port above RTP: destination 5004 becomes 5005. A source port of 0 stays 0
        // instead of turning into 1. The change is made on a copy; the table keeps the RTP ports.
        ++setup.destPort;
        setup.srcPort = setup.srcPort != 0 ? setup.srcPort + 1 : 0;
    }
    std::lock_guard<std::mutex> lock(m_SendMutex);
    const int fd = SenderFor(port, channel, flow, setup);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // The setup is kept in host byte order and turned into network order only here.
    destination.sin_port = htons(static_cast<uint16_t>(setup.destPort));
    destination.sin_addr.s_addr = htonl(setup.destIp);
    return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof(destination)) == static_cast<ssize_t>(packet.size());
}

nlohmann::json SimIpPacketEngine::HandleControl(const nlohmann::json& request)
{
    const std::string op = request.value("op", std::string());
    // Kept at 64 bits until the range checks are done; narrowed first, a port of 4294967296 would
    // pass as port 0.
    const uint64_t port = NumberOr(request, "port");
    const uint64_t channel = NumberOr(request, "channel");
    if (op == "set_tx_channel")
    {
        TxChannel setup;
        in_addr address{};
        if (::inet_pton(AF_INET, TextOr(request, "destIp").c_str(), &address) != 1)
        {
            return Error("set_tx_channel needs destIp as dotted text");
        }
        setup.destIp = ntohl(address.s_addr);
        if (::inet_pton(AF_INET, TextOr(request, "srcIp", "0.0.0.0").c_str(), &address) == 1)
        {
            setup.srcIp = ntohl(address.s_addr);
        }
        setup.destPort = static_cast<uint32_t>(NumberOr(request, "destPort"));
        setup.srcPort = static_cast<uint32_t>(NumberOr(request, "srcPort"));
        setup.destMac = NumberOr(request, "destMac");
        setup.srcMac = NumberOr(request, "srcMac");
        setup.tos = static_cast<uint32_t>(NumberOr(request, "tos"));
        // The control request has no field for the version, and the addresses it takes are IPv4.
        setup.ipVersion = 4;
        if (port >= PORTS || channel > 7)
        {
            return Error("set_tx_channel needs port 0..2 and channel 0..7");
        }
        SetTxChannel(static_cast<unsigned>(port), static_cast<unsigned>(channel), setup);
        return Ok();
    }
    if (op == "set_rx_entry")
    {
        in_addr address{};
        if (::inet_pton(AF_INET, TextOr(request, "destIp").c_str(), &address) != 1)
        {
            return Error("set_rx_entry needs destIp as dotted text");
        }
        if (port >= PORTS || channel > 0xFF)
        {
            return Error("set_rx_entry needs port 0..2 and channel 0..255");
        }
        const uint32_t ip = ntohl(address.s_addr);
        RxEntry entry;
        // Builds the same words the driver would strobe: enable in bit 31 and the channel from bit
        // 12 up, so channel 5 enabled is 0x80005000. An entry without "enable" in the request is
        // enabled.
        entry.control = (FlagOr(request, "enable", true) ? 0x80000000U : 0U) | static_cast<uint32_t>(channel)
                                                                                   << 12;
        entry.ipHigh = ip >> 16;
        entry.ipLowAndPort = (ip & 0xFFFFU) << 16 | (NumberOr(request, "destPort") & 0xFFFFU);
        // Goes through SetRxEntry as the strobe does, so the receiver is bound anew at once.
        SetRxEntry(static_cast<unsigned>(port), static_cast<unsigned>(NumberOr(request, "cpu")), entry);
        return Ok();
    }
    if (op == "tx_channel")
    {
        const TxChannel ch = GetTxChannel(static_cast<unsigned>(port), static_cast<unsigned>(channel));
        nlohmann::json reply = Ok();
        reply["destIp"] = ch.destIp;
        reply["vlanTag"] = ch.vlanTag;
        reply["destMac"] = ch.destMac;
        reply["destPort"] = ch.destPort;
        reply["srcIp"] = ch.srcIp;
        reply["ipVersion"] = ch.ipVersion;
        reply["tos"] = ch.tos;
        reply["srcMac"] = ch.srcMac;
        reply["srcPort"] = ch.srcPort;
        return reply;
    }
    if (op == "rx_entry")
    {
        const uint64_t cpu = NumberOr(request, "cpu");
        // Asked first because GetRxEntry gives a default entry for an unknown key, which would
        // look like a stored one.
        if (!HasRxEntry(static_cast<unsigned>(port), static_cast<unsigned>(cpu)))
        {
            return Error("no receive entry");
        }
        const RxEntry entry = GetRxEntry(static_cast<unsigned>(port), static_cast<unsigned>(cpu));
        nlohmann::json reply = Ok();
        reply["control"] = entry.control;
        reply["ipHigh"] = entry.ipHigh;
        reply["ipLowAndPort"] = entry.ipLowAndPort;
        return reply;
    }
    if (op == "mdns")
    {
        if (port >= PORTS)
        {
            return Error("mdns needs port 0..2");
        }
        const uint32_t ip = GetMdnsIp(static_cast<unsigned>(port));
        const uint64_t mac = GetMdnsMac(static_cast<unsigned>(port));
        char ipText[16];
        std::snprintf(ipText, sizeof ipText, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFFU, (ip >> 8) & 0xFFU,
                      ip & 0xFFU);
        char macText[18];
        std::snprintf(macText, sizeof macText, "%02x:%02x:%02x:%02x:%02x:%02x",
                      static_cast<unsigned>(mac >> 40) & 0xFFU, static_cast<unsigned>(mac >> 32) & 0xFFU,
                      static_cast<unsigned>(mac >> 24) & 0xFFU, static_cast<unsigned>(mac >> 16) & 0xFFU,
                      static_cast<unsigned>(mac >> 8) & 0xFFU, static_cast<unsigned>(mac) & 0xFFU);
        nlohmann::json reply = Ok();
        reply["ip"] = ipText;
        reply["mac"] = macText;
        return reply;
    }
    if (op == "set_continuity")
    {
        uint64_t count = 0;
        // GetNumber tells a missing count from a count of 0, which is a valid value to set.
        if (!GetNumber(request, "count", count) || channel > 7)
        {
            return Error("set_continuity needs channel 0..7 and count");
        }
        SetContinuity(static_cast<unsigned>(channel), static_cast<uint32_t>(count));
        return Ok();
    }
    if (op == "port_rates")
    {
        uint64_t which = 0;
        uint64_t rx = 0;
        uint64_t tx = 0;
        // All three numbers are required, and each is checked at 64 bits before the casts below,
        // so a rate too large is refused and not cut to 32 bits.
        if (!GetNumber(request, "port", which) || !GetNumber(request, "rx", rx) ||
            !GetNumber(request, "tx", tx) || which >= PORTS || rx > UINT32_MAX || tx > UINT32_MAX)
        {
            return Error("port_rates needs port 0..2 and rx, tx of 32 bits (bytes/s)");
        }
        SetPortRates(static_cast<unsigned>(which), static_cast<uint32_t>(rx), static_cast<uint32_t>(tx));
        return Ok();
    }
    // Other operations are left to the base class.
    return SimModel::HandleControl(request);
}
