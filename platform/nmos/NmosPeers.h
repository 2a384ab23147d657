#pragma once
// The other nodes of the system (peer units) as the node sees them, and the node's connections
// to their streams.
//
// Discovery, two ways, one report:
//   - a registry in use (SetRegistry): its IS-04 v1.3 Query API ("nodes", "devices", "senders",
//     "receivers", "flows" under "/x-nmos/query/v1.3/"), paged from the first page
//     ("paging.since=0:0") along the answers' Link rel="next" until a page comes back empty, no
//     next is given, or MAX_PAGES; the node's own resources left out;
//   - else the peers DNS-SD found (SetDnsSdPeers, "_nmos-node._tcp"): each peer's Node API
//     ("self", "devices", "senders", "receivers", "flows" under "/x-nmos/node/v1.3/").
//   In both, the IS-05 "active" of every peer sender, from the Connection API its device's
//   "controls" names. The set is fetched anew every POLL_MS, after every change of the DNS-SD
//   list (a peer that comes, goes or changes its TXT ver_ counters) and of the registry in use.
// The report (Report_t, on this object's thread) holds the whole current set and comes only when
// it differs from the last one. Ids: every id in it (peer key = node id, device ids, stream ids)
// is the dotted decimal text of the UUID's four 32-bit words (NmosConnectionApi::DottedId);
// this object keeps the map back to the UUIDs for the connection calls. Format codes (Build):
//   video: video/jxsv 4, video/H264 and video/H265 2, any other 1; audio: audio/L16 5,
//   audio/L20 6, audio/L24 7, audio/AM824 8, any other (compressed) 9; data (ancillary) 3.
// A leg's macAddress is the MAC (port_id) of the peer interface the leg is bound to, "" when
// the peer does not tell.
//
// Peer answers are outside input: every request has CONNECT_TIMEOUT_MS to connect and
// REQUEST_TIMEOUT_MS in all, an answer is read up to ANSWER_LIMIT bytes, redirects are not
// followed; invalid JSON, wrong types and ids that are no UUIDs drop the resource or the peer
// (one log line). At most MAX_PEERS peers and MAX_RESOURCES resources of each kind per peer:
// more are ignored with one line per peer. A peer's address (and the host of its Connection API)
// must be an IPv4 literal before any URL is built, and 127.0.0.0/8 unless
// XP::CHostPolicy::Current() says the network is the process's own. A peer whose Node API
// does not answer, or answers no node, is left out of the set.
//
// Connections (each queued, carried out on this object's thread; the result is the IS-05
// activation the owner's Own_t reports):
//   ConnectToPeerSender: GET the peer sender's transport file (IS-05 "transportfile", else its
//     manifest_href), then the own receiver activated with it and the sender's id. The flag
//     (true: a user asked; false: a reconnection) is only logged.
//   ConnectToPeerReceiver: the own sender activated with the receiver's id, enabled; then PATCH
//     of the peer receiver's "staged": the own sender's id, transport file, master_enable true,
//     immediate activation. While the own sender offers no transport file, its active legs
//     stand in as the receiver's transport_params (source_ip, multicast_ip for a multicast
//     destination, destination_port; as many legs as the peer receiver has bindings).
//   DisconnectToPeerSender: the own receiver deactivated.
//   DisconnectToPeerReceiver: PATCH master_enable false to the peer receiver the sender was
//     connected to (when known), then the own sender's receiver_id cleared.
//
// Threads: the work runs on the object's XP schedule ("QVL-NmosPeer"), so the XP manual clock
// drives the poll; it waits for the transport's answers in real time (bounded). Every operation
// may be called from any thread; the Set and Connect operations only queue work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosHttpMessage.h"
#include "nmos/NmosRegistration.h"
#include "nmos/NmosRegistryChoice.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosPeers : private XP::CUncopyable
{
public:
    static constexpr uint32_t POLL_MS = 30000;
    static constexpr size_t MAX_PEERS = 64;
    static constexpr size_t MAX_RESOURCES = 256;
    static constexpr size_t ANSWER_LIMIT = 1024 * 1024;
    static constexpr uint32_t CONNECT_TIMEOUT_MS = 1000;
    static constexpr uint32_t REQUEST_TIMEOUT_MS = 2000;
    static constexpr size_t MAX_PAGES = 64;
    static constexpr size_t PAGE_LIMIT = 100;

    // Sends one request to host:port (an IPv4 literal) within the limits above and calls done
    // exactly once, on any thread.
    using Transport_t =
        std::function<void(const std::string& host, uint16_t port, const HttpRequest_t&, NmosRegistration::Done_t)>;
    using Report_t = std::function<void(const NmosBroadcaster::P2pStatus_t&)>;

    // What the connections do to the node's own senders and receivers (by record name).
    struct Own_t
    {
        // The node's own id: never a peer.
        std::function<std::string()> nodeId;
        // Activates the receiver with the sender (UUID) and its transport file; "" deactivates.
        std::function<bool(const std::string& receiverName, const std::string& senderId, const std::string& sdp)>
            activateReceiver;
        // Activates the sender with the receiver (UUID; "" clears it) and the enable when given.
        std::function<bool(const std::string& senderName, const std::string& receiverId,
                           std::optional<bool> masterEnable)>
            activateSender;
        // The sender's UUID, its transport file ("" while it has none) and its IS-05 active;
        // false when there is no such sender.
        std::function<bool(const std::string& senderName, std::string& senderId, std::string& sdp,
                           nlohmann::json& active)>
            senderFile;
    };

    // Everything one peer answered: the input of Build.
    struct Answers_t
    {
        std::string address;  // the peer's IPv4 address
        uint16_t port = 0;    // its Node API's
        nlohmann::json self;  // the node resource
        std::vector<nlohmann::json> devices;
        std::vector<nlohmann::json> senders;
        std::vector<nlohmann::json> receivers;
        std::vector<nlohmann::json> flows;
        std::map<std::string, nlohmann::json> active;  // sender UUID to its IS-05 active
    };

    NmosPeers(Transport_t transport, Report_t report, Own_t own);
    // Halts.
    ~NmosPeers();
    // Ends the thread now (a request under way is waited for at most its bound): nothing is
    // sent or reported afterwards. The object is then only destroyed.
    void Halt();

    // Begins discovery (again after a Stop): a poll now, then every POLL_MS.
    void Start();
    // Ends discovery: the lists are forgotten, and an empty set is reported when the last
    // report held peers.
    void Stop();
    void SetDnsSdPeers(const std::vector<RegistryCandidate_t>& peers);
    // The registry whose Query API to use; an empty host: none (peer-to-peer).
    void SetRegistry(const Registry_t& registry);

    void ConnectToPeerSender(const std::string& peerKey, const std::string& peerStreamId,
                             const std::string& receiverName, bool flag);
    void ConnectToPeerReceiver(const std::string& peerKey, const std::string& peerStreamId,
                               const std::string& senderName);
    void DisconnectToPeerSender(const std::string& receiverName);
    void DisconnectToPeerReceiver(const std::string& senderName);

    // Whether the IPv4 address (dotted text) is a peer unit known now: one of the set last
    // reported, or one that DNS-SD lists now.
    bool IsKnownPeerAddress(const std::string& address) const;
    // The set last reported.
    NmosBroadcaster::P2pStatus_t Current() const;
    // Polls completed since construction, each counted once its report was passed on (tests
    // wait for the next one after moving the clock).
    size_t Polls() const;
    // Polls begun since construction; they run one at a time, in order.
    size_t PollsStarted() const;

    // One peer's report entry from its answers (limits as above); false, with why, when they
    // describe no node. Pure: the benchmark and the tests call it directly.
    [[nodiscard]] static bool Build(const Answers_t& answers, NmosBroadcaster::DeviceInfo_t& device,
                                    std::string& why);
    // The format code of a media type (see above); 0 for a text that is none.
    static int32_t FormatCode(const std::string& mediaType);
    // A dotted quad as the address types write it back (no leading zeros, no blanks).
    static bool IsIpv4Text(const std::string& text);
    // The UUID of a dotted id (the inverse of NmosConnectionApi::DottedId); "" for another text.
    static std::string UuidOfDotted(const std::string& dotted);

private:
    // Where to reach one resource of a peer.
    struct Ref_t
    {
        std::string uuid;
        std::string connectionHost;  // the device's Connection API; "" when it has none
        uint16_t connectionPort = 0;
        std::string connectionPath;  // ending in "/"
        std::string manifestHref;    // a sender's
        size_t legs = 1;             // its interface bindings
    };
    struct PeerRefs_t
    {
        std::map<std::string, Ref_t> senders;    // by dotted id
        std::map<std::string, Ref_t> receivers;  // by dotted id
    };

    void Queue(std::function<void()> work);  // on the schedule, now
    void QueuePoll();                        // m_Mutex held
    void Poll();
    // Fetches the peers of the registry in use, or of DNS-SD; false when the registry failed.
    void FetchRegistry(const Registry_t& registry, std::vector<Answers_t>& peers);
    [[nodiscard]] bool FetchNode(const std::string& host, uint16_t port, Answers_t& answers);
    void FetchActive(Answers_t& answers, std::map<std::string, Ref_t>& connections);
    // One request, waited for; answered false when no whole answer came.
    NmosRegistration::Answer_t Request(const std::string& host, uint16_t port, const HttpRequest_t& request);
    NmosRegistration::Answer_t Get(const std::string& host, uint16_t port, const std::string& target);
    // GET of a JSON array, at most MAX_RESOURCES (else a line for the peer).
    [[nodiscard]] bool GetList(const std::string& host, uint16_t port, const std::string& target,
                               std::vector<nlohmann::json>& list, std::string& why);
    // The Query API list of a kind, following its pages.
    [[nodiscard]] bool QueryList(const Registry_t& registry, const std::string& kind,
                                 std::vector<nlohmann::json>& list);
    // Whether requests may go to the address: an IPv4 literal the host policy allows.
    static bool MayReach(const std::string& address);
    std::optional<Ref_t> FindRef(bool sender, const std::string& peerKey, const std::string& streamId) const;
    void DoConnectToPeerSender(const std::string& peerKey, const std::string& streamId,
                               const std::string& receiverName, bool flag);
    void DoConnectToPeerReceiver(const std::string& peerKey, const std::string& streamId,
                                 const std::string& senderName);
    void DoDisconnectToPeerReceiver(const std::string& senderName);
    [[nodiscard]] bool PatchStaged(const Ref_t& receiver, const nlohmann::json& body);

    Transport_t m_Transport;
    Report_t m_Report;
    Own_t m_Own;
    std::atomic<bool> m_Halting{false};

    mutable std::mutex m_Mutex;  // guards everything below but the schedule and its thread
    bool m_Running = false;
    uint64_t m_Generation = 0;    // bumped by Start and Stop: a poll of an older one reports nothing
    Registry_t m_Registry;
    std::vector<RegistryCandidate_t> m_DnsSdPeers;
    NmosBroadcaster::P2pStatus_t m_Last;
    std::set<std::string> m_Addresses;               // of m_Last's peers
    std::map<std::string, PeerRefs_t> m_Refs;        // by peer key, of m_Last's peers
    std::map<std::string, Ref_t> m_ConnectedReceiver;  // own sender name to the peer receiver
    XP::CSchedule::CEvent m_PollEvent;
    XP::CSchedule::CEvent m_NextPoll;
    size_t m_Polls = 0;
    size_t m_PollsStarted = 0;

    XP::CSchedule m_Schedule{"QVL-NmosPeer"};
    XP::CThread m_Thread{XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "QVL-NmosPeer"};
};

}  // namespace Nmos
