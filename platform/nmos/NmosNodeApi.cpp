/*
 * Answers the read-only node part of the NMOS HTTP API from a configuration snapshot. Handle
 * splits the target into segments and matches them to a listing or a resource path; for a resource
 * path Build makes the whole set of JSON resources anew and the wanted list or item is picked from
 * it. As no resource is kept between requests, ids have to come out the same each time: they are
 * name-based UUIDs derived from the node's MAC addresses and each resource's kind and name.
 * Versions and subscriptions are looked up in the snapshot by kind and name too.
 */
#include "nmos/NmosNodeApi.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nmos/NmosUuid.h"

namespace Nmos
{

namespace
{

using nlohmann::json;

// Both the path segment Handle compares with and the version the node resource announces, so the
// two cannot differ.
const char* const API_VERSION = "v1.3";

// Frames per second as an exact fraction: 30000/1001 stands for about 29.97 without rounding.
struct GrainRate_t
{
    int numerator;
    int denominator;
};

// By frameRateIndex.
constexpr std::array<GrainRate_t, 10> GRAIN_RATES = {{{24000, 1001},
                                                      {24, 1},
                                                      {25, 1},
                                                      {30000, 1001},
                                                      {30, 1},
                                                      {50, 1},
                                                      {60000, 1001},
                                                      {60, 1},
                                                      {100, 1},
                                                      {120, 1}}};

// By colorimetry.
constexpr std::array<const char*, 3> COLORSPACES = {"BT601", "BT709", "BT2020"};

// The resource kinds as their ids and version keys name them.
constexpr std::array<const char*, NmosNodeApi::RESOURCE_COUNT> RESOURCE_KINDS = {
    "node", "device", "source", "flow", "sender", "receiver"};

// The CORS headers every response carries.
void AddCorsHeaders(HttpResponse_t& response)
{
    // Lets web pages of any origin read the answers. The method list is the same for all paths;
    // what one path really takes is in its Allow header.
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    response.headers.emplace_back("Access-Control-Allow-Methods",
                                  "GET, PUT, POST, PATCH, HEAD, OPTIONS, DELETE");
    response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Accept");
    response.headers.emplace_back("Access-Control-Max-Age", "3600");
}

HttpResponse_t JsonResponse(unsigned status, const json& body)
{
    HttpResponse_t response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    AddCorsHeaders(response);
    // A target that is no UTF-8 comes back in an error's debug text: replaced, never thrown.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

// The answer of a read-only path, the document made only for GET and HEAD.
template <class Make>
HttpResponse_t ReadOnly(const HttpRequest_t& request, const Make& make)
{
    // OPTIONS is answered by this response as it starts out, status 200 with an empty body. HEAD
    // gets the full document like GET, as the server needs the body to work out its length.
    HttpResponse_t response;
    if (request.method == "OPTIONS")
    {
        AddCorsHeaders(response);
    }
    else if (request.method != "GET" && request.method != "HEAD")
    {
        response = NmosNodeApi::Error(405, "the path takes GET, HEAD and OPTIONS");
    }
    else
    {
        response = make();
    }
    // Added whichever branch was taken; HTTP requires it on a 405.
    response.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
    return response;
}

// The text for the "error" member of an error body. A status not listed here, such as 409, gets
// the plain "Error".
const char* ReasonOf(unsigned status)
{
    switch (status)
    {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

json TagsJson(const Tags_t& tags)
{
    // Made an object at the start, so that no tags come out as {} and not as null.
    json object = json::object();
    for (const auto& [name, values] : tags)
    {
        object[name] = values;
    }
    return object;
}

// NodeId hashes this text as well, so another format here would change the node's id and with it
// the ids of its resources.
std::string MacText(const XP::CMacAddress& mac)
{
    // IS-04 writes a MAC "aa-bb-cc-dd-ee-ff".
    std::string text = mac.ToString(true);
    std::replace(text.begin(), text.end(), ':', '-');
    return text;
}

std::string VersionOf(const NmosConfigurator::Snapshot_t& snapshot, NmosNodeApi::Resource_e kind,
                      const std::string& name)
{
    // A resource without a recorded version gets "0:0", which keeps the seconds:nanoseconds form.
    // For the node and the device the name plays no part in the key, so callers pass "".
    auto it = snapshot.versions.find(NmosNodeApi::VersionKey(kind, name));
    return it == snapshot.versions.end() ? "0:0" : it->second;
}

// A sender's or receiver's IS-04 subscription: its last IS-05 activation.
json Subscription(const NmosConfigurator::Snapshot_t& snapshot, NmosNodeApi::Resource_e kind,
                  const std::string& name, const char* idKey)
{
    // idKey names the other end: "receiver_id" for a sender, "sender_id" for a receiver.
    auto it = snapshot.subscriptions.find(NmosNodeApi::VersionKey(kind, name));
    if (it == snapshot.subscriptions.end())
    {
        // A braced list whose elements are all pairs beginning with a string becomes a JSON
        // object; the other literals in this code rely on the same rule.
        return {{idKey, nullptr}, {"active", false}};
    }
    // An activation without a known peer gives a null id and can still be active. Both branches
    // are spelled as json because the conditional needs one type.
    return {{idKey, it->second.connectedId.empty() ? json(nullptr) : json(it->second.connectedId)},
            {"active", it->second.active}};
}

// What every resource starts with.
json CoreJson(const std::string& id, const std::string& version, const std::string& label,
              const std::string& description, const Tags_t& tags)
{
    return json{{"id", id},
                {"version", version},
                {"label", label},
                {"description", description},
                {"tags", TagsJson(tags)}};
}

// Hosts of the API, the NMOS interface first.
std::vector<std::string> ApiHosts(const GeneralConfig_t& config)
{
    std::vector<std::string> hosts;
    for (const auto& nic : config.nics)
    {
        if (nic.ipAddress.IsValid() && nic.ipAddress.GetIpInt() != 0)
        {
            const std::string host = nic.ipAddress.ToString();
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            {
                hosts.push_back(host);
            }
        }
    }
    if (hosts.empty())
    {
        // Keeps the list from being empty, which BaseUrl relies on when it takes the front
        // element.
        hosts.push_back("127.0.0.1");
    }
    return hosts;
}

// Ends in a slash, so callers append paths such as "x-nmos/connection/v1.1/" without a leading
// one.
std::string BaseUrl(const GeneralConfig_t& config, uint16_t port)
{
    return "http://" + ApiHosts(config).front() + ":" + std::to_string(port) + "/";
}

json NodeJson(const NmosConfigurator::Snapshot_t& snapshot, uint16_t port, const std::string& nodeId)
{
    const GeneralConfig_t& config = snapshot.generalConfig;
    // The label falls back to the configured name when it is empty. The description and tags are
    // published empty.
    json node = CoreJson(nodeId, VersionOf(snapshot, NmosNodeApi::RESOURCE_NODE, ""),
                         config.label.empty() ? config.name : config.label, "", {});
    node["href"] = BaseUrl(config, port);
    json endpoints = json::array();
    for (const auto& host : ApiHosts(config))
    {
        endpoints.push_back({{"host", host}, {"port", port}, {"protocol", "http"}});
    }
    node["api"] = {{"versions", json::array({API_VERSION})}, {"endpoints", endpoints}};
    node["caps"] = json::object();
    node["services"] = json::array();
    json clocks = json::array();
    for (const auto& clock : config.clocks)
    {
        // Kind 1 is published as a PTP clock, any other kind as an internal one.
        if (clock.kind == 1)
        {
            // Gmid gives "" for an identity it cannot read. The zero id then fills the field, and
            // "locked" is false even if the PTP status says otherwise.
            const std::string gmid = NmosNodeApi::Gmid(snapshot.ptpStatus.clockIdentity);
            clocks.push_back({{"name", clock.name},
                              {"ref_type", "ptp"},
                              {"traceable", false},
                              {"version", "IEEE1588-2008"},
                              {"gmid", gmid.empty() ? "00-00-00-00-00-00-00-00" : gmid},
                              {"locked", !gmid.empty() && snapshot.ptpStatus.locked}});
        }
        else
        {
            clocks.push_back({{"name", clock.name}, {"ref_type", "internal"}});
        }
    }
    node["clocks"] = clocks;
    json interfaces = json::array();
    for (const auto& nic : config.nics)
    {
        // The interface's MAC serves as both chassis_id and port_id.
        const std::string mac = MacText(nic.macAddress);
        interfaces.push_back({{"chassis_id", mac}, {"port_id", mac}, {"name", nic.name}});
    }
    node["interfaces"] = interfaces;
    return node;
}

// The ids and versions a sender's or receiver's JSON refers to.
struct Context_t
{
    // A reference, so a context must not outlive the snapshot; Build makes one for the length of
    // its own call.
    const NmosConfigurator::Snapshot_t& snapshot;
    std::string baseUrl;
    std::string nodeId;
    std::string deviceId;
};

// The primary interface comes first and is listed in any case; an empty secondary leaves an array
// of one.
json Bindings(const std::string& primary, const std::string& secondary)
{
    json bindings = json::array();
    bindings.push_back(primary);
    if (!secondary.empty())
    {
        bindings.push_back(secondary);
    }
    return bindings;
}

std::string Transport(const ConnectionConfig_t& primary)
{
    return primary.ipAddress.IsValid() && primary.ipAddress.IsMulticast() ? "urn:x-nmos:transport:rtp.mcast"
                                                                          : "urn:x-nmos:transport:rtp.ucast";
}

// An index outside the table leaves the field out, so no made-up rate is published.
void AddGrainRate(json& resource, uint32_t frameRateIndex)
{
    uint32_t numerator = 0;
    uint32_t denominator = 0;
    if (NmosNodeApi::GrainRate(frameRateIndex, numerator, denominator))
    {
        resource["grain_rate"] = {{"numerator", numerator}, {"denominator", denominator}};
    }
}

// The three resources a sender brings: its source, flow and itself.
template <class Sender>
void AddSender(const Context_t& context, NmosNodeApi::Resources_t& resources, const Sender& sender,
               const char* format, json flowFields, json sourceFields)
{
    // The three ids come from the same sender name; the kind that ResourceId puts before it keeps
    // them apart. As a template this takes the video, audio and ancillary records alike, provided
    // they have the members used here.
    const auto& snapshot = context.snapshot;
    const std::string sourceId =
        NmosNodeApi::ResourceId(context.nodeId, NmosNodeApi::RESOURCE_SOURCE, sender.name);
    const std::string flowId =
        NmosNodeApi::ResourceId(context.nodeId, NmosNodeApi::RESOURCE_FLOW, sender.name);
    const std::string senderId =
        NmosNodeApi::ResourceId(context.nodeId, NmosNodeApi::RESOURCE_SENDER, sender.name);

    json source = CoreJson(sourceId, VersionOf(snapshot, NmosNodeApi::RESOURCE_SOURCE, sender.name),
                           sender.name, "", {});
    source["format"] = format;
    source["caps"] = json::object();
    source["device_id"] = context.deviceId;
    source["parents"] = json::array();
    source["clock_name"] = "clk0";
    // Merged over the common fields, so a key given by the caller wins. For video this adds the
    // grain rate, for audio the channels.
    source.update(sourceFields);
    resources.sources.push_back(std::move(source));

    json flow =
        CoreJson(flowId, VersionOf(snapshot, NmosNodeApi::RESOURCE_FLOW, sender.name), sender.name, "", {});
    flow["format"] = format;
    flow["source_id"] = sourceId;
    flow["device_id"] = context.deviceId;
    flow["parents"] = json::array();
    // The essence-specific fields, such as media type and frame size, come from the caller in the
    // same way.
    flow.update(flowFields);
    resources.flows.push_back(std::move(flow));

    json out = CoreJson(senderId, VersionOf(snapshot, NmosNodeApi::RESOURCE_SENDER, sender.name), sender.name,
                        "", sender.tags);
    out["flow_id"] = flowId;
    out["transport"] = Transport(sender.primary);
    out["device_id"] = context.deviceId;
    // Contains the sender's id, so the link stays the same as long as the node's id and the
    // sender's name do.
    out["manifest_href"] =
        context.baseUrl + "x-nmos/connection/v1.1/single/senders/" + senderId + "/transportfile";
    out["interface_bindings"] = Bindings(sender.primaryInterface, sender.secondaryInterface);
    out["subscription"] = Subscription(snapshot, NmosNodeApi::RESOURCE_SENDER, sender.name, "receiver_id");
    // Text that yields no array of constraint sets leaves "caps" out, so null is not published.
    if (!sender.constraintSets.empty())
    {
        const json sets = NmosNodeApi::ConstraintSets(sender.constraintSets);
        if (!sets.is_null())
        {
            out["caps"] = {{"constraint_sets", sets}};
        }
    }
    resources.senders.push_back(std::move(out));
}

template <class Receiver>
void AddReceiver(const Context_t& context, NmosNodeApi::Resources_t& resources, const Receiver& receiver,
                 const char* format, json mediaTypes)
{
    // A receiver brings a single resource, with no source or flow. Its format and media types are
    // fixed by the caller for each kind and not read from the record.
    const std::string id =
        NmosNodeApi::ResourceId(context.nodeId, NmosNodeApi::RESOURCE_RECEIVER, receiver.name);
    json out = CoreJson(id, VersionOf(context.snapshot, NmosNodeApi::RESOURCE_RECEIVER, receiver.name),
                        receiver.name, "", receiver.tags);
    out["format"] = format;
    out["caps"] = {{"media_types", std::move(mediaTypes)}};
    out["device_id"] = context.deviceId;
    out["transport"] = Transport(receiver.primary);
    out["interface_bindings"] = Bindings(receiver.primaryInterface, receiver.secondaryInterface);
    out["subscription"] =
        Subscription(context.snapshot, NmosNodeApi::RESOURCE_RECEIVER, receiver.name, "sender_id");
    resources.receivers.push_back(std::move(out));
}

json VideoFlowFields(const VideoSender_t& sender)
{
    // Values outside the known codes fall back to a default: a colorimetry of 3 or more becomes
    // BT709, and an interlaced or hdr value other than 1 becomes progressive or SDR.
    json fields = {
        {"frame_width", sender.width},
        {"frame_height", sender.height},
        {"interlace_mode", sender.interlaced == 1 ? "interlaced_tff" : "progressive"},
        {"colorspace", sender.colorimetry < COLORSPACES.size() ? COLORSPACES[sender.colorimetry] : "BT709"},
        {"transfer_characteristic", sender.hdr == 1 ? "PQ" : "SDR"}};
    AddGrainRate(fields, sender.frameRateIndex);
    const Cmf::Sdp::VideoEncoding_e encoding = NmosNodeApi::VideoEncoding(sender);
    // A compressed flow is described by media type and bit rate, a raw one by its components
    // further down. The bit rate is passed on as the record has it, without conversion.
    if (encoding != Cmf::Sdp::VIDEO_ENCODING_RAW)
    {
        fields["media_type"] = std::string("video/") + Cmf::Sdp::VideoEncodingName(encoding);
        fields["bit_rate"] = sender.bitrateKbps;
    }
    if (encoding == Cmf::Sdp::VIDEO_ENCODING_JXSV)
    {
        // Empty values are left out of the flow, so no empty strings are published.
        if (!sender.profile.empty())
        {
            fields["profile"] = sender.profile;
        }
        if (!sender.level.empty())
        {
            fields["level"] = sender.level;
        }
        if (!sender.sublevel.empty())
        {
            fields["sublevel"] = sender.sublevel;
        }
    }
    else if (encoding == Cmf::Sdp::VIDEO_ENCODING_RAW)
    {
        // Component sizes of the sampling: luma full, chroma halved across (4:2:2) or both ways (4:2:0).
        const bool rgb = sender.sampling == 3;
        // For 1920x1080, sampling 1 gives Cb and Cr of 960x1080 and sampling 2 gives 960x540. Any
        // other value leaves them at full size.
        const uint32_t chromaWidth =
            (sender.sampling == 1 || sender.sampling == 2) ? sender.width / 2 : sender.width;
        const uint32_t chromaHeight = sender.sampling == 2 ? sender.height / 2 : sender.height;
        json components = json::array();
        for (const char* name :
             rgb ? std::array<const char*, 3>{"R", "G", "B"} : std::array<const char*, 3>{"Y", "Cb", "Cr"})
        {
            // Made a std::string because comparing two char pointers would compare addresses and
            // not the text.
            const bool full = rgb || std::string(name) == "Y";
            components.push_back({{"name", name},
                                  {"width", full ? sender.width : chromaWidth},
                                  {"height", full ? sender.height : chromaHeight},
                                  {"bit_depth", sender.bitDepth}});
        }
        fields["media_type"] = "video/raw";
        fields["components"] = components;
    }
    return fields;
}

// Labels count from 1: two channels become "Channel 1" and "Channel 2", and a count of 0 gives an
// empty array.
json AudioChannels(uint32_t count)
{
    json channels = json::array();
    for (uint32_t i = 1; i <= count; ++i)
    {
        channels.push_back({{"label", "Channel " + std::to_string(i)}});
    }
    return channels;
}

// The sample depth the flow and the sender's transport file name: 16, 20, else 24.
uint32_t AudioDepth(uint32_t bitDepth)
{
    // A depth of 32 or 0, for instance, is published as 24.
    return bitDepth == 16 || bitDepth == 20 ? bitDepth : 24;
}

// Goes through AudioDepth, so the media type agrees with the flow's bit_depth: 16 gives
// "audio/L16", 32 gives "audio/L24".
std::string AudioMediaType(uint32_t bitDepth)
{
    return "audio/L" + std::to_string(AudioDepth(bitDepth));
}

// Defined below in another unnamed namespace; within one source file these are the same namespace,
// so both name one function.
const json* FindById(const std::vector<json>& list, const std::string& id);

}  // namespace

// Drops the query, the fragment and empty segments, so "/x-nmos//node/?a=1" gives "x-nmos" and
// "node", and a trailing slash makes no difference. Percent escapes are left as they are.
std::vector<std::string> NmosNodeApi::Segments(const std::string& target)
{
    std::string path = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size())
    {
        // Without a further slash, find gives npos and min turns it into the end of the path. The
        // next start is then size + 1, which ends the loop.
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
        {
            segments.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return segments;
}

namespace
{

// Compares the text exactly, so the id must be written the way the resources have it. The pointer
// returned refers into the list and lasts no longer than it.
const json* FindById(const std::vector<json>& list, const std::string& id)
{
    for (const auto& resource : list)
    {
        if (resource["id"] == id)
        {
            return &resource;
        }
    }
    return nullptr;
}

}  // namespace

// Brings a clock identity into the form "aa-bb-...": 16 hex digits in either case, with '-', ':'
// or '.' ignored wherever they stand. "00:1B:19:FF:FE:00:00:01" becomes "00-1b-19-ff-fe-00-00-01";
// another character or digit count gives "".
std::string NmosNodeApi::Gmid(const std::string& clockIdentity)
{
    std::string digits;
    for (char c : clockIdentity)
    {
        // The cast matters because isxdigit and tolower are undefined for negative char values.
        if (std::isxdigit(static_cast<unsigned char>(c)))
        {
            digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        else if (c != '-' && c != ':' && c != '.')
        {
            return "";
        }
    }
    if (digits.size() != 16)
    {
        return "";
    }
    std::string gmid;
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        if (i != 0)
        {
            gmid += '-';
        }
        gmid += digits.substr(i, 2);
    }
    return gmid;
}

// Hashes the smallest MAC of the interfaces, so their order in the configuration does not affect
// the id. Adding an interface with a smaller MAC, or removing the smallest, gives the node a new
// id. With no interfaces the id is that of MAC 0.
std::string NmosNodeApi::NodeId(const GeneralConfig_t& config)
{
    uint64_t smallest = 0;
    // Marks that a MAC has been taken; without it the initial 0 would remain the smallest.
    bool any = false;
    for (const auto& nic : config.nics)
    {
        const uint64_t mac = nic.macAddress.GetMacInt();
        if (!any || mac < smallest)
        {
            smallest = mac;
            any = true;
        }
    }
    XP::CMacAddress mac;
    mac.SetMacInt(smallest);
    return NmosUuid::NameBased(NmosUuid::NODE_NAMESPACE, MacText(mac));
}

// Hashes a path such as "sender/cam1" under the node's id, so renaming a resource gives it a new
// id. The kind indexes the name table unchecked and must be below RESOURCE_COUNT.
std::string NmosNodeApi::ResourceId(const std::string& nodeId, Resource_e kind, const std::string& name)
{
    return NamedId(nodeId, std::string(RESOURCE_KINDS[kind]) + "/" + name);
}

std::string NmosNodeApi::NamedId(const std::string& nodeId, const std::string& path)
{
    NmosUuid::Bytes_t nameSpace{};
    if (!NmosUuid::Parse(nodeId, nameSpace))
    {
        // A node id that is no UUID still yields a repeatable result, but then the id depends on
        // the path alone.
        nameSpace = NmosUuid::NODE_NAMESPACE;
    }
    return NmosUuid::NameBased(nameSpace, path);
}

const char* NmosNodeApi::KindName(Resource_e kind)
{
    // RESOURCE_COUNT, which KindOf gives for an unknown name, comes back as "".
    return kind < RESOURCE_COUNT ? RESOURCE_KINDS[kind] : "";
}

NmosNodeApi::Resource_e NmosNodeApi::KindOf(const std::string& name)
{
    const auto it = std::find(RESOURCE_KINDS.begin(), RESOURCE_KINDS.end(), name);
    // The position in the table is the kind, so the table must keep the order of the enumeration:
    // "flow" is at 3. An unknown name gives the end position, which equals RESOURCE_COUNT.
    return static_cast<Resource_e>(it - RESOURCE_KINDS.begin());
}

std::string NmosNodeApi::VersionKey(Resource_e kind, const std::string& name)
{
    // These two are keyed by kind alone, so their version survives a change of name. The others
    // get keys such as "sender/cam1".
    if (kind == RESOURCE_NODE || kind == RESOURCE_DEVICE)
    {
        return RESOURCE_KINDS[kind];
    }
    return std::string(RESOURCE_KINDS[kind]) + "/" + name;
}

// Makes the node first, then the source, flow and sender of each sender record, then the
// receivers. The device comes last, because it lists the ids of the senders and receivers made
// before it.
NmosNodeApi::Resources_t NmosNodeApi::Build(const NmosConfigurator::Snapshot_t& snapshot, uint16_t port)
{
    Resources_t resources;
    const std::string nodeId = NodeId(snapshot.generalConfig);
    resources.node = NodeJson(snapshot, port, nodeId);
    const Context_t context{snapshot, BaseUrl(snapshot.generalConfig, port), nodeId,
                            ResourceId(nodeId, RESOURCE_DEVICE, snapshot.device.name)};

    for (const auto& [name, sender] : snapshot.videoSenders)
    {
        // The grain rate is given on both the source and the flow, from the same index.
        json sourceFields = json::object();
        AddGrainRate(sourceFields, sender.frameRateIndex);
        AddSender(context, resources, sender, "urn:x-nmos:format:video", VideoFlowFields(sender),
                  sourceFields);
    }
    for (const auto& [name, sender] : snapshot.audioSenders)
    {
        // Sample rates are fractions as well, so 48000 is published as 48000/1.
        AddSender(context, resources, sender, "urn:x-nmos:format:audio",
                  {{"media_type", AudioMediaType(sender.bitDepth)},
                   {"sample_rate", {{"numerator", sender.sampleRate}, {"denominator", 1}}},
                   {"bit_depth", AudioDepth(sender.bitDepth)}},
                  {{"channels", AudioChannels(sender.channelCount)}});
    }
    for (const auto& [name, sender] : snapshot.ancSenders)
    {
        AddSender(context, resources, sender, "urn:x-nmos:format:data", {{"media_type", "video/smpte291"}},
                  json::object());
    }
    for (const auto& [name, receiver] : snapshot.videoReceivers)
    {
        AddReceiver(context, resources, receiver, "urn:x-nmos:format:video",
                    json::array({"video/jxsv", "video/H264"}));
    }
    for (const auto& [name, receiver] : snapshot.audioReceivers)
    {
        AddReceiver(context, resources, receiver, "urn:x-nmos:format:audio", json::array({"audio/L24"}));
    }
    for (const auto& [name, receiver] : snapshot.ancReceivers)
    {
        AddReceiver(context, resources, receiver, "urn:x-nmos:format:data", json::array({"video/smpte291"}));
    }

    // Without a device in the snapshot the device list stays empty.
    if (snapshot.hasDevice)
    {
        const Device_t& device = snapshot.device;
        json out =
            CoreJson(context.deviceId, VersionOf(snapshot, RESOURCE_DEVICE, ""),
                     device.label.empty() ? device.name : device.label, device.description, device.tags);
        out["type"] = "urn:x-nmos:device:generic";
        out["node_id"] = nodeId;
        json senders = json::array();
        // Reads the ids back from the finished resources, so the device's lists match what the
        // sender and receiver paths return.
        for (const auto& sender : resources.senders)
        {
            senders.push_back(sender["id"]);
        }
        json receivers = json::array();
        for (const auto& receiver : resources.receivers)
        {
            receivers.push_back(receiver["id"]);
        }
        out["senders"] = senders;
        out["receivers"] = receivers;
        // The outer braces hold two objects, one for each control. Both links start at the same
        // base URL as the node's href.
        out["controls"] = json::array({{{"href", context.baseUrl + "x-nmos/connection/v1.1/"},
                                        {"type", "urn:x-nmos:control:sr-ctrl/v1.1"}},
                                       {{"href", context.baseUrl + "x-nmos/streamcompatibility/v1.0/"},
                                        {"type", "urn:x-nmos:control:stream-compat/v1.0"}}});
        resources.devices.push_back(std::move(out));
    }
    return resources;
}

nlohmann::json NmosNodeApi::ConstraintSets(const std::string& text)
{
    // Parses without exceptions: malformed text gives a discarded value, which is neither array
    // nor object and so ends as null below.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_array())
    {
        return parsed;
    }
    // The sets may also come wrapped: {"constraint_sets": [{}]} gives [{}], the same as the bare
    // array would.
    if (parsed.is_object() && parsed.contains("constraint_sets") && parsed["constraint_sets"].is_array())
    {
        return parsed["constraint_sets"];
    }
    return nullptr;
}

HttpResponse_t NmosNodeApi::Error(unsigned status, const std::string& debug)
{
    // The status is repeated in the body as "code", next to its standard text and the caller's
    // detail.
    return JsonResponse(status, {{"code", status}, {"error", ReasonOf(status)}, {"debug", debug}});
}

HttpResponse_t NmosNodeApi::Json(unsigned status, const nlohmann::json& body)
{
    return JsonResponse(status, body);
}

// An empty result means the method matches and the caller goes on; otherwise the response returned
// is the complete answer. With "PATCH" as the method, a GET gets 405 and "Allow: PATCH, OPTIONS".
// HEAD is not taken as GET here.
std::optional<HttpResponse_t> NmosNodeApi::MethodGate(const HttpRequest_t& request, const std::string& method)
{
    if (request.method == method)
    {
        return std::nullopt;
    }
    HttpResponse_t response;
    if (request.method == "OPTIONS")
    {
        AddCorsHeaders(response);
    }
    else
    {
        response = Error(405, "the path takes " + method + " and OPTIONS");
    }
    response.headers.emplace_back("Allow", method + ", OPTIONS");
    return response;
}

// The document is serialised for GET and HEAD only, so for other methods its value does not
// matter.
HttpResponse_t NmosNodeApi::Listing(const HttpRequest_t& request, const nlohmann::json& document)
{
    return ReadOnly(request, [&document] { return JsonResponse(200, document); });
}

HttpResponse_t NmosNodeApi::Document(const HttpRequest_t& request, const std::string& contentType,
                                     const std::string& text)
{
    // The lambda may capture by reference because ReadOnly calls it before returning. The text
    // goes out as it is, with the caller's content type.
    return ReadOnly(request,
                    [&]
                    {
                        HttpResponse_t response;
                        response.headers.emplace_back("Content-Type", contentType);
                        AddCorsHeaders(response);
                        response.body = text;
                        return response;
                    });
}

// Index 3 gives 30000 and 1001. An index past the table returns false and leaves both outputs
// untouched.
bool NmosNodeApi::GrainRate(uint32_t frameRateIndex, uint32_t& numerator, uint32_t& denominator)
{
    if (frameRateIndex >= GRAIN_RATES.size())
    {
        return false;
    }
    numerator = static_cast<uint32_t>(GRAIN_RATES[frameRateIndex].numerator);
    denominator = static_cast<uint32_t>(GRAIN_RATES[frameRateIndex].denominator);
    return true;
}

Cmf::Sdp::VideoEncoding_e NmosNodeApi::VideoEncoding(const VideoSender_t& sender)
{
    // The record's encoding codes of the two compressed paths.
    constexpr uint32_t ENCODING_H264 = 2;
    constexpr uint32_t ENCODING_JPEG_XS = 4;
    // The codec decides when it names one of these three. Otherwise the encoding code does: 4 is
    // JPEG XS, 2 is H.264 and anything else counts as raw. H.265 can be reached through the codec
    // alone.
    switch (sender.codec)
    {
        case VIDEO_SENDER_CODEC_H264:
            return Cmf::Sdp::VIDEO_ENCODING_H264;
        case VIDEO_SENDER_CODEC_H265:
            return Cmf::Sdp::VIDEO_ENCODING_H265;
        case VIDEO_SENDER_CODEC_JPEG_XS:
            return Cmf::Sdp::VIDEO_ENCODING_JXSV;
        default:
            break;
    }
    return sender.encoding == ENCODING_JPEG_XS ? Cmf::Sdp::VIDEO_ENCODING_JXSV
           : sender.encoding == ENCODING_H264  ? Cmf::Sdp::VIDEO_ENCODING_H264
                                               : Cmf::Sdp::VIDEO_ENCODING_RAW;
}

HttpResponse_t NmosNodeApi::Handle(const NmosConfigurator::Snapshot_t& snapshot, uint16_t port,
                                   const HttpRequest_t& request)
{
    const std::vector<std::string> segments = Segments(request.target);
    // The listings above the API, and the names a listing or a resource may take.
    static const std::vector<std::string> RESOURCE_LISTS = {"self/",    "sources/", "flows/",
                                                            "devices/", "senders/", "receivers/"};
    json listing;
    bool found = false;
    bool isResourcePath = false;
    // The order of these branches guards the indexing: segments[1] is read only after the
    // one-segment case is taken, and segments[2] only after the two-segment case.
    if (segments.empty())
    {
        listing = json::array({"x-nmos/"});
        found = true;
    }
    else if (segments[0] == "x-nmos" && segments.size() == 1)
    {
        listing = json::array({"node/", "connection/", "streamcompatibility/"});
        found = true;
    }
    else if (segments[0] == "x-nmos" && segments[1] == "node" && segments.size() == 2)
    {
        listing = json::array({std::string(API_VERSION) + "/"});
        found = true;
    }
    else if (segments[0] == "x-nmos" && segments[1] == "node" && segments[2] == API_VERSION)
    {
        if (segments.size() == 3)
        {
            // The entries already end in a slash, so the table serves as the listing as it stands.
            listing = RESOURCE_LISTS;
            found = true;
        }
        else if (segments.size() <= 5)
        {
            // Four segments name a list or "self", five name one item of a list; a longer path is
            // not found.
            const std::string& list = segments[3];
            // "self" is a single resource, so a path below it is not found. The slash is appended
            // because the table's names carry one.
            found = (list == "self" && segments.size() == 4) ||
                    (list != "self" && std::find(RESOURCE_LISTS.begin(), RESOURCE_LISTS.end(), list + "/") !=
                                           RESOURCE_LISTS.end());
            isResourcePath = found;
        }
    }
    if (!found)
    {
        // Checked before the method, so an unknown path gives 404 even for OPTIONS. The echoed
        // target is cut to 256 characters.
        return Error(404, "no such path: " + request.target.substr(0, 256));
    }
    if (request.method != "GET" && request.method != "HEAD")
    {
        // OPTIONS, or 405.
        return Listing(request, nullptr);
    }

    HttpResponse_t response;
    if (!isResourcePath)
    {
        response = JsonResponse(200, listing);
    }
    else
    {
        // Made in full even for a single item. The references and the pointer taken below point
        // into this local, and each response is serialised while it still exists.
        const Resources_t resources = Build(snapshot, port);
        const std::string& list = segments[3];
        if (list == "self")
        {
            response = JsonResponse(200, resources.node);
        }
        else
        {
            // The last case can be taken as receivers because the path check above has admitted no
            // other name.
            const std::vector<json>& all = list == "devices"   ? resources.devices
                                           : list == "sources" ? resources.sources
                                           : list == "flows"   ? resources.flows
                                           : list == "senders" ? resources.senders
                                                               : resources.receivers;
            if (segments.size() == 4)
            {
                response = JsonResponse(200, json(all));
            }
            else
            {
                NmosUuid::Bytes_t bytes{};
                if (!NmosUuid::Parse(segments[4], bytes))
                {
                    return Error(404, "not a resource id: " + segments[4].substr(0, 64));
                }
                // Parsed and written out again, so that the id has the standard form FindById
                // compares with. A malformed id gets the same status as an unknown one, with
                // another debug text.
                const json* resource = FindById(all, NmosUuid::Format(bytes));
                if (resource == nullptr)
                {
                    // Dropping the last letter turns the list's name into the singular: "senders"
                    // becomes "sender".
                    return Error(404, "no " + list.substr(0, list.size() - 1) + " with id " + segments[4]);
                }
                response = JsonResponse(200, *resource);
            }
        }
    }
    return response;
}

}  // namespace Nmos
