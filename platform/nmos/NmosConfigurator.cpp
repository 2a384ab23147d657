/*
 * Keeps the node's configuration in one state under m_StateMutex and turns changes to it into
 * version stamps, IS-05 legs and registration updates. The HTTP handlers, the registration and
 * DNS-SD's TXT record work on copies of that state from GetSnapshot(), so none of them holds the
 * lock while it answers or sends. HandleHttp() picks the API by path. What subscribers are to hear
 * goes through Report() into a queue, and one callback thread delivers it in order. StartNmos()
 * and StopNmos() bring the network side up and down; the destructor then takes the parts apart in
 * an order their threads depend on.
 */
#include "nmos/NmosConfigurator.h"

#include <log4cpp/Category.hh>

#include <algorithm>

#include "nmos/NmosConnectionApi.h"
#include "nmos/NmosDnsSd.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosPeers.h"
#include "nmos/NmosRegistration.h"
#include "nmos/NmosRegistryChoice.h"
#include "nmos/NmosServiceTxt.h"
#include "nmos/NmosStreamCompatibilityApi.h"
#include "nmos/NmosUuid.h"
#include "nmos/ResolverConfig.h"
#include "xp/CClock.h"
#include "xp/CHostPolicy.h"
#include "xp/CTaiClock.h"

namespace Nmos
{

namespace
{

log4cpp::Category& ConfiguratorLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosConfigurator");
}

const char* UpdateText(Update_e update)
{
    switch (update)
    {
        case UPDATE_ADD:
            return "add";
        case UPDATE_REMOVE:
            return "remove";
        case UPDATE_MODIFY:
            return "modify";
    }
    // Reached by a number cast into Update_e from outside its three values; the journal then still
    // gets a readable line.
    return "unknown";
}

// The journal's spelling of a bool: adding a device "enc" with tagsOnly false is noted as
// UpdateDevice(add, enc, 0).
std::string Flag(bool value)
{
    return value ? "1" : "0";
}

}  // namespace

// The lambdas capture this and look the members up when they run, not now. The peer callback needs
// m_Peers, which does not exist until MakePeers() runs in the body; that is early enough because
// DNS-SD is started from StartNmos().
NmosConfigurator::NmosConfigurator()
    : m_HttpClient(std::make_unique<NmosHttpClient>()),
      m_Registration(std::make_unique<NmosRegistration>(
          [this] { return NmosNodeApi::Build(GetSnapshot(), m_ApiPort.load()); },
          [this](const Registry_t& registry, const HttpRequest_t& request, NmosRegistration::Done_t done)
          {
              m_HttpClient->Send(registry.host, registry.port, request,
                                 std::chrono::milliseconds(REQUEST_TIMEOUT_MS), std::move(done));
          },
          [this] { RefreshTxt(); })),
      m_DnsSd(std::make_unique<NmosDnsSd>([this](const std::vector<RegistryCandidate_t>& candidates)
                                          { OnRegistries(candidates); },
                                          [this](const std::string& address) { OnRegistryHost(address); },
                                          [this](const std::vector<RegistryCandidate_t>& peers)
                                          { m_Peers->SetDnsSdPeers(peers); })),
      m_Connections(std::make_unique<NmosConnectionApi>(
          [this](const NmosConnectionApi::Activation_t& activation)
          {
              OnActivated(activation.sender, activation.name, activation.connectedId, activation.masterEnable,
                          activation.status);
          })),
      m_Compatibility(std::make_unique<NmosStreamCompatibilityApi>(
          [this](const NmosBroadcaster::Is11ConstraintsStatus_t& status)
          { Report(REPORT_IS11, &NmosConfigurator::m_Is11Subscribers, status); })),
      m_CallbackThread(XP::MakeFunctor(&NmosConfigurator::DeliverNext, this), "QVL-NmosNode")
{
    MakePeers();
    if (!m_CallbackThread.Run())
    {
        ConfiguratorLog().error(
            "NmosConfigurator(): the callback thread did not start; reports are not delivered");
    }
}

NmosConfigurator::~NmosConfigurator()
{
    // It sends through the client and activates through the Connection API.
    m_Peers->Halt();
    // StopNmos() journals itself and stops each part, so it is called here just when the owner has
    // not already stopped the node.
    if (IsStarted())
    {
        StopNmos();
    }
    {
        // No activation reports into a node being taken down; a request under way holds the
        // server, which StopNmos stopped.
        std::lock_guard<std::mutex> lock(m_ServerMutex);
        m_Connections.reset();
        m_Compatibility.reset();
    }
    // DNS-SD reports to the registration, and the registration's thread refreshes DNS-SD's TXT:
    // the stack stops first (no more reports), the registration's thread ends with it (a refresh
    // meets a stopped stack), then the rest; the registration sends through the client.
    m_DnsSd->Stop();
    // Its thread ends before the pointer to it changes: a refresh under way reads that pointer.
    m_Registration->Halt();
    m_Registration.reset();
    m_DnsSd.reset();
    m_HttpClient.reset();
    {
        // Stopped before it is reset: a request under way still finds the server.
        std::lock_guard<std::mutex> lock(m_ServerMutex);
        if (m_HttpServer)
        {
            m_HttpServer->Stop();
        }
        m_HttpServer.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        // From here on Post() drops new reports, and DeliverNext() leaves its wait and returns
        // false. Reports still in the queue are discarded, not delivered.
        m_Stopping = true;
        m_Reports.clear();
    }
    m_ReportCondition.notify_all();
    m_CallbackThread.Cancel();
    // Closed at the end, since StopNmos() above still prints its line to this log.
    m_PrintLog.Close();
}

void NmosConfigurator::Note(const std::string& call)
{
    {
        // The lock must end before Print(), which takes the same non-recursive mutex. The journal
        // holds the newest JOURNAL_LIMIT calls: the push that makes it one too long drops the
        // oldest.
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Journal.push_back(call);
        if (m_Journal.size() > JOURNAL_LIMIT)
        {
            m_Journal.pop_front();
        }
    }
    Print(NMOS_LOG_DEBUG, call);
}

void NmosConfigurator::Print(NmosLogLevel_e level, const std::string& line)
{
    uint32_t set = 0;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        set = m_State.logLevel;
    }
    // Lower numbers pass first: with a logLevel of 2, levels 0 to 2 are written and 3 is dropped.
    // The lock is released by now, so slow file output does not hold up users of the state.
    if (static_cast<uint32_t>(level) <= set)
    {
        m_PrintLog.Write(line);
    }
}

void NmosConfigurator::SetGeneralConfig(const GeneralConfig_t& config)
{
    Note("SetGeneralConfig(" + config.name + ")");
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_State.generalConfig = config;
        // BumpAllVersions() touches just the keys already in the map. Before the first stamp the
        // node has none, so its key is stamped by itself first.
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_NODE, ""));
        BumpAllVersions();
    }
    // The interfaces' addresses are the legs' constraints.
    SyncConnections();
}

void NmosConfigurator::InitializeBaseEdidPaths(const std::string& path)
{
    Note("InitializeBaseEdidPaths(" + path + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_State.baseEdidPath = path;
}

void NmosConfigurator::SetNmosLogLevel(uint32_t level)
{
    Note("SetNmosLogLevel(" + std::to_string(level) + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_State.logLevel = level;
}

void NmosConfigurator::EnableLibNmosPrintFunc(const std::string& path, uint64_t limitBytes)
{
    // The log's own failure line says why; the node runs on without its print log.
    static_cast<void>(m_PrintLog.Open(path, limitBytes));
    // Noted after Open(), so the log just opened can take this call's line too.
    // DisableLibNmosPrintFunc() notes before it closes, for the same reason.
    Note("EnableLibNmosPrintFunc(" + path + ", " + std::to_string(limitBytes) + ")");
}

void NmosConfigurator::DisableLibNmosPrintFunc()
{
    Note("DisableLibNmosPrintFunc()");
    m_PrintLog.Close();
}

void NmosConfigurator::StartNmos()
{
    Note("StartNmos()");
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_State.started = true;
        port = m_State.generalConfig.httpPort;
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_NODE, ""));
    }
    // Outside this process's own network namespace the API stays on loopback (tests, the
    // simulated unit); the unit serves every address.
    const std::string address = XP::CHostPolicy::Current()->NetworkIsOwn() ? "0.0.0.0" : "127.0.0.1";
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    // The server object is made once and survives StopNmos(), so a later start reuses it.
    if (!m_HttpServer)
    {
        m_HttpServer = std::make_unique<NmosHttpServer>([this](const HttpRequest_t& request)
                                                        { return HandleHttp(request); });
    }
    if (!m_HttpServer->Start(address, port))
    {
        Print(NMOS_LOG_ERROR, "StartNmos(): the Node API cannot listen on port " + std::to_string(port));
    }
    // Read back from the server before the next steps, because the registration builds its
    // resources with m_ApiPort and StartDnsSd() announces it. Setting it later would publish the
    // port of the previous state, 0 after a stop.
    m_ApiPort = m_HttpServer->Port();
    // Comes before StartDnsSd(). Without a usable manual address the list is empty, which clears
    // what an earlier run left; done after DNS-SD had started, it could wipe out registries that
    // OnRegistries() or OnRegistryHost() had just set.
    m_Registration->SetRegistries(Registries());
    m_Registration->Start();
    StartDnsSd();
    m_Peers->Start();
}

void NmosConfigurator::StartDnsSd()
{
    const Snapshot_t snapshot = GetSnapshot();
    const GeneralConfig_t& config = snapshot.generalConfig;
    NmosDnsSd::Settings_t settings;
    for (const auto& nic : config.nics)
    {
        settings.interfaces.push_back(nic.name);
    }
    settings.multicast = config.multicastDns;
    settings.unicast = config.unicastDns;
    settings.unicastDomain = config.unicastDomain;
    // Looked up on each start, so a change of the resolver's configuration takes effect with the
    // next StartNmos().
    settings.nameservers = ResolverConfig::Nameservers(NmosDnsSd::MAX_NAMESERVERS);
    settings.hostName = config.name;
    // An empty label falls back to the name: name "enc1" with label "" announces "enc1", with
    // label "Stage" it announces "Stage".
    settings.serviceName = config.label.empty() ? config.name : config.label;
    settings.port = m_ApiPort.load();
    // This is the record for the moment of starting. RefreshTxt() replaces it when the
    // registration calls back, with the flag worked out anew from RegistryInUse().
    settings.txt = NmosServiceTxt::Node(snapshot, !m_Registration->RegistryInUse());
    settings.registryHost = ManualRegistryHost();
    // The stack's own line says why when it does not run; the node then has no DNS-SD.
    static_cast<void>(m_DnsSd->Start(settings));
}

void NmosConfigurator::OnRegistries(const std::vector<RegistryCandidate_t>& candidates)
{
    // A manual registry wins: with manualRegistration at 1 the discovered candidates are ignored,
    // though the peers DNS-SD finds still reach m_Peers through their own callback.
    bool manual = false;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        manual = m_State.generalConfig.manualRegistration == 1;
    }
    if (!manual)
    {
        // m_Random changes with each draw and needs a lock of its own. Holding it across
        // SetRegistries() also makes two concurrent reports hand over their lists in the order
        // they were worked out.
        std::lock_guard<std::mutex> lock(m_RandomMutex);
        m_Registration->SetRegistries(NmosRegistryChoice::Order(candidates, m_Random));
    }
}

void NmosConfigurator::OnRegistryHost(const std::string& address)
{
    GeneralConfig_t config;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        config = m_State.generalConfig;
    }
    // The settings are read again because they may have changed while the name was being looked
    // up. The lookup yields just an address; the port comes from the configuration.
    if (config.manualRegistration == 1 && NmosRegistryChoice::IsValidPort(config.registryPort))
    {
        m_Registration->SetRegistries({Registry_t{address, config.registryPort}});
    }
}

void NmosConfigurator::RefreshTxt()
{
    // Read once, so that the TXT record and the peers' source are set from the same answer even if
    // the registration's state changes in between. An empty Registry_t tells the peers that there
    // is no registry to ask.
    const bool inUse = m_Registration->RegistryInUse();
    m_DnsSd->UpdateTxt(NmosServiceTxt::Node(GetSnapshot(), !inUse));
    // With a registry in use the peers come from its Query API.
    m_Peers->SetRegistry(inUse ? m_Registration->Current() : Registry_t{});
}

void NmosConfigurator::MakePeers()
{
    NmosPeers::Own_t own;
    // These callbacks let the peer code act on this node's own senders and receivers by record
    // name. Each works out the IS-04 id from the current node id at the time of the call, so a
    // change of the general configuration is picked up.
    own.nodeId = [this] { return NmosNodeApi::NodeId(GetSnapshot().generalConfig); };
    own.activateReceiver = [this](const std::string& name, const std::string& senderId, const std::string& sdp)
    {
        const std::string id =
            NmosNodeApi::ResourceId(NmosNodeApi::NodeId(GetSnapshot().generalConfig), NmosNodeApi::RESOURCE_RECEIVER, name);
        // The id above is ready before this lock is taken. StartNmos() prints while it holds
        // m_ServerMutex, and Print() takes m_StateMutex, so the order is server first, then state.
        // Code that holds m_StateMutex must never ask for m_ServerMutex, or two threads can block
        // each other.
        std::lock_guard<std::mutex> lock(m_ServerMutex);
        // The destructor resets m_Connections under the same lock. A late call finds null and
        // reports failure, and a call under way keeps the object alive until it is done.
        return m_Connections && m_Connections->ActivateReceiver(id, senderId, sdp);
    };
    own.activateSender = [this](const std::string& name, const std::string& receiverId, std::optional<bool> enable)
    {
        const std::string id =
            NmosNodeApi::ResourceId(NmosNodeApi::NodeId(GetSnapshot().generalConfig), NmosNodeApi::RESOURCE_SENDER, name);
        std::lock_guard<std::mutex> lock(m_ServerMutex);
        return m_Connections && m_Connections->ActivateSender(id, receiverId, enable);
    };
    own.senderFile = [this](const std::string& name, std::string& senderId, std::string& sdp, nlohmann::json& active)
    {
        const Snapshot_t snapshot = GetSnapshot();
        senderId = NmosNodeApi::ResourceId(NmosNodeApi::NodeId(snapshot.generalConfig), NmosNodeApi::RESOURCE_SENDER,
                                           name);
        // The node asks its own Connection API as an HTTP client would, but by a direct call, so
        // no socket is needed and it works on the snapshot taken above.
        HttpRequest_t request;
        request.method = "GET";
        request.target = "/x-nmos/connection/v1.1/single/senders/" + senderId + "/transportfile";
        std::lock_guard<std::mutex> lock(m_ServerMutex);
        if (!m_Connections)
        {
            return false;
        }
        const HttpResponse_t file = m_Connections->Handle(snapshot, request);
        // A missing transport file is no failure: sdp is then empty, and the return value depends
        // on the /active request alone.
        sdp = file.status == 200 ? file.body : "";
        request.target = "/x-nmos/connection/v1.1/single/senders/" + senderId + "/active";
        const HttpResponse_t state = m_Connections->Handle(snapshot, request);
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing. Callers should look at the return value before they use active.
        active = nlohmann::json::parse(state.body, nullptr, false);
        return state.status == 200;
    };
    m_Peers = std::make_unique<NmosPeers>(
        [this](const std::string& host, uint16_t port, const HttpRequest_t& request, NmosRegistration::Done_t done)
        {
            // Peer requests set their own total time, connect time and body limit, whereas the
            // registration's requests in the constructor pass just a total time.
            NmosHttpClient::Limits_t limits;
            limits.total = std::chrono::milliseconds(NmosPeers::REQUEST_TIMEOUT_MS);
            limits.connect = std::chrono::milliseconds(NmosPeers::CONNECT_TIMEOUT_MS);
            limits.bodyLimit = NmosPeers::ANSWER_LIMIT;
            m_HttpClient->Send(host, port, request, limits, std::move(done));
        },
        [this](const NmosBroadcaster::P2pStatus_t& status)
        { Report(REPORT_P2P, &NmosConfigurator::m_P2pSubscribers, status); },
        std::move(own));
}

bool NmosConfigurator::IsKnownPeerAddress(const std::string& address) const
{
    // Also the fallback that HandlePrivateCtl() uses while no check has been set with
    // SetPeerCheck().
    return m_Peers->IsKnownPeerAddress(address);
}

NmosBroadcaster::P2pStatus_t NmosConfigurator::PeerStatus() const
{
    return m_Peers->Current();
}

size_t NmosConfigurator::PeerPolls() const
{
    return m_Peers->Polls();
}

size_t NmosConfigurator::PeerPollsStarted() const
{
    return m_Peers->PollsStarted();
}

std::vector<Registry_t> NmosConfigurator::Registries()
{
    // Copied so that the lock is free again below: ManualRegistryHost() and Print() both take
    // m_StateMutex themselves.
    GeneralConfig_t config;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        config = m_State.generalConfig;
    }
    if (config.manualRegistration != 1)
    {
        // DNS-SD reports the registries it finds (OnRegistries).
        return {};
    }
    const XP::CIpAddress address(config.registryAddress);
    const bool named = !ManualRegistryHost().empty();
    // A host name is no unicast address, so it gets past the first half through named. An entry
    // that is neither, or one with an unusable port, is logged and leaves the list empty.
    if ((!address.IsUnicast() && !named) || !NmosRegistryChoice::IsValidPort(config.registryPort))
    {
        Print(NMOS_LOG_ERROR, "StartNmos(): the registry " + config.registryAddress + ":" +
                                  std::to_string(config.registryPort) + " is no IPv4 address or host name and port");
        ConfiguratorLog().error("Registries(): the registry %s:%u is no IPv4 address or host name and port",
                                config.registryAddress.c_str(), static_cast<unsigned>(config.registryPort));
        return {};
    }
    // A name cannot go into the list yet. StartDnsSd() hands it over as registryHost, and
    // OnRegistryHost() sets the registry once an address is known.
    if (named)
    {
        ConfiguratorLog().info("Registries(): the registry host %s is looked up by DNS",
                               config.registryAddress.c_str());
        return {};
    }
    return {Registry_t{config.registryAddress, config.registryPort}};
}

std::string NmosConfigurator::ManualRegistryHost()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // For example "reg1.lan" contains letters and may be returned as a name. "1.2.3" has nothing
    // but digits and dots, so the answer is "" and Registries() judges it as an address. An empty
    // entry counts as dotted too, because the search finds no other character.
    const GeneralConfig_t& config = m_State.generalConfig;
    const std::string& host = config.registryAddress;
    // Digits and dots only is an address (or nothing), never a name.
    const bool dotted = host.find_first_not_of("0123456789.") == std::string::npos;
    if (config.manualRegistration != 1 || dotted || !NmosRegistryChoice::IsValidHost(host))
    {
        return "";
    }
    return host;
}

bool NmosConfigurator::RegistryInUse() const
{
    return m_Registration->RegistryInUse();
}

void NmosConfigurator::StopNmos()
{
    Note("StopNmos()");
    // The parts below are stopped before m_ServerMutex is taken. Peer activations and OnManifest()
    // wait for that mutex, so holding it here would block a stop that waits for one of them.
    m_Peers->Stop();
    // The time limit keeps a registry that does not answer from holding up the stop for longer
    // than STOP_BOUND_MS.
    m_Registration->Stop(std::chrono::milliseconds(STOP_BOUND_MS));
    m_DnsSd->Stop();
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        // The destructor checks this flag through IsStarted() and does not stop the node a second
        // time.
        m_State.started = false;
    }
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    if (m_HttpServer)
    {
        m_HttpServer->Stop();
    }
    // Port 0 stands for a node that is not serving, which HttpPort() passes on to the owner.
    m_ApiPort = 0;
}

uint16_t NmosConfigurator::HttpPort() const
{
    // An atomic read with no lock, so request handlers and the registration's thread can use the
    // port while StartNmos() or StopNmos() holds m_ServerMutex.
    return m_ApiPort.load();
}

// Must not take m_ServerMutex on any path. StopNmos() holds it while it stops the server, and a
// request waiting for it would keep a Stop() that waits for requests from ending.
HttpResponse_t NmosConfigurator::HandleHttp(const HttpRequest_t& request)
{
    const std::vector<std::string> segments = NmosNodeApi::Segments(request.target);
    // The match is exact: a path with further segments after privateCtl goes on to the Node API at
    // the end.
    if (segments.size() == 2 && segments[0] == "x-nmos-ext" && segments[1] == "privateCtl")
    {
        return HandlePrivateCtl(request);
    }
    if (segments.size() >= 2 && segments[0] == "x-nmos" && segments[1] == "streamcompatibility")
    {
        // Read without m_ServerMutex for the reason given at the top of this method. The pointer
        // is reset in the destructor after the server has been stopped.
        if (!m_Compatibility)
        {
            return NmosNodeApi::Error(503, "the node is being taken down");
        }
        return m_Compatibility->Handle(GetSnapshot(), request);
    }
    // Six segments, as in x-nmos, node, the API version, receivers, the id, target. It has to be
    // caught before the Node API gets the path, because it changes a receiver through the
    // Connection API and needs the HTTP client.
    if (segments.size() == 6 && segments[0] == "x-nmos" && segments[1] == "node" && segments[3] == "receivers" &&
        segments[5] == "target")
    {
        return HandleTarget(request, segments[4]);
    }
    if (segments.size() >= 2 && segments[0] == "x-nmos" && segments[1] == "connection")
    {
        if (!m_Connections)
        {
            return NmosNodeApi::Error(503, "the node is being taken down");
        }
        return m_Connections->Handle(GetSnapshot(), request);
    }
    // The fallback: whatever matched no route above goes here, unknown paths included, so the Node
    // API also words the answer for those.
    return NmosNodeApi::Handle(GetSnapshot(), m_ApiPort.load(), request);
}

void NmosConfigurator::SetPeerCheck(PeerCheck_t check)
{
    Note("SetPeerCheck()");
    std::lock_guard<std::mutex> lock(m_PeerCheckMutex);
    m_PeerCheck = std::move(check);
}

HttpResponse_t NmosConfigurator::HandlePrivateCtl(const HttpRequest_t& request)
{
    // An engaged result is a complete answer, to be sent as it is; an empty one lets the request
    // through.
    if (auto gate = NmosNodeApi::MethodGate(request, "POST"))
    {
        return *gate;
    }
    PeerCheck_t check;
    {
        // Copied under the lock and called without it, so SetPeerCheck() can replace the check at
        // the same time without affecting this request.
        std::lock_guard<std::mutex> lock(m_PeerCheckMutex);
        check = m_PeerCheck;
    }
    // Called with no lock of the node held: the owner's check may take its own. Without one,
    // the peers this node found (DNS-SD or the registry) are the known units.
    const bool known = !request.peerAddress.empty() &&
                       (check ? check(request.peerAddress) : IsKnownPeerAddress(request.peerAddress));
    // A request that carries no peer address counts as unknown before either check is asked.
    if (!known)
    {
        // It forces key frames on the encoder: only a unit this one streams with may ask.
        ConfiguratorLog().warn("HandlePrivateCtl(): refused from %s, no peer unit known at that address",
                               request.peerAddress.empty() ? "(no address)" : request.peerAddress.c_str());
        return NmosNodeApi::Error(403, "private control is taken from known peer units only");
    }
    // A body of exactly PRIVATE_CTL_LIMIT bytes is still accepted; one byte more gets 413.
    if (request.body.size() > PRIVATE_CTL_LIMIT)
    {
        return NmosNodeApi::Error(413, "a private-control body has at most " + std::to_string(PRIVATE_CTL_LIMIT) +
                                           " bytes");
    }
    // Just queued here: the answer goes out without waiting for the subscribers, and 200 means
    // taken, not carried out.
    Report(REPORT_PRIVATE_CTL, &NmosConfigurator::m_PrivateCtlSubscribers,
           NmosBroadcaster::PrivateCtlStatus_t{request.peerAddress, request.body});
    // The reply has no body, so the Content-Type that describes one is removed as well.
    HttpResponse_t response = NmosNodeApi::Json(200, nullptr);
    response.body.clear();
    std::erase_if(response.headers, [](const auto& header) { return header.first == "Content-Type"; });
    return response;
}

namespace
{

// The required fields of the sender schema and the JSON type of each.
bool IsSenderObject(const nlohmann::json& sender)
{
    using Type = nlohmann::json::value_t;
    // Only the JSON types are compared, and null counts where the list has it: "flow_id": null
    // passes, "flow_id": 5 does not. Built on the first call and shared by later ones.
    static const std::vector<std::pair<const char*, std::vector<Type>>> REQUIRED = {
        {"id", {Type::string}},
        {"version", {Type::string}},
        {"label", {Type::string}},
        {"description", {Type::string}},
        {"tags", {Type::object}},
        {"flow_id", {Type::string, Type::null}},
        {"transport", {Type::string}},
        {"device_id", {Type::string}},
        {"manifest_href", {Type::string, Type::null}},
        {"interface_bindings", {Type::array}},
        {"subscription", {Type::object}},
    };
    NmosUuid::Bytes_t bytes{};
    // The tests run from left to right and rely on it. Indexing a const JSON object with a key it
    // lacks is undefined, so contains() comes before sender["id"], and is_string() before get(),
    // which throws on another type.
    if (!sender.is_object() || !sender.contains("id") || !sender["id"].is_string() ||
        !NmosUuid::Parse(sender["id"].get<std::string>(), bytes))
    {
        return false;
    }
    // Fields beyond the list are ignored, so a newer sender schema with more fields is still
    // accepted.
    return std::all_of(REQUIRED.begin(), REQUIRED.end(),
                       [&](const auto& field)
                       {
                           const auto it = sender.find(field.first);
                           return it != sender.end() && std::find(field.second.begin(), field.second.end(),
                                                                  it->type()) != field.second.end();
                       });
}

}  // namespace

HttpResponse_t NmosConfigurator::HandleTarget(const HttpRequest_t& request, const std::string& receiverId) const
{
    NmosUuid::Bytes_t bytes{};
    // The id from the path is parsed and formatted again, so the lookup uses the one spelling that
    // Format() gives and not the client's.
    if (!NmosUuid::Parse(receiverId, bytes) || !m_Connections || !m_Connections->HasReceiver(NmosUuid::Format(bytes)))
    {
        // The id is the client's text; at most 64 characters of it are repeated in the answer.
        return NmosNodeApi::Error(404, "no receiver with id " + receiverId.substr(0, 64));
    }
    const std::string id = NmosUuid::Format(bytes);
    // Comes after the lookup, so an unknown receiver gets 404 whatever the method.
    if (auto gate = NmosNodeApi::MethodGate(request, "PUT"))
    {
        return *gate;
    }
    // Text that is not JSON gives a discarded value here. It is no object, so it fails both tests
    // below and ends in the 400 answer.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // An empty object means disconnect: the receiver is activated with no sender and no transport
    // file.
    if (body.is_object() && body.empty())
    {
        static_cast<void>(m_Connections->ActivateReceiver(id, "", ""));
        return NmosNodeApi::Json(202, body);
    }
    if (!IsSenderObject(body))
    {
        return NmosNodeApi::Error(400, "the body is neither {} nor a sender");
    }
    const std::string url = body["manifest_href"].is_string() ? body["manifest_href"].get<std::string>() : "";
    std::string host;
    uint16_t port = 0;
    std::string path;
    if (!NmosHttpClient::SplitHttpUrl(url, host, port, path))
    {
        return NmosNodeApi::Error(400, "manifest_href is no http:// URL of an IPv4 address: " + url.substr(0, 256));
    }
    if (!XP::CHostPolicy::Current()->NetworkIsOwn() && (XP::CIpAddress(host).GetIpInt() >> 24) != 127)
    {
        return NmosNodeApi::Error(400, "manifest_href " + host + " is not reachable from this host: loopback only");
    }
    const std::string senderId = body["id"].get<std::string>();
    HttpRequest_t fetch;
    fetch.method = "GET";
    fetch.target = path;
    fetch.headers = {{"Host", host + ":" + std::to_string(port)}, {"Accept", "application/sdp"}};
    // The fetch runs on after this method has answered, so 202 says that the request was accepted,
    // not that the receiver has changed. The lambda copies the ids and the URL because the request
    // is gone by the time the answer arrives.
    m_HttpClient->Send(host, port, fetch, std::chrono::milliseconds(MANIFEST_TIMEOUT_MS),
                       [this, id, senderId, url](const NmosRegistration::Answer_t& answer)
                       {
                           // No answer is passed on as status 0, which OnManifest() rejects like
                           // other statuses that are not 200.
                           OnManifest(id, senderId, url, answer.answered ? answer.status : 0, answer.body);
                       });
    return NmosNodeApi::Json(202, body);
}

void NmosConfigurator::OnManifest(const std::string& receiverId, const std::string& senderId, const std::string& url,
                                  unsigned status, const std::string& body) const
{
    // Nothing is activated on a failed or oversized fetch, so the receiver keeps its earlier
    // connection. The client already has its 202, which leaves the log as the place where this
    // shows.
    if (status != 200 || body.size() > NmosConnectionApi::TRANSPORT_FILE_LIMIT)
    {
        ConfiguratorLog().warn("OnManifest(): %s answered %u with %zu bytes: receiver %s left as it is", url.c_str(),
                               status, body.size(), receiverId.c_str());
        return;
    }
    // The destructor takes the Connection API down under this lock.
    std::lock_guard<std::mutex> lock(m_ServerMutex);
    if (m_Connections)
    {
        static_cast<void>(m_Connections->ActivateReceiver(receiverId, senderId, body));
    }
}

void NmosConfigurator::SetSenderDestinationCheck(std::function<bool(const std::string& address)> check)
{
    Note("SetSenderDestinationCheck()");
    m_Connections->SetDestinationCheck(std::move(check));
}

void NmosConfigurator::SyncConnections()
{
    // Works on a copy and is called with no lock held. OnActivated() takes m_StateMutex, so an
    // activation raised from inside Sync() would deadlock if the caller still held it.
    m_Connections->Sync(GetSnapshot());
}

void NmosConfigurator::OnActivated(bool sender, const std::string& name, const std::string& connectedId,
                                   bool masterEnable, const NmosBroadcaster::ResourceStatus_t& status)
{
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        const std::string key =
            NmosNodeApi::VersionKey(sender ? NmosNodeApi::RESOURCE_SENDER : NmosNodeApi::RESOURCE_RECEIVER, name);
        // Kept under the same key as the version, so the subscription and the new stamp reach a
        // snapshot together and no reader sees one without the other.
        m_State.subscriptions[key] = {connectedId, masterEnable};
        BumpVersion(key);
    }
    // Outside the block above, because Print() takes m_StateMutex again.
    Print(NMOS_LOG_INFO, "IS-05 activation of " + name);
    Report(REPORT_INFO, &NmosConfigurator::m_InfoSubscribers, status);
}

// The callers hold m_StateMutex, which guards m_LastVersionNs as well as the maps. The stamp is
// shared by the whole node, so two changes never get the same version.
void NmosConfigurator::BumpVersion(const std::string& key)
{
    const int64_t now = XP::CTaiClock::NowNs();
    // Stamps always grow, even if the clock stands still or steps back. With the last stamp at
    // 100, a clock reading of 105 gives 105, a reading of 100 gives 101, and one of 90 gives 101
    // too.
    m_LastVersionNs = now > m_LastVersionNs ? now : m_LastVersionNs + 1;
    m_State.versions[key] = XP::CTaiClock::Format(m_LastVersionNs);
    // The kind is the text before the slash: "input/HDMI1" is looked up as "input". A key without
    // a slash is taken whole, since find() then returns npos.
    const NmosNodeApi::Resource_e kind = NmosNodeApi::KindOf(key.substr(0, key.find('/')));
    if (kind < NmosNodeApi::RESOURCE_COUNT)
    {
        ++m_State.peerCounters[kind];
    }
    // Called under m_StateMutex, so Changed() may just signal. Building the resources there would
    // call GetSnapshot(), which waits for this same mutex.
    if (m_Registration)
    {
        m_Registration->Changed();
    }
}

void NmosConfigurator::BumpAllVersions()
{
    // The keys are copied first because BumpVersion() writes to the map that is being walked.
    std::vector<std::string> keys;
    for (const auto& [key, version] : m_State.versions)
    {
        keys.push_back(key);
    }
    for (const auto& key : keys)
    {
        BumpVersion(key);
    }
}

// A sender is published with a source and a flow of the same name. A change of tags alone stamps
// one resource, any other modify stamps three, and an add or remove stamps four with the device.
// tagsOnly counts for a modify and is ignored otherwise.
void NmosConfigurator::BumpSender(Update_e update, const std::string& name, bool tagsOnly)
{
    BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_SENDER, name));
    if (update != UPDATE_MODIFY || !tagsOnly)
    {
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_SOURCE, name));
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_FLOW, name));
    }
    if (update != UPDATE_MODIFY)
    {
        // The device lists its senders.
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_DEVICE, ""));
    }
}

void NmosConfigurator::BumpReceiver(Update_e update, const std::string& name)
{
    BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_RECEIVER, name));
    // As with senders, the device's list changes when a receiver comes or goes: a modify stamps
    // one resource, an add or remove two.
    if (update != UPDATE_MODIFY)
    {
        BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_DEVICE, ""));
    }
}

// Applies one update to a map of records and returns true when the caller has to stamp new
// versions. False means that the map is as it was. Called with m_StateMutex held.
template <class Record>
bool NmosConfigurator::UpdateRecord(std::map<std::string, Record>& records, const char* what, Update_e update,
                                    const Record& record, bool tagsOnly)
{
    // The name makes the resource's id: a record without one would share it with the next.
    if (record.name.empty())
    {
        ConfiguratorLog().warn("Update%s(): a record without a name is not published", what);
        return false;
    }
    auto it = records.find(record.name);
    switch (update)
    {
        case UPDATE_ADD:
            // An add with a name already in use replaces that record and counts as a change, even
            // if both are equal.
            records[record.name] = record;
            return true;
        case UPDATE_REMOVE:
            // Removing an unknown name does nothing and is not logged, so a repeated remove stamps
            // no new version.
            if (it == records.end())
            {
                return false;
            }
            records.erase(it);
            return true;
        case UPDATE_MODIFY:
            if (it == records.end())
            {
                ConfiguratorLog().warn("Update%s(): no %s named %s to modify", what, what,
                                       record.name.c_str());
                return false;
            }
            // The comparison is compiled just for record types that have tags. For a type without
            // them a modify replaces the record and reports a change each time.
            if constexpr (requires { record.tags; })
            {
                // A published resource keeps its version while nothing of it changes: the
                // registry and the Node API's clients see only real changes.
                if (tagsOnly ? it->second.tags == record.tags : it->second == record)
                {
                    // With tagsOnly the other fields are not looked at: a record with the same
                    // tags but a new format changes nothing here and is not stored.
                    return false;
                }
                if (tagsOnly)
                {
                    it->second.tags = record.tags;
                    return true;
                }
            }
            it->second = record;
            return true;
    }
    // Reached by a number outside the enum, since each of its three values returns above.
    ConfiguratorLog().warn("Update%s(): update kind %d dropped", what, static_cast<int>(update));
    return false;
}

// The common path of the six sender and receiver updates. The member pointer picks the map, and
// sender and audio tell the Connection API what kind of legs it gets. The state changes first and
// the legs follow, so a rejected or empty update never reaches IS-05.
template <class Record>
void NmosConfigurator::UpdateResource(std::map<std::string, Record> Snapshot_t::*records, const char* what,
                                      bool sender, bool audio, Update_e update, const Record& record,
                                      bool tagsOnly)
{
    GeneralConfig_t config;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (!UpdateRecord(m_State.*records, what, update, record, tagsOnly))
        {
            return;
        }
        if (sender)
        {
            BumpSender(update, record.name, tagsOnly);
        }
        else
        {
            BumpReceiver(update, record.name);
        }
        if (update == UPDATE_MODIFY && tagsOnly)
        {
            return;  // the legs IS-05 serves are as they were
        }
        // Copied for SyncOne(), which runs without the lock. An activation it raises would come
        // back through OnActivated(), which takes m_StateMutex.
        config = m_State.generalConfig;
    }
    // An empty optional stands for a removed record. Just this record is handed over, so the
    // others keep their legs untouched, where SyncConnections() goes over the whole state.
    m_Connections->SyncOne(config, sender, audio, record.name,
                           update == UPDATE_REMOVE ? std::nullopt
                                                   : std::optional(NmosConnectionApi::LegsOf(record)));
}

void NmosConfigurator::UpdateDevice(Update_e update, const Device_t& device, bool tagsOnly)
{
    Note(std::string("UpdateDevice(") + UpdateText(update) + ", " + device.name + ", " + Flag(tagsOnly) +
         ")");
    // The node has one device and no map of them: an add replaces the one there is, and hasDevice
    // tells a real device from the default-made one.
    std::lock_guard<std::mutex> lock(m_StateMutex);
    switch (update)
    {
        case UPDATE_ADD:
            m_State.device = device;
            m_State.hasDevice = true;
            BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_DEVICE, ""));
            return;
        case UPDATE_REMOVE:
            m_State.device = Device_t();
            m_State.hasDevice = false;
            return;
        case UPDATE_MODIFY:
            // A modify that brings nothing new leaves the version alone, as UpdateRecord() does
            // for the other records. With tagsOnly just the tags are compared and copied.
            if (!m_State.hasDevice)
            {
                ConfiguratorLog().warn("UpdateDevice(): no device to modify");
            }
            else if (tagsOnly ? m_State.device.tags != device.tags : m_State.device != device)
            {
                if (tagsOnly)
                {
                    m_State.device.tags = device.tags;
                }
                else
                {
                    m_State.device = device;
                }
                BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_DEVICE, ""));
            }
            return;
    }
    ConfiguratorLog().warn("UpdateDevice(): update kind %d dropped", static_cast<int>(update));
}

void NmosConfigurator::UpdateVideoSender(Update_e update, const VideoSender_t& sender, bool tagsOnly,
                                         bool modeChanged)
{
    Note(std::string("UpdateVideoSender(") + UpdateText(update) + ", " + sender.name + ", " + Flag(tagsOnly) +
         ", " + Flag(modeChanged) + ")");
    // The two flags are sender and audio; the string is put after "Update" in the log lines.
    UpdateResource(&Snapshot_t::videoSenders, "VideoSender", true, false, update, sender, tagsOnly);
}

void NmosConfigurator::UpdateAudioSender(Update_e update, const AudioSender_t& sender, bool tagsOnly,
                                         bool modeChanged)
{
    Note(std::string("UpdateAudioSender(") + UpdateText(update) + ", " + sender.name + ", " + Flag(tagsOnly) +
         ", " + Flag(modeChanged) + ")");
    UpdateResource(&Snapshot_t::audioSenders, "AudioSender", true, true, update, sender, tagsOnly);
}

void NmosConfigurator::UpdateAncSender(Update_e update, const AncSender_t& sender, bool tagsOnly)
{
    Note(std::string("UpdateAncSender(") + UpdateText(update) + ", " + sender.name + ", " + Flag(tagsOnly) +
         ")");
    // Ancillary data has no flag of its own and passes false for audio, as video does.
    UpdateResource(&Snapshot_t::ancSenders, "AncSender", true, false, update, sender, tagsOnly);
}

void NmosConfigurator::UpdateVideoReceiver(Update_e update, const VideoReceiver_t& receiver, bool tagsOnly,
                                           bool modeChanged)
{
    Note(std::string("UpdateVideoReceiver(") + UpdateText(update) + ", " + receiver.name + ", " +
         Flag(tagsOnly) + ", " + Flag(modeChanged) + ")");
    UpdateResource(&Snapshot_t::videoReceivers, "VideoReceiver", false, false, update, receiver, tagsOnly);
}

void NmosConfigurator::UpdateAudioReceiver(Update_e update, const AudioReceiver_t& receiver, bool tagsOnly,
                                           bool modeChanged)
{
    Note(std::string("UpdateAudioReceiver(") + UpdateText(update) + ", " + receiver.name + ", " +
         Flag(tagsOnly) + ", " + Flag(modeChanged) + ")");
    UpdateResource(&Snapshot_t::audioReceivers, "AudioReceiver", false, true, update, receiver, tagsOnly);
}

void NmosConfigurator::UpdateAncReceiver(Update_e update, const AncReceiver_t& receiver, bool tagsOnly)
{
    Note(std::string("UpdateAncReceiver(") + UpdateText(update) + ", " + receiver.name + ", " +
         Flag(tagsOnly) + ")");
    UpdateResource(&Snapshot_t::ancReceivers, "AncReceiver", false, false, update, receiver, tagsOnly);
}

void NmosConfigurator::UpdateIs11Input(Update_e update, const Input_t& input)
{
    Note(std::string("UpdateIs11Input(") + UpdateText(update) + ", " + input.name + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (UpdateRecord(m_State.inputs, "Is11Input", update, input, false))
    {
        // The key is written out here, so the name follows the slash and BumpVersion() looks up
        // "input" as the kind. No legs belong to an input, hence no SyncOne().
        BumpVersion("input/" + input.name);
    }
}

void NmosConfigurator::UpdateIs11Output(Update_e update, const Output_t& output)
{
    Note(std::string("UpdateIs11Output(") + UpdateText(update) + ", " + output.name + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (UpdateRecord(m_State.outputs, "Is11Output", update, output, false))
    {
        BumpVersion("output/" + output.name);
    }
}

void NmosConfigurator::SetInputEffectiveEdidFile(const std::string& inputName, const std::string& edidPath)
{
    Note("SetInputEffectiveEdidFile(" + inputName + ", " + edidPath + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // Stored by input name whether or not such an input has been added yet, so the two calls may
    // come in either order.
    m_State.effectiveEdids[inputName] = edidPath;
}

void NmosConfigurator::SetPtpStatus(const NmosBroadcaster::PtpStatus_t& status)
{
    Note("SetPtpStatus(" + Flag(status.locked) + ", " + status.clockIdentity + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // Status calls may repeat the same state. Without this test each one would stamp the node anew
    // and have the registration told of a change that is none.
    if (m_State.ptpStatus == status)
    {
        return;
    }
    m_State.ptpStatus = status;
    BumpVersion(NmosNodeApi::VersionKey(NmosNodeApi::RESOURCE_NODE, ""));
}

void NmosConfigurator::SetSenderIpmxConnectionStatus(const std::string& senderName, const std::string& status)
{
    Note("SetSenderIpmxConnectionStatus(" + senderName + ", " + status + ")");
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // Stored for the next snapshot; no version is stamped, so the registration is not woken by it.
    m_State.senderIpmxStatus[senderName] = status;
}

void NmosConfigurator::ConnectToPeerSender(const std::string& peerKey, const std::string& peerStreamId,
                                           const std::string& receiverName, bool flag)
{
    Note("ConnectToPeerSender(" + peerKey + ", " + peerStreamId + ", " + receiverName + ", " + Flag(flag) +
         ")");
    // Called with no lock held, because the callbacks that MakePeers() gave to m_Peers take
    // m_StateMutex and then m_ServerMutex.
    m_Peers->ConnectToPeerSender(peerKey, peerStreamId, receiverName, flag);
}

void NmosConfigurator::ConnectToPeerReceiver(const std::string& peerKey, const std::string& peerStreamId,
                                             const std::string& senderName)
{
    Note("ConnectToPeerReceiver(" + peerKey + ", " + peerStreamId + ", " + senderName + ")");
    m_Peers->ConnectToPeerReceiver(peerKey, peerStreamId, senderName);
}

void NmosConfigurator::DisconnectToPeerSender(const std::string& receiverName)
{
    Note("DisconnectToPeerSender(" + receiverName + ")");
    m_Peers->DisconnectToPeerSender(receiverName);
}

void NmosConfigurator::DisconnectToPeerReceiver(const std::string& senderName)
{
    Note("DisconnectToPeerReceiver(" + senderName + ")");
    m_Peers->DisconnectToPeerReceiver(senderName);
}

template <class Functor>
size_t NmosConfigurator::Add(const char* call, std::vector<Functor> NmosConfigurator::*list,
                             const Functor& functor)
{
    Note(std::string(call) + "()");
    std::lock_guard<std::mutex> lock(m_SubscriberMutex);
    (this->*list).push_back(functor);
    // The number of subscribers after the call. Duplicates are not filtered out: adding one
    // functor twice returns 2 and delivers each report to it twice, and one unsubscribe then
    // leaves 1.
    return (this->*list).size();
}

// When this returns on a thread other than the callback thread, the dropped entry is no longer
// being called, so its owner may destroy what the functor points to. An unknown functor changes
// nothing, and the count is returned as it is.
template <class Functor>
size_t NmosConfigurator::Drop(const char* call, Report_e kind, std::vector<Functor> NmosConfigurator::*list,
                              const Functor& functor)
{
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(m_SubscriberMutex);
        std::vector<Functor>& subscribers = this->*list;
        auto it = std::find(subscribers.begin(), subscribers.end(), functor);
        if (it != subscribers.end())
        {
            subscribers.erase(it);
        }
        left = subscribers.size();
    }
    // Journaled once the subscriber is gone: whoever sees the call in the journal knows that no
    // report delivered from then on reaches it.
    Note(std::string(call) + "()");
    // A delivery under way calls a copy of the list, which may still hold the dropped entry, hence
    // the wait. It comes after m_SubscriberMutex is released, because the delivery itself needs
    // that mutex to make its copy.
    WaitForDelivery(kind);
    return left;
}

size_t NmosConfigurator::SubscribeInfo(const InfoFunctor_t& functor)
{
    return Add("SubscribeInfo", &NmosConfigurator::m_InfoSubscribers, functor);
}

size_t NmosConfigurator::UnsubscribeInfo(const InfoFunctor_t& functor)
{
    return Drop("UnsubscribeInfo", REPORT_INFO, &NmosConfigurator::m_InfoSubscribers, functor);
}

size_t NmosConfigurator::SubscribeP2pUpdate(const P2pFunctor_t& functor)
{
    return Add("SubscribeP2pUpdate", &NmosConfigurator::m_P2pSubscribers, functor);
}

size_t NmosConfigurator::UnsubscribeP2pUpdate(const P2pFunctor_t& functor)
{
    return Drop("UnsubscribeP2pUpdate", REPORT_P2P, &NmosConfigurator::m_P2pSubscribers, functor);
}

size_t NmosConfigurator::SubscribePrivateCtl(const PrivateCtlFunctor_t& functor)
{
    return Add("SubscribePrivateCtl", &NmosConfigurator::m_PrivateCtlSubscribers, functor);
}

size_t NmosConfigurator::UnsubscribePrivateCtl(const PrivateCtlFunctor_t& functor)
{
    return Drop("UnsubscribePrivateCtl", REPORT_PRIVATE_CTL, &NmosConfigurator::m_PrivateCtlSubscribers,
                functor);
}

size_t NmosConfigurator::SubscribeIs11Constraints(const Is11ConstraintsFunctor_t& functor)
{
    return Add("SubscribeIs11Constraints", &NmosConfigurator::m_Is11Subscribers, functor);
}

size_t NmosConfigurator::UnsubscribeIs11Constraints(const Is11ConstraintsFunctor_t& functor)
{
    return Drop("UnsubscribeIs11Constraints", REPORT_IS11, &NmosConfigurator::m_Is11Subscribers, functor);
}

void NmosConfigurator::WaitForDelivery(Report_e kind)
{
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        // Waiting here would mean locking a mutex this very thread holds in DeliverNext(). The
        // thread id is written under m_ReportMutex, so it is read under it too.
        if (std::this_thread::get_id() == m_CallbackThreadId)
        {
            // A subscriber unsubscribing: its own delivery is the one under way.
            return;
        }
    }
    // Taking the mutex is the wait: DeliverNext() holds it during the call. A report taken from
    // the queue but not yet at this mutex copies the list later, when the subscriber is gone. With
    // one mutex per kind, a slow subscriber of another kind does not delay this.
    std::lock_guard<std::mutex> delivery(m_DeliveryMutex[kind]);
}

bool NmosConfigurator::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_State.started;
}

NmosConfigurator::Snapshot_t NmosConfigurator::GetSnapshot() const
{
    // The mutex is not recursive: never call this with m_StateMutex held. The copy costs time with
    // many records, but its user can then read it for as long as needed.
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_State;
}

std::vector<std::string> NmosConfigurator::Journal() const
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return {m_Journal.begin(), m_Journal.end()};
}

void NmosConfigurator::ClearJournal()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_Journal.clear();
}

void NmosConfigurator::Post(Report_e kind, std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        if (m_Stopping)
        {
            return;
        }
        m_Reports.push_back({kind, std::move(call)});
    }
    // WaitDelivered() waits on the same condition as the callback thread. Waking just one waiter
    // could pick the wrong one and leave the report lying in the queue.
    m_ReportCondition.notify_all();
}

template <class Status>
void NmosConfigurator::Report(Report_e kind,
                              std::vector<XP::CFunctor<void(const Status&)>> NmosConfigurator::*list,
                              const Status& status)
{
    // The status is copied into the call, since the caller's object may be gone by the time of
    // delivery. The list goes in as a member pointer and is read at delivery: whoever subscribes
    // while a report is still queued gets it too.
    Post(kind,
         [this, list, status]
         {
             std::vector<XP::CFunctor<void(const Status&)>> subscribers;
             {
                 std::lock_guard<std::mutex> lock(m_SubscriberMutex);
                 subscribers = this->*list;
             }
             // Called without m_SubscriberMutex, so a subscriber may subscribe or unsubscribe from
             // inside its own call.
             for (const auto& subscriber : subscribers)
             {
                 subscriber(status);
             }
         });
}

void NmosConfigurator::InjectResourceStatus(const NmosBroadcaster::ResourceStatus_t& status)
{
    // The Inject methods feed a status straight into the queue that real events use, so
    // subscribers cannot tell the difference. Unlike OnActivated(), this one leaves the stored
    // subscription and the version as they are.
    Print(NMOS_LOG_DEBUG, "resource status of " + status.name);
    Report(REPORT_INFO, &NmosConfigurator::m_InfoSubscribers, status);
}

void NmosConfigurator::InjectP2pStatus(const NmosBroadcaster::P2pStatus_t& status)
{
    Print(NMOS_LOG_DEBUG, "peer units: " + std::to_string(status.devices.size()));
    Report(REPORT_P2P, &NmosConfigurator::m_P2pSubscribers, status);
}

void NmosConfigurator::InjectPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& status)
{
    Print(NMOS_LOG_DEBUG, "private control: " + status.message);
    Report(REPORT_PRIVATE_CTL, &NmosConfigurator::m_PrivateCtlSubscribers, status);
}

void NmosConfigurator::InjectIs11Constraints(const NmosBroadcaster::Is11ConstraintsStatus_t& status)
{
    Print(NMOS_LOG_DEBUG, "IS-11 constraints of " + status.inputName);
    Report(REPORT_IS11, &NmosConfigurator::m_Is11Subscribers, status);
}

// One round of the callback thread: wait, take one report, deliver it. False ends the work once
// the node is being taken down; true asks for another round.
bool NmosConfigurator::DeliverNext()
{
    Delivery_t report;
    {
        std::unique_lock<std::mutex> lock(m_ReportMutex);
        // Stored before the first delivery can start, so WaitForDelivery() recognises a subscriber
        // that unsubscribes from within its call.
        m_CallbackThreadId = std::this_thread::get_id();
        // Until a report or the stop request comes; a cancel of the thread wakes it too (an XP
        // wait), so an idle node does not wake for nothing.
        static_cast<void>(XP::CClock::WaitUntil(lock, m_ReportCondition, XP::CClock::NO_DEADLINE,
                                                [this] { return m_Stopping || !m_Reports.empty(); }));
        if (m_Stopping)
        {
            return false;
        }
        // A cancel can end the wait with nothing queued; front() on the empty queue would be
        // undefined.
        if (m_Reports.empty())
        {
            return true;
        }
        report = std::move(m_Reports.front());
        m_Reports.pop_front();
        // Set under the same lock as the pop. Otherwise WaitDelivered() could see an empty queue
        // and report completion while this report is still to be delivered.
        m_Delivering = true;
    }
    {
        // Held for the whole call but without m_ReportMutex, so other threads can go on posting,
        // and a subscriber may itself cause a new report.
        std::lock_guard<std::mutex> delivery(m_DeliveryMutex[report.kind]);
        try
        {
            report.call();
        }
        catch (const std::exception& error)
        {
            // An exception costs just this report; the thread goes on to the next one.
            ConfiguratorLog().error("DeliverNext(): a subscriber threw: %s", error.what());
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        m_Delivering = false;
    }
    // Wakes WaitDelivered(), whose condition can become true here, after the last report has been
    // delivered.
    m_ReportCondition.notify_all();
    return true;
}

bool NmosConfigurator::WaitDelivered(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_ReportMutex);
    // True at once if nothing is queued or under way, false if the timeout passes first. Called
    // from a subscriber it can just time out, because that subscriber's own delivery keeps
    // m_Delivering set.
    return m_ReportCondition.wait_for(lock, timeout, [this] { return m_Reports.empty() && !m_Delivering; });
}

}  // namespace Nmos
