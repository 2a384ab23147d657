/*
 * Turns dotted text into a vector of 32-bit numbers and back, cuts and joins such vectors, and
 * tests them against instance patterns. The text constructors go through Parse, whose result
 * becomes m_Valid; Format builds text for each letter and parses it again, so it shares the same
 * checks. Matches walks the pattern text beside the components, while PatternCovers first turns
 * both patterns into number lists and compares those.
 */
#include "csf/COid.h"

#include <charconv>
#include <ostream>

namespace CSF
{

COid::COid(const std::string& text)
{
    m_Valid = Parse(text);
}

COid::COid(const char* text)
{
    // A null pointer is read as empty text, which gives a valid instance with no components.
    m_Valid = Parse(text != nullptr ? std::string_view(text) : std::string_view());
}

COid::COid(uint32_t first, uint32_t second) : m_Components{first, second} {}

COid::COid(std::vector<uint32_t> components) : m_Components(std::move(components)) {}

bool COid::Parse(std::string_view text)
{
    m_Components.clear();
    if (text.empty())
    {
        return true;
    }
    // The leading dot is the usual form; a bare "1.2" is accepted as well.
    size_t pos = text[0] == '.' ? 1 : 0;
    while (true)
    {
        size_t end = text.find('.', pos);
        std::string_view part =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        uint32_t value = 0;
        // An empty part comes from a lone ".", a doubled dot or a trailing dot, so "1..2" and
        // ".1." are refused. Components read so far are dropped, which keeps a failed parse empty.
        if (part.empty())
        {
            m_Components.clear();
            return false;
        }
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars reports a number above 4294967295 as an error, and stops at the first
        // character that is no digit. The pointer test therefore refuses "1a", which would
        // otherwise pass as 1.
        if (ec != std::errc() || ptr != part.data() + part.size())
        {
            m_Components.clear();
            return false;
        }
        m_Components.push_back(value);
        if (end == std::string_view::npos)
        {
            return true;
        }
        pos = end + 1;
    }
}

std::string COid::ToString() const
{
    std::string text;
    text.reserve(m_Components.size() * 3);
    for (uint32_t c : m_Components)
    {
        text += '.';
        text += std::to_string(c);
    }
    return text;
}

// "ab" gives ".2.97.98" with the length and ".97.98" without it. Empty text gives ".0" or an empty
// string.
std::string COid::Str2Oid(const std::string& text, bool lengthPrefix)
{
    std::string oid;
    if (lengthPrefix)
    {
        oid += '.';
        oid += std::to_string(text.size());
    }
    // Going through unsigned char keeps bytes above 127 positive; a negative number would not
    // parse as a component.
    for (unsigned char c : text)
    {
        oid += '.';
        oid += std::to_string(static_cast<unsigned>(c));
    }
    return oid;
}

// Each letter of fmt formats the same text again and adds the result: "vs" with "ab" gives
// ".2.97.98.97.98". An empty fmt gives a valid, empty instance.
COid COid::Format(std::string_view fmt, const std::string& text)
{
    COid oid;
    for (char f : fmt)
    {
        std::string part;
        switch (f)
        {
            case 'v':
                part = Str2Oid(text, true);
                break;
            case 's':
                part = Str2Oid(text, false);
                break;
            case 'u':
                part = "." + text;
                break;
            default:
            {
                COid bad;
                bad.m_Valid = false;
                return bad;
            }
        }
        COid tail(part);
        // This is where a 'u' text that is empty or not a number is caught; Append does not look
        // at the tail's validity.
        if (!tail.IsValid())
        {
            COid bad;
            bad.m_Valid = false;
            return bad;
        }
        oid.Append(tail);
    }
    return oid;
}

COid COid::OidSubStrR(size_t n) const
{
    if (n >= m_Components.size())
    {
        // Returning the object itself keeps its m_Valid, while the cut below builds a new instance
        // that is marked valid.
        return *this;
    }
    return COid(
        std::vector<uint32_t>(m_Components.end() - static_cast<std::ptrdiff_t>(n), m_Components.end()));
}

COid COid::OidSubStr(size_t start, size_t n) const
{
    if (start >= m_Components.size())
    {
        return COid();
    }
    // The end is held to the size, so ".1.2.3" from 1 with n 5 gives ".2.3".
    size_t end = std::min(m_Components.size(), start + n);
    return COid(std::vector<uint32_t>(m_Components.begin() + static_cast<std::ptrdiff_t>(start),
                                      m_Components.begin() + static_cast<std::ptrdiff_t>(end)));
}

void COid::Append(const COid& tail)
{
    m_Components.insert(m_Components.end(), tail.m_Components.begin(), tail.m_Components.end());
}

// An empty head is a start of every instance, and an instance starts with itself.
bool COid::StartsWith(const COid& head) const
{
    if (head.m_Components.size() > m_Components.size())
    {
        return false;
    }
    for (size_t i = 0; i < head.m_Components.size(); ++i)
    {
        if (head.m_Components[i] != m_Components[i])
        {
            return false;
        }
    }
    return true;
}

bool COid::Matches(const std::string& pattern) const
{
    std::string_view p(pattern);
    if (!p.empty() && p[0] == '.')
    {
        p.remove_prefix(1);
    }
    if (p.empty())
    {
        // An empty pattern or a lone "." matches just the empty instance.
        return m_Components.empty();
    }
    size_t index = 0;
    while (true)
    {
        size_t end = p.find('.');
        std::string_view part = p.substr(0, end);
        bool last = end == std::string_view::npos;
        if (part == "%")
        {
            if (last)
            {
                // At least one component must be left: ".1.%" matches ".1.2" and ".1.2.3" but not
                // ".1".
                return index < m_Components.size();
            }
            if (index >= m_Components.size())
            {
                return false;
            }
        }
        else
        {
            uint32_t value = 0;
            auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
            {
                // A part that is neither "%" nor a number makes the pattern match nothing; a
                // trailing dot ends here too, as an empty part.
                return false;
            }
            if (index >= m_Components.size() || m_Components[index] != value)
            {
                return false;
            }
        }
        ++index;
        if (last)
        {
            // Without a closing "%" the lengths must agree: ".%.0" matches ".3.0", but for
            // ".3.0.1" index is 2 and the size 3.
            return index == m_Components.size();
        }
        p.remove_prefix(end + 1);
    }
}

namespace
{
// The components of an instance pattern: a number, or -1 for "%". False for a text that is no pattern.
bool PatternParts(std::string_view p, std::vector<int64_t>& parts)
{
    if (!p.empty() && p[0] == '.')
    {
        p.remove_prefix(1);
    }
    while (!p.empty())
    {
        const size_t end = p.find('.');
        const std::string_view part = p.substr(0, end);
        uint32_t value = 0;
        if (part == "%")
        {
            // The parts are 64-bit so that -1 cannot equal a 32-bit component.
            parts.push_back(-1);
        }
        else if (auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
                 !part.empty() && ec == std::errc() && ptr == part.data() + part.size())
        {
            parts.push_back(value);
        }
        else
        {
            return false;
        }
        if (end == std::string_view::npos)
        {
            break;
        }
        p.remove_prefix(end + 1);
        // The loop would end quietly on a trailing dot and take ".1." for ".1", so it is refused
        // here.
        if (p.empty())
        {
            return false;
        }
    }
    return true;
}
}  // namespace

bool COid::PatternCovers(const std::string& wide, const std::string& narrow)
{
    std::vector<int64_t> w;
    std::vector<int64_t> n;
    if (!PatternParts(wide, w) || !PatternParts(narrow, n))
    {
        return wide == narrow;
    }
    // A "%" in last place stands for one or more components: such a pattern matches instances of
    // its length and longer.
    const bool wideTail = !w.empty() && w.back() == -1;
    const bool narrowTail = !n.empty() && n.back() == -1;
    // A wide pattern ending in "%" needs a narrow one at least as long: ".1.%" does not cover
    // ".1". Any other wide pattern matches one length, so a narrow one ending in "%" reaches
    // instances beyond it.
    if (wideTail ? n.size() < w.size() : (narrowTail || n.size() != w.size()))
    {
        return false;
    }
    // The closing "%" of wide is not compared, as it takes whatever narrow has from there on. The
    // length test above keeps n[i] in range.
    const size_t fixed = wideTail ? w.size() - 1 : w.size();
    for (size_t i = 0; i < fixed; ++i)
    {
        // A "%" in narrow is -1 here and differs from any number in wide, so ".1.%" does not cover
        // ".%.2".
        if (w[i] != -1 && w[i] != n[i])
        {
            return false;
        }
    }
    return true;
}

void PrintTo(const COid& oid, std::ostream* os)
{
    // Validity is tested first, because a text that failed to parse leaves no components and would
    // print as "<empty>".
    if (!oid.IsValid())
    {
        *os << "<invalid>";
    }
    else
    {
        *os << (oid.Size() == 0 ? "<empty>" : oid.ToString());
    }
}

}  // namespace CSF
