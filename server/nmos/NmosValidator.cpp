#include "nmos/NmosValidator.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "csf/CDBImage.h"
#include "csf/CDataEngine.h"

namespace
{

// FTP, SSH, HTTP, NetBIOS, SMB and multicast DNS: the node's API never takes their place.
constexpr std::array<int32_t, 6> PUBLIC_PORTS = {21, 22, 80, 139, 445, 5353};

}  // namespace

CSF::CRet NmosValidator::ValidateOpDependency(CSF::CDBImage& image, ValidateCondition_e /*condition*/,
                                              ActionOnInvalid_e /*action*/)
{
    CSF::CParam written;
    // A query that fails refuses: a transaction the validator could not see must not pass.
    if (!image.GetVarInstances(CSF::CDataEngine::DB_AUTH_USER, {"nmosPort.0"}, written).Success())
    {
        return CSF::CRet::Failure("Could not query database in validator.");
    }
    if (written.IsNull())
    {
        return CSF::CRet(true);
    }
    const int32_t port = written.Get("nmosPort").Get(".0").ToInt32(0);
    if (std::find(PUBLIC_PORTS.begin(), PUBLIC_PORTS.end(), port) != PUBLIC_PORTS.end())
    {
        return CSF::CRet::Failure("The public port like 21,22,80,139,445,5353 are not supported");
    }
    return CSF::CRet(true);
}
