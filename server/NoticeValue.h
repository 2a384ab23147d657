#pragma once
// How the media controllers read the value of a change notice (IManagedEventSink::HandleEvent).
// A value is decimal text, but clients and peers also write "true" and "false" in any case, and
// text that is no number at all. The text is read as every data-model handler reads a value
// (XP::Str::FromStr: the leading decimal number, else "true"/"false" as 1/0, else 0); two rules
// then decide what a notice means:
// - enumeration: 0 means "not set" (every enumeration starts at 1), so a notice that reads 0
//   or "false" is ignored;
// - flag: "false" reads 0, anything else the integer read.
//
// Stateless; any thread.

#include <cstdint>
#include <string>

class NoticeValue
{
public:
    // The enumeration rule: false (value untouched) when the notice is to be ignored.
    [[nodiscard]] static bool ReadEnumeration(const std::string& text, int32_t& value);
    // The flag rule.
    static int32_t ReadFlag(const std::string& text);
};
