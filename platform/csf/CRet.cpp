#include "csf/CRet.h"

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

}  // namespace CSF
