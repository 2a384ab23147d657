/*
 * Holds one JSON value and reads it as a number, a text or a tree. The integer getters bring the
 * value to int64_t through ToInteger, check the range of their own type and fall back to the
 * caller's default. Children come back as copies, so a changed child reaches the tree only when it
 * is set on its parent again. The file methods add reading, writing and error logging around
 * FromJson and ToJson.
 */
#include "csf/CParam.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>

#include <log4cpp/Category.hh>

#include "xp/CFs.h"
#include "xp/Str.h"

namespace CSF
{
namespace
{
log4cpp::Category& ParamLog()
{
    static log4cpp::Category& category = log4cpp::Category::getInstance("qvl.csf.CParam");
    return category;
}

// Brings each scalar kind to int64_t, so the callers can check ranges in one signed type. Null,
// arrays and objects give false.
bool ToInteger(const nlohmann::json& value, int64_t& out)
{
    // This test must come before is_number_integer, which is true for unsigned numbers as well.
    // Taken as signed, 18446744073709551615 would come out as -1 instead of being refused.
    if (value.is_number_unsigned())
    {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        {
            return false;
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    if (value.is_number_integer())
    {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_float())
    {
        // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
        out = static_cast<int64_t>(value.get<double>());
        return true;
    }
    if (value.is_boolean())
    {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_string())
    {
        // Texts read as every handler reads them (leading number, else "true"/"false").
        return XP::Str::FromStr(value.get_ref<const std::string&>(), out);
    }
    return false;
}
}  // namespace

// Stores the empty or zero value of the asked kind, so that Type() reports that kind from the
// start.
CParam::CParam(Type_e type)
{
    switch (type)
    {
        case TYPE_NULL:
            break;
        case TYPE_BOOL:
            m_Value = false;
            break;
        case TYPE_INT:
            m_Value = static_cast<int64_t>(0);
            break;
        case TYPE_UINT:
            // The cast selects the JSON library's unsigned kind; a plain 0 would be stored as
            // signed and reported as TYPE_INT.
            m_Value = static_cast<uint64_t>(0);
            break;
        case TYPE_DOUBLE:
            m_Value = 0.0;
            break;
        case TYPE_STRING:
            m_Value = std::string();
            break;
        case TYPE_ARRAY:
            m_Value = nlohmann::json::array();
            break;
        case TYPE_OBJECT:
            m_Value = nlohmann::json::object();
            break;
    }
}

CParam CParam::FromJsonValue(nlohmann::json value)
{
    CParam param;
    param.m_Value = std::move(value);
    return param;
}

CParam::Type_e CParam::Type() const
{
    switch (m_Value.type())
    {
        case nlohmann::json::value_t::boolean:
            return TYPE_BOOL;
        case nlohmann::json::value_t::number_integer:
            return TYPE_INT;
        case nlohmann::json::value_t::number_unsigned:
            return TYPE_UINT;
        case nlohmann::json::value_t::number_float:
            return TYPE_DOUBLE;
        case nlohmann::json::value_t::string:
            return TYPE_STRING;
        case nlohmann::json::value_t::array:
            return TYPE_ARRAY;
        case nlohmann::json::value_t::object:
            return TYPE_OBJECT;
        // Null ends here, as do the library's kinds that have no counterpart in Type_e, such as
        // binary.
        default:
            return TYPE_NULL;
    }
}

uint32_t CParam::ToUInt32(uint32_t def) const
{
    int64_t value = 0;
    // 4294967295 still passes; 4294967296 and -1 give def rather than wrapping round.
    if (!ToInteger(m_Value, value) || value < 0 || value > std::numeric_limits<uint32_t>::max())
    {
        return def;
    }
    return static_cast<uint32_t>(value);
}

int32_t CParam::ToInt32(int32_t def) const
{
    int64_t value = 0;
    // Both ends are checked in 64 bits, so the cast below loses nothing: 2147483648 gives def.
    if (!ToInteger(m_Value, value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
    {
        return def;
    }
    return static_cast<int32_t>(value);
}

int64_t CParam::ToInt64(int64_t def) const
{
    int64_t value = 0;
    // An unsigned number above the int64_t maximum also gives def, since ToInteger refuses it.
    return ToInteger(m_Value, value) ? value : def;
}

double CParam::ToDouble(double def) const
{
    if (m_Value.is_number())
    {
        return m_Value.get<double>();
    }
    if (m_Value.is_string())
    {
        const std::string& text = m_Value.get_ref<const std::string&>();
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // strtod leaves end at the start when it reads no number, so "abc" gives def while "1.5V"
        // gives 1.5.
        return end != text.c_str() ? value : def;
    }
    return def;
}

std::string CParam::ToString(const std::string& def) const
{
    switch (m_Value.type())
    {
        case nlohmann::json::value_t::string:
            return m_Value.get<std::string>();
        case nlohmann::json::value_t::number_integer:
            return std::to_string(m_Value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(m_Value.get<uint64_t>());
        case nlohmann::json::value_t::number_float:
        {
            std::ostringstream out;
            // The stream's default format keeps six significant digits: 0.5 gives "0.5" and
            // 3.14159265 gives "3.14159".
            out << m_Value.get<double>();
            return out.str();
        }
        case nlohmann::json::value_t::boolean:
            return m_Value.get<bool>() ? "true" : "false";
        default:
            return def;
    }
}

bool CParam::Has(const std::string& key) const
{
    return m_Value.is_object() && m_Value.contains(key);
}

// An absent key, a child stored as null and a value that is no object all give null; Has tells the
// stored null from the others.
CParam CParam::Get(const std::string& key) const
{
    if (!m_Value.is_object())
    {
        return CParam();
    }
    auto it = m_Value.find(key);
    return it == m_Value.end() ? CParam() : FromJsonValue(*it);
}

void CParam::Set(const std::string& key, const CParam& value)
{
    // A value of another kind is replaced by an empty object, so a text or array held before is
    // lost. Without this the library throws when a number, text or array is indexed by key.
    if (!m_Value.is_object())
    {
        m_Value = nlohmann::json::object();
    }
    m_Value[key] = value.m_Value;
}

void CParam::Remove(const std::string& key)
{
    // Erasing by key throws on anything but an object, so other kinds are left as they are.
    if (m_Value.is_object())
    {
        m_Value.erase(key);
    }
}

std::vector<std::string> CParam::Keys() const
{
    std::vector<std::string> keys;
    if (m_Value.is_object())
    {
        // The library keeps an object's children in a map ordered by key, which is what makes the
        // result sorted.
        for (auto it = m_Value.begin(); it != m_Value.end(); ++it)
        {
            keys.push_back(it.key());
        }
    }
    return keys;
}

size_t CParam::Size() const
{
    // The library gives size 1 for a number or text; here such values count as having no elements.
    return (m_Value.is_array() || m_Value.is_object()) ? m_Value.size() : 0;
}

CParam CParam::Get(size_t index) const
{
    if (m_Value.is_array())
    {
        // The library does not check the index of a constant array, so the bound is tested first.
        return index < m_Value.size() ? FromJsonValue(m_Value[index]) : CParam();
    }
    if (m_Value.is_object() && index < m_Value.size())
    {
        auto it = m_Value.begin();
        // Map iterators move one step at a time, so reading all children of an object by index
        // costs more than going through Keys().
        std::advance(it, static_cast<std::ptrdiff_t>(index));
        return FromJsonValue(*it);
    }
    return CParam();
}

void CParam::Append(const CParam& value)
{
    // As in Set, a value of another kind is dropped: appending to a text leaves an array with just
    // the new element.
    if (!m_Value.is_array())
    {
        m_Value = nlohmann::json::array();
    }
    m_Value.push_back(value.m_Value);
}

bool CParam::FromJson(const std::string& text)
{
    // The last argument turns exceptions off, so bad text comes back as a discarded value. Parsing
    // into a local keeps m_Value unchanged on failure.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
    {
        return false;
    }
    m_Value = std::move(parsed);
    return true;
}

std::string CParam::ToJson(int indent) const
{
    // With the default handler, dump throws on invalid UTF-8. An indent of -1 writes everything on
    // one line.
    return m_Value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The current value stays when the file cannot be read or parsed, so a caller can fill in defaults
// first and keep them on failure.
bool CParam::DeserializeFile(const std::string& path)
{
    std::string text;
    if (!XP::CFs::ReadFile(path, text))
    {
        ParamLog().error("DeserializeFile(): cannot read %s", path.c_str());
        return false;
    }
    if (!FromJson(text))
    {
        ParamLog().error("DeserializeFile(): %s is not valid JSON", path.c_str());
        return false;
    }
    return true;
}

bool CParam::SerializeToFile(const std::string& path) const
{
    // Replaced in one step, so a crash never leaves half a file.
    if (!XP::CFs::WriteFile(path, ToJson(4) + '\n'))
    {
        ParamLog().error("SerializeToFile(): cannot write %s", path.c_str());
        return false;
    }
    return true;
}

void PrintTo(const CParam& param, std::ostream* os)
{
    *os << param.ToJson();
}

}  // namespace CSF
