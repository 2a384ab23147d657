/*
 * Parses schema text into maps of tables and variables and checks values against the declared
 * types. LoadDirs feeds sorted files to LoadFile, which hands the whole text to LoadText; that
 * splits each line with Tokenize and adds one table or variable per line that holds tokens. A
 * variable line belongs to the nearest table line above it in the same text. CheckValue serves
 * both the defaults read here and the values clients write. The first error stops the load and
 * leaves what was already added in the maps.
 */
#include "csf/CSchema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace CSF
{
namespace
{
// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
std::string Lower(const std::string& text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// ".N" or ".N.N...": the instance text of a group or row.
bool IsNumericInstance(const std::string& text)
{
    // The shortest instance is a dot and one digit, such as ".0". With a missing first dot and a
    // trailing dot refused here, the loop need only look for doubled dots and foreign characters.
    if (text.size() < 2 || text.front() != '.' || text.back() == '.')
    {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i)
    {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A dot passes only after a digit: in ".1..2" the second of the two dots finds a dot
        // before it and fails, while ".1.2" passes.
        if (!digit && (text[i] != '.' || text[i - 1] == '.'))
        {
            return false;
        }
    }
    return true;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first: with a shorter text the subtraction would wrap around.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsName(const std::string& text)
{
    // A name starts with a letter, so "a_1" passes and "_a", "1a" and the empty text do not.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

bool ParseInt(const std::string& text, int64_t& out)
{
    if (text.empty())
    {
        return false;
    }
    // std::from_chars skips no blanks, takes no plus sign and stops at the first character that
    // does not fit. The end pointer must therefore be tested too: "12a" parses as 12 but leaves
    // ptr on the "a" and is refused. A number beyond 64 bits sets ec.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits a line into tokens; a double-quoted part may hold blanks and the escapes \" \\ \n \t \xHH.
bool Tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error)
{
    size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
        {
            ++i;
        }
        // A # opens a comment only where a token would begin; in "a#b" it is an ordinary
        // character. A line of blanks or a comment alone succeeds with no tokens.
        if (i >= line.size() || line[i] == '#')
        {
            return true;
        }
        std::string token;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
        {
            // Quotes may open in the middle of a token, and what they hold joins the text around
            // them: default="a b" becomes the one token default=a b, without the quotes. An empty
            // pair standing alone still yields a token, an empty one.
            if (line[i] != '"')
            {
                token += line[i++];
                continue;
            }
            ++i;
            bool closed = false;
            while (i < line.size())
            {
                char c = line[i++];
                if (c == '"')
                {
                    closed = true;
                    break;
                }
                if (c != '\\')
                {
                    token += c;
                    continue;
                }
                // A backslash that ends the line has nothing to escape; leaving the loop with
                // closed still false reports it as unterminated text.
                if (i >= line.size())
                {
                    break;
                }
                char e = line[i++];
                if (e == 'n')
                {
                    token += '\n';
                }
                else if (e == 't')
                {
                    token += '\t';
                }
                else if (e == 'x' && i + 2 <= line.size())
                {
                    // Two hex digits are needed: \x41 gives "A", while \x4 followed by the closing
                    // quote parses one digit only and fails the pointer test.
                    unsigned value = 0;
                    auto [ptr, ec] = std::from_chars(line.data() + i, line.data() + i + 2, value, 16);
                    if (ec != std::errc() || ptr != line.data() + i + 2)
                    {
                        error = "bad \\x escape";
                        return false;
                    }
                    token += static_cast<char>(value);
                    i += 2;
                }
                else
                {
                    token += e;
                }
            }
            if (!closed)
            {
                error = "unterminated quoted text";
                return false;
            }
        }
        tokens.push_back(token);
    }
    return true;
}
}  // namespace

const char* CSchema::TypeName(Type_e type)
{
    switch (type)
    {
        case TYPE_STRING:
            return "string";
        case TYPE_INT:
            return "int";
        case TYPE_UINT:
            return "uint";
        case TYPE_ENUM:
            return "enum";
        case TYPE_BOOL:
            return "bool";
    }
    // Reached only with a number that is no enumerator, since the switch returns for each of them.
    return "?";
}

const char* CSchema::AccessName(Access_e access)
{
    switch (access)
    {
        case ACCESS_RW:
            return "rw";
        case ACCESS_RO:
            return "ro";
        case ACCESS_WO:
            return "wo";
    }
    return "?";
}

bool CSchema::LoadDirs(const std::vector<std::string>& dirs, std::string& error)
{
    for (const std::string& dir : dirs)
    {
        std::error_code ec;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        {
            if (entry.is_regular_file() && entry.path().extension() == ".schema")
            {
                files.push_back(entry.path().string());
            }
        }
        // When the folder cannot be opened the iterator equals its end and the loop body does not
        // run, so only this test tells a missing folder from an empty one, which is accepted.
        if (ec)
        {
            error = dir + ": cannot read the schema folder (" + ec.message() + ")";
            return false;
        }
        // The iterator gives entries in no specified order. Sorting makes the load order the same
        // on each run, and with it the declaration that a clash is reported against.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files)
        {
            if (!LoadFile(file, error))
            {
                return false;
            }
        }
    }
    return true;
}

bool CSchema::LoadFile(const std::string& path, std::string& error)
{
    // Binary mode keeps the bytes as they stand; Tokenize then skips a carriage return at the end
    // of a line as a blank.
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = path + ": cannot open the schema file";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return LoadText(text.str(), path, error);
}

bool CSchema::LoadText(const std::string& text, const std::string& fileName, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    unsigned lineNo = 0;
    // Points at the map entry of the last table line. std::map does not move its entries, so the
    // pointer stays good while more tables are added. It starts null for each text, so a file
    // cannot go on with a table of another file.
    Table_t* table = nullptr;
    // Always returns false, so that an error path can set the message and leave in one statement.
    auto fail = [&](const std::string& message)
    {
        error = fileName + ":" + std::to_string(lineNo) + ": " + message;
        return false;
    };
    while (std::getline(in, line))
    {
        ++lineNo;
        std::vector<std::string> tokens;
        std::string tokenError;
        if (!Tokenize(line, tokens, tokenError))
        {
            return fail(tokenError);
        }
        if (tokens.empty())
        {
            continue;
        }
        if (tokens[0] == "table")
        {
            if (tokens.size() < 3)
            {
                return fail("expected: table NAME group|list [clientrows]");
            }
            Table_t t;
            t.name = tokens[1];
            t.lowerName = Lower(t.name);
            t.file = fileName;
            t.line = lineNo;
            if (!IsName(t.name))
            {
                return fail("bad table name \"" + t.name + "\"");
            }
            if (tokens[2] == "group")
            {
                t.kind = KIND_GROUP;
            }
            else if (tokens[2] == "list")
            {
                t.kind = KIND_LIST;
            }
            else
            {
                return fail("table kind must be group or list, not \"" + tokens[2] + "\"");
            }
            // clientrows counts only on a list; on a group it ends in the unknown-attribute error,
            // as does a prefix= whose text is not a name.
            for (size_t i = 3; i < tokens.size(); ++i)
            {
                if (tokens[i] == "clientrows" && t.kind == KIND_LIST)
                {
                    t.clientRows = true;
                }
                else if (tokens[i].compare(0, 7, "prefix=") == 0 && IsName(tokens[i].substr(7)))
                {
                    t.varPrefix = tokens[i].substr(7);
                }
                else
                {
                    return fail("unknown table attribute \"" + tokens[i] + "\"");
                }
            }
            auto existing = m_Tables.find(t.name);
            if (existing != m_Tables.end())
            {
                return fail("table " + t.name + " already declared at " + existing->second.file + ":" +
                            std::to_string(existing->second.line));
            }
            // Names that differ only in case are refused too, which keeps lowerName unique: with
            // "Unit" loaded, "UNIT" passes the exact lookup above but fails here.
            for (const auto& [name, other] : m_Tables)
            {
                if (Lower(name) == Lower(t.name))
                {
                    return fail("table " + t.name + " clashes with " + name);
                }
            }
            table = &m_Tables.emplace(t.name, t).first->second;
            continue;
        }
        if (tokens[0] != "var")
        {
            return fail("expected \"table\" or \"var\", not \"" + tokens[0] + "\"");
        }
        if (table == nullptr)
        {
            return fail("var before any table");
        }
        if (tokens.size() < 2 || !IsName(tokens[1]))
        {
            return fail("expected: var NAME attributes...");
        }
        Var_t v;
        v.name = tokens[1];
        v.table = table->name;
        v.file = fileName;
        v.line = lineNo;
        // Variables begin with the table's name, written in lower case; a name ending in "Table"
        // may drop that word ("HardwareTable" holds "hardwareName"), and a table whose variables
        // the system names otherwise declares their prefix ("ImageUpdate" holds "updateStart").
        // The case of the prefix is not held to: the system uses a few names spelled otherwise
        // ("inputSelectionActive" of "InputSelection").
        std::string prefix = Lower(table->varPrefix.empty() ? table->name : table->varPrefix);
        // The name must be longer than the prefix, so the prefix alone is no variable name: in
        // table "Unit", "unitName" passes and "unit" fails.
        auto hasPrefix = [&](const std::string& p)
        { return v.name.size() > p.size() && Lower(v.name.substr(0, p.size())) == p; };
        // Only a prefix derived from the table's name is shortened, not one declared with prefix=.
        // Five is the length of "Table", so "hardwaretable" becomes "hardware". A table named just
        // "Table" gives an empty text, which the test below takes as no short form.
        std::string shortPrefix = table->varPrefix.empty() && EndsWith(table->name, "Table")
                                      ? prefix.substr(0, prefix.size() - 5)
                                      : std::string();
        if (!hasPrefix(prefix) && (shortPrefix.empty() || !hasPrefix(shortPrefix)))
        {
            return fail("variable " + v.name + " must begin with \"" + prefix + "\"" +
                        (shortPrefix.empty() ? "" : " or \"" + shortPrefix + "\"") + " (table " +
                        table->name + ")");
        }
        // Without default= the value stays empty and unchecked; CheckValue would refuse an empty
        // text for numbers and booleans.
        bool haveDefault = false;
        for (size_t i = 2; i < tokens.size(); ++i)
        {
            const std::string& token = tokens[i];
            // Only the first equals sign splits the token, so default=a=b has the value "a=b".
            // hasValue tells "default=", which sets an empty value, from a bare "default", which
            // is refused.
            size_t eq = token.find('=');
            std::string key = token.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
            bool hasValue = eq != std::string::npos;
            if (key == "persist" && !hasValue)
            {
                v.persist = true;
            }
            else if (key == "admin" && !hasValue)
            {
                v.admin = true;
            }
            else if (key == "volatile" && !hasValue)
            {
                v.isVolatile = true;
            }
            else if (key == "type" && hasValue)
            {
                static const std::pair<const char*, Type_e> kTypes[] = {
                    {"string", TYPE_STRING}, {"int", TYPE_INT},   {"uint", TYPE_UINT},
                    {"enum", TYPE_ENUM},     {"bool", TYPE_BOOL},
                };
                auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                                       [&](const auto& entry) { return value == entry.first; });
                if (it == std::end(kTypes))
                {
                    return fail("unknown type \"" + value + "\"");
                }
                v.type = it->second;
            }
            else if (key == "access" && hasValue)
            {
                if (value == "rw")
                {
                    v.access = ACCESS_RW;
                }
                else if (value == "ro")
                {
                    v.access = ACCESS_RO;
                }
                else if (value == "wo")
                {
                    v.access = ACCESS_WO;
                }
                else
                {
                    return fail("access must be rw, ro or wo, not \"" + value + "\"");
                }
            }
            else if (key == "notify" && hasValue)
            {
                if (value == "always")
                {
                    v.notifyAlways = true;
                }
                else if (value != "change")
                {
                    return fail("notify must be always or change, not \"" + value + "\"");
                }
            }
            else if (key == "range" && hasValue)
            {
                // The first ".." parts the bounds, so -5..10 gives lo -5 and hi 10. Both are
                // required and set together, which is why CheckValue may read max once it has seen
                // min.
                size_t dots = value.find("..");
                int64_t lo = 0;
                int64_t hi = 0;
                if (dots == std::string::npos || !ParseInt(value.substr(0, dots), lo) ||
                    !ParseInt(value.substr(dots + 2), hi) || lo > hi)
                {
                    return fail("range must be MIN..MAX, not \"" + value + "\"");
                }
                v.min = lo;
                v.max = hi;
            }
            else if (key == "values" && hasValue)
            {
                std::istringstream list(value);
                std::string item;
                // An empty item fails ParseInt, so "1,,3" is an error. getline yields no item
                // after a final comma, so "1,2," gives 1 and 2, and an empty value yields none and
                // is caught below.
                while (std::getline(list, item, ','))
                {
                    int64_t n = 0;
                    if (!ParseInt(item, n))
                    {
                        return fail("values must be numbers separated by commas, not \"" + value + "\"");
                    }
                    v.values.push_back(n);
                }
                if (v.values.empty())
                {
                    return fail("values is empty");
                }
            }
            else if (key == "default" && hasValue)
            {
                v.defaultValue = value;
                haveDefault = true;
            }
            else if (key.rfind("default.", 0) == 0 && hasValue)
            {
                // Seven is the length of "default", so the dot stays with the instance: default.2
                // gives ".2", the form DefaultOf looks up.
                const std::string instance = key.substr(7);
                if (!IsNumericInstance(instance))
                {
                    return fail("default of an instance must be default.N[.N...]=VALUE, not \"" + token + "\"");
                }
                v.instanceDefaults[instance] = value;
            }
            else if (key == "validator" && hasValue && !value.empty())
            {
                v.validator = value;
            }
            else
            {
                return fail("unknown variable attribute \"" + token + "\"");
            }
        }
        // These checks wait until the whole line is read, because type= may come after range=,
        // values= or default=.
        if ((v.min || !v.values.empty()) && (v.type == TYPE_STRING || v.type == TYPE_BOOL))
        {
            return fail(std::string("range or values on a ") + TypeName(v.type) + " variable");
        }
        // Testing min covers both bounds, since a range with lo above hi was refused.
        if (v.type == TYPE_UINT && v.min && *v.min < 0)
        {
            return fail("negative range on a uint variable");
        }
        std::string reason;
        if (haveDefault && !CheckValue(v, v.defaultValue, reason))
        {
            return fail("default of " + v.name + ": " + reason);
        }
        // Each instance default is held to the same rules as the general one; being in the map
        // shows that it was given.
        for (const auto& [instance, value] : v.instanceDefaults)
        {
            if (!CheckValue(v, value, reason))
            {
                return fail("default of " + v.name + instance + ": " + reason);
            }
        }
        // The spelling must match exactly: "unitRowStatus" is marked as row status,
        // "unitRowstatus" is an ordinary variable.
        if (EndsWith(v.name, "RowStatus"))
        {
            if (table->kind != KIND_LIST)
            {
                return fail("row-status variable " + v.name + " outside a list");
            }
            v.rowStatus = true;
        }
        // Variable names are unique over the whole schema and not per table, since FindVar knows a
        // variable by its name alone.
        auto existing = m_Vars.find(v.name);
        if (existing != m_Vars.end())
        {
            return fail("variable " + v.name + " already declared at " + existing->second.file + ":" +
                        std::to_string(existing->second.line));
        }
        // Both are filled only after the checks have passed, so a table lists no variable that
        // m_Vars lacks.
        table->vars.push_back(v.name);
        m_Vars.emplace(v.name, v);
    }
    return true;
}

// The match is by exact case, and null means undeclared. The pointer aims into m_Vars and must not
// outlive the schema.
const CSchema::Var_t* CSchema::FindVar(const std::string& name) const
{
    auto it = m_Vars.find(name);
    return it == m_Vars.end() ? nullptr : &it->second;
}

const CSchema::Table_t* CSchema::FindTable(const std::string& name) const
{
    auto it = m_Tables.find(name);
    return it == m_Tables.end() ? nullptr : &it->second;
}

// Goes from the form of the text to the declared limits and stops at the first rule broken.
// Strings pass unchecked, and reason is written only when the result is false.
bool CSchema::CheckValue(const Var_t& var, const std::string& value, std::string& reason)
{
    if (var.type == TYPE_STRING)
    {
        return true;
    }
    if (var.type == TYPE_BOOL)
    {
        std::string lower = Lower(value);
        if (lower == "0" || lower == "1" || lower == "true" || lower == "false")
        {
            return true;
        }
        reason = "\"" + value + "\" is not a boolean (0, 1, true, false)";
        return false;
    }
    int64_t number = 0;
    // value[0] is read only after ParseInt succeeded, which rules out an empty text. The sign is
    // tested on the text itself, so "-0" is refused for a uint or enum although it parses to 0.
    if (!ParseInt(value, number) || (var.type != TYPE_INT && (value[0] == '-' || value[0] == '+')))
    {
        reason = "\"" + value + "\" is not " + (var.type == TYPE_INT ? "an integer" : "an unsigned integer");
        return false;
    }
    // Parsing in 64 bits lets 4294967296 arrive whole and be refused instead of wrapping to 0. An
    // enum has no such limit of its own; only its range or values bound it.
    if (var.type == TYPE_UINT && number > 0xFFFFFFFFLL)
    {
        reason = value + " is above 4294967295";
        return false;
    }
    if (var.type == TYPE_INT && (number < INT32_MIN || number > INT32_MAX))
    {
        reason = value + " is outside the 32-bit range";
        return false;
    }
    // A range and a list of values may both be declared, and the number must then meet both: with
    // 1..10 and the values 2,20 only 2 is accepted.
    if (var.min && (number < *var.min || number > *var.max))
    {
        reason = value + " is outside " + std::to_string(*var.min) + ".." + std::to_string(*var.max);
        return false;
    }
    if (!var.values.empty() && std::find(var.values.begin(), var.values.end(), number) == var.values.end())
    {
        reason = value + " is not one of the allowed values";
        return false;
    }
    return true;
}

// The lookup is by exact text, so ".2" does not match "2" or ".02"; an instance without an entry
// gets the general default, which may be empty. The reference points into this Var_t and must not
// outlive it.
const std::string& CSchema::Var_t::DefaultOf(const std::string& instance) const
{
    auto it = instanceDefaults.find(instance);
    return it != instanceDefaults.end() ? it->second : defaultValue;
}

}  // namespace CSF
