#pragma once
// The IS-04 v1.3 Node API of the node: the router, a function from a parsed request to a
// response over one snapshot of the node (NmosConfigurator::Snapshot_t), and the resources it
// serves. It touches no socket: NmosHttpServer feeds it, and tests, benchmarks and the fuzzer
// call it directly.
//
// Paths: "/", "/x-nmos/" (which lists "connection/" and "streamcompatibility/" too:
// NmosConnectionApi, NmosStreamCompatibilityApi), "/x-nmos/node/", "/x-nmos/node/v1.3/", and under the last "self",
// "devices", "sources", "flows", "senders", "receivers", each list also by id; every path with
// or without its trailing slash, the query ignored. GET and HEAD answer alike (the server sends no body to a
// HEAD), OPTIONS answers 200 with no body; another method on a known path is 405. An unknown path, an id that
// is no UUID or names no resource: 404. Every error body is the error schema's {"code", "error", "debug"},
// and every response carries the CORS headers.
//
// Ids: name-based UUIDs (NmosUuid): the node's from the smallest MAC of the configuration's
// nics; the device's, and each sender's, source's, flow's and receiver's from the node id, the
// resource kind and the record's name. They stay the same across restarts.
// Versions: the configurator's (Snapshot_t::versions by VersionKey), TAI "seconds:nanoseconds".
//
// What the records' codes become:
//   node      label the configuration's label (else its name); api.endpoints one per nic
//             address, the NMOS interface (first of nics) first (127.0.0.1 when no nic has one);
//             interfaces one per nic, its MAC "aa-bb-cc-dd-ee-ff" as chassis and port id; clocks
//             kind 1 a PTP clock (gmid from SetPtpStatus's identity text lowered to IS-04's
//             form; all zeros and unlocked when the text has no 16 hex digits), kind 0 an
//             internal clock
//   device    generic type; controls: the Connection API (v1.1) and the IS-11 API (v1.0)
//   source    one per sender, clock "clk0"; video and ancillary generic, audio with one channel
//             entry per channelCount
//   flow      frameRateIndex 0..9 -> grain rate 24000/1001, 24, 25, 30000/1001, 30, 50,
//             60000/1001, 60, 100, 120 (none outside); interlaced 1 -> "interlaced_tff";
//             colorimetry 0/1/2 -> BT601/BT709/BT2020; hdr 1 -> PQ, else SDR;
//             codec H.264 -> video/H264, H.265 -> video/H265, JPEG XS -> video/jxsv; without
//             a codec by encoding: 4 -> video/jxsv, 2 -> video/H264, other -> video/raw; the
//             encoding of the sender's transport file too; jxsv with profile, level, sublevel
//             and bit_rate (kbit/s), H264 and H265 with bit_rate, raw with components by
//             sampling (0 4:4:4, 1 4:2:2, 2 4:2:0, 3 RGB) and bitDepth;
//             audio -> audio/L24 (audio/L16, L20 for those depths) with sample rate and that
//             depth (16, 20 or 24), the encoding of the sender's transport file too;
//             ancillary -> video/smpte291
//   sender    constraintSets (a JSON array, or an object holding it as "constraint_sets", as the
//             unit's senders give it) -> caps.constraint_sets; legs -> interface_bindings
//             (primaryInterface, then secondaryInterface when set) and transport RTP multicast
//             when the primary address is multicast, else unicast; subscription from
//             Snapshot_t::subscriptions (the last IS-05 activation), else inactive
//   receiver  caps.media_types by kind (video: jxsv, H264; audio: L24; ancillary: smpte291);
//             legs as for the sender; subscription as for the sender
//   tags      as arrays of strings
//
// Thread rules: stateless; every operation may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmf/Sdp.h"
#include "nmos/NmosConfigurator.h"
#include "nmos/NmosHttpMessage.h"

namespace Nmos
{

class NmosNodeApi
{
public:
    enum Resource_e
    {
        RESOURCE_NODE = 0,
        RESOURCE_DEVICE,
        RESOURCE_SOURCE,
        RESOURCE_FLOW,
        RESOURCE_SENDER,
        RESOURCE_RECEIVER,
        RESOURCE_COUNT,
    };

    // Every resource of a snapshot, each list in the order the API lists it.
    struct Resources_t
    {
        nlohmann::json node;
        std::vector<nlohmann::json> devices;
        std::vector<nlohmann::json> sources;
        std::vector<nlohmann::json> flows;
        std::vector<nlohmann::json> senders;
        std::vector<nlohmann::json> receivers;
    };

    // port: the port the API is reached on (the configuration's httpPort may be 0: any free).
    static HttpResponse_t Handle(const NmosConfigurator::Snapshot_t& snapshot, uint16_t port,
                                 const HttpRequest_t& request);
    static Resources_t Build(const NmosConfigurator::Snapshot_t& snapshot, uint16_t port);

    // The constraint sets of a record's text (ConstraintSets of a sender record): a JSON array as
    // it is, an object's "constraint_sets" array; null for any other text.
    static nlohmann::json ConstraintSets(const std::string& text);
    // A response with the error schema's body and the CORS headers.
    static HttpResponse_t Error(unsigned status, const std::string& debug);
    // A JSON response with the CORS headers.
    static HttpResponse_t Json(unsigned status, const nlohmann::json& body);
    // The answer of a read-only path: GET and HEAD the document, OPTIONS 200 with no body,
    // another method 405; each with "Allow: GET, HEAD, OPTIONS".
    static HttpResponse_t Listing(const HttpRequest_t& request, const nlohmann::json& document);
    // The same for a document of another type: GET and HEAD answer the text with its Content-Type.
    static HttpResponse_t Document(const HttpRequest_t& request, const std::string& contentType,
                                   const std::string& text);
    // The gate of a path that takes one method beside OPTIONS: OPTIONS answers 200 with no
    // body, any other method 405, each with "Allow: <method>, OPTIONS"; nullopt for `method`.
    static std::optional<HttpResponse_t> MethodGate(const HttpRequest_t& request, const std::string& method);
    // The path of a target split at its slashes, empty segments and the query dropped.
    static std::vector<std::string> Segments(const std::string& target);

    // The singular name of a kind ("node", "device", ...), as the Registration API's "type".
    static const char* KindName(Resource_e kind);
    // The kind of a singular name; RESOURCE_COUNT for none. The kinds' order is parents first.
    static Resource_e KindOf(const std::string& name);
    static std::string NodeId(const GeneralConfig_t& config);
    static std::string ResourceId(const std::string& nodeId, Resource_e kind, const std::string& name);
    // The name-based id of "kind/name" within the node's namespace (the IS-11 inputs and outputs
    // take theirs so too).
    static std::string NamedId(const std::string& nodeId, const std::string& path);
    // The key of a resource's version in Snapshot_t::versions (the node's and the device's
    // ignore the name).
    static std::string VersionKey(Resource_e kind, const std::string& name);
    // A clock identity "00-1B-21-FF-FE-00-00-01" as IS-04's gmid; "" when it has no 16 hex
    // digits.
    static std::string Gmid(const std::string& clockIdentity);
    // A record's frameRateIndex as a grain rate (the flow table above); false outside it.
    [[nodiscard]] static bool GrainRate(uint32_t frameRateIndex, uint32_t& numerator, uint32_t& denominator);
    // The encoding a video sender's flow and transport file name (the flow table above).
    [[nodiscard]] static Cmf::Sdp::VideoEncoding_e VideoEncoding(const VideoSender_t& sender);
};

}  // namespace Nmos
