#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace CSF
{

// Instance identifier of a variable or row: dotted decimal text (".0" unit-wide, ".1", ".1.1.1.1").
// Each component is an unsigned 32-bit number. A text that does not parse leaves the object invalid
// and empty; IsValid() tells.
class COid
{
public:
    COid() = default;
    COid(const std::string& text);  // NOLINT: implicit on purpose, callers pass ".0" literals
    COid(const char* text);         // NOLINT
    COid(uint32_t first, uint32_t second);
    explicit COid(std::vector<uint32_t> components);

    // Text to instance: every byte of text becomes one component; with lengthPrefix the byte count
    // comes first (the form that keeps two texts apart when one is a prefix of the other).
    static std::string Str2Oid(const std::string& text, bool lengthPrefix);
    // Formats an instance from a pattern: 'v' takes text as a length-prefixed string (as Str2Oid with
    // true), 's' without the length, 'u' as one decimal component. Returns an invalid COid on a bad fmt.
    static COid Format(std::string_view fmt, const std::string& text);

    bool IsValid() const { return m_Valid; }
    std::string ToString() const;
    size_t Size() const { return m_Components.size(); }
    uint32_t operator[](size_t index) const { return index < m_Components.size() ? m_Components[index] : 0; }
    const std::vector<uint32_t>& Components() const { return m_Components; }

    // The last n components (all of them when n exceeds the size).
    COid OidSubStrR(size_t n) const;
    // n components from start.
    COid OidSubStr(size_t start, size_t n) const;
    void Append(uint32_t component) { m_Components.push_back(component); }
    void Append(const COid& tail);
    bool StartsWith(const COid& head) const;

    // Pattern match: a "%" component as the last one matches one or more remaining components,
    // elsewhere exactly one. ".%" matches every instance; ".1.%" every instance below ".1".
    bool Matches(const std::string& pattern) const;
    // True when every instance that narrow matches is matched by wide (".%" covers ".1.%", ".1.%" covers
    // ".1.2", ".%.0" covers ".3.0"); a text that is no pattern covers only itself.
    static bool PatternCovers(const std::string& wide, const std::string& narrow);

    bool operator==(const COid& other) const { return m_Components == other.m_Components; }
    bool operator!=(const COid& other) const { return !(*this == other); }
    bool operator<(const COid& other) const { return m_Components < other.m_Components; }

private:
    [[nodiscard]] bool Parse(std::string_view text);

    std::vector<uint32_t> m_Components;
    bool m_Valid = true;
};

// The instance as text (".1.2"; "<empty>", "<invalid>"), for test failures: GoogleTest finds it by
// argument-dependent lookup.
void PrintTo(const COid& oid, std::ostream* os);

}  // namespace CSF
