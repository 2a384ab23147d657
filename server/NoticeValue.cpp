#include "server/NoticeValue.h"

#include "xp/Str.h"

bool NoticeValue::ReadEnumeration(const std::string& text, int32_t& value)
{
    // "false", "0" and text without a number all read 0: not set.
    const int32_t read = ReadFlag(text);
    if (read == 0)
    {
        return false;
    }
    value = read;
    return true;
}

int32_t NoticeValue::ReadFlag(const std::string& text)
{
    return XP::Str::FromStr<int32_t>(text);
}
