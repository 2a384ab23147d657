#pragma once
// Text <-> number conversion used by every data-model handler: values travel as text.

#include <charconv>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace XP
{
namespace Str
{

namespace Detail
{

// Case-insensitive comparison with an ASCII word.
bool EqualsNoCase(const std::string& text, const char* word);

// Finds the leading decimal number: optional white space, an optional sign, then digits
// (and for floating types a fraction and exponent). Returns the span [begin, end) of the
// number in text, or false when the text does not begin with one.
[[nodiscard]] bool LeadingNumber(const std::string& text, bool floating, size_t& begin, size_t& end);

}  // namespace Detail

// The text's leading decimal number; 0 without one, or when it does not fit T (a negative
// number for an unsigned T does not fit either: wrapping "-1" to the largest value would
// turn a typo into a huge setting). When the text is not the decimal form of that number,
// "true" and "false" in any letter case give 1 and 0. Returns false when neither rule
// produced a value (value is 0 then).
template <typename T>
[[nodiscard]] bool FromStr(const std::string& text, T& value)
{
    static_assert(std::is_arithmetic_v<T>, "FromStr converts to numbers");
    value = T(0);
    using Parse = std::conditional_t<std::is_same_v<T, bool>, long long, T>;
    constexpr bool floating = std::is_floating_point_v<Parse>;
    size_t begin = 0;
    size_t end = 0;
    bool found = false;
    Parse number = Parse(0);
    if (Detail::LeadingNumber(text, floating, begin, end))
    {
        const char* first = text.data() + begin;
        if (*first == '+')
        {
            ++first;
        }
        auto res = std::from_chars(first, text.data() + end, number);
        found = res.ec == std::errc() && res.ptr == text.data() + end;
        if (!found)
        {
            number = Parse(0);
        }
    }
    // "The decimal form of the number" is the text with nothing around the digits.
    const bool exactNumber = found && begin == 0 && end == text.size();
    if (!exactNumber)
    {
        if (Detail::EqualsNoCase(text, "true"))
        {
            value = T(1);
            return true;
        }
        if (Detail::EqualsNoCase(text, "false"))
        {
            value = T(0);
            return true;
        }
    }
    if constexpr (std::is_same_v<T, bool>)
    {
        value = number != 0;
    }
    else
    {
        value = number;
    }
    return found;
}

template <typename T>
T FromStr(const std::string& text)
{
    // Text that is no number reads as 0, the value this form documents.
    T value;
    static_cast<void>(FromStr(text, value));
    return value;
}

// Decimal text of a number; floating values keep `precision` significant digits.
template <typename T>
std::string ToStr(T value, int precision = 6)
{
    static_assert(std::is_arithmetic_v<T>, "ToStr converts numbers");
    if constexpr (std::is_same_v<T, bool>)
    {
        return value ? "1" : "0";
    }
    else if constexpr (std::is_integral_v<T>)
    {
        // char types print as numbers, not as characters.
        if constexpr (std::is_signed_v<T>)
        {
            return std::to_string(static_cast<long long>(value));
        }
        else
        {
            return std::to_string(static_cast<unsigned long long>(value));
        }
    }
    else
    {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << std::setprecision(precision) << value;
        return out.str();
    }
}

// The text with every byte outside printable ASCII, and the backslash, written as \xHH: for log lines
// that show outside input (a file name from an upload), so that it cannot start a line of its
// own or send control codes to a terminal.
std::string Printable(const std::string& text);

// The parts of the text between the separators, empty ones included: "a,,b" gives "a", "",
// "b"; "" gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator);

}  // namespace Str
}  // namespace XP
