/*
 * Builds failed results and prints results for test messages: Failure fills a fresh CRet through
 * Fail, with a default CParam as its value, and PrintTo passes the value on to the overload for
 * CParam.
 */
#include "csf/CRet.h"

#include <ostream>

namespace CSF
{

CRet& CRet::Fail(const CParam& value, int code, const std::string& message)
{
    m_Success = false;
    m_Value = value;
    m_Code = code;
    m_Message = message;
    return *this;
}

CRet CRet::Failure(const std::string& message, int code)
{
    CRet ret;
    ret.Fail(CParam(), code, message);
    return ret;
}

void PrintTo(const CRet& ret, std::ostream* os)
{
    *os << "CRet{" << (ret.Success() ? "ok" : "failed") << ", code " << ret.Code() << ", \"" << ret.Message()
        << "\", ";
    PrintTo(ret.Val(), os);
    *os << "}";
}

}  // namespace CSF
