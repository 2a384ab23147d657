#pragma once

#include <iosfwd>
#include <string>

#include "csf/CParam.h"

namespace CSF
{

// Result of every data-model operation: success flag, code, message and a value.
class [[nodiscard]] CRet
{
public:
    CRet() = default;
    explicit CRet(bool success) : m_Success(success) {}

    bool Success() const { return m_Success; }
    void Success(bool success) { m_Success = success; }
    explicit operator bool() const { return m_Success; }

    // Marks the result failed with a value, a code and the message for the client.
    CRet& Fail(const CParam& value, int code, const std::string& message);
    static CRet Failure(const std::string& message, int code = 1);

    const CParam& Val() const { return m_Value; }
    CParam& Val() { return m_Value; }
    void Val(const CParam& value) { m_Value = value; }
    int Code() const { return m_Code; }
    const std::string& Message() const { return m_Message; }
    void Message(const std::string& message) { m_Message = message; }

private:
    bool m_Success = true;
    int m_Code = 0;
    std::string m_Message;
    CParam m_Value;
};

// Outcome, code, message and value ("CRet{failed, code 1, \"Unknown variable x.\", null}"), for
// test failures.
void PrintTo(const CRet& ret, std::ostream* os);

}  // namespace CSF
