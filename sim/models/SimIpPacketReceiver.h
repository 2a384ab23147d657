#pragma once
// The network side of the IP packet engine's receive table: for each enabled entry a UDP socket
// bound to the entry's destination address and port on the port's host interface, without
// joining a group (a multicast stream arrives only once the unit has joined it, as behind an
// IGMP-snooping switch). Each datagram goes to the listener of the entry's channel (the FPGA
// block that takes that channel, such as the receive ring's depacketiser). Nothing is received
// from the host's own network: a port listens only on "lo" or inside a network namespace of the
// process's own (XP::CHostPolicy with loopback only, the rule the engine sends by).
//
// Thread rules: one thread of its own polls the sockets and calls the listeners, with
// m_ListenerMutex held, so ClearListener returns only once no call of that listener runs; a
// listener never calls back into the receiver. Bind and the listener operations may come from
// any other thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class SimIpPacketReceiver
{
public:
    // One enabled entry: where its packets arrive.
    struct Binding_t
    {
        unsigned port = 0;
        unsigned channel = 0;
        uint32_t address = 0;  // host order
        uint16_t udpPort = 0;
        std::string interface;  // the port's host interface
        bool operator==(const Binding_t&) const = default;
    };
    using Listener_t = std::function<void(unsigned port, const uint8_t* data, size_t size)>;
    // Sees every datagram of every channel, before the channel's listener.
    using Observer_t = std::function<void(unsigned port, unsigned channel, const uint8_t* data, size_t size)>;

    SimIpPacketReceiver();
    ~SimIpPacketReceiver();
    SimIpPacketReceiver(const SimIpPacketReceiver&) = delete;
    SimIpPacketReceiver& operator=(const SimIpPacketReceiver&) = delete;

    // The entries as they stand now; sockets of entries gone are closed, new ones opened.
    void Bind(const std::vector<Binding_t>& bindings);
    void SetListener(unsigned channel, Listener_t listener);
    void ClearListener(unsigned channel);
    void SetObserver(Observer_t observer);

private:
    struct Socket_t
    {
        Binding_t binding;
        int fd = -1;
    };

    void Run();
    void Rebuild();
    // A socket for the binding; -1 (one log line) when the port may not listen or binding fails.
    // An interface the policy keeps deaf is told once at INFO (it is the run's rule, not a fault),
    // then at DEBUG on every rebuild.
    int Open(const Binding_t& binding);
    void Wake();

    int m_WakeFd = -1;
    std::atomic<bool> m_Run{true};
    std::mutex m_BindMutex;  // guards m_Wanted
    std::vector<Binding_t> m_Wanted;
    std::vector<Socket_t> m_Sockets;  // the receive thread's own
    std::set<std::string> m_DeafInterfaces;  // the receive thread's own: refusals already told
    std::mutex m_ListenerMutex;       // guards m_Listeners; held while a listener runs
    std::map<unsigned, Listener_t> m_Listeners;
    Observer_t m_Observer;  // m_ListenerMutex
    std::thread m_Thread;   // last: started once the state above exists
};
