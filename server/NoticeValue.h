#pragma once
// How the media controllers read the value of a change notice (IManagedEventSink::HandleEvent).
// A value is decimal text, but clients and peers also write "true" and "false" in any case, and
// text that is no number at all. One reading serves every controller:
//
// - the text is read as a decimal integer (the digits it starts with, 0 when none);
// - when the text is not exactly that integer's decimal form, it is compared, lower-cased,
//   with "true" (1) and "false".
//
// Two rules then decide what a notice means:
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
