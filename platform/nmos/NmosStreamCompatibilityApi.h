#pragma once
// The IS-11 v1.0 Stream Compatibility Management API of the node: the HDMI inputs and outputs
// (Input_t, Output_t), their EDIDs, the senders' active constraints and the senders' and
// receivers' status. It touches no socket: NmosConfigurator feeds it the requests under
// "/x-nmos/streamcompatibility" with one snapshot of the node.
//
// Paths under "/x-nmos/streamcompatibility/v1.0/": "inputs/", "outputs/", "senders/",
// "receivers/"; per input "properties", "edid/", "edid/base" (GET, PUT, DELETE), "edid/effective";
// per output "properties", "edid"; per sender "constraints/", "constraints/supported",
// "constraints/active" (GET, PUT, DELETE), "inputs", "status"; per receiver "outputs", "status".
// Every path with or without its trailing slash. Listings and reads answer GET, HEAD and OPTIONS;
// another method on a known path is 405; an unknown path or id 404; every error body is the
// error schema's.
//
// What the records' codes become:
//   input     id name-based like the IS-04 resources ("input/" + name); device_id the device's;
//             connected; status.state signalState; edid_support and base_edid_support true (the
//             unit's HDMI input always has an EDID and takes a base one); flag2, flag3 and flag4
//             are carried but published nowhere: no field of the API matches them
//   output    id ("output/" + name); connected; status.state signalState; edid_support flag2.
//             Its EDID answers 204: the record names only the folder of the display copies
//             (properties "edid_file_path"), not the sink's file, so the node has none to serve
//   sender    every sender of the node; its inputs: every input for video and audio senders,
//             none for ancillary ones. constraints/supported: the parameter URNs of the
//             record's constraint sets (constraintSets, a JSON array or {"constraint_sets": [...]})
//   receiver  every receiver; its outputs: every output for video and audio receivers;
//             status "unknown" (the node does not inspect received streams)
//
// Base EDID: a PUT takes application/octet-stream of an image the unit's EDID library can
// program (Cmf::EdidImage: 128 or 256 bytes, header, extension count, checksums; anything else is
// 400 and writes nothing), stores it in the base folder (InitializeBaseEdidPaths) as
// BaseEdidName(input id), never a name from the request, answers 204 and reports the file as
// edidFile. GET returns that file, or 204 when there is none; DELETE removes it (204) and, when
// there was one, reports the input with an empty edidFile: no base EDID to apply any more (the
// unit keeps the EDID it applied last). Effective EDID: the file the owner set
// (SetInputEffectiveEdidFile), read when asked, EDID_FILE_LIMIT bytes at most; 204 when none is
// set or it cannot be read. Files are the unit's paths (XP::CFs: under the board root; a base
// EDID is replaced in one step, never written through a link).
//
// Active constraints: PUT {"constraint_sets": [...]} checked as constraints_active.json defines
// it (400), every parameter URN supported by the sender (400), and at least one requested set
// meeting one enabled set of the sender (else 422); a refused PUT changes nothing. PUT of no sets
// and DELETE empty them (200). Every change of a sender's active sets is reported once: the
// sender and sets as {"sender": name, "constraint_sets": [...]}, the first input it encodes ("" for an
// ancillary sender) and an empty edidFile (the node derives no EDID from constraints); a PUT or
// DELETE that leaves the sets as they were reports nothing. They are kept in memory only: after
// a restart the senders start unconstrained. Status: "unconstrained" with no
// active set, else "constrained" when the sender's current flow (the IS-04 flow: media type, size,
// grain rate, interlace, sample rate and depth) meets one of them, else
// "active_constraints_violation".
//
// Thread rules: every operation may be called from any thread; one lock guards the active
// constraints; the reports are made with it not held.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "nmos/NmosBroadcaster.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosHttpMessage.h"
#include "xp/CUncopyable.h"

namespace Nmos
{

class NmosStreamCompatibilityApi : private XP::CUncopyable
{
public:
    static constexpr size_t EDID_FILE_LIMIT = 4096;

    // A change of an input's base EDID or of a sender's active constraints, to report.
    using Changed_t = std::function<void(const NmosBroadcaster::Is11ConstraintsStatus_t& status)>;

    explicit NmosStreamCompatibilityApi(Changed_t changed);

    // The answer to a request whose path starts "/x-nmos/streamcompatibility".
    HttpResponse_t Handle(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request);

    static std::string InputId(const std::string& nodeId, const std::string& name);
    static std::string OutputId(const std::string& nodeId, const std::string& name);
    // "nmos_base_" + the input's id + ".bin".
    static std::string BaseEdidName(const std::string& inputId);

    // Constraint matching (BCP-004-01 sets as JSON objects), public for the tests.
    // Whether some format meets both sets: every parameter both constrain overlaps.
    [[nodiscard]] static bool SetsIntersect(const nlohmann::json& first, const nlohmann::json& second);
    // Whether a format (parameter URN to its value) meets the set; a parameter the format has
    // no value for is met.
    [[nodiscard]] static bool FormatMeets(const nlohmann::json& format, const nlohmann::json& set);
    // constraints_active.json's rules for a PUT body; "" when it passes, else what fails.
    static std::string CheckActiveBody(const nlohmann::json& body);

private:
    HttpResponse_t HandleInput(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request,
                               const Input_t& input, const std::string& id,
                               const std::vector<std::string>& rest);
    // What a sender's record gives the API.
    struct SenderRecord_t
    {
        std::string name;
        std::string constraintSets;
        bool hasInputs = false;  // it encodes the inputs
    };

    HttpResponse_t HandleSender(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request,
                                const nlohmann::json& sender, const nlohmann::json& flow,
                                const SenderRecord_t& record, const std::vector<std::string>& rest);
    // Makes sets the sender's active constraints and reports a change; m_Mutex not held.
    void SetActive(const NmosConfigurator::Snapshot_t& snapshot, const SenderRecord_t& record,
                   const std::string& senderId, const nlohmann::json& sets);

    Changed_t m_Changed;
    std::mutex m_Mutex;                              // guards m_Active
    std::map<std::string, nlohmann::json> m_Active;  // sender id to its active constraint sets
};

}  // namespace Nmos
