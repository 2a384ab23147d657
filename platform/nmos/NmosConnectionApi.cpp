/*
 * Serves the IS-05 connection API over HTTP for this node's senders and receivers, and applies
 * what clients ask of them. Sync and SyncOne build a Resource_t per configured record, holding its
 * staged and active JSON state. Handle routes a request to HandleSingle or HandleBulk, and a PATCH
 * goes on to Patch, which checks it, stores it in staged and then activates at once or sets a
 * timer that ends in OnTimer. Activate copies staged to active and reports the result through the
 * m_Activated callback. The resource map and its states are guarded by m_Mutex; Adopt, Patch and
 * Activate do not take it themselves, so their callers must hold it.
 */
#include "nmos/NmosConnectionApi.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "cmf/Sdp.h"
#include "nmos/NmosNodeApi.h"
#include "nmos/NmosTransportFile.h"
#include "nmos/NmosUuid.h"
#include "xp/CIpAddress.h"
#include "xp/CTaiClock.h"

namespace Nmos
{

namespace
{

using nlohmann::json;

log4cpp::Category& ConnectionLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosConnectionApi");
}

const char* const CONNECTION_VERSION = "v1.1";
const char* const TRANSPORT_RTP = "urn:x-nmos:transport:rtp";
// Serves both ways: the content type given with a sender's transportfile, and the one
// transport_file type that Patch accepts for a receiver.
const char* const SDP_TYPE = "application/sdp";
constexpr int64_t NS_PER_SECOND = 1000000000;
// A requested time beyond this many seconds (relative) or past the year 2500 (absolute) is
// refused: nobody schedules that far, and the sum must not overflow.
constexpr int64_t MAX_TIME_SECONDS = 16LL * 1000 * 1000 * 1000;

// The parameters of the RTP schemas, with the kind of value each takes.
enum Kind_e
{
    KIND_ADDRESS_OR_AUTO,  // IPv4 or IPv6 text, or "auto"
    KIND_ADDRESS_OR_NULL,  // IPv4 or IPv6 text, or null
    // The lower bound differs by parameter and comes from Param_t::minimum; the upper bound is
    // 65535 for every port.
    KIND_PORT,             // an integer in range, or "auto"
    KIND_BOOL,
    KIND_ENUM,
    KIND_BLOCK,  // integer 4..200
};

struct Param_t
{
    const char* name;
    Kind_e kind;
    // The tables give 0 for source ports and 1 for destination ports. A source port of 0 therefore
    // passes CheckParam, but Patch later refuses port numbers below 1 for the parameters it
    // stores.
    int minimum;  // KIND_PORT
    std::array<const char*, 3> values;  // KIND_ENUM, unused slots null
};

// sender_transport_params_rtp.json
constexpr std::array<Param_t, 19> SENDER_PARAMS = {{
    {"source_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"destination_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"source_port", KIND_PORT, 0, {}},
    {"destination_port", KIND_PORT, 1, {}},
    {"fec_enabled", KIND_BOOL, 0, {}},
    {"fec_destination_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"fec_type", KIND_ENUM, 0, {"XOR", "Reed-Solomon", nullptr}},
    {"fec_mode", KIND_ENUM, 0, {"1D", "2D", nullptr}},
    {"fec_block_width", KIND_BLOCK, 0, {}},
    {"fec_block_height", KIND_BLOCK, 0, {}},
    {"fec1D_destination_port", KIND_PORT, 1, {}},
    {"fec2D_destination_port", KIND_PORT, 1, {}},
    {"fec1D_source_port", KIND_PORT, 0, {}},
    {"fec2D_source_port", KIND_PORT, 0, {}},
    {"rtcp_enabled", KIND_BOOL, 0, {}},
    {"rtcp_destination_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"rtcp_destination_port", KIND_PORT, 1, {}},
    {"rtcp_source_port", KIND_PORT, 0, {}},
    {"rtp_enabled", KIND_BOOL, 0, {}},
}};

// receiver_transport_params_rtp.json
constexpr std::array<Param_t, 13> RECEIVER_PARAMS = {{
    {"source_ip", KIND_ADDRESS_OR_NULL, 0, {}},
    {"multicast_ip", KIND_ADDRESS_OR_NULL, 0, {}},
    {"interface_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"destination_port", KIND_PORT, 1, {}},
    {"fec_enabled", KIND_BOOL, 0, {}},
    {"fec_destination_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"fec_mode", KIND_ENUM, 0, {"auto", "1D", "2D"}},
    {"fec1D_destination_port", KIND_PORT, 1, {}},
    {"fec2D_destination_port", KIND_PORT, 1, {}},
    {"rtcp_destination_ip", KIND_ADDRESS_OR_AUTO, 0, {}},
    {"rtcp_enabled", KIND_BOOL, 0, {}},
    {"rtcp_destination_port", KIND_PORT, 1, {}},
    {"rtp_enabled", KIND_BOOL, 0, {}},
}};

// The parameters this node carries; a PATCH of any other is refused by the constraints.
constexpr std::array<const char*, 5> SENDER_SUPPORTED = {"source_ip", "destination_ip", "source_port",
                                                          "destination_port", "rtp_enabled"};
// Patch writes keys from these two lists straight into staged, so they have to agree with the keys
// that RecordState creates and Constraints publishes. A name added here alone would be accepted
// without a constraint or an initial value.
constexpr std::array<const char*, 5> RECEIVER_SUPPORTED = {"source_ip", "multicast_ip", "interface_ip",
                                                            "destination_port", "rtp_enabled"};

// The mode may also be null, which is tested apart from this list: it activates nothing, and
// cancels a pending activation.
constexpr std::array<const char*, 3> ACTIVATION_MODES = {
    "activate_immediate", "activate_scheduled_absolute", "activate_scheduled_relative"};

// Null slots are skipped before the comparison, because comparing a std::string with a null
// pointer is undefined. This lets a KIND_ENUM entry with two values share the three-slot array.
template <size_t N>
bool Contains(const std::array<const char*, N>& list, const std::string& value)
{
    return std::any_of(list.begin(), list.end(), [&](const char* item) { return item != nullptr && value == item; });
}

// A dotted quad exactly as CIpAddress writes it back (no leading zeros, no spaces).
bool IsIpv4(const std::string& text)
{
    XP::CIpAddress address;
    return address.Set(text) && address.ToString() == text;
}

// Enough of RFC 4291's text form for the schema's "ipv6" format: hex groups and colons, one
// "::" at most, an IPv4 tail allowed.
bool IsIpv6(const std::string& text)
{
    if (text.find(':') == std::string::npos || text.size() > 45)
    {
        return false;
    }
    const size_t doubleColon = text.find("::");
    // The second search starts one character after the first match, so it also catches three
    // colons in a row, where the two matches overlap.
    if (doubleColon != std::string::npos && text.find("::", doubleColon + 1) != std::string::npos)
    {
        return false;
    }
    size_t groups = 0;
    size_t start = 0;
    // The bound is inclusive so that a text ending in a colon still gets its last, empty group
    // looked at. When no further colon is found, end becomes text.size() and the step to end + 1
    // finishes the loop.
    while (start <= text.size())
    {
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string group = text.substr(start, end - start);
        if (!group.empty())
        {
            if (end == text.size() && group.find('.') != std::string::npos)
            {
                if (!IsIpv4(group))
                {
                    return false;
                }
                // An IPv4 tail fills 32 bits, which is two groups of 16.
                groups += 2;
            }
            else if (group.size() > 4 || group.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            {
                return false;
            }
            else
            {
                ++groups;
            }
        }
        start = end + 1;
    }
    return doubleColon != std::string::npos ? groups < 8 : groups == 8;
}

bool IsAddress(const std::string& text)
{
    return IsIpv4(text) || IsIpv6(text);
}

// The UUID pattern of the stage schemas: lower case, version 1..5, variant 8..b.
bool IsSchemaUuid(const std::string& text)
{
    NmosUuid::Bytes_t bytes{};
    // Formatting the parsed bytes and comparing with the input pins the text to the one canonical
    // spelling. That is also what makes the fixed indexes below valid: character 14 is the version
    // digit and character 19 the variant digit.
    if (!NmosUuid::Parse(text, bytes) || NmosUuid::Format(bytes) != text)
    {
        return false;
    }
    return text[14] >= '1' && text[14] <= '5' && std::string("89ab").find(text[19]) != std::string::npos;
}

// "seconds:nanoseconds" of digits only; false for any other text or a value out of range.
[[nodiscard]] bool ParseTaiTime(const std::string& text, int64_t& ns)
{
    const size_t colon = text.find(':');
    // Both sides of the colon need at least one digit. A second colon ends up in the nanoseconds
    // part and is refused there as a non-digit.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    {
        return false;
    }
    const std::string seconds = text.substr(0, colon);
    const std::string nanoseconds = text.substr(colon + 1);
    // The length limits are tested before std::stoll runs, so its input is digits that fit and it
    // does not throw. Nine digits also keep the nanoseconds below one second.
    if (seconds.find_first_not_of("0123456789") != std::string::npos ||
        nanoseconds.find_first_not_of("0123456789") != std::string::npos || seconds.size() > 12 ||
        nanoseconds.size() > 9)
    {
        return false;
    }
    const int64_t s = std::stoll(seconds);
    if (s > MAX_TIME_SECONDS)
    {
        return false;
    }
    // The part after the colon is a count of nanoseconds, not a decimal fraction: "1:5" gives
    // 1000000005, not 1.5 seconds. On the paths that return false, ns is left as the caller set
    // it.
    ns = s * NS_PER_SECOND + std::stoll(nanoseconds);
    return true;
}

// One parameter's value against its schema; "" when it conforms, else why not.
std::string CheckParam(const Param_t& param, const json& value)
{
    switch (param.kind)
    {
        case KIND_ADDRESS_OR_AUTO:
            if (!value.is_string() || (value != "auto" && !IsAddress(value.get<std::string>())))
            {
                return "is no address or \"auto\"";
            }
            return "";
        case KIND_ADDRESS_OR_NULL:
            if (!value.is_null() && !(value.is_string() && IsAddress(value.get<std::string>())))
            {
                return "is no address or null";
            }
            return "";
        case KIND_PORT:
            if (value.is_string())
            {
                return value == "auto" ? "" : "is a text other than \"auto\"";
            }
            // is_number_integer refuses 5004.0, which JSON parses as a float. An unsigned value
            // too large for int64_t turns negative in the conversion and so fails the lower bound.
            if (!value.is_number_integer() || value.get<int64_t>() < param.minimum || value.get<int64_t>() > 65535)
            {
                return "is no port from " + std::to_string(param.minimum) + " to 65535";
            }
            return "";
        case KIND_BOOL:
            return value.is_boolean() ? "" : "is no boolean";
        case KIND_ENUM:
            return value.is_string() && Contains(param.values, value.get<std::string>()) ? "" : "is not in the enumeration";
        case KIND_BLOCK:
            return value.is_number_integer() && value.get<int64_t>() >= 4 && value.get<int64_t>() <= 200
                       ? ""
                       : "is no integer from 4 to 200";
    }
    // Reached only if kind holds a value outside the enumerators, since each case above returns.
    return "is of an unknown kind";
}

// Looks the name up in the table of the resource's kind and returns null for an unknown one. The
// pointer goes into a constexpr table of static lifetime, so it may be kept.
const Param_t* FindParam(bool sender, const std::string& name)
{
    // A generic lambda, because the two tables have different lengths and therefore different
    // types.
    const auto find = [&](const auto& list) -> const Param_t*
    {
        const auto it = std::find_if(list.begin(), list.end(), [&](const Param_t& param) { return name == param.name; });
        return it == list.end() ? nullptr : &*it;
    };
    return sender ? find(SENDER_PARAMS) : find(RECEIVER_PARAMS);
}

// The ext_ parameters of the schemas: "^ext_[a-zA-Z0-9_]+$", any value but an object or array.
bool IsExtParam(const std::string& key, const json& value)
{
    return key.size() > 4 && key.compare(0, 4, "ext_") == 0 &&
           key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", 4) ==
               std::string::npos &&
           !value.is_object() && !value.is_array();
}

// A PATCH body against the stage schema; "" when it conforms, else why not.
std::string CheckStageSchema(const json& body, bool sender)
{
    // Checks form only, without the resource at hand. The number of legs, the supported
    // parameters, the interface's address and the pairing of data and type in transport_file are
    // left to Patch. The first fault found is returned, and its text becomes the error of the 400
    // answer.
    if (!body.is_object())
    {
        return "the body is no JSON object";
    }
    for (const auto& [key, value] : body.items())
    {
        // A sender names the receiver it feeds and a receiver names its sender. The id key of the
        // wrong direction falls through to "unknown key", and so does transport_file in a sender's
        // PATCH.
        if (key == (sender ? "receiver_id" : "sender_id"))
        {
            if (!value.is_null() && !(value.is_string() && IsSchemaUuid(value.get<std::string>())))
            {
                return key + " is no UUID or null";
            }
        }
        else if (key == "master_enable")
        {
            if (!value.is_boolean())
            {
                return "master_enable is no boolean";
            }
        }
        else if (key == "activation")
        {
            // The mode must be present even when it is null; Patch relies on this when it reads
            // activation["mode"] without testing for the key.
            if (!value.is_object() || !value.contains("mode"))
            {
                return "activation is no object with a mode";
            }
            for (const auto& [field, item] : value.items())
            {
                if (field == "mode")
                {
                    if (!item.is_null() && !(item.is_string() && Contains(ACTIVATION_MODES, item.get<std::string>())))
                    {
                        return "activation mode is none of the modes";
                    }
                }
                else if (field == "requested_time")
                {
                    // The parsed time is dropped, as only the form matters here. Null passes as
                    // well; Patch asks for a real time once it knows that the mode is a scheduled
                    // one.
                    int64_t ns = 0;
                    if (!item.is_null() && !(item.is_string() && ParseTaiTime(item.get<std::string>(), ns)))
                    {
                        return "requested_time is no \"seconds:nanoseconds\"";
                    }
                }
                else
                {
                    return "activation has an unknown key " + field;
                }
            }
        }
        else if (key == "transport_file" && !sender)
        {
            // The size test refuses extra keys: with both names present, a size of 2 leaves room
            // for nothing else.
            if (!value.is_object() || !value.contains("data") || !value.contains("type") || value.size() != 2)
            {
                return "transport_file is no object of data and type";
            }
            for (const auto& item : {value["data"], value["type"]})
            {
                if (!item.is_null() && !item.is_string())
                {
                    return "transport_file data and type are texts or null";
                }
            }
        }
        else if (key == "transport_params")
        {
            if (!value.is_array())
            {
                return "transport_params is no array";
            }
            for (const auto& leg : value)
            {
                if (!leg.is_object())
                {
                    return "a leg of transport_params is no object";
                }
                for (const auto& [name, item] : leg.items())
                {
                    const Param_t* param = FindParam(sender, name);
                    if (param == nullptr)
                    {
                        // An ext_ parameter passes the schema but is in neither supported list, so
                        // Patch still refuses it, with a message that it is not supported instead
                        // of unknown.
                        if (!IsExtParam(name, item))
                        {
                            return "transport_params has an unknown key " + name;
                        }
                        continue;
                    }
                    const std::string why = CheckParam(*param, item);
                    if (!why.empty())
                    {
                        return name + " " + why;
                    }
                }
            }
        }
        else
        {
            return "unknown key " + key;
        }
    }
    return "";
}

// The activation object when nothing is scheduled. The three keys stay present with null values,
// so a reader of staged or active finds the same shape in either case.
json NullActivation()
{
    return {{"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
}

}  // namespace

// One sender or receiver: its record's legs and its IS-05 state.
struct NmosConnectionApi::Resource_t
{
    // Decides which keys the JSON states carry: receiver_id for a sender, sender_id and
    // transport_file for a receiver, along with their different leg parameters.
    bool sender = false;
    bool audio = false;  // an audio sender or receiver; else video or ancillary data
    std::string name;
    std::string id;
    // The legs as configured, one or two, in the order that transport_params uses. Adopt compares
    // them to find out whether a record changed, and Resolved takes the address for an "auto"
    // destination from them.
    std::vector<ConnectionConfig_t> legs;
    std::vector<std::string> interfaceIps;  // per leg, the bound nic's address; "" for none
    // What clients have asked for, where "auto" may still appear. Its transport_params has one
    // object per entry of legs, which lets Patch index it by leg without a test.
    json staged;
    // What is in effect: a copy of staged from the last activation or from the record, with "auto"
    // replaced by Resolved.
    json active;
    uint64_t pending = 0;  // the generation of the pending activation; 0 for none
    // The scheduled event of the pending activation. Cancelling it goes together with setting
    // pending to 0 or dropping the resource, so that an event already on its way finds no matching
    // generation.
    XP::CSchedule::CEvent timer;
};

namespace
{

using Resource_t = NmosConnectionApi::Resource_t;

// Finds the address of the named nic. An address that is invalid or 0 counts as none and gives "",
// which the callers treat as an interface without a fixed address.
std::string InterfaceIp(const GeneralConfig_t& config, const std::string& nicName)
{
    for (const auto& nic : config.nics)
    {
        if (nic.name == nicName && nic.ipAddress.IsValid() && nic.ipAddress.GetIpInt() != 0)
        {
            return nic.ipAddress.ToString();
        }
    }
    return "";
}

// A port of 0 in the record means that none was set; the state then shows the default port
// instead, so that it stays within the minimum of 1 that Constraints publishes.
uint16_t PortOr(uint16_t port)
{
    return port != 0 ? port : NmosConnectionApi::AUTO_PORT;
}

// The staged state a record gives.
json RecordState(const Resource_t& resource)
{
    json params = json::array();
    for (size_t i = 0; i < resource.legs.size(); ++i)
    {
        const ConnectionConfig_t& leg = resource.legs[i];
        const std::string& ifaceIp = resource.interfaceIps[i];
        const json iface = ifaceIp.empty() ? json("auto") : json(ifaceIp);
        if (resource.sender)
        {
            params.push_back({{"source_ip", iface},
                              {"destination_ip", leg.ipAddress.IsValid() ? leg.ipAddress.ToString() : "auto"},
                              {"source_port", NmosConnectionApi::AUTO_PORT},
                              {"destination_port", PortOr(leg.port)},
                              {"rtp_enabled", leg.enabled}});
        }
        else
        {
            // A unicast address in a receiver's record is no group to join, so multicast_ip
            // becomes null for it.
            const bool multicast = leg.ipAddress.IsValid() && leg.ipAddress.IsMulticast();
            params.push_back({{"source_ip", nullptr},
                              {"multicast_ip", multicast ? json(leg.ipAddress.ToString()) : json(nullptr)},
                              {"interface_ip", iface},
                              {"destination_port", PortOr(leg.port)},
                              {"rtp_enabled", leg.enabled}});
        }
    }
    // The record has an enable flag per leg but none for the whole resource, so master_enable
    // takes that of the first leg. With the first leg off and the second on, master_enable is
    // false while the second leg's rtp_enabled is true.
    json state = {{resource.sender ? "receiver_id" : "sender_id", nullptr},
                  {"master_enable", !resource.legs.empty() && resource.legs.front().enabled},
                  {"activation", NullActivation()},
                  {"transport_params", params}};
    if (!resource.sender)
    {
        state["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
    }
    return state;
}

// Staged transport parameters with "auto" resolved, as active shows them.
json Resolved(const Resource_t& resource, json params)
{
    // params is taken by value, so staged keeps its "auto" and a later activation resolves it anew
    // against the resource's values at that time.
    for (size_t i = 0; i < params.size() && i < resource.legs.size(); ++i)
    {
        json& leg = params[i];
        const std::string ifaceIp = resource.interfaceIps[i].empty() ? "0.0.0.0" : resource.interfaceIps[i];
        for (auto& [key, value] : leg.items())
        {
            if (value != "auto")
            {
                continue;
            }
            if (key == "source_ip" || key == "interface_ip")
            {
                value = ifaceIp;
            }
            else if (key == "destination_ip")
            {
                // "auto" for a destination means the address in the record, not one chosen here.
                // If the record has none, active shows 0.0.0.0.
                value = resource.legs[i].ipAddress.IsValid() ? resource.legs[i].ipAddress.ToString() : "0.0.0.0";
            }
            else if (key.find("port") != std::string::npos)
            {
                value = NmosConnectionApi::AUTO_PORT;
            }
        }
    }
    return params;
}

// One constraint object per leg, where an empty object means no restriction. These are what
// clients read; Patch does its own tests and does not consult them, so a change to a limit has to
// be made in both places.
json Constraints(const Resource_t& resource)
{
    const json port = {{"minimum", 1}, {"maximum", 65535}};
    json constraints = json::array();
    for (const auto& ifaceIp : resource.interfaceIps)
    {
        // With a known interface address, that address is the one choice for source_ip or
        // interface_ip. Patch still takes "auto" as well, which resolves to the same address.
        const json iface = ifaceIp.empty() ? json::object() : json{{"enum", json::array({ifaceIp})}};
        if (resource.sender)
        {
            constraints.push_back({{"source_ip", iface},
                                   {"destination_ip", json::object()},
                                   {"source_port", port},
                                   {"destination_port", port},
                                   {"rtp_enabled", json::object()}});
        }
        else
        {
            constraints.push_back({{"source_ip", json::object()},
                                   {"multicast_ip", json::object()},
                                   {"interface_ip", iface},
                                   {"destination_port", port},
                                   {"rtp_enabled", json::object()}});
        }
    }
    return constraints;
}

// Gives the default port for null, a missing value or "auto", so StatusOf has a number in each
// case.
int64_t PortOf(const json& value)
{
    return value.is_number_integer() ? value.get<int64_t>() : NmosConnectionApi::AUTO_PORT;
}

std::string TextOr(const json& value, const std::string& otherwise)
{
    return value.is_string() ? value.get<std::string>() : otherwise;
}

// The transport parameters an SDP gives a receiver, one object per leg of the receiver: a
// described leg gets its group (multicast_ip; null for a unicast address, which names the
// receiver itself), port (destination_port), source filter (source_ip, null for none) and
// rtp_enabled (false for port 0), a leg the SDP does not describe rtp_enabled false. Only the
// descriptions of the receiver's kind count (audio for an audio receiver, video-kind else), each
// on the leg of its path; with none, legs stays as it is. "" when it fits, else why not.
std::string TransportFileLegs(const Resource_t& resource, const std::string& text, json& legs)
{
    Cmf::Sdp sdp;
    if (!sdp.SetMessage(text))
    {
        return "transport_file is no SDP";
    }
    struct Described_t
    {
        int32_t path;
        std::string address;
        std::string port;
        std::string source;
    };
    std::vector<Described_t> described;
    if (resource.audio)
    {
        for (const auto& m : sdp.GetAudioInfo())
        {
            described.push_back({m.pathIndex, m.address, m.port, m.sourceAddress});
        }
    }
    else
    {
        for (const auto& m : sdp.GetVideoInfo())
        {
            described.push_back({m.pathIndex, m.address, m.port, m.sourceAddress});
        }
    }
    const char* kind = resource.audio ? "audio" : "video";
    if (described.empty())
    {
        // legs is left as the caller filled it, with empty objects, so the PATCH goes on and
        // stores the file without changing a transport parameter.
        return "";  // nothing of this receiver's kind: nothing to take
    }
    legs = json::array();
    for (size_t i = 0; i < resource.legs.size(); ++i)
    {
        // Legs start as disabled, so one that the SDP leaves out is switched off. If a two-leg
        // receiver gets an SDP with a single description on path 0, leg 1 ends with rtp_enabled
        // false and no other key, and its other staged values stay.
        legs.push_back({{"rtp_enabled", false}});
    }
    std::vector<bool> taken(resource.legs.size(), false);
    for (const Described_t& m : described)
    {
        // The negative test comes first because the cast to size_t would turn -1 into a huge
        // number. taken refuses two descriptions on the same path, where the second would silently
        // replace the first.
        if (m.path < 0 || static_cast<size_t>(m.path) >= resource.legs.size() || taken[m.path])
        {
            return "transport_file describes " + std::to_string(described.size()) + " " + kind +
                   " legs; the receiver has " + std::to_string(resource.legs.size());
        }
        taken[m.path] = true;
        json& leg = legs[m.path];
        if (!IsIpv4(m.address))
        {
            return "transport_file gives a leg no IPv4 address";
        }
        const bool multicast = XP::CIpAddress(m.address).IsMulticast();
        const int64_t port = std::stoll(m.port);  // the parser keeps 0..65535 only
        leg["multicast_ip"] = multicast ? json(m.address) : json(nullptr);
        // The source text is not checked here. It goes through the loop in Patch, which tests the
        // strings from the file for IPv4 just like those of the PATCH.
        leg["source_ip"] = m.source.empty() ? json(nullptr) : json(m.source);
        leg["rtp_enabled"] = port != 0;
        // Port 0 disables the leg and leaves destination_port out, so the staged port is kept and
        // Patch's test for ports below 1 is not triggered.
        if (port != 0)
        {
            leg["destination_port"] = port;
        }
    }
    return "";
}

// Turns the active state, not the staged one, into the broadcaster's status, so it must run after
// active has been replaced. Missing or null values become "" or the default port, and a missing
// rtp_enabled counts as true.
NmosBroadcaster::ResourceStatus_t StatusOf(const Resource_t& resource)
{
    const json& active = resource.active;
    NmosBroadcaster::ResourceStatus_t status;
    status.name = resource.name;
    status.masterEnable = active["master_enable"].get<bool>() ? 1 : 0;
    status.connectedId = NmosConnectionApi::DottedId(TextOr(active[resource.sender ? "receiver_id" : "sender_id"], ""));
    for (const auto& leg : active["transport_params"])
    {
        if (resource.sender)
        {
            NmosBroadcaster::SenderConnection_t out;
            out.destinationIp = TextOr(leg.value("destination_ip", json()), "");
            out.destinationPort = static_cast<uint16_t>(PortOf(leg.value("destination_port", json())));
            out.sourceIp = TextOr(leg.value("source_ip", json()), "");
            out.sourcePort = static_cast<uint16_t>(PortOf(leg.value("source_port", json())));
            out.rtpEnabled = leg.value("rtp_enabled", true);
            status.senderLegs.push_back(out);
        }
        else
        {
            NmosBroadcaster::ReceiverConnection_t out;
            const json multicast = leg.value("multicast_ip", json());
            // For a receiver the destination is the group it listens to. With unicast there is
            // none, and the stream is addressed to the receiver's own interface.
            out.destinationIp = multicast.is_string() ? multicast.get<std::string>()
                                                      : TextOr(leg.value("interface_ip", json()), "");
            out.destinationPort = static_cast<uint16_t>(PortOf(leg.value("destination_port", json())));
            out.sourceIp = TextOr(leg.value("source_ip", json()), "");
            out.rtpEnabled = leg.value("rtp_enabled", true) ? 1 : 0;
            status.receiverLegs.push_back(out);
        }
    }
    if (!resource.sender)
    {
        status.sdp = TextOr(active["transport_file"]["data"], "");
    }
    return status;
}

}  // namespace

NmosConnectionApi::NmosConnectionApi(Activated_t activated)
    : m_Activated(std::move(activated)),
      m_ScheduleThread(XP::MakeFunctor(&XP::CSchedule::ProcessSchedule, &m_Schedule), "QVL-NmosIs05")
{
    if (!m_ScheduleThread.Run())
    {
        ConnectionLog().error("NmosConnectionApi(): the schedule thread did not start; scheduled activations never run");
    }
}

// The timers are cancelled under the lock because OnTimer uses the same map. The lock is released
// before the thread is cancelled, so an OnTimer that is waiting for m_Mutex can go on.
NmosConnectionApi::~NmosConnectionApi()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [id, resource] : m_Resources)
        {
            resource->timer.Cancel();
        }
    }
    m_ScheduleThread.Cancel();
}

// Set under the lock because Patch reads it there. The check is called while m_Mutex is held, so
// it must not call back into methods that lock it. An empty function turns the test off.
void NmosConnectionApi::SetDestinationCheck(DestinationCheck_t check)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_DestinationCheck = std::move(check);
}

// Writes the 16 bytes of a UUID as four decimal numbers joined by dots, and gives "" for text that
// does not parse, which includes the "" that StatusOf passes when nothing is connected.
std::string NmosConnectionApi::DottedId(const std::string& uuid)
{
    NmosUuid::Bytes_t bytes{};
    if (!NmosUuid::Parse(uuid, bytes))
    {
        return "";
    }
    std::string text;
    for (size_t word = 0; word < 4; ++word)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
        {
            // The first byte of a word is the most significant: the bytes 00 00 01 02 give 258.
            value = (value << 8) | bytes[word * 4 + i];
        }
        text += (word == 0 ? "" : ".") + std::to_string(value);
    }
    return text;
}

// Builds the resource without staged and active; Adopt fills them or puts the existing resource in
// its place. No lock is needed, as the map is not touched.
std::unique_ptr<NmosConnectionApi::Resource_t> NmosConnectionApi::MakeResource(const GeneralConfig_t& config,
                                                                             const std::string& nodeId, bool sender,
                                                                             bool audio, const std::string& name,
                                                                             const RecordLegs_t& legs)
{
    auto resource = std::make_unique<Resource_t>();
    resource->sender = sender;
    resource->audio = audio;
    resource->name = name;
    resource->id =
        NmosNodeApi::ResourceId(nodeId, sender ? NmosNodeApi::RESOURCE_SENDER : NmosNodeApi::RESOURCE_RECEIVER, name);
    resource->legs.push_back(legs.primary);
    resource->interfaceIps.push_back(InterfaceIp(config, legs.primaryInterface));
    // The second leg exists only if an interface is named for it. legs and interfaceIps grow
    // together, which RecordState, Resolved and Patch rely on when they use one index for both.
    if (!legs.secondaryInterface.empty())
    {
        resource->legs.push_back(legs.secondary);
        resource->interfaceIps.push_back(InterfaceIp(config, legs.secondaryInterface));
    }
    return resource;
}

// Decides between the resource just built and the one already known under its id; m_Mutex must be
// held. On return, resource is the one to store.
void NmosConnectionApi::Adopt(std::unique_ptr<Resource_t>& resource)
{
    auto kept = m_Resources.find(resource->id);
    // If neither legs nor addresses changed, the old resource is kept whole, with its staged
    // edits, active state and running timer. Moving it out leaves a null pointer in m_Resources,
    // so the caller has to overwrite that entry before anything else uses it.
    if (kept != m_Resources.end() && kept->second->legs == resource->legs &&
        kept->second->interfaceIps == resource->interfaceIps)
    {
        resource = std::move(kept->second);
        return;
    }
    resource->staged = RecordState(*resource);
    // A new or changed record takes effect at once: staged and active both start from it, and
    // active gets its "auto" values resolved. Staged edits to the transport parameters that were
    // not activated are dropped here.
    resource->active = resource->staged;
    resource->active["transport_params"] = Resolved(*resource, resource->staged["transport_params"]);
    if (kept != m_Resources.end())
    {
        // The owner's record now says where the stream goes; who it comes from and its
        // transport file are still the last activation's.
        Resource_t& old = *kept->second;
        // The pending activation was made against the old legs. The new resource starts with
        // pending 0, so an event that already fired returns from OnTimer without effect.
        old.timer.Cancel();
        // These come from old.active, so a sender or file that was staged but not activated is
        // dropped. The contains test skips the keys that the resource's kind does not have.
        for (const char* key : {"receiver_id", "sender_id", "transport_file"})
        {
            if (old.active.contains(key))
            {
                resource->active[key] = old.active[key];
                resource->staged[key] = old.active[key];
            }
        }
    }
}

void NmosConnectionApi::Sync(const NmosConfigurator::Snapshot_t& snapshot)
{
    const std::string nodeId = NmosNodeApi::NodeId(snapshot.generalConfig);
    // Built outside the lock, so requests wait only for the exchange at the end and not for the
    // work on the snapshot.
    std::map<std::string, std::unique_ptr<Resource_t>> fresh;
    auto take = [&](bool sender, bool audio, const auto& records)
    {
        for (const auto& [name, record] : records)
        {
            auto resource = MakeResource(snapshot.generalConfig, nodeId, sender, audio, name, LegsOf(record));
            fresh[resource->id] = std::move(resource);
        }
    };
    // The first flag is sender, the second audio. Ancillary records go in as not audio, which
    // makes TransportFileLegs read the SDP's video descriptions for them.
    take(true, false, snapshot.videoSenders);
    take(true, true, snapshot.audioSenders);
    take(true, false, snapshot.ancSenders);
    take(false, false, snapshot.videoReceivers);
    take(false, true, snapshot.audioReceivers);
    take(false, false, snapshot.ancReceivers);

    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& [id, resource] : fresh)
    {
        Adopt(resource);
    }
    // Stops the timers of resources that are gone from the configuration. The entries that Adopt
    // emptied have their id in fresh, so this loop does not dereference their null pointers.
    for (auto& [id, resource] : m_Resources)
    {
        if (fresh.count(id) == 0)
        {
            resource->timer.Cancel();
        }
    }
    m_Resources = std::move(fresh);
}

// The same as Sync for a single record, leaving the others alone. Without legs the record was
// deleted: its timer is cancelled and the resource erased, and an unknown id is no error.
void NmosConnectionApi::SyncOne(const GeneralConfig_t& config, bool sender, bool audio, const std::string& name,
                                const std::optional<RecordLegs_t>& legs)
{
    const std::string nodeId = NmosNodeApi::NodeId(config);
    if (!legs)
    {
        const std::string id = NmosNodeApi::ResourceId(
            nodeId, sender ? NmosNodeApi::RESOURCE_SENDER : NmosNodeApi::RESOURCE_RECEIVER, name);
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto kept = m_Resources.find(id);
        if (kept != m_Resources.end())
        {
            kept->second->timer.Cancel();
            m_Resources.erase(kept);
        }
        return;
    }
    auto resource = MakeResource(config, nodeId, sender, audio, name, *legs);
    std::lock_guard<std::mutex> lock(m_Mutex);
    Adopt(resource);
    // Taken from resource after Adopt and copied, since resource itself is moved from in the next
    // statement. The assignment also replaces the null entry that Adopt may have left.
    const std::string id = resource->id;
    m_Resources[id] = std::move(resource);
}

HttpResponse_t NmosConnectionApi::Handle(const NmosConfigurator::Snapshot_t& snapshot, const HttpRequest_t& request)
{
    const std::vector<std::string> segments = NmosNodeApi::Segments(request.target);
    // segments[0] "x-nmos", [1] "connection"
    json listing;
    bool found = false;
    // The target must have at least the two leading segments, as the next branch reads segments[2]
    // without a test. A full path such as x-nmos/connection/v1.1/single/senders/ID/staged has
    // seven, with the id at 5 and the leaf at 6.
    if (segments.size() == 2)
    {
        listing = json::array({std::string(CONNECTION_VERSION) + "/"});
        found = true;
    }
    else if (segments[2] == CONNECTION_VERSION)
    {
        if (segments.size() == 3)
        {
            listing = json::array({"bulk/", "single/"});
            found = true;
        }
        else if (segments[3] == "single")
        {
            if (segments.size() == 4)
            {
                listing = json::array({"senders/", "receivers/"});
                found = true;
            }
            else if (segments[4] == "senders" || segments[4] == "receivers")
            {
                return HandleSingle(snapshot, request, segments);
            }
        }
        else if (segments[3] == "bulk")
        {
            if (segments.size() == 4)
            {
                listing = json::array({"senders/", "receivers/"});
                found = true;
            }
            else if (segments.size() == 5 && (segments[4] == "senders" || segments[4] == "receivers"))
            {
                if (auto gate = NmosNodeApi::MethodGate(request, "POST"))
                {
                    return *gate;
                }
                return HandleBulk(request, segments[4] == "senders");
            }
        }
    }
    if (!found)
    {
        // The echoed target is cut to 256 characters so that a long request does not make a long
        // answer.
        return NmosNodeApi::Error(404, "no such path: " + request.target.substr(0, 256));
    }
    return NmosNodeApi::Listing(request, listing);
}

HttpResponse_t NmosConnectionApi::HandleSingle(const NmosConfigurator::Snapshot_t& snapshot,
                                               const HttpRequest_t& request, const std::vector<std::string>& segments)
{
    const bool senders = segments[4] == "senders";
    // Held while resource is in use, since Sync could otherwise destroy it. The branches that
    // unlock early have copied what they need and do not touch resource afterwards.
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (segments.size() == 5)
    {
        json ids = json::array();
        for (const auto& [id, resource] : m_Resources)
        {
            if (resource->sender == senders)
            {
                ids.push_back(id + "/");
            }
        }
        lock.unlock();
        return NmosNodeApi::Listing(request, ids);
    }
    auto it = m_Resources.find(segments[5]);
    if (it == m_Resources.end() || it->second->sender != senders || segments.size() > 7)
    {
        // Cutting the last letter turns "senders" into "sender" for the message. An id that
        // belongs to the other direction is answered like an unknown one.
        return NmosNodeApi::Error(404, "no such " + segments[4].substr(0, segments[4].size() - 1) + ": " +
                                           segments[5].substr(0, 64));
    }
    Resource_t& resource = *it->second;
    if (segments.size() == 6)
    {
        json listing = json::array({"constraints/", "staged/", "active/"});
        if (senders)
        {
            listing.push_back("transportfile/");
        }
        listing.push_back("transporttype/");
        lock.unlock();
        return NmosNodeApi::Listing(request, listing);
    }
    const std::string& leaf = segments[6];
    if (leaf == "staged" && request.method == "PATCH")
    {
        // With exceptions turned off, a syntax error gives a discarded value, tested below,
        // instead of a throw.
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded())
        {
            return NmosNodeApi::Error(400, "the body is no JSON");
        }
        // Runs with the lock still held, which Patch requires; it is released when this method
        // returns.
        return Patch(resource, body);
    }
    json document;
    if (leaf == "constraints")
    {
        document = Constraints(resource);
    }
    else if (leaf == "staged")
    {
        document = resource.staged;
    }
    else if (leaf == "active")
    {
        document = resource.active;
    }
    else if (leaf == "transporttype")
    {
        document = TRANSPORT_RTP;
    }
    else if (leaf == "transportfile" && senders)
    {
        // Written only for a read: OPTIONS and the other methods get their answers from Document.
        const bool read = request.method == "GET" || request.method == "HEAD";
        // For methods other than a read the text is an empty string and not nullopt, so a sender
        // without an enabled leg gives its 404 to GET and HEAD but still answers OPTIONS.
        const std::optional<std::string> sdp =
            read ? NmosTransportFile::Text(snapshot, resource.name, resource.id,
                                           resource.active["transport_params"])
                 : std::string();
        lock.unlock();
        if (!sdp)
        {
            return NmosNodeApi::Error(404, "this sender has no enabled leg to describe");
        }
        return NmosNodeApi::Document(request, SDP_TYPE, *sdp);
    }
    else
    {
        return NmosNodeApi::Error(404, "no such path: " + request.target.substr(0, 256));
    }
    lock.unlock();
    if (request.method == "OPTIONS" || request.method == "GET" || request.method == "HEAD")
    {
        HttpResponse_t response = NmosNodeApi::Listing(request, document);
        if (leaf == "staged")
        {
            // Listing's Allow header names the read methods; staged also takes PATCH.
            for (auto& [name, value] : response.headers)
            {
                if (name == "Allow")
                {
                    value = "GET, HEAD, PATCH, OPTIONS";
                }
            }
        }
        return response;
    }
    HttpResponse_t response = NmosNodeApi::Error(
        405, leaf == "staged" ? "the path takes GET, HEAD, PATCH and OPTIONS" : "the path takes GET, HEAD and OPTIONS");
    response.headers.emplace_back("Allow", leaf == "staged" ? "GET, HEAD, PATCH, OPTIONS" : "GET, HEAD, OPTIONS");
    return response;
}

// Applies a PATCH as a whole or not at all: the changes go into a copy of staged that replaces the
// real one after the last check. Answers 200 for a plain, cancelling or immediate request, 202 for
// a scheduled one, 400 for bad content and 423 while an activation is pending. The caller holds
// m_Mutex.
HttpResponse_t NmosConnectionApi::Patch(Resource_t& resource, const json& body)
{
    const std::string schemaError = CheckStageSchema(body, resource.sender);
    if (!schemaError.empty())
    {
        ConnectionLog().info("Patch(): %s refused: %s", resource.name.c_str(), schemaError.c_str());
        return NmosNodeApi::Error(400, schemaError);
    }
    const json activation = body.value("activation", json());
    // The mode must be given as null; a PATCH without an activation cancels nothing and is refused
    // with 423 while one is pending. A cancelling PATCH may carry other changes, which are staged
    // as usual.
    const bool cancels = activation.is_object() && activation["mode"].is_null();
    if (resource.pending != 0 && !cancels)
    {
        return NmosNodeApi::Error(423, "a scheduled activation is pending; cancel it with mode null first");
    }

    json staged = resource.staged;
    // Keys that do not belong to this kind of resource were already refused by CheckStageSchema,
    // so contains is enough here.
    for (const char* key : {"receiver_id", "sender_id", "master_enable", "transport_file"})
    {
        if (body.contains(key))
        {
            staged[key] = body[key];
        }
    }
    if (!resource.sender)
    {
        // Tests the merged state, not the body, though transport_file is replaced as a whole when
        // the PATCH brings one.
        const json& file = staged["transport_file"];
        if (file["data"].is_string() != file["type"].is_string())
        {
            return NmosNodeApi::Error(400, "transport_file data and type are both texts or both null");
        }
        if (file["type"].is_string() && file["type"] != SDP_TYPE)
        {
            return NmosNodeApi::Error(400, "transport_file type is not " + std::string(SDP_TYPE));
        }
        if (file["data"].is_string() && file["data"].get<std::string>().size() > TRANSPORT_FILE_LIMIT)
        {
            return NmosNodeApi::Error(400, "transport_file is above " + std::to_string(TRANSPORT_FILE_LIMIT) + " bytes");
        }
    }
    // The parameters to apply, per leg: those of a transport file this PATCH brings, then the
    // PATCH's own, which win.
    json apply = json::array();
    for (size_t i = 0; i < resource.legs.size(); ++i)
    {
        apply.push_back(json::object());
    }
    // A file staged by an earlier PATCH is not read again. Otherwise a later PATCH of something
    // else would undo the parameters that were set since.
    if (!resource.sender && body.contains("transport_file") && staged["transport_file"]["data"].is_string())
    {
        const std::string why = TransportFileLegs(resource, staged["transport_file"]["data"].get<std::string>(), apply);
        if (!why.empty())
        {
            return NmosNodeApi::Error(400, why);
        }
    }
    if (body.contains("transport_params"))
    {
        const json& legs = body["transport_params"];
        // There must be an entry for every leg, even if it is empty: to change the second leg of
        // two, a client sends an empty object for the first.
        if (legs.size() != resource.legs.size())
        {
            return NmosNodeApi::Error(400, "transport_params has " + std::to_string(legs.size()) + " legs, not " +
                                               std::to_string(resource.legs.size()));
        }
        for (size_t i = 0; i < legs.size(); ++i)
        {
            for (const auto& [key, value] : legs[i].items())
            {
                // Overwrites what the file gave. If the SDP says port 5004 and the PATCH says 6000
                // for the same leg, 6000 is applied, and 5004 is not tested or stored.
                apply[i][key] = value;
            }
        }
    }
    for (size_t i = 0; i < apply.size(); ++i)
    {
        for (const auto& [key, value] : apply[i].items())
        {
            const bool supported = resource.sender ? Contains(SENDER_SUPPORTED, key) : Contains(RECEIVER_SUPPORTED, key);
            if (!supported)
            {
                return NmosNodeApi::Error(400, "transport parameter " + key + " is not supported");
            }
            // The schema also lets IPv6 through, but this node takes IPv4 only. The supported
            // parameters that can hold text are addresses and ports, and for a port the schema
            // allows no text but "auto".
            if (value.is_string() && value != "auto" && !IsIpv4(value.get<std::string>()))
            {
                return NmosNodeApi::Error(400, key + " is no IPv4 address");
            }
            const std::string& ifaceIp = resource.interfaceIps[i];
            // A sender's source_ip and a receiver's interface_ip both name the local interface. A
            // receiver's source_ip is the remote source to filter on, so it is exempt. If the
            // interface has no known address there is nothing to compare with, and the value is
            // taken.
            if ((key == "source_ip" && resource.sender) || key == "interface_ip")
            {
                if (!ifaceIp.empty() && value != "auto" && value != ifaceIp)
                {
                    return NmosNodeApi::Error(400, key + " " + value.get<std::string>() +
                                                       " is not the address of the leg's interface " + ifaceIp);
                }
            }
            // Null passes and means unicast. The text is known to be IPv4 by now, and "auto"
            // cannot occur because the schema refuses it for this parameter.
            if (key == "multicast_ip" && value.is_string() && !XP::CIpAddress(value.get<std::string>()).IsMulticast())
            {
                return NmosNodeApi::Error(400, "multicast_ip " + value.get<std::string>() + " is no multicast group");
            }
            // Catches a source_port of 0, which the schema allows but the published minimum of 1
            // does not.
            if (key.find("port") != std::string::npos && value.is_number_integer() && value.get<int64_t>() < 1)
            {
                return NmosNodeApi::Error(400, key + " is no port from 1 to 65535");
            }
            if (key == "destination_ip" && value != "auto" && m_DestinationCheck &&
                !m_DestinationCheck(value.get<std::string>()))
            {
                return NmosNodeApi::Error(400, "destination_ip " + value.get<std::string>() +
                                                   " is a group reserved for the link's own protocols");
            }
            // Writes to the local copy, so a fault in a later parameter or leg leaves the resource
            // as it was.
            staged["transport_params"][i][key] = value;
        }
    }

    std::string mode;
    std::string requested;
    int64_t activationNs = 0;
    // Read once, so that the activation time and the delay worked out from it below refer to the
    // same instant.
    const int64_t nowNs = XP::CTaiClock::NowNs();
    if (activation.is_object() && activation["mode"].is_string())
    {
        mode = activation["mode"].get<std::string>();
        if (mode != "activate_immediate")
        {
            const json time = activation.value("requested_time", json());
            int64_t ns = 0;
            if (!time.is_string() || !ParseTaiTime(time.get<std::string>(), ns))
            {
                return NmosNodeApi::Error(400, "a scheduled activation needs a requested_time \"seconds:nanoseconds\"");
            }
            requested = time.get<std::string>();
            // A relative time counts from now, an absolute one is taken as it is. With now at 100
            // s, "5:0" gives 105 s when relative and 5 s when absolute, which is in the past and
            // runs without delay.
            activationNs = mode == "activate_scheduled_relative" ? nowNs + ns : ns;
        }
    }

    // Every check passed: the PATCH applies.
    resource.staged = std::move(staged);
    if (cancels)
    {
        // Setting pending to 0 matters as well as the cancel: an event that has already fired and
        // waits for the lock then finds another generation and does nothing.
        resource.timer.Cancel();
        resource.pending = 0;
        resource.staged["activation"] = NullActivation();
    }
    if (mode.empty())
    {
        return NmosNodeApi::Json(200, resource.staged);
    }
    if (mode == "activate_immediate")
    {
        Activate(resource, mode, "", nowNs);
        // Activate has reset the activation in staged to null, while the answer has to tell the
        // client what was done, so that part comes from active.
        json answer = resource.staged;
        answer["activation"] = resource.active["activation"];
        return NmosNodeApi::Json(200, answer);
    }
    resource.staged["activation"] = {
        {"mode", mode}, {"requested_time", requested}, {"activation_time", XP::CTaiClock::Format(activationNs)}};
    // A fresh number for each scheduling ties the event to this request. Should an earlier event
    // still arrive, its number differs and OnTimer ignores it.
    resource.pending = ++m_Generation;
    const int64_t delayNs = std::max<int64_t>(activationNs - nowNs, 0);
    // Rounds up to whole milliseconds so that the division does not make the timer early: 1 ns
    // becomes 1 ms and 1500000 ns becomes 2 ms.
    const int64_t delayMs = std::min<int64_t>((delayNs + 999999) / 1000000, std::numeric_limits<uint32_t>::max());
    const std::string id = resource.id;
    const uint64_t generation = resource.pending;
    // The event captures the id and not the resource, because Sync may replace or delete the
    // resource before the time comes.
    resource.timer = m_Schedule.AddEvent([this, id, generation] { OnTimer(id, generation); },
                                         static_cast<uint32_t>(delayMs));
    return NmosNodeApi::Json(202, resource.staged);
}

// Called by the schedule when a timer is due, without the lock held. If the resource has gone, or
// was cancelled or rescheduled meanwhile, its generation does not match and nothing happens.
void NmosConnectionApi::OnTimer(const std::string& id, uint64_t generation)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Resources.find(id);
    if (it == m_Resources.end() || it->second->pending != generation)
    {
        return;
    }
    Resource_t& resource = *it->second;
    // Patch stored the mode and both times here when it set the timer. The activation time passed
    // on is the planned one, not the moment at which the timer ran.
    const json activation = resource.staged["activation"];
    int64_t activationNs = 0;
    static_cast<void>(ParseTaiTime(activation["activation_time"].get<std::string>(), activationNs));
    Activate(resource, activation["mode"].get<std::string>(), activation["requested_time"].get<std::string>(),
             activationNs);
}

// Puts staged into effect and tells the owner. Immediate, scheduled and direct activations all end
// here; the caller holds m_Mutex.
void NmosConnectionApi::Activate(Resource_t& resource, const std::string& mode, const std::string& requestedTime,
                                 int64_t activationNs)
{
    // Ends a scheduled activation whatever the reason for this call, so a direct activation
    // through ActivateReceiver or ActivateSender overrides one that is pending.
    resource.pending = 0;
    resource.timer.Cancel();
    json active = resource.staged;
    active["transport_params"] = Resolved(resource, resource.staged["transport_params"]);
    active["activation"] = {{"mode", mode},
                            {"requested_time", requestedTime.empty() ? json(nullptr) : json(requestedTime)},
                            {"activation_time", XP::CTaiClock::Format(activationNs)}};
    resource.active = std::move(active);
    // Done after staged was copied. staged keeps its other values, so the next PATCH builds on
    // what is now active.
    resource.staged["activation"] = NullActivation();

    Activation_t done;
    done.sender = resource.sender;
    done.name = resource.name;
    done.connectedId = TextOr(resource.active[resource.sender ? "receiver_id" : "sender_id"], "");
    done.masterEnable = resource.active["master_enable"].get<bool>();
    done.status = StatusOf(resource);
    ConnectionLog().info("Activate(): %s %s, master_enable %d", resource.sender ? "sender" : "receiver",
                         resource.name.c_str(), done.masterEnable ? 1 : 0);
    if (m_Activated)
    {
        // Runs with m_Mutex held. As a std::mutex cannot be locked twice by one thread, the
        // callback must not call Sync, HasReceiver or other methods here that lock it.
        m_Activated(done);
    }
}

bool NmosConnectionApi::HasReceiver(const std::string& receiverId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Resources.find(receiverId);
    return it != m_Resources.end() && !it->second->sender;
}

// Connects a receiver directly, past the checks and the 423 of Patch; an empty senderId
// disconnects it. The transport parameters are not read from the SDP here, so active gets those
// already staged. False means that there is no such receiver.
bool NmosConnectionApi::ActivateReceiver(const std::string& receiverId, const std::string& senderId,
                                         const std::string& sdp)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Resources.find(receiverId);
    if (it == m_Resources.end() || it->second->sender)
    {
        return false;
    }
    Resource_t& resource = *it->second;
    const bool connect = !senderId.empty();
    // An id that is no UUID in the schema's form is shown as null, so that the state still fits
    // the schema. The receiver is enabled all the same.
    resource.staged["sender_id"] = connect && IsSchemaUuid(senderId) ? json(senderId) : json(nullptr);
    resource.staged["master_enable"] = connect;
    resource.staged["transport_file"] = connect ? json{{"data", sdp}, {"type", SDP_TYPE}}
                                                : json{{"data", nullptr}, {"type", nullptr}};
    Activate(resource, "activate_immediate", "", XP::CTaiClock::NowNs());
    return true;
}

// The counterpart for a sender. A receiverId that is no schema UUID, "" included, clears
// receiver_id. Without masterEnable the staged value stays, so the receiver can be recorded
// without starting or stopping the sender.
bool NmosConnectionApi::ActivateSender(const std::string& senderId, const std::string& receiverId,
                                       std::optional<bool> masterEnable)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Resources.find(senderId);
    if (it == m_Resources.end() || !it->second->sender)
    {
        return false;
    }
    Resource_t& resource = *it->second;
    resource.staged["receiver_id"] = IsSchemaUuid(receiverId) ? json(receiverId) : json(nullptr);
    if (masterEnable)
    {
        resource.staged["master_enable"] = *masterEnable;
    }
    Activate(resource, "activate_immediate", "", XP::CTaiClock::NowNs());
    return true;
}

HttpResponse_t NmosConnectionApi::HandleBulk(const HttpRequest_t& request, bool senders)
{
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_array())
    {
        return NmosNodeApi::Error(400, "the body is no JSON array");
    }
    // The shape of the whole list is checked before the first entry is applied, so a malformed
    // list changes nothing. Faults inside params are found later and fail only their own entry.
    for (const auto& item : body)
    {
        if (!item.is_object() || item.size() != 2 || !item.contains("id") || !item.contains("params") ||
            !item["id"].is_string() || !IsSchemaUuid(item["id"].get<std::string>()))
        {
            return NmosNodeApi::Error(400, "every entry is an object of a UUID id and params");
        }
    }
    json results = json::array();
    // Held for the whole list, so no Sync or other request comes between the entries. They are
    // applied in order; if an id appears twice, the second PATCH works on the result of the first.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& item : body)
    {
        const std::string id = item["id"].get<std::string>();
        auto it = m_Resources.find(id);
        HttpResponse_t one = it == m_Resources.end() || it->second->sender != senders
                                 ? NmosNodeApi::Error(404, std::string("no such ") + (senders ? "sender" : "receiver"))
                                 : Patch(*it->second, item["params"]);
        json result = {{"id", id}, {"code", one.status}};
        if (one.status >= 400)
        {
            // The error answer is already written as JSON text, so it is parsed again to lift its
            // error and debug texts into this entry's result.
            const json error = json::parse(one.body, nullptr, false);
            result["error"] = error.value("error", "");
            result["debug"] = error.value("debug", "");
        }
        results.push_back(result);
    }
    // The answer as a whole is 200 even if entries failed; a client has to look at the code of
    // each result.
    return NmosNodeApi::Json(200, results);
}

}  // namespace Nmos
