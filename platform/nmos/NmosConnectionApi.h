#pragma once
// The IS-05 v1.1 Connection API of the node's senders and receivers, RTP only: the staged and
// active state of every one of them, the PATCH checks, and the activations, immediate or at a
// TAI time. It touches no socket: NmosConfigurator feeds it the requests under "/x-nmos/connection/"
// and hands it the records (Sync).
//
// Paths under "/x-nmos/connection/v1.1/": "single/", "single/senders/", "single/receivers/", per
// resource "constraints", "staged" (GET, PATCH), "active", "transporttype", a sender's
// "transportfile" (application/sdp, NmosTransportFile; 404 while no leg is enabled); "bulk/",
// "bulk/senders", "bulk/receivers" (POST). Listings answer GET, HEAD
// and OPTIONS; another method on a known path is 405; an unknown path or id 404.
//
// Legs: two when the record has a secondaryInterface, else one. Constraints per leg: the bound
// interface's address (when the nic has one), ports 1..65535. Staged and active start from the
// record, and a record whose legs, interfaces or enable flags change (Sync) becomes the staged
// and active state anew, with no activation report: the record came from the owner.
//
// A PATCH of "staged" is checked as sender-stage-schema.json or receiver-stage-schema.json
// define it (keys, types, enumerations, patterns), then against the constraints and the
// destination check (SetDestinationCheck); a refused PATCH changes nothing and answers 400 with
// the error body. A receiver's transport_file must be "application/sdp" of at most
// TRANSPORT_FILE_LIMIT bytes, read by Cmf::Sdp: each media description of the receiver's kind
// (audio for an audio receiver, video-kind else) gives the leg of its path (DUP group) its
// multicast_ip (null for a unicast address), destination_port, source_ip (the source filter, null
// for none) and rtp_enabled (false for port 0); a leg it does not describe gets rtp_enabled
// false; a file with no description of that kind gives nothing. transport_params of the same
// PATCH win over these key by key. A file that is no SDP, describes more legs than the receiver
// has, or an address that is no IPv4 is refused. While a scheduled activation is pending every PATCH answers 423,
// except one whose activation mode is null, which cancels it. "auto" values stay in staged and
// are resolved into active at activation: a sender's source_ip and a receiver's interface_ip to
// the interface's address, a sender's destination_ip to the record's, ports to 5004.
//
// Activations: immediate (200, staged with the activation time), scheduled absolute or relative
// (202 with the absolute activation_time; a time already past activates at once). Times are
// TAI as XP::CTaiClock reads it; pending activations run on a schedule of this API (thread
// "QVL-NmosIs05"), so the XP manual clock drives them. Each activation updates active and then
// calls the owner's Activated_t once, under this API's lock: the owner must not call into the
// API from it.
//
// Thread rules: every operation may be called from any thread; one lock serialises the
// requests, Sync and the activations, so concurrent PATCHes to a resource apply one at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosHttpMessage.h"
#include "xp/CSchedule.h"
#include "xp/CThread.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosConnectionApi : private XP::CUncopyable
{
public:
    static constexpr size_t TRANSPORT_FILE_LIMIT = 4096;
    // The port "auto" becomes.
    static constexpr uint16_t AUTO_PORT = 5004;

    // What one activation made active.
    struct Activation_t
    {
        bool sender = false;
        std::string name;         // the record's
        std::string connectedId;  // the other end's UUID; "" for none
        bool masterEnable = false;
        NmosBroadcaster::ResourceStatus_t status;
    };
    using Activated_t = std::function<void(const Activation_t&)>;
    // Whether a sender may send to the address (dotted IPv4); absent, every address may.
    using DestinationCheck_t = std::function<bool(const std::string& address)>;

    explicit NmosConnectionApi(Activated_t activated);
    // Cancels the pending activations and ends the schedule's thread.
    ~NmosConnectionApi();

    void SetDestinationCheck(DestinationCheck_t check);
    // Takes the senders and receivers of the snapshot: new ones start from their record,
    // removed ones are forgotten (their pending activation cancelled), changed legs become
    // staged and active.
    void Sync(const NmosConfigurator::Snapshot_t& snapshot);
    // The legs of one record as Sync reads them: the secondary only with an interface.
    struct RecordLegs_t
    {
        ConnectionConfig_t primary;
        std::string primaryInterface;
        ConnectionConfig_t secondary;
        std::string secondaryInterface;
    };
    template <class Record>
    static RecordLegs_t LegsOf(const Record& record)
    {
        return {record.primary, record.primaryInterface, record.secondary, record.secondaryInterface};
    }
    // What Sync does for one sender or receiver, the others left as they are: the record's legs
    // taken anew, or, without legs, the resource forgotten. For a change of one record, at the
    // cost of that record alone.
    void SyncOne(const GeneralConfig_t& config, bool sender, bool audio, const std::string& name,
                 const std::optional<RecordLegs_t>& legs);
    // The answer to a request whose path starts "/x-nmos/connection".
    HttpResponse_t Handle(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request);

    // IS-04's receiver target: an immediate activation of the receiver with the sender, enabled,
    // and the sender's transport file; an empty senderId deactivates it (no sender, no file).
    // A pending scheduled activation is cancelled first. False for no such receiver.
    [[nodiscard]] bool ActivateReceiver(const std::string& receiverId, const std::string& senderId,
                                        const std::string& sdp);
    // A connection to a peer's receiver: an immediate activation of the sender with receiverId
    // ("" clears it) and, when given, master_enable; the rest of staged as it is. False for no
    // such sender.
    [[nodiscard]] bool ActivateSender(const std::string& senderId, const std::string& receiverId,
                                      std::optional<bool> masterEnable);
    [[nodiscard]] bool HasReceiver(const std::string& receiverId);

    // The UUID as the dotted decimal text of its four 32-bit words, first word first; "" for
    // a text that is no UUID.
    static std::string DottedId(const std::string& uuid);

    struct Resource_t;

private:
    HttpResponse_t HandleSingle(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request,
                                const std::vector<std::string>& segments);
    HttpResponse_t HandleBulk(const HttpRequest_t& request, bool senders);
    // Checks and stages one PATCH body; m_Mutex held.
    HttpResponse_t Patch(Resource_t& resource, const nlohmann::json& body);
    // Makes staged active now; m_Mutex held.
    void Activate(Resource_t& resource, const std::string& mode, const std::string& requestedTime,
                  int64_t activationNs);
    // The schedule's event of a pending activation.
    void OnTimer(const std::string& id, uint64_t generation);
    static std::unique_ptr<Resource_t> MakeResource(const GeneralConfig_t& config, const std::string& nodeId,
                                                    bool sender, bool audio, const std::string& name,
                                                    const RecordLegs_t& legs);
    // A resource made from its record replaces the one kept under its id (m_Mutex held): legs
    // and interfaces as they were keep the kept state; else the record's state becomes staged
    // and active, with the last activation's other end and transport file, and the kept
    // resource's pending activation is cancelled.
    void Adopt(std::unique_ptr<Resource_t>& resource);

    Activated_t m_Activated;
    std::mutex m_Mutex;  // guards everything below but the schedule and its thread
    DestinationCheck_t m_DestinationCheck;
    std::map<std::string, std::unique_ptr<Resource_t>> m_Resources;  // by IS-04 id
    uint64_t m_Generation = 0;  // tells a pending activation from a cancelled one

    XP::CSchedule m_Schedule{"QVL-NmosIs05"};
    XP::CThread m_ScheduleThread;  // last: stopped first
};

}  // namespace Nmos
