#pragma once
// Versions of the software parts, readable by clients ("versions" request, qvlctl versions).

#include <mutex>
#include <string>
#include <vector>

#include "csf/CRet.h"
#include "csfproto/CCsfProtocol.h"

namespace CSF
{

class CVersions
{
public:
    // Registering a key again replaces its entry; an empty key is refused.
    static CRet AddVersion(const std::string& key, const std::string& label, const std::string& version,
                           const std::string& extra);
    // In registration order.
    static std::vector<CsfVersion> GetVersions();
    static void Clear();

private:
    static std::mutex& Mutex();
    static std::vector<CsfVersion>& Entries();
};

}  // namespace CSF
