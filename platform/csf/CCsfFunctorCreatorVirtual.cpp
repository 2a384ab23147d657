#include "csf/CCsfFunctorCreatorVirtual.h"

#include "csf/CCsfFunctorFactory.h"

namespace CSF
{

CCsfFunctorCreatorVirtual::CCsfFunctorCreatorVirtual(const std::string& name) : m_Name(name)
{
    std::lock_guard<std::mutex> lock(CCsfFunctorFactory::Mutex());
    // The first registration of a name wins.
    CCsfFunctorFactory::GetFunctorCreatorMap().emplace(m_Name, this);
}

CCsfFunctorCreatorVirtual::~CCsfFunctorCreatorVirtual()
{
    std::lock_guard<std::mutex> lock(CCsfFunctorFactory::Mutex());
    auto& map = CCsfFunctorFactory::GetFunctorCreatorMap();
    auto it = map.find(m_Name);
    // A second creator of a taken name never owned the entry; leave the winner in place.
    if (it != map.end() && it->second == this)
    {
        map.erase(it);
    }
}

}  // namespace CSF
