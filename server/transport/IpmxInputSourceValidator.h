#pragma once
// Guards the IGMP source rows of the receive streams (list "IpmxInputIgmp", rows .g.P.T.1.a.b.c.d
// whose last four digits are the source address): at most 64 rows over every group and stream
// row, and unicast sources only (a source-specific membership names the senders, never a group).
//
// Registered at program load as "quorvale.ipRowStatus"; the schema names it for the variables
// it guards. Called on the engine's thread; reads the data model, keeps no state.

#include <string>

#include "csf/CValidator.h"

namespace log4cpp
{
class Category;
}

class IpmxInputSourceValidator : public CSF::CValidator
{
public:
    static constexpr const char* NAME = "quorvale.ipRowStatus";
    static constexpr unsigned MAX_ROWS = 64;
    static constexpr const char* TOO_MANY = "Unit supports a maximum of 64 IGMP addresses.";
    static constexpr const char* NOT_UNICAST = "Only Unicast addresses are allowed in the IGMP filter";

    IpmxInputSourceValidator();

    // The rows counted are those stored plus the operation's own when it is new, so the 65th row
    // is refused as it is created.
    CSF::CRet ValidateOp(CSF::COpS& op, CSF::CTxnS& txn, const CSF::CParam& param,
                         const CSF::CDataEngine& engine) const override;

private:
    log4cpp::Category& m_Log;
};
