/*
 * Applies the IsForbidden rule to the value being written and fails the operation with MESSAGE on
 * a match.
 */
#include "transport/IpmxMulticastValidator.h"

#include "csf/CConcreteValidatorCreator.h"
#include "xp/CIpAddress.h"

namespace
{
const CSF::CConcreteValidatorCreator<IpmxMulticastValidator> s_IpmxMulticastValidatorCreator(
    IpmxMulticastValidator::NAME);
}

CSF::CRet IpmxMulticastValidator::ValidateOp(CSF::COpS& op, CSF::CTxnS& /*txn*/, const CSF::CParam& /*param*/,
                                             const CSF::CDataEngine& /*engine*/) const
{
    CSF::CRet ret(true);
    const std::string text = op.Value().ToString();
    // Both spellings of "no destination" leave before the parse, so clearing a row is accepted.
    if (text.empty() || text == "0.0.0.0")
    {
        return ret;
    }
    const XP::CIpAddress address(text);
    if (IsForbidden(address))
    {
        ret.Fail(CSF::CParam(), 0, MESSAGE);
    }
    return ret;
}
