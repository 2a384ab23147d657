#include "csf/CCsfFunctorFactory.h"

#include "csf/CCsfFunctorCreatorVirtual.h"

namespace CSF
{

std::map<std::string, CCsfFunctorCreatorVirtual*>& CCsfFunctorFactory::GetFunctorCreatorMap()
{
    static std::map<std::string, CCsfFunctorCreatorVirtual*> map;
    return map;
}

std::mutex& CCsfFunctorFactory::Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<CCsfFunctor> CCsfFunctorFactory::Create(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Mutex());
    auto& map = GetFunctorCreatorMap();
    auto it = map.find(name);
    return it == map.end() ? nullptr : std::unique_ptr<CCsfFunctor>(it->second->Create());
}

}  // namespace CSF
