#pragma once
// The NMOS node as its owner sees it: it is handed the node configuration and every resource
// record (NmosRecords.h), is started and stopped, and reports IS-05 changes, peer units,
// private-control requests and IS-11 constraint changes through four callbacks
// (NmosBroadcaster.h).
//
// What it keeps: the configuration last set, the device, and every sender, receiver, IS-11
// input and output by its name. UPDATE_ADD stores a record (an ADD of a name already kept
// replaces it, so an IS-11 add of a known input or output acts as a modify); UPDATE_MODIFY
// replaces a kept record, or only its tags with tagsOnly, and is logged and dropped for a name
// not kept; UPDATE_REMOVE forgets it. A record without a name is refused with one warning line:
// its name makes its id. Every change gives the IS-04 resources it touches a new
// version (TAI, strictly increasing): a tags-only update only the sender's or receiver's own.
//
// StartNmos serves the IS-04 Node API (NmosNodeApi) over HTTP (NmosHttpServer) on the
// configuration's httpPort: on every IPv4 address when XP::CHostPolicy::Current() says the
// network is the process's own, else on 127.0.0.1 only. A port that cannot be had gives one error
// line; the next StartNmos tries again. StopNmos closes the listener and every connection.
//
// DNS-SD (NmosDnsSd, only when the host policy says the network is the process's own): StartNmos
// starts the stack on the interfaces of nics, with the nameservers of the board root's
// "/etc/resolv.conf"; it advertises "_nmos-node._tcp" (instance the label, port the API's, TXT
// NmosServiceTxt) while multicastDns is set, and browses "_nmos-register._tcp" by mDNS and in
// unicastDomain. StopNmos withdraws the service.
//
// Registration (NmosRegistration, over NmosHttpClient): with manualRegistration 1 the node
// registers with registryAddress:registryPort only (an IPv4 literal; a host name is not resolved
// yet: one error line); otherwise with the registries DNS-SD finds, in NmosRegistryChoice's
// order. It keeps the registry in step with every change; while none is in use the node runs
// peer-to-peer. StopNmos, and the destructor of a started node, first withdraw the node from the
// registry (children first), waiting at most STOP_BOUND_MS.
//
// Peers (NmosPeers): while started, the other nodes are found through the registry in use, else
// through DNS-SD, and reported through SubscribeP2pUpdate whenever the set changes; the
// ConnectToPeer and DisconnectToPeer operations act on them.
//
// Peer-to-peer counters: every new version of a resource bumps the 8-bit counter of its kind
// (Snapshot_t::peerCounters), which the node's DNS-SD TXT publishes as ver_slf, ver_dvc, ver_src,
// ver_flw, ver_snd and ver_rcv (NmosServiceTxt).
//
// Callbacks run on the node's own thread ("QVL-NmosNode"), one at a time, in the order the
// reports were made, each subscriber in subscription order, with the record by constant
// reference. An Unsubscribe removes the first subscriber equal to the functor (XP::CFunctor
// equality: the same member operation of the same object) and, called from any other thread,
// returns only once a callback of that report under way has ended, so the subscriber may be
// destroyed as soon as it returns. A subscriber must not wait for a thread that is unsubscribing
// from the same report.
//
// The print log (EnableLibNmosPrintFunc): the node's lines of the level set with
// SetNmosLogLevel or more urgent go to a file of the unit, kept under a size limit with one
// rotation (NmosPrintLog.h). Every operation prints one debug line.
//
// Test seam: Journal() lists every operation called, in order, as "Name(arguments)" (the
// newest JOURNAL_LIMIT), and the Inject operations make the four reports as the node's own
// protocol work would.
//
// Threads: every operation may be called from any thread. Results are logged, never returned:
// nothing the owner does depends on them.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosHttpMessage.h"
#include "nmos/NmosHttpServer.h"
#include "nmos/NmosPrintLog.h"
#include "nmos/NmosRecords.h"
#include "nmos/NmosRegistryChoice.h"
#include "xp/CFunctor.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosConnectionApi;
class NmosDnsSd;
class NmosHttpClient;
class NmosPeers;
class NmosRegistration;
class NmosStreamCompatibilityApi;

// Print-log levels: a line is printed when its level is at most the level set.
enum NmosLogLevel_e
{
    NMOS_LOG_ERROR = 1,
    NMOS_LOG_WARNING = 2,
    NMOS_LOG_INFO = 3,
    NMOS_LOG_DEBUG = 4,
};

class NmosConfigurator : private XP::CUncopyable
{
public:
    using InfoFunctor_t = XP::CFunctor<void(const NmosBroadcaster::ResourceStatus_t&)>;
    using P2pFunctor_t = XP::CFunctor<void(const NmosBroadcaster::P2pStatus_t&)>;
    using PrivateCtlFunctor_t = XP::CFunctor<void(const NmosBroadcaster::PrivateCtlStatus_t&)>;
    using Is11ConstraintsFunctor_t = XP::CFunctor<void(const NmosBroadcaster::Is11ConstraintsStatus_t&)>;

    static constexpr size_t JOURNAL_LIMIT = 4096;
    static constexpr uint32_t STOP_BOUND_MS = 5000;
    // How long a registry has for one whole request.
    static constexpr uint32_t REQUEST_TIMEOUT_MS = 1000;
    // How long a receiver target's sender has to hand over its manifest: the controller has its
    // answer at once, so only a stuck peer waits this long.
    static constexpr uint32_t MANIFEST_TIMEOUT_MS = 5000;
    // The largest private-control body taken; its one message has 13 characters.
    static constexpr size_t PRIVATE_CTL_LIMIT = 256;

    // Everything the node keeps, as one copy.
    struct Snapshot_t
    {
        bool started = false;
        GeneralConfig_t generalConfig;
        std::string baseEdidPath;
        uint32_t logLevel = NMOS_LOG_WARNING;
        Device_t device;
        bool hasDevice = false;
        std::map<std::string, VideoSender_t> videoSenders;
        std::map<std::string, AudioSender_t> audioSenders;
        std::map<std::string, AncSender_t> ancSenders;
        std::map<std::string, VideoReceiver_t> videoReceivers;
        std::map<std::string, AudioReceiver_t> audioReceivers;
        std::map<std::string, AncReceiver_t> ancReceivers;
        std::map<std::string, Input_t> inputs;
        std::map<std::string, Output_t> outputs;
        std::map<std::string, std::string> effectiveEdids;    // input name to EDID path
        std::map<std::string, std::string> senderIpmxStatus;  // sender name to status text
        NmosBroadcaster::PtpStatus_t ptpStatus;
        // A sender's or receiver's last IS-05 activation, as its IS-04 subscription shows it.
        struct Subscription_t
        {
            std::string connectedId;  // the other end's UUID; "" for none
            bool active = false;

            bool operator==(const Subscription_t&) const = default;
        };
        // By NmosNodeApi::VersionKey of the sender or receiver.
        std::map<std::string, Subscription_t> subscriptions;
        // IS-04 resource versions by NmosNodeApi::VersionKey.
        std::map<std::string, std::string> versions;
        // Changes per resource kind (NmosNodeApi::Resource_e), modulo 256.
        std::array<uint8_t, 6> peerCounters{};
    };

    NmosConfigurator();
    // Stops a started node (StopNmos), ends the callback thread (a callback under way completes
    // first) and closes the print log.
    ~NmosConfigurator();

    void SetGeneralConfig(const GeneralConfig_t& config);
    void InitializeBaseEdidPaths(const std::string& path);
    void SetNmosLogLevel(uint32_t level);
    void EnableLibNmosPrintFunc(const std::string& path, uint64_t limitBytes);
    void DisableLibNmosPrintFunc();
    void StartNmos();
    void StopNmos();

    // A modify that leaves the device, sender or receiver as it was (or its tags, tags only)
    // keeps its version, so the registry is sent nothing; likewise a PTP status as it was.
    void UpdateDevice(Update_e update, const Device_t& device, bool tagsOnly);
    void UpdateVideoSender(Update_e update, const VideoSender_t& sender, bool tagsOnly, bool modeChanged);
    void UpdateAudioSender(Update_e update, const AudioSender_t& sender, bool tagsOnly, bool modeChanged);
    void UpdateAncSender(Update_e update, const AncSender_t& sender, bool tagsOnly);
    void UpdateVideoReceiver(Update_e update, const VideoReceiver_t& receiver, bool tagsOnly,
                             bool modeChanged);
    void UpdateAudioReceiver(Update_e update, const AudioReceiver_t& receiver, bool tagsOnly,
                             bool modeChanged);
    void UpdateAncReceiver(Update_e update, const AncReceiver_t& receiver, bool tagsOnly);
    void UpdateIs11Input(Update_e update, const Input_t& input);
    void UpdateIs11Output(Update_e update, const Output_t& output);
    void SetInputEffectiveEdidFile(const std::string& inputName, const std::string& edidPath);
    void SetPtpStatus(const NmosBroadcaster::PtpStatus_t& status);
    void SetSenderIpmxConnectionStatus(const std::string& senderName, const std::string& status);
    // The owner's rule for sender destinations (true: the unit sends there), applied to every
    // IS-05 PATCH of a sender's destination_ip, so IS-05 never reports an activation the unit
    // refuses. Absent, every address passes.
    void SetSenderDestinationCheck(std::function<bool(const std::string& address)> check);
    // Whether an address (dotted IPv4, as the server saw the client) is a peer unit the node
    // knows now. Only such a peer's POST "/x-nmos-ext/privateCtl" is taken; absent, the node's
    // own discovered peers decide (IsKnownPeerAddress). The check runs on the server's thread
    // with no lock of the node held, and must not call StartNmos or StopNmos.
    using PeerCheck_t = std::function<bool(const std::string& address)>;
    void SetPeerCheck(PeerCheck_t check);

    // Connections to peer streams (NmosPeers: ids as the peer report gives them); queued, their
    // IS-05 result comes back through SubscribeInfo.
    void ConnectToPeerSender(const std::string& peerKey, const std::string& peerStreamId,
                             const std::string& receiverName, bool flag);
    void ConnectToPeerReceiver(const std::string& peerKey, const std::string& peerStreamId,
                               const std::string& senderName);
    void DisconnectToPeerSender(const std::string& receiverName);
    void DisconnectToPeerReceiver(const std::string& senderName);

    // Each returns the number of subscribers of that report afterwards.
    size_t SubscribeInfo(const InfoFunctor_t& functor);
    size_t UnsubscribeInfo(const InfoFunctor_t& functor);
    size_t SubscribeP2pUpdate(const P2pFunctor_t& functor);
    size_t UnsubscribeP2pUpdate(const P2pFunctor_t& functor);
    size_t SubscribePrivateCtl(const PrivateCtlFunctor_t& functor);
    size_t UnsubscribePrivateCtl(const PrivateCtlFunctor_t& functor);
    size_t SubscribeIs11Constraints(const Is11ConstraintsFunctor_t& functor);
    size_t UnsubscribeIs11Constraints(const Is11ConstraintsFunctor_t& functor);

    // A line of the print log, printed when its level is at most the level set.
    void Print(NmosLogLevel_e level, const std::string& line);

    // Whether the IPv4 address (dotted text) is a peer unit the node knows now: in the peer set
    // last reported (found by DNS-SD or through the registry) or listed by DNS-SD now.
    bool IsKnownPeerAddress(const std::string& address) const;
    // The peer set last reported.
    NmosBroadcaster::P2pStatus_t PeerStatus() const;
    // Peer polls completed so far (tests wait for the next one after moving the manual clock).
    size_t PeerPolls() const;
    size_t PeerPollsStarted() const;

    bool IsStarted() const;
    Snapshot_t GetSnapshot() const;
    // The port the Node API listens on; 0 when it does not listen.
    uint16_t HttpPort() const;
    // Whether a registry holds the node now; false: the node runs peer-to-peer.
    bool RegistryInUse() const;
    // The answer of the Node API, of the Connection API for a path under "/x-nmos/connection",
    // of the IS-11 API (NmosStreamCompatibilityApi) for a path under
    // "/x-nmos/streamcompatibility", to one request, as the server gives it. Every change made
    // through the IS-11 API is reported once to the SubscribeIs11Constraints subscribers: a base
    // EDID stored (the input's name, the file's path as edidFile) or deleted (edidFile ""), a
    // sender's active constraints changed (its name and sets as constraints, edidFile "").
    //
    // POST "/x-nmos-ext/privateCtl": from an address the peer check passes, with a body of at
    // most PRIVATE_CTL_LIMIT bytes, the body becomes one PrivateCtlStatus_t report (peerIp the
    // client's address) and the answer is 200 with no body; another method is 405 (OPTIONS 200),
    // an unknown peer 403 with one warning line, a larger body 413.
    //
    // PUT "/x-nmos/node/v1.3/receivers/{id}/target": {} deactivates the receiver at once; a
    // sender object (the sender schema's required fields) answers 202 with the body and fetches
    // the SDP of its manifest_href ("http://" IPv4 address, loopback only unless the network is
    // the process's own; NmosConnectionApi::TRANSPORT_FILE_LIMIT bytes at most; no redirect; MANIFEST_TIMEOUT_MS),
    // then activates the receiver with it. A body that is neither: 400; no such receiver: 404.
    HttpResponse_t HandleHttp(const HttpRequest_t& request);

    // Test seam.
    std::vector<std::string> Journal() const;
    void ClearJournal();
    // Queue a report to the subscribers of the callback thread and return at once.
    void InjectResourceStatus(const NmosBroadcaster::ResourceStatus_t& status);
    void InjectP2pStatus(const NmosBroadcaster::P2pStatus_t& status);
    void InjectPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& status);
    void InjectIs11Constraints(const NmosBroadcaster::Is11ConstraintsStatus_t& status);
    // Waits (real time, at most timeout) until every report queued so far was delivered.
    [[nodiscard]] bool WaitDelivered(std::chrono::milliseconds timeout);

private:
    // The four kinds of report, each with subscribers of its own.
    enum Report_e
    {
        REPORT_INFO = 0,
        REPORT_P2P = 1,
        REPORT_PRIVATE_CTL = 2,
        REPORT_IS11 = 3,
        REPORT_COUNT = 4,
    };
    struct Delivery_t
    {
        Report_e kind = REPORT_INFO;
        std::function<void()> call;  // calls the kind's subscribers
    };

    // The registries StartNmos hands the registration, from the configuration (manual mode).
    // A registry set by host name is none yet: DNS-SD looks the name up (ManualRegistryHost).
    std::vector<Registry_t> Registries();
    // The host name of the registry set by hand, when it is a name rather than an address.
    std::string ManualRegistryHost();
    void StartDnsSd();
    // DNS-SD's report (on the stack's thread): the registries found, unless in manual mode.
    void OnRegistries(const std::vector<RegistryCandidate_t>& candidates);
    // DNS-SD's report (on the stack's thread): the address of the registry host set by hand.
    void OnRegistryHost(const std::string& address);
    HttpResponse_t HandlePrivateCtl(const HttpRequest_t& request);
    HttpResponse_t HandleTarget(const HttpRequest_t& request, const std::string& receiverId) const;
    // The manifest a target's fetch brought (on the client's thread).
    void OnManifest(const std::string& receiverId, const std::string& senderId, const std::string& url,
                    unsigned status, const std::string& body) const;
    // The Connection API takes the records anew; called after a change of the configuration,
    // with m_StateMutex not held (the Connection API's lock comes first).
    void SyncConnections();
    // Stores, replaces or forgets a sender's or receiver's record, gives it new versions and
    // hands the Connection API that record alone (not for a tags-only modify, nor for a record
    // left as it was). The Connection API is called with m_StateMutex not held.
    template <class Record>
    void UpdateResource(std::map<std::string, Record> Snapshot_t::*records, const char* what, bool sender,
                        bool audio, Update_e update, const Record& record, bool tagsOnly);
    // The Connection API's report of an activation (its lock held): the IS-04 subscription and
    // version of the sender (or receiver) name, and the resource-status report.
    void OnActivated(bool sender, const std::string& name, const std::string& connectedId, bool masterEnable,
                     const NmosBroadcaster::ResourceStatus_t& status);
    // The service's TXT anew, and the registry peers are found through (on the registration's
    // thread).
    void RefreshTxt();
    // Makes m_Peers, with what its connections do to the node's own senders and receivers.
    void MakePeers();
    // Records the call in the journal and prints it at debug level.
    void Note(const std::string& call);
    void Post(Report_e kind, std::function<void()> call);
    // The callback thread's body: delivers one queued report.
    bool DeliverNext();
    // Waits for a delivery of that kind under way on another thread to end.
    void WaitForDelivery(Report_e kind);
    // Stores, replaces or forgets a record of a map; m_StateMutex held.
    // Returns whether the record was stored, replaced or forgotten.
    template <class Record>
    bool UpdateRecord(std::map<std::string, Record>& records, const char* what, Update_e update,
                      const Record& record, bool tagsOnly);
    // New versions of what a sender's or receiver's update changed; m_StateMutex held.
    void BumpSender(Update_e update, const std::string& name, bool tagsOnly);
    void BumpReceiver(Update_e update, const std::string& name);
    void BumpVersion(const std::string& key);
    // New versions of every resource, for a change that reaches them all (the configuration
    // makes their ids and hrefs).
    void BumpAllVersions();
    // The subscription operations of one report's list.
    template <class Functor>
    size_t Add(const char* call, std::vector<Functor> NmosConfigurator::*list, const Functor& functor);
    template <class Functor>
    size_t Drop(const char* call, Report_e kind, std::vector<Functor> NmosConfigurator::*list,
                const Functor& functor);
    // Queues a report to the subscribers of the list as they are when it is delivered.
    template <class Status>
    void Report(Report_e kind, std::vector<XP::CFunctor<void(const Status&)>> NmosConfigurator::*list,
                const Status& status);

    mutable std::mutex m_StateMutex;  // guards m_State, m_Journal and m_LastVersionNs
    Snapshot_t m_State;
    std::deque<std::string> m_Journal;
    int64_t m_LastVersionNs = 0;  // the newest version given, so the next is later

    // Serialises StartNmos and StopNmos; the server has its own lock for its readers.
    mutable std::mutex m_ServerMutex;
    std::unique_ptr<NmosHttpServer> m_HttpServer;  // made at the first StartNmos
    // The port the API listens on, for the hrefs of its answers: read on the server's thread,
    // which must not take m_ServerMutex (StartNmos holds it while it stops that thread).
    std::atomic<uint16_t> m_ApiPort{0};

    NmosPrintLog m_PrintLog;

    // The registration's transport: made before and destroyed after the registration.
    std::unique_ptr<NmosHttpClient> m_HttpClient;
    std::unique_ptr<NmosRegistration> m_Registration;
    // Reports to the registration, whose thread refreshes its TXT: the destructor stops it before
    // the registration goes and destroys it after.
    std::unique_ptr<NmosDnsSd> m_DnsSd;
    std::mutex m_RandomMutex;  // guards m_Random
    std::mt19937 m_Random{std::random_device{}()};  // the draw among registries of equal priority

    mutable std::mutex m_SubscriberMutex;  // guards the four subscriber lists
    std::vector<InfoFunctor_t> m_InfoSubscribers;
    std::vector<P2pFunctor_t> m_P2pSubscribers;
    std::vector<PrivateCtlFunctor_t> m_PrivateCtlSubscribers;
    std::vector<Is11ConstraintsFunctor_t> m_Is11Subscribers;

    // One per kind of report: serialises its deliveries with the Unsubscribe calls that wait for
    // them; held while the report's subscribers run, never while m_ReportMutex is.
    std::array<std::mutex, REPORT_COUNT> m_DeliveryMutex;
    std::mutex m_ReportMutex;  // guards the five below
    std::condition_variable m_ReportCondition;
    std::deque<Delivery_t> m_Reports;
    bool m_Delivering = false;
    bool m_Stopping = false;
    std::thread::id m_CallbackThreadId;  // written by the callback thread under m_ReportMutex

    // IS-05. Its activations report through this object: the destructor resets it first, once
    // the server (whose thread calls it) has stopped.
    std::unique_ptr<NmosConnectionApi> m_Connections;
    // IS-11; reports base EDIDs through this object, reset with m_Connections.
    std::unique_ptr<NmosStreamCompatibilityApi> m_Compatibility;

    mutable std::mutex m_PeerCheckMutex;  // guards m_PeerCheck
    PeerCheck_t m_PeerCheck;
    // Peer discovery and connections (made by the constructor): sends through m_HttpClient and
    // reaches m_Connections, so the destructor halts it first.
    std::unique_ptr<NmosPeers> m_Peers;

    XP::CThread m_CallbackThread;  // last: stopped first
};

}  // namespace Nmos
