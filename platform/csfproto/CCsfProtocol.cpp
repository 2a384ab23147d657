/*
 * Translates between the client protocol's structs and length-prefixed JSON frames, in both
 * directions. Outgoing data goes from a struct through EncodeRequest, EncodeReply or EncodeEvent
 * to a JSON object, and EncodeFrame then puts the length header before it. Incoming bodies go
 * through ParseBody first, then through the decoder for their kind, with IsEvent telling pushed
 * events from replies. Strings of those structs cross the boundary through EncodeText and
 * DecodeText, so raw bytes survive the trip. The functions keep no state between calls; failures
 * come back as false with a reason in error.
 */
#include "csfproto/CCsfProtocol.h"

#include <ostream>

namespace CSF
{

namespace
{

using json = nlohmann::json;

// These strings go on the wire and must match the table in OpFromName, or a request encoded here
// is refused as unknown by DecodeRequest.
const char* OpName(CsfOp_e op)
{
    switch (op)
    {
        case CsfOp_e::Get:
            return "get";
        case CsfOp_e::Set:
            return "set";
        case CsfOp_e::Tables:
            return "tables";
        case CsfOp_e::RowCreate:
            return "rowcreate";
        case CsfOp_e::RowRemove:
            return "rowremove";
        case CsfOp_e::Watch:
            return "watch";
        case CsfOp_e::Versions:
            return "versions";
    }
    // Reached when op holds a value outside the enumerators, for example after a cast from an
    // integer.
    return "";
}

// Linear search with an exact, case-sensitive match, so "Get" is not "get". On a miss op keeps its
// previous value. A new operation needs an entry here as well as a case in OpName, EncodeRequest
// and DecodeRequest.
bool OpFromName(const std::string& name, CsfOp_e& op)
{
    static const std::pair<const char*, CsfOp_e> ops[] = {
        {"get", CsfOp_e::Get},
        {"set", CsfOp_e::Set},
        {"tables", CsfOp_e::Tables},
        {"rowcreate", CsfOp_e::RowCreate},
        {"rowremove", CsfOp_e::RowRemove},
        {"watch", CsfOp_e::Watch},
        {"versions", CsfOp_e::Versions},
    };
    for (const auto& [text, value] : ops)
    {
        if (name == text)
        {
            op = value;
            return true;
        }
    }
    return false;
}

// Reads a byte-string field; absent counts as empty when optional.
bool GetText(const json& object, const char* key, std::string& out, std::string& error, bool optional = false)
{
    // On a JSON value that is not an object, find returns end(), so such input ends up as a
    // missing field rather than an exception.
    auto it = object.find(key);
    if (it == object.end())
    {
        out.clear();
        if (!optional)
            error = std::string("missing field \"") + key + "\"";
        return optional;
    }
    if (!it->is_string())
    {
        error = std::string("field \"") + key + "\" is not a string";
        return false;
    }
    // The JSON string is UTF-8 here; decoding turns it back into raw bytes. A failure can leave
    // out holding the part decoded so far, so callers must look at the result before using it.
    if (!CCsfProtocol::DecodeText(it->get_ref<const std::string&>(), out))
    {
        error = std::string("field \"") + key + "\" holds a character above U+00FF";
        return false;
    }
    return true;
}

// Unlike GetText this has no optional mode: an absent key, a non-list and a bad element share one
// message. An empty list is accepted, and on a bad element out keeps the elements read before it.
bool GetTextList(const json& object, const char* key, std::vector<std::string>& out, std::string& error)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
    {
        error = std::string("field \"") + key + "\" must be a list of strings";
        return false;
    }
    out.clear();
    for (const auto& item : *it)
    {
        std::string text;
        if (!item.is_string() || !CCsfProtocol::DecodeText(item.get_ref<const std::string&>(), text))
        {
            error = std::string("field \"") + key + "\" must be a list of strings";
            return false;
        }
        out.push_back(std::move(text));
    }
    return true;
}

// withTable decides whether the "table" key appears at all. Leaving it out is harmless to the
// reader, since VarFromJson takes a missing table as empty.
json VarToJson(const CsfVar& var, bool withTable)
{
    json item = json::object();
    if (withTable)
        item["table"] = CCsfProtocol::EncodeText(var.table);
    item["name"] = CCsfProtocol::EncodeText(var.name);
    item["instance"] = CCsfProtocol::EncodeText(var.instance);
    item["value"] = CCsfProtocol::EncodeText(var.value);
    return item;
}

// Table and instance are optional because a write carries its instance inside "name" and has no
// table of its own. The && chain stops at the first bad field, so error describes that one.
bool VarFromJson(const json& item, CsfVar& var, std::string& error)
{
    if (!item.is_object())
    {
        error = "a variable entry is not an object";
        return false;
    }
    return GetText(item, "table", var.table, error, true) && GetText(item, "name", var.name, error) &&
           GetText(item, "instance", var.instance, error, true) && GetText(item, "value", var.value, error);
}

bool VarListFromJson(const json& object, const char* key, std::vector<CsfVar>& out, std::string& error,
                     bool optional)
{
    auto it = object.find(key);
    // Clearing before the lookup means an absent optional list yields an empty vector and not what
    // the caller had in it.
    out.clear();
    if (it == object.end())
    {
        if (!optional)
            error = std::string("missing field \"") + key + "\"";
        return optional;
    }
    if (!it->is_array())
    {
        error = std::string("field \"") + key + "\" is not a list";
        return false;
    }
    for (const auto& item : *it)
    {
        CsfVar var;
        if (!VarFromJson(item, var, error))
            return false;
        out.push_back(std::move(var));
    }
    return true;
}

}  // namespace

// Each byte is taken as the code point of the same number and written as UTF-8: below 0x80 one
// byte, otherwise two. For 0xE9 the lead is 0xC0 | 3 = 0xC3 and the second byte 0x80 | 0x29 =
// 0xA9. Any input is accepted, and the result is valid UTF-8, which the JSON library needs for its
// strings.
std::string CCsfProtocol::EncodeText(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    // The loop variable must be unsigned: with a signed char, 0xE9 would be negative, pass the c <
    // 0x80 test and go out unencoded.
    for (unsigned char c : bytes)
    {
        if (c < 0x80)
        {
            out.push_back(static_cast<char>(c));
        }
        else
        {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Inverse of EncodeText. On failure bytes holds the prefix decoded before the bad sequence.
bool CCsfProtocol::DecodeText(const std::string& utf8, std::string& bytes)
{
    bytes.clear();
    bytes.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i)
    {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80)
        {
            bytes.push_back(static_cast<char>(c));
            continue;
        }
        // Only the two-byte forms of U+0080..U+00FF are ours: lead byte 0xC2 or 0xC3.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size())
            return false;
        unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
        // The second byte must have the form 10xxxxxx. Without this test, C3 41 would swallow the
        // letter 'A' and yield a wrong byte.
        if ((next & 0xC0) != 0x80)
            return false;
        // The two low bits of the lead become the top bits of the result: C3 A9 gives (3 << 6) |
        // 0x29 = 0xE9. The extra increment below skips the byte just used.
        bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
        ++i;
    }
    return true;
}

// Splits at the first dot and leaves the dot with the instance, so label + instance gives the name
// back: "a.1.10" becomes "a" and ".1.10". EncodeRequest relies on this when it joins the two. The
// outputs must not be the same string as name, because label is written before name is read again.
void CCsfProtocol::SplitName(const std::string& name, std::string& label, std::string& instance)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos)
    {
        label = name;
        instance.clear();
        return;
    }
    label = name.substr(0, dot);
    instance = name.substr(dot);
}

std::string CCsfProtocol::EncodeFrame(const nlohmann::json& body)
{
    // Indent -1 gives compact output on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default handler would throw; strings that went through EncodeText
    // are valid and stay unchanged.
    std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > MAX_MESSAGE)
        return {};
    std::string frame;
    frame.reserve(HEADER_SIZE + text.size());
    // The size check above makes the narrowing to 32 bits lossless. The header goes out highest
    // byte first, whatever the host's byte order: a body of 258 bytes gets 00 00 01 02.
    uint32_t n = static_cast<uint32_t>(text.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += text;
    return frame;
}

// Builds the object DecodeRequest reads, so the keys in both must agree. request.names serves
// three operations, each under its own key. Fields that the chosen operation does not use are not
// sent.
nlohmann::json CCsfProtocol::EncodeRequest(const CsfRequest& request)
{
    json message = json::object();
    message["op"] = OpName(request.op);
    auto textList = [](const std::vector<std::string>& list)
    {
        json array = json::array();
        for (const auto& item : list)
            array.push_back(EncodeText(item));
        return array;
    };
    switch (request.op)
    {
        case CsfOp_e::Get:
            message["names"] = textList(request.names);
            break;
        case CsfOp_e::Tables:
            message["tables"] = textList(request.names);
            break;
        case CsfOp_e::Watch:
            message["patterns"] = textList(request.names);
            break;
        case CsfOp_e::Set:
        {
            // An absent principal decodes to an empty one, so nothing is lost by leaving it out.
            if (!request.principal.empty())
                message["principal"] = EncodeText(request.principal);
            json writes = json::array();
            // Name and instance travel joined, "unitMode" and ".0" as "unitMode.0"; DecodeRequest
            // splits them again.
            for (const auto& w : request.writes)
                writes.push_back({{"name", EncodeText(w.name + w.instance)}, {"value", EncodeText(w.value)}});
            message["writes"] = std::move(writes);
            break;
        }
        case CsfOp_e::RowCreate:
        {
            json values = json::array();
            // Only the entry's name and value are sent, as the row's instance is given once for
            // the whole request below.
            for (const auto& w : request.writes)
                values.push_back({{"name", EncodeText(w.name)}, {"value", EncodeText(w.value)}});
            message["values"] = std::move(values);
            // A row creation also needs the table and instance that the removal case writes.
            [[fallthrough]];
        }
        case CsfOp_e::RowRemove:
            message["table"] = EncodeText(request.table);
            message["instance"] = EncodeText(request.instance);
            break;
        case CsfOp_e::Versions:
            break;
    }
    return message;
}

// Empty lists are left out, and DecodeReply reads a missing list as empty, so a client cannot tell
// the two apart. The error text is sent for a refused request only.
nlohmann::json CCsfProtocol::EncodeReply(const CsfReply& reply)
{
    json message = json::object();
    message["type"] = "reply";
    message["ok"] = reply.ok;
    if (!reply.ok)
        message["error"] = EncodeText(reply.error);
    if (!reply.vars.empty())
    {
        json vars = json::array();
        // The table key is chosen per variable: present when the table is known, absent otherwise.
        for (const auto& var : reply.vars)
            vars.push_back(VarToJson(var, !var.table.empty()));
        message["vars"] = std::move(vars);
    }
    if (!reply.versions.empty())
    {
        json versions = json::array();
        for (const auto& v : reply.versions)
            versions.push_back({{"key", EncodeText(v.key)},
                                {"label", EncodeText(v.label)},
                                {"version", EncodeText(v.version)},
                                {"extra", EncodeText(v.extra)}});
        message["versions"] = std::move(versions);
    }
    return message;
}

nlohmann::json CCsfProtocol::EncodeEvent(const CsfEvent& event)
{
    return json{{"type", "event"},
                {"name", EncodeText(event.name)},
                {"instance", EncodeText(event.instance)},
                {"old", EncodeText(event.oldValue)},
                {"new", EncodeText(event.newValue)}};
}

bool CCsfProtocol::ParseBody(const std::string& body, nlohmann::json& out, std::string& error)
{
    // The false argument turns off exceptions; a syntax error then gives a discarded value, which
    // must be tested before out is used.
    out = json::parse(body, nullptr, false);
    if (out.is_discarded())
    {
        error = "malformed JSON";
        return false;
    }
    if (!out.is_object())
    {
        error = "a message must be a JSON object";
        return false;
    }
    return true;
}

// Checks the operation first, then just the fields that operation uses; other keys are ignored.
// When it returns false, request may be partly filled and must not be acted on.
bool CCsfProtocol::DecodeRequest(const nlohmann::json& message, CsfRequest& request, std::string& error)
{
    // Resetting first keeps fields of an earlier request out of this one when the caller reuses
    // the object.
    request = CsfRequest{};
    if (!message.is_object())
    {
        error = "a request must be a JSON object";
        return false;
    }
    std::string opName;
    if (!GetText(message, "op", opName, error))
        return false;
    if (!OpFromName(opName, request.op))
    {
        error = "unknown operation \"" + opName + "\"";
        return false;
    }
    switch (request.op)
    {
        case CsfOp_e::Get:
            return GetTextList(message, "names", request.names, error);
        case CsfOp_e::Tables:
            return GetTextList(message, "tables", request.names, error);
        case CsfOp_e::Watch:
            return GetTextList(message, "patterns", request.names, error);
        case CsfOp_e::Set:
        {
            if (!GetText(message, "principal", request.principal, error, true) ||
                !VarListFromJson(message, "writes", request.writes, error, false))
                return false;
            if (request.writes.empty())
            {
                error = "a transaction needs at least one write";
                return false;
            }
            // A write names its variable and instance in "name"; the schema knows the table.
            for (auto& w : request.writes)
            {
                w.table.clear();
                // The copy is needed because w.name is also the label output. Without it
                // "unitMode.0" would be cut to "unitMode" before the instance is taken, and the
                // instance would come out empty. The error text uses the full name too.
                std::string full = w.name;
                SplitName(full, w.name, w.instance);
                if (w.instance.empty())
                {
                    error = "\"" + full + "\" names no instance";
                    return false;
                }
            }
            return true;
        }
        case CsfOp_e::RowCreate:
            // The list is optional here: a row may be created without initial values.
            if (!VarListFromJson(message, "values", request.writes, error, true))
                return false;
            // A row's values are names and values: the table and instance are the request's own,
            // so any an entry brings along are left out.
            for (auto& value : request.writes)
            {
                value.table.clear();
                value.instance.clear();
            }
            [[fallthrough]];
        case CsfOp_e::RowRemove:
            return GetText(message, "table", request.table, error) &&
                   GetText(message, "instance", request.instance, error);
        case CsfOp_e::Versions:
            return true;
    }
    return false;
}

// Starts from an empty reply and requires only "ok"; error, vars and versions may each be missing.
// A refusal without a text is therefore accepted, with an empty error.
bool CCsfProtocol::DecodeReply(const nlohmann::json& message, CsfReply& reply, std::string& error)
{
    reply = CsfReply{};
    auto ok = message.find("ok");
    if (!message.is_object() || ok == message.end() || !ok->is_boolean())
    {
        error = "a reply needs a boolean \"ok\"";
        return false;
    }
    reply.ok = ok->get<bool>();
    if (!GetText(message, "error", reply.error, error, true) ||
        !VarListFromJson(message, "vars", reply.vars, error, true))
        return false;
    auto versions = message.find("versions");
    if (versions != message.end())
    {
        if (!versions->is_array())
        {
            error = "field \"versions\" is not a list";
            return false;
        }
        for (const auto& item : *versions)
        {
            CsfVersion v;
            // Of a version entry only the key is required; the other three default to empty.
            // is_object comes first so that a plain value is not searched for fields.
            if (!item.is_object() || !GetText(item, "key", v.key, error) ||
                !GetText(item, "label", v.label, error, true) ||
                !GetText(item, "version", v.version, error, true) ||
                !GetText(item, "extra", v.extra, error, true))
            {
                if (error.empty())
                    error = "a version entry is not an object";
                return false;
            }
            reply.versions.push_back(std::move(v));
        }
    }
    return true;
}

// Does not look at "type", so the caller sorts messages with IsEvent first. All four fields must
// be present, even if empty: a variable that had no text before still needs "old":"".
bool CCsfProtocol::DecodeEvent(const nlohmann::json& message, CsfEvent& event, std::string& error)
{
    return GetText(message, "name", event.name, error) &&
           GetText(message, "instance", event.instance, error) &&
           GetText(message, "old", event.oldValue, error) && GetText(message, "new", event.newValue, error);
}

bool CCsfProtocol::IsEvent(const nlohmann::json& message)
{
    auto type = message.find("type");
    return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "event";
}

// Dumping the value as JSON adds the quotes and escapes control characters. The bytes are not
// passed through EncodeText, so invalid UTF-8 shows as U+FFFD: the output is for reading and
// cannot be turned back into the value.
void PrintTo(const CsfVar& var, std::ostream* os)
{
    *os << (var.table.empty() ? "" : var.table + " ") << var.name << var.instance << "="
        << json(var.value).dump(-1, ' ', false, json::error_handler_t::replace);
}

void PrintTo(const CsfVersion& version, std::ostream* os)
{
    *os << version.label << ": " << version.version << (version.extra.empty() ? "" : " " + version.extra)
        << " (" << version.key << ")";
}

void PrintTo(const CsfEvent& event, std::ostream* os)
{
    const auto quoted = [](const std::string& text)
    { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); };
    *os << event.name << event.instance << " " << quoted(event.oldValue) << " -> " << quoted(event.newValue);
}

}  // namespace CSF
