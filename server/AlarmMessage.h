#pragma once
// Steps every alarm message builder shares: the result for a condition's new value and the
// message it carries. Builders only build: AlarmPolicy publishes the message.

#include <cstdint>
#include <string>

#include "csf/CParam.h"
#include "csf/CRet.h"

class AlarmMessage
{
public:
    // Condition values: 1 the fault is clear, 2 it is present.
    static constexpr int32_t COND_CLEAR = 1;
    static constexpr int32_t COND_PRESENT = 2;

    // "newVal" of a builder's arguments (0 when missing or unreadable).
    static int32_t NewValue(const CSF::CParam& args);
    // A successful result whose value holds "msg" and "transition" (2 with the clear text, 3 with
    // the fault text) for COND_CLEAR and COND_PRESENT; an unsuccessful one without message for any
    // other value.
    static CSF::CRet Build(int32_t newVal, const std::string& clearText, const std::string& faultText);
    // The message of result, or "" when it has none.
    static std::string Message(const CSF::CRet& result);
};
