#include "server/NoticeValue.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace
{

// The decimal integer the text starts with (0 when none, or when it does not fit), and whether
// the text said "false".
int32_t Read(const std::string& text, bool& isFalse)
{
    isFalse = false;
    int32_t value = 0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
    if (read.ec != std::errc())
    {
        value = 0;
    }
    if (std::to_string(value) == text)
    {
        return value;
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true")
    {
        return 1;
    }
    isFalse = lower == "false";
    return isFalse ? 0 : value;
}

}  // namespace

bool NoticeValue::ReadEnumeration(const std::string& text, int32_t& value)
{
    bool isFalse = false;
    const int32_t read = Read(text, isFalse);
    if (isFalse || read == 0)
    {
        return false;
    }
    value = read;
    return true;
}

int32_t NoticeValue::ReadFlag(const std::string& text)
{
    bool isFalse = false;
    return Read(text, isFalse);
}
