#pragma once
// The NMOS node's dependency validator: a client transaction that sets the node's HTTP port
// (nmosPort) to one of the well-known public ports is refused as a whole. A transaction that
// does not write nmosPort passes; one the validator cannot see is refused.
//
// Holds no state; the engine calls it on its own thread. Registered by the node controller,
// which unregisters it before it goes.

#include "csf/ICsfHandler.h"

class NmosValidator : public CSF::ICsfHandler
{
public:
    // The condition and the action are not consulted: every check refuses the transaction.
    CSF::CRet ValidateOpDependency(CSF::CDBImage& image, ValidateCondition_e condition,
                                   ActionOnInvalid_e action) override;
};
