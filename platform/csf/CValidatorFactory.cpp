/*
 * Keeps the creator map and its mutex as function-local statics, so creators built during program
 * load find them ready. Create holds the mutex through construction, so the entry cannot be
 * removed in between.
 */
#include "csf/CValidatorFactory.h"

#include "csf/CValidatorCreatorVirtual.h"

namespace CSF
{

std::map<std::string, CValidatorCreatorVirtual*>& CValidatorFactory::GetValidatorMap()
{
    static std::map<std::string, CValidatorCreatorVirtual*> map;
    return map;
}

std::mutex& CValidatorFactory::Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<CValidator> CValidatorFactory::Create(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Mutex());
    auto& map = GetValidatorMap();
    auto it = map.find(name);
    return it == map.end() ? nullptr : std::unique_ptr<CValidator>(it->second->Create());
}

}  // namespace CSF
