#pragma once
// The node's DNS-SD: an mDNS responder and browser, and unicast ("wide-area") DNS-SD, inside the
// process on Avahi's embeddable stack (avahi-core): no avahi-daemon, no D-Bus. Never run it
// beside an avahi-daemon in one network namespace.
//
// What it does while started:
//   - advertises "_nmos-node._tcp" (instance the service name given, the port, the TXT) over
//     mDNS when Settings_t::multicast is set; a name conflict takes the stack's alternative name
//     (ServiceName()), a host-name conflict the stack's alternative host name; Stop withdraws the
//     service (goodbyes) before the stack goes;
//   - browses "_nmos-register._tcp" over mDNS ("local", while multicast is set) and by unicast
//     DNS in unicastDomain (while unicast is set and the domain is neither empty nor "auto"),
//     resolves each instance to an IPv4 address, port and TXT, and reports every change of the
//     whole list to the owner (RegistryCandidate_t; unicast set for the unicast ones). What it
//     reports is outside input: NmosRegistryChoice checks it;
//   - browses "_nmos-node._tcp" in the same domains (the other nodes, for peer-to-peer
//     discovery), skipping the node's own service, resolves each instance like a registry's and
//     reports every change of that list through the peer report (PeerReport_t), with its TXT
//     (the ver_ counters) so the owner sees a peer's resources change; outside input too;
//   - resolves a registry's host name (Settings_t::registryHost, for a registry set by hand) to
//     an IPv4 address, by mDNS for a name in "local", by unicast DNS otherwise, and reports the
//     address to the owner whenever it is found or changes; a name that does not resolve is
//     looked up again every HOST_RETRY_MS.
// Stack configuration: IPv4 only; no workstation service, no HINFO and no AAAA records; only the
// interfaces named (the stack keeps address reuse on its sockets, so another socket of the
// process on 224.0.0.251:5353 can live beside it); wide-area lookups go to the nameservers given
// (at most MAX_NAMESERVERS), never to the host's resolver.
//
// The host policy: Start does nothing but log one info line (false) unless
// XP::CHostPolicy::Current() says the network is the process's own; so nothing of it leaves a
// simulated board outside a network namespace of its own.
//
// Threads: the stack runs on its own thread (avahi-common's threaded poll, "avahi" in the process
// list); the report is called on it with the stack's lock held: it must only queue work, never
// call back into this object. The operations take the stack's lock and may be called from any
// other thread. Its timers run in real time: probing a name takes about a second.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nmos/NmosRegistryChoice.h"
#include "xp/CIpAddress.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosDnsSd : private XP::CUncopyable
{
public:
    static constexpr size_t MAX_NAMESERVERS = 4;
    static constexpr unsigned HOST_RETRY_MS = 5000;
    using Txt_t = std::vector<std::pair<std::string, std::string>>;
    using Report_t = std::function<void(const std::vector<RegistryCandidate_t>&)>;
    // The registry host's IPv4 address, as text; called as Report_t is.
    using HostReport_t = std::function<void(const std::string& address)>;
    // The other nodes found, as a whole list; called as Report_t is.
    using PeerReport_t = std::function<void(const std::vector<RegistryCandidate_t>&)>;

    struct Settings_t
    {
        std::vector<std::string> interfaces;  // names; empty: none allowed, nothing runs
        bool multicast = true;
        bool unicast = true;
        std::string unicastDomain;
        std::vector<XP::CIpAddress> nameservers;
        std::string hostName;     // the stack's host name (a DNS label is made of it)
        std::string serviceName;  // the instance name of the node's service
        uint16_t port = 0;
        Txt_t txt;
        std::string registryHost;  // a DNS name to resolve for the host report; empty: none
    };

    explicit NmosDnsSd(Report_t report, HostReport_t hostReport = {}, PeerReport_t peerReport = {});
    // Stops the stack (goodbyes included).
    ~NmosDnsSd();

    // Starts the stack (a running one is stopped first); false, with one line, when it does not
    // run: the host policy, no interface, or the stack's own error.
    [[nodiscard]] bool Start(const Settings_t& settings);
    // Withdraws the service and stops the stack; nothing is reported afterwards.
    void Stop();
    // New TXT for the node's service (the peer-to-peer counters).
    void UpdateTxt(const Txt_t& txt);

    bool IsRunning() const;
    // The service's instance name as published (after conflicts); empty when not advertised.
    std::string ServiceName() const;

    struct Stack_t;

private:
    Report_t m_Report;
    HostReport_t m_HostReport;
    PeerReport_t m_PeerReport;
    mutable std::mutex m_Mutex;     // serialises Start and Stop with the readers of m_Stack
    std::unique_ptr<Stack_t> m_Stack;  // the running stack
};

}  // namespace Nmos
