/*
 * Scans and rewrites text without using the locale-dependent number parsers. The number scanner
 * marks where a decimal number starts and ends but converts nothing; FromStr in the header hands
 * that span to std::from_chars, and compares with the words true and false when the span is not
 * the whole text. The splitter and the escaper are independent of that path. No function here
 * keeps state between calls.
 */
#include "xp/Str.h"

#include <cctype>
#include <cstring>

namespace XP
{
namespace Str
{
namespace Detail
{

// Only text is lowered, so word must already be lower case: "TRUE" matches "true", but no text
// matches "True".
bool EqualsNoCase(const std::string& text, const char* word)
{
    const size_t n = std::strlen(word);
    if (text.size() != n)
    {
        return false;
    }
    for (size_t i = 0; i < n; ++i)
    {
        // The cast keeps bytes above 0x7f from reaching tolower as negative values, which is
        // undefined.
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
        {
            return false;
        }
    }
    return true;
}

// begin is written even on failure, end only on success.
bool LeadingNumber(const std::string& text, bool floating, size_t& begin, size_t& end)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    {
        ++i;
    }
    begin = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        ++i;
    }
    const size_t digitsStart = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    {
        ++i;
    }
    bool digits = i > digitsStart;
    if (floating && i < text.size() && text[i] == '.')
    {
        size_t j = i + 1;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        {
            ++j;
        }
        // A dot needs a digit on at least one side: "5." and ".5" pass, "." does not.
        if (digits || j > i + 1)
        {
            digits = true;
            i = j;
        }
    }
    if (!digits)
    {
        return false;
    }
    if (floating && i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
        {
            ++j;
        }
        const size_t expStart = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        {
            ++j;
        }
        // An exponent without digits is left outside the span, so "2e+" ends after the 2.
        if (j > expStart)
        {
            i = j;
        }
    }
    end = i;
    return true;
}

}  // namespace Detail

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(separator, start);
        // After a trailing separator start equals the size, which substr accepts, giving the last
        // empty part.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
        {
            return parts;
        }
        start = end + 1;
    }
}

std::string Printable(const std::string& text)
{
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the backslash too keeps the output unambiguous: a newline becomes \x0a, while a
        // typed \x0a becomes \x5cx0a.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
        {
            out += c;
        }
        else
        {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0f];
        }
    }
    return out;
}

}  // namespace Str
}  // namespace XP
