#pragma once
// Refuses a written stream destination in 224.0.0.0 - 224.0.1.255: those groups carry the
// link's own protocols (mDNS, PTP, routing), which a media stream must not flood. Every other
// value passes, texts that are no address too (the transmit rows treat those as no destination).
//
// Registered at program load as "quorvale.ipmxMulticast"; the schema names it for the variables
// it guards. Called on the engine's thread; keeps no state. The NMOS node hands IsForbidden to
// its library, so IS-05 refuses the same destinations (defined here, so that a user of the rule
// needs no link to the validators' objects).

#include "csf/CValidator.h"
#include "xp/CIpAddress.h"

class IpmxMulticastValidator : public CSF::CValidator
{
public:
    static constexpr const char* NAME = "quorvale.ipmxMulticast";
    static constexpr const char* MESSAGE =
        "Invalid IPMX multicast address. Addresses in range 224.0.0.0 - 224.0.1.255 are forbidden.";

    // A destination in 224.0.0.0 - 224.0.1.255.
    static bool IsForbidden(const XP::CIpAddress& address)
    {
        return address.IsMulticast() && address[0] == 224 && address[1] == 0 && address[2] <= 1;
    }

    CSF::CRet ValidateOp(CSF::COpS& op, CSF::CTxnS& txn, const CSF::CParam& param,
                         const CSF::CDataEngine& engine) const override;
};
