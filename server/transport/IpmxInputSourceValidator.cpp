/*
 * Checks one operation on a source row: the address is parsed out of the row's own instance, not
 * out of the written value, and the row limit is tested before the address kind.
 */
#include "transport/IpmxInputSourceValidator.h"

#include <log4cpp/Category.hh>

#include "csf/CConcreteValidatorCreator.h"
#include "csf/CDataEngine.h"
#include "csf/COpS.h"
#include "xp/CIpAddress.h"

namespace
{
const CSF::CConcreteValidatorCreator<IpmxInputSourceValidator> s_IpmxInputSourceValidatorCreator(
    IpmxInputSourceValidator::NAME);
}

IpmxInputSourceValidator::IpmxInputSourceValidator()
    : m_Log(log4cpp::Category::getInstance("qvl.IpmxInputSourceValidator"))
{
}

CSF::CRet IpmxInputSourceValidator::ValidateOp(CSF::COpS& op, CSF::CTxnS& /*txn*/,
                                               const CSF::CParam& /*param*/,
                                               const CSF::CDataEngine& engine) const
{
    // Assuming a row ending in .10.0.0.5, the digits print as ".10.0.0.5" and substr(1) drops the
    // leading dot. The empty check matters because substr(1) throws on an empty string.
    const std::string digits = op.Instance().OidSubStrR(4).ToString();
    const XP::CIpAddress address(digits.empty() ? std::string() : digits.substr(1));
    m_Log.debug("%s() ipAddress %s", "ValidateOp", address.ToString().c_str());

    const CSF::CParam rows =
        engine.GetVarInstances(CSF::CDataEngine::DB_AUTH_USER, {"ipmxinputigmpRowStatus"})
            .Val()
            .Get("ipmxinputigmpRowStatus");
    size_t count = rows.Keys().size();
    if (!rows.Has(op.Instance().ToString()))
    {
        ++count;
    }
    CSF::CRet ret(true);
    // With 64 rows stored, an operation on one of them counts 64 and passes, while a new row
    // counts 65 and fails.
    if (count > MAX_ROWS)
    {
        ret.Fail(CSF::CParam(), 0, TOO_MANY);
    }
    else if (!address.IsValid() || !address.IsUnicast())
    {
        ret.Fail(CSF::CParam(), 0, NOT_UNICAST);
    }
    return ret;
}
