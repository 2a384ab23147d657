/*
 * Answers the HTTP requests of the stream compatibility API for inputs, outputs, senders and
 * receivers. Handle splits the path, finds the resource by computing its id again from the
 * configurator's snapshot, and passes inputs and senders on to HandleInput and HandleSender. Base
 * EDIDs are kept as files and the active constraint sets in m_Active under m_Mutex; a change to
 * either is made first and then reported through m_Changed. The helpers on top compare constraints
 * with each other and with a flow's format.
 */
#include "nmos/NmosStreamCompatibilityApi.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>

#include "cmf/EdidImage.h"
#include "nmos/NmosNodeApi.h"
#include "xp/CFs.h"

namespace Nmos
{

namespace
{

using nlohmann::json;

log4cpp::Category& CompatibilityLog()
{
    return log4cpp::Category::getInstance("qvl.nmos.NmosStreamCompatibilityApi");
}

const char* const COMPATIBILITY_VERSION = "v1.0";
// META_PREFIX itself begins with CAP_PREFIX, so a test for CAP_PREFIX also matches the meta URNs;
// code that wants only format parameters must ask IsMeta as well.
const char* const META_PREFIX = "urn:x-nmos:cap:meta:";
const char* const CAP_PREFIX = "urn:x-nmos:cap:";

bool IsMeta(const std::string& urn)
{
    return urn.rfind(META_PREFIX, 0) == 0;
}

// A rational {"numerator", "denominator"} (denominator 1 when absent, integers only) or a
// number, as a double; false for anything else.
bool NumberOf(const json& value, double& number)
{
    if (value.is_number())
    {
        number = value.get<double>();
        return true;
    }
    // A fraction must have integer parts: {"numerator": 30000, "denominator": 1001} gives about
    // 29.97, and {"numerator": 25} gives 25.
    if (!value.is_object() || !value.contains("numerator") || !value["numerator"].is_number_integer())
    {
        return false;
    }
    double denominator = 1;
    if (value.contains("denominator"))
    {
        // A zero denominator makes the value no number at all, so no infinity gets into the
        // comparisons.
        if (!value["denominator"].is_number_integer() || value["denominator"].get<int64_t>() == 0)
        {
            return false;
        }
        denominator = value["denominator"].get<double>();
    }
    number = value["numerator"].get<double>() / denominator;
    return true;
}

// Comparing as numbers lets different spellings of one rate match: 25, {"numerator": 25} and
// {"numerator": 50, "denominator": 2} are all equal. Anything that is no number on both sides,
// such as a string or a boolean, is compared as JSON.
bool SameValue(const json& first, const json& second)
{
    double a = 0;
    double b = 0;
    if (NumberOf(first, a) && NumberOf(second, b))
    {
        return a == b;
    }
    return first == second;
}

// Whether the value meets one parameter constraint (enum, minimum, maximum).
bool ValueMeets(const json& value, const json& constraint)
{
    if (!constraint.is_object())
    {
        return true;
    }
    // An empty enum matches nothing and so refuses every value; an enum that is no array is
    // ignored.
    if (const auto it = constraint.find("enum");
        it != constraint.end() && it->is_array() &&
        std::none_of(it->begin(), it->end(), [&](const json& item) { return SameValue(item, value); }))
    {
        return false;
    }
    double number = 0;
    double bound = 0;
    const bool numeric = NumberOf(value, number);
    if (const auto it = constraint.find("minimum"); it != constraint.end() && NumberOf(*it, bound))
    {
        // A value that is no number fails as soon as the constraint has a numeric bound. A bound
        // that is itself no number is ignored by the condition above.
        if (!numeric || number < bound)
        {
            return false;
        }
    }
    if (const auto it = constraint.find("maximum"); it != constraint.end() && NumberOf(*it, bound))
    {
        if (!numeric || number > bound)
        {
            return false;
        }
    }
    return true;
}

// Whether some value meets both parameter constraints.
bool ConstraintsOverlap(const json& first, const json& second)
{
    // Both orders are tried because the enum may be on either side. The first enum found decides,
    // since any common value must be in it: enum [50, 60] against minimum 60 overlaps through 60.
    // Each value is also checked against its own constraint, which may have bounds besides the
    // enum.
    for (const auto& pair : {std::pair{&first, &second}, std::pair{&second, &first}})
    {
        const json* listed = pair.first;
        const json* other = pair.second;
        if (listed->is_object() && listed->contains("enum") && (*listed)["enum"].is_array())
        {
            const json& values = (*listed)["enum"];
            return std::any_of(values.begin(), values.end(),
                               [&](const json& value)
                               { return ValueMeets(value, *listed) && ValueMeets(value, *other); });
        }
    }
    // Two ranges: the larger minimum is not above the smaller maximum.
    double low = -1e300;
    double high = 1e300;
    for (const json* constraint : {&first, &second})
    {
        double bound = 0;
        if (constraint->is_object() && constraint->contains("minimum") &&
            NumberOf((*constraint)["minimum"], bound))
        {
            low = std::max(low, bound);
        }
        if (constraint->is_object() && constraint->contains("maximum") &&
            NumberOf((*constraint)["maximum"], bound))
        {
            high = std::min(high, bound);
        }
    }
    return low <= high;
}

// Stricter than NumberOf: keys other than numerator and denominator are refused here. A zero
// denominator passes, as only the types are looked at.
bool IsRational(const json& value)
{
    if (!value.is_object() || !value.contains("numerator") || !value["numerator"].is_number_integer())
    {
        return false;
    }
    return std::all_of(value.items().begin(), value.items().end(),
                       [](const auto& item) {
                           return (item.key() == "numerator" || item.key() == "denominator") &&
                                  item.value().is_number_integer();
                       });
}

// param_constraint.json: one of the string, integer, number, boolean or rational forms.
bool IsParamConstraint(const json& constraint)
{
    if (!constraint.is_object())
    {
        return false;
    }
    using Check_t = bool (*)(const json&);
    // Each form is a test for one value and whether minimum and maximum must pass that test too. A
    // number form follows the integer form because it also takes fractions such as 29.97.
    static const std::array<std::pair<Check_t, bool>, 5> FORMS = {{
        {[](const json& v) { return v.is_string(); }, false},
        {[](const json& v) { return v.is_number_integer(); }, true},
        {[](const json& v) { return v.is_number(); }, true},
        {[](const json& v) { return v.is_boolean(); }, false},
        {[](const json& v) { return IsRational(v); }, true},
    }};
    // The enum and the bounds must fit one and the same form. Enum ["a", 1] therefore fits none,
    // while enum [1] with minimum 0.5 fails as integer but passes as number. An object with
    // neither enum nor bounds passes with the first form.
    return std::any_of(
        FORMS.begin(), FORMS.end(),
        [&](const auto& form)
        {
            const Check_t fits = form.first;
            const bool ranged = form.second;
            const auto values = constraint.find("enum");
            if (values != constraint.end() && (!values->is_array() || values->empty() ||
                                               !std::all_of(values->begin(), values->end(), fits)))
            {
                return false;
            }
            // The string and boolean forms say nothing of the bounds.
            static const std::array<const char*, 2> BOUNDS = {"minimum", "maximum"};
            return !ranged || std::all_of(BOUNDS.begin(), BOUNDS.end(),
                                          [&](const char* bound)
                                          {
                                              const auto it = constraint.find(bound);
                                              return it == constraint.end() || fits(*it);
                                          });
        });
}

// The format a flow sends, as parameter URN to value.
json FormatOf(const json& flow)
{
    json format = json::object();
    // The flow's field name on the left, the last part of the parameter URN on the right. They
    // differ only for bit_depth, which becomes sample_depth; a field the flow lacks is left out of
    // the result, and FormatMeets then does not judge it.
    const std::array<std::pair<const char*, const char*>, 7> FIELDS = {{
        {"media_type", "media_type"},
        {"frame_width", "frame_width"},
        {"frame_height", "frame_height"},
        {"grain_rate", "grain_rate"},
        {"interlace_mode", "interlace_mode"},
        {"sample_rate", "sample_rate"},
        {"bit_depth", "sample_depth"},
    }};
    for (const auto& [field, parameter] : FIELDS)
    {
        if (flow.contains(field))
        {
            format[std::string(CAP_PREFIX) + "format:" + parameter] = flow[field];
        }
    }
    // The depth of the first component stands for all of them. The array must be checked for being
    // non-empty before element 0 of the const flow is read.
    if (flow.contains("components") && flow["components"].is_array() && !flow["components"].empty() &&
        flow["components"][0].contains("bit_depth"))
    {
        format["urn:x-nmos:cap:format:component_depth"] = flow["components"][0]["bit_depth"];
    }
    return format;
}

// A set is enabled unless it says false: a missing or non-boolean value counts as enabled.
bool IsEnabled(const json& set)
{
    const auto it = set.find("urn:x-nmos:cap:meta:enabled");
    return it == set.end() || !it->is_boolean() || it->get<bool>();
}

// Built through NmosNodeApi::Json to keep the other headers that function sets; the body and its
// Content-Type are then taken out, as a 204 has no content.
HttpResponse_t NoContent()
{
    HttpResponse_t response = NmosNodeApi::Json(204, nullptr);
    response.body.clear();
    std::erase_if(response.headers, [](const auto& header) { return header.first == "Content-Type"; });
    return response;
}

// Starts from a JSON answer for its common headers, then puts the raw bytes in place of the body
// and corrects the Content-Type that was set for JSON.
HttpResponse_t Octets(const std::string& bytes)
{
    HttpResponse_t response = NmosNodeApi::Json(200, nullptr);
    response.body = bytes;
    for (auto& [name, value] : response.headers)
    {
        if (name == "Content-Type")
        {
            value = "application/octet-stream";
        }
    }
    return response;
}

// The gate of a path that is read, put and deleted: OPTIONS answers 200 with no body, a method
// other than GET, HEAD, PUT and DELETE 405; nullopt for those four.
std::optional<HttpResponse_t> WritableGate(const HttpRequest_t& request)
{
    // GET and HEAD are in the list although both callers answer them before they ask the gate, so
    // after the gate only PUT and DELETE are left to handle.
    static const std::array<const char*, 4> METHODS = {"GET", "HEAD", "PUT", "DELETE"};
    if (std::find(METHODS.begin(), METHODS.end(), request.method) != METHODS.end())
    {
        return std::nullopt;
    }
    HttpResponse_t response =
        request.method == "OPTIONS"
            ? NoContent()
            : NmosNodeApi::Error(405, "the path takes GET, HEAD, PUT, DELETE and OPTIONS");
    // NoContent gives 204, but OPTIONS is to answer 200.
    if (request.method == "OPTIONS")
    {
        response.status = 200;
    }
    response.headers.emplace_back("Allow", "GET, HEAD, PUT, DELETE, OPTIONS");
    return response;
}

// The file's bytes when it exists, is readable and holds at most limit bytes.
// A file of the unit (under the board root) of at most limit bytes; false for none.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& bytes)
{
    // The path is empty when the node has no base EDID folder; that counts as no file.
    return !path.empty() && XP::CFs::IsPlainFile(path) && XP::CFs::ReadFile(path, bytes, limit);
}

// Adds the slash only when the folder does not end in one; an empty folder gives the bare name.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The listing of a set of ids, each followed by "/".
json IdListing(const std::vector<std::string>& ids)
{
    json listing = json::array();
    for (const auto& id : ids)
    {
        listing.push_back(id + "/");
    }
    return listing;
}

}  // namespace

// The callback is called on the thread that handles the request, after the change is made and
// without m_Mutex held. It is called without a test, so it must not be empty.
NmosStreamCompatibilityApi::NmosStreamCompatibilityApi(Changed_t changed) : m_Changed(std::move(changed))
{
}

// Handle finds an input by computing this id for every name in the snapshot and comparing, so the
// result must depend on nothing but the node id and the name. The "input/" prefix keeps an input
// apart from an output of the same name.
std::string NmosStreamCompatibilityApi::InputId(const std::string& nodeId, const std::string& name)
{
    return NmosNodeApi::NamedId(nodeId, "input/" + name);
}

std::string NmosStreamCompatibilityApi::OutputId(const std::string& nodeId, const std::string& name)
{
    return NmosNodeApi::NamedId(nodeId, "output/" + name);
}

// Named by the id rather than the input's name, so the file name holds no character of a name
// chosen in the configuration.
std::string NmosStreamCompatibilityApi::BaseEdidName(const std::string& inputId)
{
    return "nmos_base_" + inputId + ".bin";
}

// Two sets intersect when every parameter they share has a common value; a parameter only one of
// them has restricts nothing. Frame width 1920 with rate 50 intersects a set that gives only
// widths 1920 and 3840. Meta URNs describe the set and are skipped.
bool NmosStreamCompatibilityApi::SetsIntersect(const json& first, const json& second)
{
    if (!first.is_object() || !second.is_object())
    {
        return false;
    }
    return std::all_of(first.items().begin(), first.items().end(),
                       [&](const auto& item)
                       {
                           const auto other = second.find(item.key());
                           return IsMeta(item.key()) || other == second.end() ||
                                  ConstraintsOverlap(item.value(), *other);
                       });
}

// Walks the set's parameters, not the format's: one the format does not state counts as met, so an
// empty format meets every set that is an object.
bool NmosStreamCompatibilityApi::FormatMeets(const json& format, const json& set)
{
    if (!set.is_object())
    {
        return false;
    }
    return std::all_of(set.items().begin(), set.items().end(),
                       [&](const auto& item)
                       {
                           const auto value = format.find(item.key());
                           return IsMeta(item.key()) || value == format.end() ||
                                  ValueMeets(*value, item.value());
                       });
}

// Returns the fault as text for the error answer, or an empty string when the body fits. A body
// that failed to parse arrives as a discarded value, which is no object, and is refused by the
// first test. An empty constraint_sets array is accepted, since it is how a PUT clears the
// constraints.
std::string NmosStreamCompatibilityApi::CheckActiveBody(const json& body)
{
    if (!body.is_object() || !body.contains("constraint_sets") || !body["constraint_sets"].is_array())
    {
        return "the body is no object with a constraint_sets array";
    }
    for (const json& set : body["constraint_sets"])
    {
        if (!set.is_object() || set.empty())
        {
            return "a constraint set is no object with a parameter";
        }
        for (const auto& item : set.items())
        {
            const std::string& urn = item.key();
            const json& value = item.value();
            // Each branch gives true when the value is wrong for its URN. A meta URN not named
            // here, or one outside the cap prefix, passes; HandleSender later refuses the latter
            // as unsupported.
            if (urn == "urn:x-nmos:cap:meta:label" ? !value.is_string()
                : urn == "urn:x-nmos:cap:meta:preference"
                    ? !value.is_number_integer() || value.get<int64_t>() < -100 || value.get<int64_t>() > 100
                : urn == "urn:x-nmos:cap:meta:enabled"          ? !value.is_boolean()
                : urn.rfind(CAP_PREFIX, 0) == 0 && !IsMeta(urn) ? !IsParamConstraint(value)
                                                                : false)
            {
                // The URN comes from the request, so the part repeated in the answer is limited to
                // 128 bytes.
                return "the constraint of " + urn.substr(0, 128) + " does not fit its schema";
            }
        }
    }
    return "";
}

// Routes by the number of path segments: two for the root, three for the version, four for a list
// and more for one resource. Each list branch collects ids while it searches, and a match returns
// at once, so the code after a loop is reached only for the list itself or for an unknown id.
HttpResponse_t NmosStreamCompatibilityApi::Handle(const NmosConfigurator::Snapshot_t& snapshot,
                                                  const HttpRequest_t& request)
{
    const std::vector<std::string> segments = NmosNodeApi::Segments(request.target);
    // The target must have at least two segments, because the version is read from the third
    // without another check.
    if (segments.size() == 2)
    {
        return NmosNodeApi::Listing(request, json::array({std::string(COMPATIBILITY_VERSION) + "/"}));
    }
    if (segments[2] != COMPATIBILITY_VERSION)
    {
        return NmosNodeApi::Error(404, "no such API version");
    }
    if (segments.size() == 3)
    {
        return NmosNodeApi::Listing(request, json::array({"inputs/", "outputs/", "senders/", "receivers/"}));
    }
    const std::string nodeId = NmosNodeApi::NodeId(snapshot.generalConfig);
    const std::string& list = segments[3];
    const std::string id = segments.size() > 4 ? segments[4] : "";
    // The path below the resource, empty when it stops at the id. The minimum keeps the start from
    // going past the end when there are only four segments.
    const std::vector<std::string> rest(segments.begin() + std::min<size_t>(5, segments.size()),
                                        segments.end());

    if (list == "inputs")
    {
        std::vector<std::string> ids;
        for (const auto& [name, input] : snapshot.inputs)
        {
            const std::string inputId = InputId(nodeId, name);
            if (segments.size() > 4 && inputId == id)
            {
                return HandleInput(snapshot, request, input, inputId, rest);
            }
            ids.push_back(inputId);
        }
        return segments.size() == 4 ? NmosNodeApi::Listing(request, IdListing(ids))
                                    : NmosNodeApi::Error(404, "no input with id " + id.substr(0, 64));
    }
    if (list == "outputs")
    {
        std::vector<std::string> ids;
        for (const auto& [name, output] : snapshot.outputs)
        {
            const std::string outputId = OutputId(nodeId, name);
            if (segments.size() > 4 && outputId == id)
            {
                if (rest.empty())
                {
                    return NmosNodeApi::Listing(request, json::array({"edid/", "properties/"}));
                }
                if (rest.size() == 1 && rest[0] == "properties")
                {
                    const std::string deviceId =
                        NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_DEVICE, snapshot.device.name);
                    const auto version = snapshot.versions.find("output/" + name);
                    return NmosNodeApi::Listing(
                        request, {{"id", outputId},
                                  {"version", version == snapshot.versions.end() ? "0:0" : version->second},
                                  {"label", output.label},
                                  {"description", ""},
                                  {"tags", json::object()},
                                  {"device_id", deviceId},
                                  {"connected", output.connected},
                                  {"edid_support", output.flag2},
                                  {"status", {{"state", output.signalState}}}});
                }
                if (rest.size() == 1 && rest[0] == "edid")
                {
                    // No EDID is kept for an output, so reading it gives 204 even though the path
                    // exists; other methods are left to Listing.
                    if (request.method == "GET" || request.method == "HEAD")
                    {
                        return NoContent();
                    }
                    return NmosNodeApi::Listing(request, nullptr);
                }
                return NmosNodeApi::Error(404, "no such path");
            }
            ids.push_back(outputId);
        }
        return segments.size() == 4 ? NmosNodeApi::Listing(request, IdListing(ids))
                                    : NmosNodeApi::Error(404, "no output with id " + id.substr(0, 64));
    }

    std::vector<std::string> inputIds;
    for (const auto& [name, input] : snapshot.inputs)
    {
        inputIds.push_back(InputId(nodeId, name));
    }
    std::vector<std::string> outputIds;
    for (const auto& [name, output] : snapshot.outputs)
    {
        outputIds.push_back(OutputId(nodeId, name));
    }
    // Inputs and outputs are answered before this point, as they come straight from the snapshot.
    // Senders and receivers need the built resources, so that their ids and flows are the ones the
    // node itself shows.
    const NmosNodeApi::Resources_t resources = NmosNodeApi::Build(snapshot, 0);
    if (list == "senders")
    {
        std::vector<std::string> ids;
        // Each sender with its record's name and constraint sets and whether it encodes the inputs.
        std::map<std::string, SenderRecord_t> records;
        // Indexes the configured senders by the same id the built resources have, to bring back
        // what the resource JSON is not asked for: the record's name, its constraint sets and
        // whether it encodes the inputs, which ancillary senders do not.
        const auto add = [&](const auto& senders, bool hasInputs)
        {
            for (const auto& [name, sender] : senders)
            {
                records[NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_SENDER, name)] = {
                    name, sender.constraintSets, hasInputs};
            }
        };
        add(snapshot.videoSenders, true);
        add(snapshot.audioSenders, true);
        add(snapshot.ancSenders, false);
        for (const json& sender : resources.senders)
        {
            const std::string senderId = sender["id"].get<std::string>();
            if (segments.size() > 4 && senderId == id)
            {
                const auto flow = std::find_if(resources.flows.begin(), resources.flows.end(),
                                               [&](const json& f) { return f["id"] == sender["flow_id"]; });
                // A sender whose flow is not found is handled with an empty object. Its format is
                // then empty too, so with active constraints its status reads "constrained".
                return HandleSender(snapshot, request, sender,
                                    flow == resources.flows.end() ? json::object() : *flow, records[senderId],
                                    rest);
            }
            ids.push_back(senderId);
        }
        return segments.size() == 4 ? NmosNodeApi::Listing(request, IdListing(ids))
                                    : NmosNodeApi::Error(404, "no sender with id " + id.substr(0, 64));
    }
    if (list == "receivers")
    {
        std::vector<std::string> ids;
        // Ids of the receivers of ancillary data, which list no outputs; the other receivers list
        // all of the node's outputs.
        std::set<std::string> ancillary;
        for (const auto& [name, receiver] : snapshot.ancReceivers)
        {
            ancillary.insert(NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_RECEIVER, name));
        }
        for (const json& receiver : resources.receivers)
        {
            const std::string receiverId = receiver["id"].get<std::string>();
            if (segments.size() > 4 && receiverId == id)
            {
                if (rest.empty())
                {
                    return NmosNodeApi::Listing(request, json::array({"outputs/", "status/"}));
                }
                if (rest.size() == 1 && rest[0] == "outputs")
                {
                    return NmosNodeApi::Listing(
                        request, ancillary.count(receiverId) != 0 ? json::array() : json(outputIds));
                }
                if (rest.size() == 1 && rest[0] == "status")
                {
                    // The state is a constant: nothing in the snapshot is consulted for it.
                    return NmosNodeApi::Listing(request, {{"state", "unknown"}});
                }
                return NmosNodeApi::Error(404, "no such path");
            }
            ids.push_back(receiverId);
        }
        return segments.size() == 4 ? NmosNodeApi::Listing(request, IdListing(ids))
                                    : NmosNodeApi::Error(404, "no receiver with id " + id.substr(0, 64));
    }
    // Reached for a fourth segment that names none of the four lists.
    return NmosNodeApi::Error(404, "no such path");
}

// Serves one input: its properties, its effective EDID, which can only be read, and its base EDID,
// which can also be replaced or removed. The id must be the one from InputId, as it names the base
// EDID's file.
HttpResponse_t NmosStreamCompatibilityApi::HandleInput(const NmosConfigurator::Snapshot_t& snapshot,
                                                       const HttpRequest_t& request, const Input_t& input,
                                                       const std::string& id,
                                                       const std::vector<std::string>& rest)
{
    if (rest.empty())
    {
        return NmosNodeApi::Listing(request, json::array({"edid/", "properties/"}));
    }
    if (rest.size() == 1 && rest[0] == "properties")
    {
        const std::string nodeId = NmosNodeApi::NodeId(snapshot.generalConfig);
        const auto version = snapshot.versions.find("input/" + input.name);
        return NmosNodeApi::Listing(
            request, {{"id", id},
                      {"version", version == snapshot.versions.end() ? "0:0" : version->second},
                      {"label", input.label},
                      {"description", ""},
                      {"tags", json::object()},
                      {"device_id",
                       NmosNodeApi::ResourceId(nodeId, NmosNodeApi::RESOURCE_DEVICE, snapshot.device.name)},
                      {"connected", input.connected},
                      {"edid_support", true},
                      {"base_edid_support", true},
                      {"status", {{"state", input.signalState}}}});
    }
    // From here on the path is "edid" with at most one more segment, so rest[1] exists once the
    // size 1 case is answered.
    if (rest[0] != "edid" || rest.size() > 2)
    {
        return NmosNodeApi::Error(404, "no such path");
    }
    if (rest.size() == 1)
    {
        return NmosNodeApi::Listing(request, json::array({"base/", "effective/"}));
    }
    if (rest[1] == "effective")
    {
        if (request.method != "GET" && request.method != "HEAD")
        {
            return NmosNodeApi::Listing(request, nullptr);
        }
        const auto path = snapshot.effectiveEdids.find(input.name);
        std::string bytes;
        // No entry, an unreadable file and a file above EDID_FILE_LIMIT all answer 204, not an
        // error.
        if (path == snapshot.effectiveEdids.end() || !ReadSmallFile(path->second, EDID_FILE_LIMIT, bytes))
        {
            return NoContent();
        }
        return Octets(bytes);
    }
    if (rest[1] != "base")
    {
        return NmosNodeApi::Error(404, "no such path");
    }
    // Without a base EDID folder the path stays empty: reading and deleting then answer 204, and
    // storing a valid EDID answers 500.
    const std::string path =
        snapshot.baseEdidPath.empty() ? "" : JoinPath(snapshot.baseEdidPath, BaseEdidName(id));
    if (request.method == "GET" || request.method == "HEAD")
    {
        std::string bytes;
        return ReadSmallFile(path, EDID_FILE_LIMIT, bytes) ? Octets(bytes) : NoContent();
    }
    if (auto gate = WritableGate(request))
    {
        return *gate;
    }
    if (request.method == "DELETE")
    {
        // Deleting is repeatable: with no file there is nothing to remove or report, and the
        // answer is 204 all the same.
        if (!path.empty() && XP::CFs::FsNodeExists(path))
        {
            if (!XP::CFs::DelFile(path))
            {
                return NmosNodeApi::Error(500, "the base EDID cannot be removed");
            }
            CompatibilityLog().info("HandleInput(): base EDID of %s removed", input.name.c_str());
            // Only the input's name is filled in; a stored EDID is reported with edidFile as well,
            // and that is how the two reports differ.
            NmosBroadcaster::Is11ConstraintsStatus_t status;
            status.inputName = input.name;
            m_Changed(status);
        }
        return NoContent();
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(request.body.data());
    // The body is checked before anything is written, so a bad EDID leaves the stored file as it
    // was. The cast is there because the slice takes a non-const pointer; the request is const, so
    // the check must only read.
    if (!Cmf::EdidImage::IsValid(
            XP::CSlice<unsigned char>(const_cast<unsigned char*>(bytes), request.body.size())))
    {
        return NmosNodeApi::Error(400,
                                  "the body is no EDID the unit can apply: 128 or 256 bytes, header, "
                                  "extension count 0 or 1 and every checksum (" +
                                      std::to_string(request.body.size()) + " bytes)");
    }
    if (path.empty())
    {
        return NmosNodeApi::Error(500, "the node has no base EDID folder");
    }
    // Replaced in one step, so a reader never sees half a file.
    if (!XP::CFs::WriteFile(path, request.body))
    {
        CompatibilityLog().error("HandleInput(): cannot write %s", path.c_str());
        return NmosNodeApi::Error(500, "the base EDID cannot be stored");
    }
    CompatibilityLog().info("HandleInput(): base EDID of %s stored as %s", input.name.c_str(), path.c_str());
    // Reported only after the write succeeded, so the file named in edidFile is already there when
    // the callback runs.
    NmosBroadcaster::Is11ConstraintsStatus_t status;
    status.inputName = input.name;
    status.edidFile = path;
    m_Changed(status);
    return NoContent();
}

// Serves one sender: its inputs, its status and its supported and active constraints. A PUT of
// active constraints passes four steps in order: the body's form, the support of each URN, a
// possible common format, and then SetActive, so a refused request changes nothing.
HttpResponse_t NmosStreamCompatibilityApi::HandleSender(const NmosConfigurator::Snapshot_t& snapshot,
                                                        const HttpRequest_t& request, const json& sender,
                                                        const json& flow, const SenderRecord_t& record,
                                                        const std::vector<std::string>& rest)
{
    const std::string& constraintSets = record.constraintSets;
    const bool hasInputs = record.hasInputs;
    const std::string senderId = sender["id"].get<std::string>();
    if (rest.empty())
    {
        return NmosNodeApi::Listing(request, json::array({"constraints/", "inputs/", "status/"}));
    }
    if (rest.size() == 1 && rest[0] == "inputs")
    {
        json ids = json::array();
        if (hasInputs)
        {
            const std::string nodeId = NmosNodeApi::NodeId(snapshot.generalConfig);
            for (const auto& [name, input] : snapshot.inputs)
            {
                ids.push_back(InputId(nodeId, name));
            }
        }
        return NmosNodeApi::Listing(request, ids);
    }
    // Copied under the lock, so the rest of the request works on one consistent value without
    // holding m_Mutex, which SetActive locks again.
    json active;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Active.find(senderId);
        active = it == m_Active.end() ? json::array() : it->second;
    }
    if (rest.size() == 1 && rest[0] == "status")
    {
        // The sets are alternatives: meeting one of them is enough. A flow 1920 wide with active
        // sets for widths 1280 and 1920 is "constrained"; with only the 1280 set it is
        // "active_constraints_violation".
        const char* state = "unconstrained";
        if (!active.empty())
        {
            const json format = FormatOf(flow);
            state = std::any_of(active.begin(), active.end(),
                                [&](const json& set) { return FormatMeets(format, set); })
                        ? "constrained"
                        : "active_constraints_violation";
        }
        return NmosNodeApi::Listing(request, {{"state", state}});
    }
    if (rest[0] != "constraints" || rest.size() > 2)
    {
        return NmosNodeApi::Error(404, "no such path");
    }
    if (rest.size() == 1)
    {
        return NmosNodeApi::Listing(request, json::array({"active/", "supported/"}));
    }
    // Sets that are no array are treated as none: nothing is then supported, and only an empty
    // list of constraint sets can be made active.
    json capabilities = NmosNodeApi::ConstraintSets(constraintSets);
    if (!capabilities.is_array())
    {
        capabilities = json::array();
    }
    // The union of the URNs over all capability sets, each one once and in sorted order. Meta URNs
    // used there are included, as they share the prefix.
    std::set<std::string> supported;
    for (const json& set : capabilities)
    {
        for (const auto& item : set.items())
        {
            if (item.key().rfind(CAP_PREFIX, 0) == 0)
            {
                supported.insert(item.key());
            }
        }
    }
    if (rest[1] == "supported")
    {
        return NmosNodeApi::Listing(request, {{"parameter_constraints", supported}});
    }
    if (rest[1] != "active")
    {
        return NmosNodeApi::Error(404, "no such path");
    }
    if (request.method == "GET" || request.method == "HEAD")
    {
        return NmosNodeApi::Listing(request, {{"constraint_sets", active}});
    }
    if (auto gate = WritableGate(request))
    {
        return *gate;
    }
    // The same as a PUT of an empty array: SetActive removes the sender's entry.
    if (request.method == "DELETE")
    {
        SetActive(snapshot, record, senderId, json::array());
        return NmosNodeApi::Json(200, {{"constraint_sets", json::array()}});
    }
    // Parsed with exceptions off: malformed JSON gives a discarded value, which CheckActiveBody
    // turns into a 400.
    const json body = json::parse(request.body, nullptr, false);
    if (const std::string fault = CheckActiveBody(body); !fault.empty())
    {
        return NmosNodeApi::Error(400, fault);
    }
    const json& sets = body["constraint_sets"];
    for (const json& set : sets)
    {
        for (const auto& item : set.items())
        {
            // This must come before the intersection test, because SetsIntersect ignores a
            // parameter the capability does not have and would let an unsupported one through.
            // Meta URNs need no support.
            if (!IsMeta(item.key()) && supported.count(item.key()) == 0)
            {
                return NmosNodeApi::Error(400, "the sender does not support " + item.key().substr(0, 128));
            }
        }
    }
    // One pair of a requested set and an enabled capability that intersect is enough. With a
    // capability of widths 1920 and 3840, requested sets for 1280 and for 1920 are accepted
    // through the second. An empty list is accepted without a test, since it lifts the
    // constraints.
    const bool met = sets.empty() ||
                     std::any_of(sets.begin(), sets.end(),
                                 [&](const json& set)
                                 {
                                     return std::any_of(
                                         capabilities.begin(), capabilities.end(),
                                         [&](const json& capability)
                                         { return IsEnabled(capability) && SetsIntersect(set, capability); });
                                 });
    if (!met)
    {
        // The body is well formed and its URNs are supported here, so the answer is 422 and not
        // 400.
        return NmosNodeApi::Error(422, "no format the sender can send meets the constraint sets");
    }
    SetActive(snapshot, record, senderId, sets);
    return NmosNodeApi::Json(200, {{"constraint_sets", sets}});
}

// Stores the sender's active sets and reports them, but only when they differ from what is stored.
// Callers must have checked the sets already.
void NmosStreamCompatibilityApi::SetActive(const NmosConfigurator::Snapshot_t& snapshot, const SenderRecord_t& record,
                                           const std::string& senderId, const json& sets)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Active.find(senderId);
        // Both branches yield a value, so this is a copy that lives to the end of the block, not a
        // reference into the map.
        const json& before = it == m_Active.end() ? json::array() : it->second;
        // A repeated PUT of the same sets, or a DELETE with none active, ends here without a
        // report. The comparison is of JSON arrays, so the same sets in another order count as a
        // change.
        if (before == sets)
        {
            return;
        }
        // Empty lists are erased rather than stored, so the map holds only senders with
        // constraints; HandleSender reads a missing entry as an empty array.
        if (sets.empty())
        {
            m_Active.erase(senderId);
        }
        else
        {
            m_Active[senderId] = sets;
        }
    }
    // The lock's block ends before the report, so the callback may call back into this object
    // without a deadlock on m_Mutex.
    NmosBroadcaster::Is11ConstraintsStatus_t status;
    // A sender that encodes the inputs is reported under the snapshot's first input; an ancillary
    // sender, or a node without inputs, gives an empty name.
    status.inputName = record.hasInputs && !snapshot.inputs.empty() ? snapshot.inputs.begin()->first : "";
    // The sender's name travels in the JSON text beside its sets; an empty constraint_sets array
    // there says the constraints were lifted.
    status.constraints = json{{"sender", record.name}, {"constraint_sets", sets}}.dump();
    CompatibilityLog().info("SetActive(): %s now has %zu active constraint sets", record.name.c_str(), sets.size());
    m_Changed(status);
}

}  // namespace Nmos
