#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace CSF
{

// The framework's variant value and parameter tree: null, boolean, integers, double, text, arrays and
// keyed children. Texts are byte strings; any byte passes unchanged in memory. Children are returned by
// value (the trees are small); Set/Append write them.
class CParam
{
public:
    enum Type_e
    {
        TYPE_NULL = 0,
        TYPE_BOOL = 1,
        TYPE_INT = 2,
        TYPE_UINT = 3,
        TYPE_DOUBLE = 4,
        TYPE_STRING = 5,
        TYPE_ARRAY = 6,
        TYPE_OBJECT = 7,
    };

    CParam() = default;
    explicit CParam(Type_e type);
    CParam(const std::string& text) : m_Value(text) {}                 // NOLINT: texts are the common case
    CParam(const char* text) : m_Value(std::string(text)) {}           // NOLINT
    CParam(bool value) : m_Value(value) {}                             // NOLINT
    CParam(int32_t value) : m_Value(static_cast<int64_t>(value)) {}    // NOLINT
    CParam(uint32_t value) : m_Value(static_cast<uint64_t>(value)) {}  // NOLINT
    CParam(int64_t value) : m_Value(value) {}                          // NOLINT
    CParam(uint64_t value) : m_Value(value) {}                         // NOLINT
    CParam(double value) : m_Value(value) {}                           // NOLINT

    Type_e Type() const;
    bool IsNull() const { return m_Value.is_null(); }

    // Conversions with a default for a missing or unreadable value. Texts convert as the system reads
    // numbers everywhere: the leading decimal number, else "true"/"false" in any case as 1/0.
    uint32_t ToUInt32(uint32_t def = 0) const;
    int32_t ToInt32(int32_t def = 0) const;
    int64_t ToInt64(int64_t def = 0) const;
    double ToDouble(double def = 0.0) const;
    // Text of a value: a text as it is, a number in decimal, a boolean "true"/"false", def otherwise.
    std::string ToString(const std::string& def = "") const;

    // Keyed children.
    bool Has(const std::string& key) const;
    CParam Get(const std::string& key) const;  // null when absent
    void Set(const std::string& key, const CParam& value);
    void Remove(const std::string& key);
    std::vector<std::string> Keys() const;  // sorted

    // Array elements (an object's children in key order also count for Size/Get(index)).
    size_t Size() const;
    CParam Get(size_t index) const;
    void Append(const CParam& value);

    // JSON. Invalid UTF-8 in texts is written with replacement characters: files are for settings,
    // byte-exact values travel through the data model, not through JSON files. File paths are
    // the unit's, resolved under the board root; a file is replaced in one step.
    [[nodiscard]] bool DeserializeFile(const std::string& path);
    [[nodiscard]] bool SerializeToFile(const std::string& path) const;
    [[nodiscard]] bool FromJson(const std::string& text);
    std::string ToJson(int indent = -1) const;

    bool operator==(const CParam& other) const { return m_Value == other.m_Value; }
    bool operator!=(const CParam& other) const { return !(*this == other); }

    const nlohmann::json& Json() const { return m_Value; }
    static CParam FromJsonValue(nlohmann::json value);

private:
    nlohmann::json m_Value;
};

// The value as JSON (so "5" and 5 differ), for test failures.
void PrintTo(const CParam& param, std::ostream* os);

}  // namespace CSF
