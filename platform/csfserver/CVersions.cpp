/*
 * Keeps one process-wide table of version entries: adding, reading and clearing take the same
 * mutex before they touch the vector, and both objects are function-local statics, so they exist
 * from the first call on, even during static initialisation.
 */
#include "csfserver/CVersions.h"

namespace CSF
{

std::mutex& CVersions::Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<CsfVersion>& CVersions::Entries()
{
    static std::vector<CsfVersion> entries;
    return entries;
}

CRet CVersions::AddVersion(const std::string& key, const std::string& label, const std::string& version,
                           const std::string& extra)
{
    if (key.empty())
        return CRet::Failure("AddVersion: empty key");
    std::lock_guard<std::mutex> lock(Mutex());
    for (auto& entry : Entries())
    {
        if (entry.key == key)
        {
            entry = {key, label, version, extra};
            return CRet(true);
        }
    }
    Entries().push_back({key, label, version, extra});
    return CRet(true);
}

std::vector<CsfVersion> CVersions::GetVersions()
{
    std::lock_guard<std::mutex> lock(Mutex());
    // The copy is made before the lock is released.
    return Entries();
}

void CVersions::Clear()
{
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().clear();
}

}  // namespace CSF
