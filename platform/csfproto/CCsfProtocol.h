#pragma once
// The client protocol of the data-model server.
//
// Framing: every message is a 4-byte unsigned big-endian body length followed by the body,
// one JSON object of at most MAX_MESSAGE bytes. A longer length closes the connection.
//
// Byte strings: variable names, instances, values and messages are byte strings (a serial
// bridge carries raw bytes in text variables, NUL and invalid UTF-8 included). JSON strings
// must be Unicode, so each byte b travels as the code point U+00bb (ISO 8859-1 read as
// Unicode). ASCII text therefore reads as itself in a message; control bytes appear as
// \u00XX escapes. A received string holding a code point above U+00FF is malformed.
//
// Requests (field "op") and their replies ({"type":"reply","ok":true,...} or
// {"type":"reply","ok":false,"error":"..."}), one reply per request, in order:
//   get      {"names":["unitStatus.0","alarmState.%"]}      -> "vars":[{name,instance,value}]
//   set      {"principal":"...", "writes":[{"name":"unitMode.0","value":"2"}]}   (one transaction)
//   tables   {"tables":["Unit","HardwareTable"]}            -> "vars":[{table,name,instance,value}]
//   rowcreate{"table":"X","instance":".3","values":[{"name":"xName","value":"a"}]}
//   rowremove{"table":"X","instance":".3"}
//   watch    {"patterns":["alarmState.%"]}  then {"type":"event",name,instance,old,new} frames
//   versions {}                                             -> "versions":[{key,label,version,extra}]
// A name is a variable label, '.', and the instance ("unitMode.0" is unitMode at ".0"); "%" in
// the instance matches any rest, "%" in the label matches any label rest.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace CSF
{

// One variable instance with its value, as read or written by a client.
struct CsfVar
{
    std::string table;  // filled by a table dump only
    std::string name;
    std::string instance;
    std::string value;
    bool operator==(const CsfVar&) const = default;
};

struct CsfVersion
{
    std::string key;
    std::string label;
    std::string version;
    std::string extra;
    bool operator==(const CsfVersion&) const = default;
};

// A change event of a watched variable.
struct CsfEvent
{
    std::string name;
    std::string instance;
    std::string oldValue;
    std::string newValue;
    bool operator==(const CsfEvent&) const = default;
};

// Readable forms for test failures: "Unit unitMode.0=\"2\"", "CSF: quorvale.r8984 (CSF)",
// "unitMode.0 \"1\" -> \"2\"".
void PrintTo(const CsfVar& var, std::ostream* os);
void PrintTo(const CsfVersion& version, std::ostream* os);
void PrintTo(const CsfEvent& event, std::ostream* os);

enum class CsfOp_e
{
    Get,
    Set,
    Tables,
    RowCreate,
    RowRemove,
    Watch,
    Versions,
};

struct CsfRequest
{
    CsfOp_e op = CsfOp_e::Get;
    std::vector<std::string> names;  // get: names; tables: table names; watch: patterns
    std::string principal;           // set: the principal acted for; empty = the peer itself
    std::vector<CsfVar> writes;      // set: name + instance + value; rowcreate: initial values
    std::string table;               // rowcreate/rowremove
    std::string instance;            // rowcreate/rowremove
};

struct CsfReply
{
    bool ok = false;
    std::string error;
    std::vector<CsfVar> vars;
    std::vector<CsfVersion> versions;
};

class CCsfProtocol
{
public:
    static constexpr size_t MAX_MESSAGE = 1024 * 1024;
    static constexpr size_t HEADER_SIZE = 4;

    // Bytes to JSON-safe text and back. DecodeText fails on a code point above U+00FF or
    // on text that is not UTF-8.
    static std::string EncodeText(const std::string& bytes);
    [[nodiscard]] static bool DecodeText(const std::string& utf8, std::string& bytes);

    // "unitMode.0" -> "unitMode", ".0"; a name without '.' has an empty instance.
    static void SplitName(const std::string& name, std::string& label, std::string& instance);

    // A frame: header and body of the JSON document. Empty when the body is too long.
    static std::string EncodeFrame(const nlohmann::json& body);

    static nlohmann::json EncodeRequest(const CsfRequest& request);
    static nlohmann::json EncodeReply(const CsfReply& reply);
    static nlohmann::json EncodeEvent(const CsfEvent& event);

    // Parse a frame body. Never throws; error says what is wrong.
    [[nodiscard]] static bool ParseBody(const std::string& body, nlohmann::json& out, std::string& error);
    [[nodiscard]] static bool DecodeRequest(const nlohmann::json& message, CsfRequest& request,
                                            std::string& error);
    [[nodiscard]] static bool DecodeReply(const nlohmann::json& message, CsfReply& reply, std::string& error);
    [[nodiscard]] static bool DecodeEvent(const nlohmann::json& message, CsfEvent& event, std::string& error);

    // True when the message is a pushed event rather than a reply.
    static bool IsEvent(const nlohmann::json& message);
};

}  // namespace CSF
